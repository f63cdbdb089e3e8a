"""The Python filtering API against a plain NumPy FFT pipeline built on the core."""

from __future__ import annotations

import doctest
import pickle
import re
import subprocess
import sys
import types
from typing import Any

import numpy as np
import pytest
import scipy.fft

import _vumo_cpp as core
import vumo
import vumo._design
import vumo._filter
import vumo._kinds

FS = 32.0


def template(kind: str) -> Any:
    return getattr(core, f"gain_{kind}")


def search(kind: str) -> Any:
    return getattr(core, f"auto_d_{kind}")


FILTERS = {"lowpass": vumo.lowpass, "highpass": vumo.highpass, "bandpass": vumo.bandpass}
CUTOFFS = {"lowpass": (5.0,), "highpass": (5.0,), "bandpass": (3.0, 9.0)}
# A gentle roll-off, so that the stop band holds gains strictly between 0 and 1.
SOFT = {"c": 1.0, "offset": 0.0, "d": 1.5}


def reference(x: Any, fs: float, kind: str, axis: int, c: float, offset: float, d: float) -> Any:
    """Zero-pad along ``axis`` to a fast length, scale each bin by the core's template of that
    length, transform back and cut to the signal's length."""
    x = np.asarray(x, dtype=np.float64)
    n = x.shape[axis]
    n_fft = scipy.fft.next_fast_len(n, real=True)
    gains = template(kind)(fs, n_fft, *CUTOFFS[kind], c, offset, d)
    shape = [1] * x.ndim
    shape[axis] = -1
    spectrum = np.fft.rfft(x, n=n_fft, axis=axis) * gains.reshape(shape)
    return np.take(np.fft.irfft(spectrum, n=n_fft, axis=axis), np.arange(n), axis=axis)


def signal(shape: tuple[int, ...], dtype: Any = np.float64) -> Any:
    values = np.random.default_rng(sum(shape) + len(shape)).uniform(-100, 100, shape)
    return values.astype(dtype)


def call(kind: str, x: Any, fs: float = FS, **options: Any) -> Any:
    return FILTERS[kind](x, fs, *CUTOFFS[kind], **options)


@pytest.mark.parametrize("params", [{}, SOFT], ids=["roll-off", "soft"])
@pytest.mark.parametrize(
    ("kind", "shape", "axis"),
    [
        ("lowpass", (64,), -1),
        ("lowpass", (63,), 0),
        ("highpass", (3, 33), 1),
        ("highpass", (2,), -1),
        ("bandpass", (40, 3), 0),
        ("bandpass", (2, 21, 3), 1),
        ("bandpass", (2, 4, 3), -2),
        ("lowpass", (3, 2, 5), -1),
    ],
    ids=lambda value: str(value),
)
def test_matches_the_numpy_pipeline(
    kind: str, shape: tuple[int, ...], axis: int, params: dict[str, float]
) -> None:
    x = signal(shape)
    full = {"c": 0.9, "offset": 1.0, "d": 50.0, **params}
    y = call(kind, x, axis=axis, transition=None, **params)
    assert y.shape == x.shape
    assert y.dtype == np.float64
    np.testing.assert_allclose(y, reference(x, FS, kind, axis, **full), rtol=1e-12, atol=1e-10)


@pytest.mark.parametrize(
    ("dtype", "expected", "rtol"),
    [
        (np.float32, np.float32, 1e-6),
        (np.float64, np.float64, 1e-12),
        (np.float16, np.float64, 1e-12),
        (np.int16, np.float64, 1e-12),
        (np.int64, np.float64, 1e-12),
        (np.uint8, np.float64, 1e-12),
        (np.bool_, np.float64, 1e-12),
    ],
    ids=lambda value: getattr(value, "__name__", str(value)),
)
def test_dtype_of_the_result(dtype: Any, expected: Any, rtol: float) -> None:
    x = signal((3, 31), dtype)
    y = vumo.bandpass(x, FS, 3.0, 9.0, axis=1, **SOFT)
    assert y.dtype == expected
    np.testing.assert_allclose(
        y, reference(x, FS, "bandpass", 1, **SOFT), rtol=rtol, atol=rtol * 100
    )


