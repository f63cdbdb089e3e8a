"""Vumo Filter C++ core (pybind11): gain templates + auto-d + rFFT multiply"""

from typing import SupportsFloat, SupportsIndex, SupportsInt, TypeAlias

import numpy as np
import numpy.typing as npt

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Int: TypeAlias = SupportsInt | SupportsIndex

def gain_lowpass(
    fs: _Float, n: _Int, fc: _Float, c: _Float = 0.9, offset: _Float = 1.0, d: _Float = 50.0
) -> npt.NDArray[np.float64]: ...
def gain_highpass(
    fs: _Float, n: _Int, fc: _Float, c: _Float = 0.9, offset: _Float = 1.0, d: _Float = 50.0
) -> npt.NDArray[np.float64]: ...
def gain_bandpass(
    fs: _Float,
    n: _Int,
    fc_low: _Float,
    fc_high: _Float,
    c: _Float = 0.9,
    offset: _Float = 1.0,
    d: _Float = 50.0,
) -> npt.NDArray[np.float64]: ...
def auto_d_lowpass(
    fs: _Float,
    n: _Int,
    fc: _Float,
    c: _Float = 0.9,
    offset: _Float = 1.0,
    initial_d: _Float = 10.0,
    d_increment: _Float = 5.0,
    threshold: _Float = 0.0001,
    max_iter: _Int = 200,
    max_d: _Float = 1000000.0,
) -> float: ...
def auto_d_highpass(
    fs: _Float,
    n: _Int,
    fc: _Float,
    c: _Float = 0.9,
    offset: _Float = 1.0,
    initial_d: _Float = 10.0,
    d_increment: _Float = 5.0,
    threshold: _Float = 0.0001,
    max_iter: _Int = 200,
    max_d: _Float = 1000000.0,
) -> float: ...
def auto_d_bandpass(
    fs: _Float,
    n: _Int,
    fc_low: _Float,
    fc_high: _Float,
    c: _Float = 0.9,
    offset: _Float = 1.0,
    initial_d: _Float = 10.0,
    d_increment: _Float = 5.0,
    threshold: _Float = 0.0001,
    max_iter: _Int = 200,
    max_d: _Float = 1000000.0,
) -> float: ...
def apply_gain_rfft(X: npt.ArrayLike, gain: npt.ArrayLike) -> npt.NDArray[np.complex128]: ...
