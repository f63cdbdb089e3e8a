"""The real transforms of the engines: the public ``scipy.fft`` functions, and nothing else.

Every transform is a call of ``scipy.fft.rfft`` or ``scipy.fft.irfft``, so that the FFT a user
has chosen does it: a backend installed with ``set_global_backend`` or ``register_backend`` in
every thread, and one set by a ``with scipy.fft.set_backend(...)`` block in the thread that
entered it. That block is local to its thread, and no public function tells which backend is
in play, so the engines issue every transform of a call from the calling thread: lanes and
frames batched, the call's thread count handed to the FFT as ``workers`` (SciPy's FFT spreads
a batch over its own threads). The one place a block is not seen is a Dask computation, whose
tasks run on Dask's threads: there a global or registered backend does the transforms, and a
``with set_backend`` block around ``compute()`` does not.

How it was chosen (4,096 float64 samples, one lane, medians of 15 interleaved rounds of 300
calls, 2-core AMD EPYC, NumPy 2.5.5, SciPy 1.18.1): ``scipy.fft.rfft`` 31.5 us and ``irfft``
35.4 us; SciPy's own FFT called through its private entry points 22.9 and 23.6 us; ducc0
0.42's public ``r2c``/``c2r`` 16.7 and 17.1 us; ``numpy.fft`` 34.1 and 37.7 us. ducc0 is
faster, but its results differ from SciPy's FFT in the last bits (up to 7e-14 of the spectrum's
scale at 4,096 samples, at every length tried), it cannot tell whether a user's backend should
have run instead, and it is GPL-licensed. Public ``scipy.fft`` keeps every result bit for bit
what SciPy's FFT gives, and leaves the choice of FFT to the user.
"""

from __future__ import annotations

from typing import Any

import numpy.typing as npt
import scipy.fft


def forward(signal: npt.NDArray[Any], n: int, axis: int, workers: int) -> npt.NDArray[Any]:
    """The rfft of ``signal`` (float32 or float64) along ``axis``, zero-padded to ``n``."""
    spectrum: npt.NDArray[Any] = scipy.fft.rfft(signal, n=n, axis=axis, workers=workers)
    return spectrum


def inverse(
    spectrum: npt.NDArray[Any],
    n: int,
    axis: int,
    workers: int,
    out: npt.NDArray[Any] | None = None,
) -> npt.NDArray[Any]:
    """The irfft of ``spectrum`` along ``axis``, ``n`` samples long; ``spectrum`` may be
    overwritten. With ``out`` the samples are copied there and ``out`` is returned."""
    filtered: npt.NDArray[Any] = scipy.fft.irfft(
        spectrum, n=n, axis=axis, workers=workers, overwrite_x=True
    )
    if out is None:
        return filtered
    out[...] = filtered
    return out