def test_a_list_is_filtered_like_an_array() -> None:
    x = signal((17,))
    np.testing.assert_array_equal(vumo.lowpass(list(x), FS, 5.0), vumo.lowpass(x, FS, 5.0))


def test_tones_on_bins_pass_exactly_or_vanish() -> None:
    fs, n = 1000.0, 1000
    t = np.arange(n) / fs
    low, mid, high = (np.sin(2 * np.pi * f * t) for f in (50.0, 200.0, 400.0))
    mix = low + mid + high
    # Pass-band gains are exactly 1.0 and the explicit roll-off is 0.0 a few bins past the cutoff.
    wall = {"transition": None}
    np.testing.assert_allclose(vumo.lowpass(mix, fs, 100.0, **wall), low, atol=1e-12)
    np.testing.assert_allclose(vumo.highpass(mix, fs, 300.0, **wall), high, atol=1e-12)
    np.testing.assert_allclose(vumo.bandpass(mix, fs, 100.0, 300.0, **wall), mid, atol=1e-12)


def test_input_is_left_unchanged() -> None:
    base = signal((8, 10))
    x = base.T[::2]  # a non-contiguous view
    before = x.copy()
    vumo.highpass(x, FS, 5.0, axis=0)
    np.testing.assert_array_equal(x, before)
    np.testing.assert_array_equal(base.T[::2], before)


def test_empty_batch_axis() -> None:
    y = vumo.lowpass(np.zeros((0, 8), np.float32), FS, 5.0)
    assert y.shape == (0, 8)
    assert y.dtype == np.float32


@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass"])
def test_auto_d_runs_the_search_with_the_same_c_and_offset(kind: str) -> None:
    x = signal((2, 50))
    c, offset = 0.2, 0.3
    d = search(kind)(FS, 50, *CUTOFFS[kind], c, offset)
    # The search must see c and offset: with the defaults it picks another exponent here.
    assert d != search(kind)(FS, 50, *CUTOFFS[kind])
    np.testing.assert_array_equal(
        call(kind, x, c=c, offset=offset, d="auto"), call(kind, x, c=c, offset=offset, d=d)
    )


def test_auto_d_passes_the_search_controls_through() -> None:
    x = signal((40,))
    controls = {
        "initial_d": 2.0,
        "d_increment": 0.5,
        "threshold": 0.02,
        "max_iter": 7,
        "max_d": 5.0,
    }
    d = core.auto_d_lowpass(FS, 40, 5.0, 1.0, 0.0, 2.0, 0.5, 0.02, 7, 5.0)
    assert d != core.auto_d_lowpass(FS, 40, 5.0, 1.0, 0.0)
    np.testing.assert_array_equal(
        vumo.lowpass(x, FS, 5.0, c=1.0, offset=0.0, d="auto", **controls),
        vumo.lowpass(x, FS, 5.0, c=1.0, offset=0.0, d=d),
    )


def message(text: str) -> str:
    return "^" + re.escape(text) + "$"


