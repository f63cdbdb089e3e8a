"""Property tests of the spectrum multiply over generated shapes, dtypes and memory layouts.

The templates' and the search's property tests live with their other tests
(test_templates.py, test_search.py) and draw from core_calls.py.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _vumo_cpp
import reference
from core_calls import weighted

SPECTRUM_DTYPES = (np.float64, np.float32, np.int64, np.int32, np.complex64, np.complex128)
GAIN_DTYPES = (np.float64, np.float32, np.int32)
LAYOUTS = ("C", "F", "transposed", "strided", "reversed")


@st.composite
def laid_out(draw: st.DrawFn, dtype: Any, shape: tuple[int, ...]) -> np.ndarray:
    """An array of `shape` as a C or Fortran array, a transposed view or a strided view."""
    layout = draw(st.sampled_from(LAYOUTS)) if shape else "C"
    if layout == "transposed":
        return draw(hnp.arrays(dtype, shape[::-1])).T
    if layout == "strided":
        wide = draw(hnp.arrays(dtype, (*shape[:-1], 2 * shape[-1])))
        return wide[..., ::2]
    array = draw(hnp.arrays(dtype, shape))
    if layout == "reversed":
        return array[::-1]
    return np.asfortranarray(array) if layout == "F" else array


@st.composite
def gain_calls(draw: st.DrawFn) -> tuple[np.ndarray, np.ndarray]:
    x_shape = draw(
        weighted(
            (6, hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=5)), (1, st.just(()))
        )
    )
    bins = x_shape[-1] if x_shape else 3
    gain_shape = draw(
        weighted(
            (4, st.just((bins,))),
            (1, st.integers(0, 6).map(lambda length: (length,))),
            (1, hnp.array_shapes(min_dims=0, max_dims=2, min_side=0, max_side=4)),
        )
    )
    X = draw(laid_out(draw(st.sampled_from(SPECTRUM_DTYPES)), x_shape))
    gain = draw(laid_out(draw(st.sampled_from(GAIN_DTYPES)), gain_shape))
    return X, gain


def error_by_rule(X: np.ndarray, gain: np.ndarray) -> str | None:
    if gain.ndim != 1:
        return "gain must be 1D"
    if X.ndim < 1:
        return "X must have >= 1 dimension"
    if gain.shape[0] != X.shape[-1]:
        return "gain length must match X.shape[-1]"
    return None


def scaled_separately(X: np.ndarray, gain: np.ndarray) -> np.ndarray:
    spectrum = X.astype(np.complex128)
    g = gain.astype(np.float64)
    expected = np.empty(spectrum.shape, np.complex128)
    with np.errstate(all="ignore"):  # inf * 0 is meant to give NaN
        expected.real = spectrum.real * g
        expected.imag = spectrum.imag * g
    return expected


@settings(max_examples=600)
@given(gain_calls())
def test_apply_gain_scales_real_and_imaginary_parts_separately(
    call: tuple[np.ndarray, np.ndarray],
) -> None:
    X, gain = call
    X_bytes, gain_bytes = X.tobytes(), gain.tobytes()
    X_strides, gain_strides = X.strides, gain.strides
    message = error_by_rule(X, gain)
    if message is not None:
        event(message)
        with pytest.raises(ValueError) as raised:
            _vumo_cpp.apply_gain_rfft(X, gain)
        assert str(raised.value) == message
    else:
        event("value")
        result = _vumo_cpp.apply_gain_rfft(X, gain)
        assert result.dtype == np.complex128
        assert result.shape == X.shape
        assert result.flags.c_contiguous and result.flags.owndata
        assert not np.shares_memory(result, X)
        expected = scaled_separately(X, gain)
        assert (
            reference.mismatches(
                result.view(np.float64).ravel().tolist(), expected.view(np.float64).ravel().tolist()
            )
            == []
        )
    assert X.tobytes() == X_bytes and X.strides == X_strides
    assert gain.tobytes() == gain_bytes and gain.strides == gain_strides