@pytest.mark.parametrize(
    ("kind", "x", "fs", "cutoffs", "options", "error", "text"),
    [
        # The core's own messages, unchanged.
        ("lowpass", np.ones(8), FS, (0.0,), {}, ValueError, "fc must be > 0 for lowpass"),
        ("highpass", np.ones(8), FS, (-1.0,), {}, ValueError, "fc must be > 0 for highpass"),
        ("bandpass", np.ones(8), FS, (9.0, 3.0), {}, ValueError, "fc_low must be < fc_high for bandpass"),
        ("bandpass", np.ones(8), FS, (-1.0, 3.0), {}, ValueError, "cutoffs must be > 0 for bandpass"),
        ("lowpass", np.ones(8), 0.0, (5.0,), {}, ValueError, "fs must be > 0"),
        ("lowpass", np.ones(8), FS, (0.0,), {"d": "auto"}, ValueError, "fc must be > 0 for lowpass"),
        # The shape of the signal.
        ("lowpass", np.ones(1), FS, (5.0,), {}, ValueError, "x needs at least 2 samples along axis 0, got 1"),
        ("lowpass", np.ones((5, 1)), FS, (5.0,), {}, ValueError, "x needs at least 2 samples along axis 1, got 1"),
        ("lowpass", np.ones((0, 5)), FS, (5.0,), {"axis": 0}, ValueError, "x needs at least 2 samples along axis 0, got 0"),
        ("lowpass", 3.0, FS, (5.0,), {}, ValueError, "x must have at least one axis, got a scalar"),
        ("lowpass", np.ones((2, 4)), FS, (5.0,), {"axis": 2}, ValueError, "axis 2 is out of range for x with 2 dimension(s)"),
        ("lowpass", np.ones((2, 4)), FS, (5.0,), {"axis": -3}, ValueError, "axis -3 is out of range for x with 2 dimension(s)"),
        ("lowpass", np.ones(4), FS, (5.0,), {"axis": 0.0}, TypeError, "axis must be an integer, got float"),
        # What the signal holds.
        ("lowpass", np.ones(8, np.complex128), FS, (5.0,), {}, TypeError, "complex input is not supported: vumo filters real signals (got complex128)"),
        ("lowpass", np.ones(8, np.complex64), FS, (5.0,), {}, TypeError, "complex input is not supported: vumo filters real signals (got complex64)"),
        ("lowpass", ["a", "b", "c"], FS, (5.0,), {}, TypeError, "x must hold real numbers, got dtype <U1"),
        ("lowpass", np.array([1.0, None, 2.0]), FS, (5.0,), {}, TypeError, "x must hold real numbers, got dtype object"),
        ("lowpass", np.array(["2020-01-01"] * 4, "datetime64[D]"), FS, (5.0,), {}, TypeError, "x must hold real numbers, got dtype datetime64[D]"),
        # The exponent and the search controls.
        ("lowpass", np.ones(8), FS, (5.0,), {"d": "fast"}, ValueError, "d must be a number or 'auto', got 'fast'"),
        ("lowpass", np.ones(8), FS, (5.0,), {"initial_d": 3.0}, TypeError, "search controls (initial_d) apply only with d='auto'"),
        ("lowpass", np.ones(8), FS, (5.0,), {"d": "auto", "steps": 3}, TypeError, "unknown search control(s) steps; expected some of initial_d, d_increment, threshold, max_iter, max_d"),
        # Frequencies that are not finite are refused before anything is computed.
        ("lowpass", np.ones(8), float("nan"), (5.0,), {}, ValueError, "fs must be finite, got nan"),
        ("highpass", np.ones(8), FS, (float("nan"),), {}, ValueError, "fc must be finite, got nan"),
        ("bandpass", np.ones(8), FS, (3.0, float("inf")), {}, ValueError, "fc_high must be finite, got inf"),
        ("lowpass", np.ones(8), "32", (5.0,), {}, TypeError, "fs must be a number, got str"),
        # Numbers beyond a double or the core's integers: vumo's messages, not the binding's.
        ("lowpass", np.ones(8), 10**400, (5.0,), {}, ValueError, "fs must be finite, got an integer of about 10**400"),
        ("bandpass", np.ones(8), FS, (3.0, -(10**400)), {}, ValueError, "fc_high must be finite, got an integer of about 10**400"),
        ("lowpass", np.ones(8), FS, (5.0,), {"c": 10**400}, ValueError, "c is beyond the range of a double, got an integer of about 10**400"),
        ("lowpass", np.ones(8), FS, (5.0,), {"offset": "1"}, TypeError, "offset must be a number, got str"),
        ("lowpass", np.ones(8), FS, (5.0,), {"pad": 2**63}, ValueError, "pad must be at most 2**63 - 1, the longest transform vumo takes, got 9223372036854775808"),
        ("lowpass", np.ones(8), FS, (5.0,), {"d": "auto", "max_iter": 2**31}, ValueError, "max_iter must be within the range of a 32-bit integer, got 2147483648"),
        ("lowpass", np.ones(8), FS, (5.0,), {"d": "auto", "threshold": [0.1]}, TypeError, "threshold must be a number, got list"),
        # Parameters whose gain would turn the whole output into NaN.
        ("lowpass", np.ones(4096), 4096.0, (1.0,), {"c": 0.0, "d": 100.0}, ValueError, "the lowpass gain is not finite for (fs, cutoffs, c, offset, d) = (4096.0, 1.0, 0.0, 1.0, 100.0)"),
        ("bandpass", np.ones(8), FS, (3.0, 9.0), {"offset": -5.0, "d": 1.5}, ValueError, "the bandpass gain is not finite for (fs, cutoffs, c, offset, d) = (32.0, 3.0, 9.0, 0.9, -5.0, 1.5)"),
    ],
)  # fmt: skip
def test_errors(
    kind: str,
    x: Any,
    fs: float,
    cutoffs: tuple[float, ...],
    options: dict[str, Any],
    error: type[Exception],
    text: str,
) -> None:
    with pytest.raises(error, match=message(text)):
        FILTERS[kind](x, fs, *cutoffs, **options)


@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass"])
@pytest.mark.parametrize("d", [7.5, "auto"])
def test_gain_is_the_core_template(kind: str, d: Any) -> None:
    cutoffs = CUTOFFS[kind]
    expected_d = search(kind)(FS, 31, *cutoffs, 0.5, 0.25) if d == "auto" else d
    gains = vumo.gain(kind, FS, 31, *cutoffs, c=0.5, offset=0.25, d=d)
    np.testing.assert_array_equal(gains, template(kind)(FS, 31, *cutoffs, 0.5, 0.25, expected_d))


def test_auto_d_is_the_core_search() -> None:
    controls = {
        "initial_d": 1.0,
        "d_increment": 1.0,
        "threshold": 0.01,
        "max_iter": 5,
        "max_d": 30.0,
    }
    for kind, cutoffs in (("highpass", (2.5,)), ("bandpass", (1.5, 2.5))):
        expected = search(kind)(8.0, 8, *cutoffs, 1.0, 0.0, 1.0, 1.0, 0.01, 5, 30.0)
        found = vumo.auto_d(kind, 8.0, 8, *cutoffs, c=1.0, offset=0.0, **controls)
        assert found == expected


@pytest.mark.parametrize(
    ("call_it", "error", "text"),
    [
        (lambda: vumo.gain("notch", FS, 8, 5.0), ValueError, "kind must be 'lowpass', 'highpass', 'bandpass' or 'bandstop', got 'notch'"),
        (lambda: vumo.auto_d("Lowpass", FS, 8, 5.0), ValueError, "kind must be 'lowpass', 'highpass', 'bandpass' or 'bandstop', got 'Lowpass'"),
        (lambda: vumo.gain("bandpass", FS, 8, 5.0), TypeError, "bandpass takes 2 cutoff(s) (fc_low, fc_high), got 1"),
        (lambda: vumo.auto_d("lowpass", FS, 8, 1.0, 5.0), TypeError, "lowpass takes 1 cutoff(s) (fc), got 2"),
        (lambda: vumo.gain("lowpass", FS, 1, 5.0), ValueError, "n must be >= 2"),
        (lambda: vumo.auto_d("highpass", FS, 8, 0.0), ValueError, "fc must be > 0 for highpass"),
    ],
)  # fmt: skip
def test_gain_and_auto_d_errors(call_it: Any, error: type[Exception], text: str) -> None:
    with pytest.raises(error, match=message(text)):
        call_it()


@pytest.mark.parametrize(("fs", "n"), [(8.0, 8), (9.0, 9), (44100.0, 1001), (0.3, 7), (1e-3, 2)])
def test_rfft_frequencies_are_the_template_grid(fs: float, n: int) -> None:
    frequencies = vumo.rfft_frequencies(fs, n)
    assert frequencies.shape == (n // 2 + 1,)
    np.testing.assert_allclose(frequencies, np.fft.rfftfreq(n, 1 / fs), rtol=1e-14)
    # A bin lies in the pass band of a lowpass whose cutoff is not below it, and of a highpass
    # whose cutoff is not above it: both hold only if the core sees the very same frequency.
    for k in range(1, len(frequencies)):
        fc = float(frequencies[k])
        assert core.gain_lowpass(fs, n, fc)[k] == 1.0
        assert core.gain_highpass(fs, n, fc)[k] == 1.0


@pytest.mark.parametrize(
    ("fs", "n", "error", "text"),
    [(0.0, 8, ValueError, "fs must be > 0"), (float("nan"), 8, ValueError, "fs must be finite, got nan"),
     (float("inf"), 8, ValueError, "fs must be finite, got inf"),
     (8.0, 1, ValueError, "n must be >= 2"), (-1.0, 1, ValueError, "fs must be > 0"),
     (8.0, 8.0, TypeError, "n must be an integer, got float")],
)  # fmt: skip
def test_rfft_frequencies_errors(fs: float, n: Any, error: type[Exception], text: str) -> None:
    with pytest.raises(error, match=message(text)):
        vumo.rfft_frequencies(fs, n)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
def test_dask_arrays_go_to_the_dask_helper(monkeypatch: pytest.MonkeyPatch, dtype: Any) -> None:
    da = pytest.importorskip("dask.array")
    calls: list[tuple[Any, Any, int, Any]] = []

    def filter_dask_array(x: Any, filter_block: Any, axis: int, out_dtype: Any) -> str:
        calls.append((x, filter_block, axis, out_dtype))
        return "lazy result"

    helper = types.ModuleType("vumo._dask")
    helper.filter_dask_array = filter_dask_array
    monkeypatch.setitem(sys.modules, "vumo._dask", helper)
    values = signal((3, 30, 2), dtype)
    lazy = da.from_array(values, chunks=(2, 30, 1))

    result = vumo.bandpass(lazy, FS, 3.0, 9.0, axis=-2, d="auto", c=0.5)

    assert result == "lazy result"
    [(x, filter_block, axis, out_dtype)] = calls
    assert x is lazy
    assert axis == 1
    # The block function crosses process boundaries and carries the exponent already chosen.
    block = pickle.loads(pickle.dumps(filter_block))(values)
    expected = vumo.bandpass(values, FS, 3.0, 9.0, axis=1, d="auto", c=0.5)
    assert block.dtype == expected.dtype == out_dtype
    np.testing.assert_array_equal(block, expected)


def test_dask_array_errors_come_before_the_helper(monkeypatch: pytest.MonkeyPatch) -> None:
    da = pytest.importorskip("dask.array")
    monkeypatch.setitem(sys.modules, "vumo._dask", None)  # any import would fail
    with pytest.raises(TypeError, match="complex input"):
        vumo.lowpass(da.ones((2, 8), dtype=np.complex64), FS, 5.0)
    with pytest.raises(ValueError, match=message("x needs at least 2 samples along axis 0, got 1")):
        vumo.lowpass(da.ones((1, 8)), FS, 5.0, axis=0)


def test_import_loads_no_optional_package() -> None:
    script = (
        "import sys, vumo\n"
        "loaded = {'dask', 'matplotlib', 'soundfile', 'tqdm'} & set(sys.modules)\n"
        "assert not loaded, loaded\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)


@pytest.mark.parametrize(
    "module", [vumo, vumo._design, vumo._filter, vumo._kinds], ids=lambda m: m.__name__
)
def test_docstring_examples(module: types.ModuleType) -> None:
    failed, attempted = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert attempted > 0
    assert failed == 0
