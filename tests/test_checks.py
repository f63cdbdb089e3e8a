"""What the filters and template functions refuse, and the likely mistakes they warn about."""

from __future__ import annotations

import pickle
import re
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import vumo
from vumo import _checks

FS = 8000.0
FILTERS: dict[str, Callable[..., Any]] = {
    "lowpass": vumo.lowpass,
    "highpass": vumo.highpass,
    "bandpass": vumo.bandpass,
    "bandstop": vumo.bandstop,
}
CUTOFFS = {
    "lowpass": (1000.0,),
    "highpass": (1000.0,),
    "bandpass": (300.0, 3000.0),
    "bandstop": (300.0, 3000.0),
}


def noise(shape: tuple[int, ...], dtype: Any = np.float64) -> Any:
    return np.random.default_rng(len(shape) + sum(shape)).standard_normal(shape).astype(dtype)


def with_bad_samples(shape: tuple[int, ...], bad: dict[tuple[int, ...], float], dtype: Any) -> Any:
    x = noise(shape, dtype)
    for index, value in bad.items():
        x[index] = value
    return x


def no_warning(call: Callable[[], Any]) -> Any:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call()


# ---------------------------------------------------------------------------------------------
# Samples that are not finite


@pytest.mark.parametrize(
    ("shape", "bad", "dtype", "axis", "count", "first"),
    [
        ((64,), {(10,): np.nan}, np.float64, -1, 1, "10"),
        ((64,), {(63,): -np.inf, (5,): np.inf}, np.float32, -1, 2, "5"),
        ((3, 40), {(2, 0): np.nan, (1, 39): np.inf, (1, 3): np.nan}, np.float64, 1, 3, "(1, 3)"),
        # The first in the array's own index order, whichever axis is filtered.
        ((40, 3), {(30, 0): np.nan, (2, 2): np.inf}, np.float16, 0, 2, "(2, 2)"),
        # Past the size at which the sum decides first, and +inf with -inf (a NaN sum).
        ((2, 70_000), {(1, 69_999): np.inf, (1, 60_000): -np.inf}, np.float64, 1, 2, "(1, 60000)"),
    ],
)
@pytest.mark.parametrize("kind", FILTERS)
def test_non_finite_samples_are_refused(
    kind: str,
    shape: tuple[int, ...],
    bad: dict[tuple[int, ...], float],
    dtype: Any,
    axis: int,
    count: int,
    first: str,
) -> None:
    x = with_bad_samples(shape, bad, dtype)
    text = (
        f"x has {count} sample(s) that are not finite (NaN or infinity), the first at index "
        f"{first}: the filtered signal would be NaN"
    )
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        FILTERS[kind](x, FS, *CUTOFFS[kind], axis=axis)


def test_a_transposed_view_is_scanned_in_its_own_index_order() -> None:
    base = noise((70_000, 2))
    base[50_000, 0] = np.nan  # x[0, 50000]: the first in x's own index order
    base[60_000, 1] = np.nan  # x[1, 60000]
    base[10, 1] = np.inf  # x[1, 10]: the first in memory
    x = base.T
    with pytest.raises(ValueError, match=re.escape("3 sample(s)") + ".*" + re.escape("(0, 50000)")):
        vumo.lowpass(x, FS, 1000.0)


def test_huge_finite_samples_overflowing_the_sum_are_not_refused() -> None:
    # Their sum is infinite, so the exact scan has the last word (an error here would wrongly
    # accuse a finite signal).
    x = np.full(2 * 70_000, 1e308)
    _checks.check_finite_samples(x)
    x[-1] = np.nan
    with pytest.raises(ValueError, match=re.escape("the first at index 139999")):
        _checks.check_finite_samples(x)


def test_check_finite_false_filters_anyway() -> None:
    x = with_bad_samples((3, 64), {(1, 7): np.nan}, np.float64)
    y = vumo.lowpass(x, FS, 1000.0, check_finite=False)
    assert np.isnan(y[1]).all()
    np.testing.assert_array_equal(y[[0, 2]], vumo.lowpass(x[[0, 2]], FS, 1000.0))


def test_integer_signals_need_no_scan() -> None:
    x = np.arange(64, dtype=np.int16)
    np.testing.assert_array_equal(vumo.lowpass(x, FS, 1000.0), vumo.lowpass(x * 1.0, FS, 1000.0))


@pytest.fixture
def da() -> Any:
    return pytest.importorskip("dask.array")


class TestDask:
    def test_a_block_with_non_finite_samples_fails_the_computation(self, da: Any) -> None:
        x = with_bad_samples((6, 100), {(4, 70): np.inf, (5, 10): np.nan}, np.float32)
        lazy = vumo.lowpass(da.from_array(x, chunks=(2, 50)), FS, 1000.0)  # builds fine
        text = (
            "the block x[4:6, 0:100] has 2 sample(s) that are not finite (NaN or infinity), "
            "the first at index (4, 70)"
        )
        with pytest.raises(ValueError, match=re.escape(text)):
            lazy.compute(scheduler="synchronous")

    def test_check_finite_false_computes_nan(self, da: Any) -> None:
        x = with_bad_samples((2, 100), {(1, 3): np.nan}, np.float64)
        lazy = vumo.lowpass(da.from_array(x, chunks=(1, 100)), FS, 1000.0, check_finite=False)
        y = lazy.compute(scheduler="synchronous")
        assert np.isnan(y[1]).all()
        assert np.isfinite(y[0]).all()

    @pytest.mark.parametrize(
        "other",
        [
            lambda: __import__("dask").delayed(np.ones(64)),
            lambda: __import__("dask.bag").bag.from_sequence([1.0] * 64),
        ],
        ids=["delayed", "bag"],
    )
    def test_other_dask_objects_are_not_taken_for_arrays(
        self, da: Any, other: Callable[[], Any]
    ) -> None:
        value = other()
        name = f"{type(value).__module__}.{type(value).__qualname__}"
        with pytest.raises(TypeError, match=f"^x is a {re.escape(name)}, not an array"):
            vumo.lowpass(value, FS, 1000.0)

    def test_masked_blocks_are_refused(self, da: Any) -> None:
        lazy = da.from_array(np.ma.masked_array(np.ones((2, 64)), mask=False), chunks=1)
        with pytest.raises(TypeError, match=r"^masked arrays are not supported"):
            vumo.lowpass(lazy, FS, 1000.0)

    def test_byte_swapped_float32_stays_float32(self, da: Any) -> None:
        x = noise((2, 64), np.float32)
        lazy = vumo.lowpass(da.from_array(x.astype(">f4"), chunks=1), FS, 1000.0)
        y = lazy.compute(scheduler="synchronous")
        assert lazy.dtype == y.dtype == np.float32
        np.testing.assert_array_equal(y, vumo.lowpass(x, FS, 1000.0))


# ---------------------------------------------------------------------------------------------
# What the array is


@pytest.mark.parametrize(
    ("swapped", "native"),
    [(">f4", np.float32), (">f8", np.float64), (">i2", np.float64), (">u4", np.float64)],
)
def test_byte_order_does_not_change_the_result(swapped: str, native: Any) -> None:
    values = (np.abs(noise((3, 50))) * 1000).astype(np.dtype(swapped).newbyteorder("="))
    y = vumo.highpass(values.astype(swapped), FS, 1000.0)
    assert y.dtype == native
    np.testing.assert_array_equal(y, vumo.highpass(values, FS, 1000.0))


@pytest.mark.parametrize("mask", [[False, True] * 32, False], ids=["some-masked", "none-masked"])
def test_masked_arrays_are_refused(mask: Any) -> None:
    x = np.ma.masked_array(np.ones(64), mask=mask)
    text = (
        "masked arrays are not supported: the masked samples would leak into the output; "
        "fill them first, e.g. x.filled(0)"
    )
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
        vumo.bandpass(x, FS, 300.0, 3000.0)


# ---------------------------------------------------------------------------------------------
# Warnings: an axis that looks like channels, cutoffs at or above the Nyquist frequency


@pytest.mark.parametrize(
    ("shape", "axis", "time_axis"),
    [
        ((48_000, 2), -1, 0),  # soundfile's (frames, channels)
        ((256, 15), 1, 0),
        ((2, 6, 1000, 3), 3, 2),
        ((300, 2, 300), 1, 0),  # the first of two equally long axes
    ],
)
def test_a_short_axis_beside_a_long_one_warns(
    shape: tuple[int, ...], axis: int, time_axis: int
) -> None:
    x = noise(shape)
    n = shape[axis]
    text = (
        f"filtering along axis {axis % len(shape)}, which has only {n} samples, while axis "
        f"{time_axis} has {shape[time_axis]}: if axis {time_axis} is time (as in soundfile's "
        f"(frames, channels)), pass axis={time_axis}"
    )
    with pytest.warns(UserWarning, match="^" + re.escape(text) + "$") as record:
        vumo.lowpass(x, FS, 1000.0, axis=axis)
    # Reported at the caller's line, not inside vumo.
    assert [entry.filename for entry in record] == [__file__]


@pytest.mark.parametrize(
    ("shape", "axis"),
    [((2, 48_000), -1), ((48_000, 2), 0), ((255, 15), 1), ((256, 16), 1), ((15,), 0)],
)
def test_ordinary_layouts_do_not_warn(shape: tuple[int, ...], axis: int) -> None:
    y = no_warning(lambda: vumo.lowpass(noise(shape), FS, 1000.0, axis=axis))
    assert y.shape == shape


def test_a_dask_array_with_unknown_lengths_warns_about_the_known_ones(da: Any) -> None:
    x = da.from_array(noise((4000, 2)), chunks=(1000, 2))
    unknown_rows = x[x[:, 0] > -10]  # the number of rows is unknown until computed
    with pytest.warns(UserWarning, match="pass axis=0"):
        vumo.lowpass(x, FS, 1000.0)
    no_warning(lambda: vumo.lowpass(unknown_rows, FS, 1000.0))


@pytest.mark.parametrize(
    ("kind", "cutoffs", "text", "expected"),
    [
        ("lowpass", (4000.0,), "fc=4000 is at or above the Nyquist frequency fs/2=4000, so every frequency passes: the output is the input", "input"),
        ("lowpass", (48000.0,), "fc=48000 is at or above the Nyquist frequency fs/2=4000, so every frequency passes: the output is the input", "input"),
        ("highpass", (4500.0,), "fc=4500 is at or above the Nyquist frequency fs/2=4000, so nothing below it passes: the output is silence", "silence"),
        ("bandpass", (4000.0, 5000.0), "fc_low=4000 is at or above the Nyquist frequency fs/2=4000, so nothing below it passes: the output is silence", "silence"),
        ("bandpass", (300.0, 4000.0), "fc_high=4000 is at or above the Nyquist frequency fs/2=4000, so the upper edge removes nothing: this is a highpass at fc_low=300", "highpass"),
        ("bandstop", (4000.0, 5000.0), "fc_low=4000 is at or above the Nyquist frequency fs/2=4000, so every frequency passes: the output is the input", "input"),
        ("bandstop", (300.0, 4001.0), "fc_high=4001 is at or above the Nyquist frequency fs/2=4000, so nothing above fc_low passes: this is a lowpass at fc_low=300", "lowpass"),
    ],
)  # fmt: skip
def test_cutoffs_at_or_above_nyquist_warn_and_say_what_happens(
    kind: str, cutoffs: tuple[float, ...], text: str, expected: str
) -> None:
    # An odd transform length (unpadded): no bin sits on fs/2, so a highpass there keeps
    # nothing at all.
    x = noise((2, 801))
    full = f"{kind}: {text} (are fs and the cutoffs in the same unit?)"
    with pytest.warns(UserWarning, match="^" + re.escape(full) + "$") as record:
        y = FILTERS[kind](x, FS, *cutoffs, pad="none")
    assert [entry.filename for entry in record] == [__file__]
    outcome = {"input": x, "silence": np.zeros_like(x)}
    if expected in ("highpass", "lowpass"):
        # No transition fits at fs/2: the default there is the explicit roll-off.
        outcome[expected] = FILTERS[expected](x, FS, cutoffs[0], pad="none", transition=None)
    np.testing.assert_allclose(y, outcome[expected], atol=1e-12)


@pytest.mark.parametrize(
    ("kind", "fs", "cutoffs", "error"),
    [
        ("lowpass", FS, (3999.0,), None),
        ("bandpass", FS, (300.0, 3999.0), None),
        # Calls the core refuses give its error alone.
        ("lowpass", 0.0, (5000.0,), "fs must be > 0"),
        ("highpass", -FS, (5000.0,), "fs must be > 0"),
        ("bandpass", FS, (5000.0, 4500.0), "fc_low must be < fc_high for bandpass"),
        ("bandpass", FS, (5000.0, 5000.0), "fc_low must be < fc_high for bandpass"),
        ("bandpass", FS, (-1.0, 5000.0), "cutoffs must be > 0 for bandpass"),
        ("bandstop", FS, (5000.0, 4500.0), "fc_low must be < fc_high for bandstop"),
        ("bandstop", FS, (0.0, 5000.0), "cutoffs must be > 0 for bandstop"),
    ],
)
def test_no_nyquist_warning(
    kind: str, fs: float, cutoffs: tuple[float, ...], error: str | None
) -> None:
    x = noise((64,))
    if error is None:
        assert no_warning(lambda: FILTERS[kind](x, fs, *cutoffs)).shape == x.shape
        return
    with pytest.raises(ValueError, match="^" + re.escape(error) + "$"):
        no_warning(lambda: FILTERS[kind](x, fs, *cutoffs))


# ---------------------------------------------------------------------------------------------
# The template functions: the same refusals as the filters, cutoffs by name


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: vumo.gain("lowpass", FS, 64, NAN), ValueError, "fc must be finite, got nan"),
        (lambda: vumo.gain("highpass", INF, 64, 1000.0), ValueError, "fs must be finite, got inf"),
        (lambda: vumo.gain("bandpass", FS, 64, 300.0, -INF), ValueError, "fc_high must be finite, got -inf"),
        (lambda: vumo.auto_d("lowpass", NAN, 64, 1000.0), ValueError, "fs must be finite, got nan"),
        (lambda: vumo.auto_d("highpass", FS, 64, NAN), ValueError, "fc must be finite, got nan"),
        (lambda: vumo.auto_d("bandpass", FS, 64, fc_low=INF, fc_high=INF), ValueError, "fc_low must be finite, got inf"),
        (lambda: vumo.rfft_frequencies(NAN, 8), ValueError, "fs must be finite, got nan"),
        (lambda: vumo.rfft_frequencies(-INF, 8), ValueError, "fs must be finite, got -inf"),
        (lambda: vumo.gain("lowpass", "8000", 64, 1000.0), TypeError, "fs must be a number, got str"),
        (lambda: vumo.gain("lowpass", FS, 64.0, 1000.0), TypeError, "n must be an integer, got float"),
        (lambda: vumo.auto_d("lowpass", FS, "64", 1000.0), TypeError, "n must be an integer, got str"),
        (lambda: vumo.gain("lowpass", FS, 64, fc="1000"), TypeError, "fc must be a number, got str"),
        # Cutoffs by name: each once, only those of the kind, none missing.
        (lambda: vumo.gain("lowpass", FS, 64, 1000.0, fc=1000.0), TypeError, "lowpass got the cutoff fc twice, by position and by name"),
        (lambda: vumo.gain("lowpass", FS, 64, fc_low=1000.0), TypeError, "lowpass has no cutoff fc_low; its cutoffs are fc"),
        (lambda: vumo.gain("bandpass", FS, 64, fc_high=1000.0), TypeError, "bandpass takes 2 cutoff(s) (fc_low, fc_high), got 1"),
        (lambda: vumo.gain("highpass", FS, 64, 1000.0, 2000.0), TypeError, "highpass takes 1 cutoff(s) (fc), got 2"),
        (lambda: vumo.auto_d("bandpass", FS, 64, 1.0, 2.0, fc_high=3.0), TypeError, "bandpass got the cutoff fc_high twice, by position and by name"),
        (lambda: vumo.design("bandstop", FS, 45.0, fc_low=40.0, transition=1.0), TypeError, "bandstop got the cutoff fc_low twice, by position and by name"),
        (lambda: vumo.design("lowpass", FS, fc_high=1000.0, transition=1.0), TypeError, "lowpass has no cutoff fc_high; its cutoffs are fc"),
        (lambda: vumo.gain("lowpass", FS, 2**63, 1000.0), ValueError, "n must be at most 2**63 - 1, got 9223372036854775808"),
        (lambda: vumo.gain("lowpass", 10**309, 64, 1000.0), ValueError, "fs must be finite, got an integer of about 10**309"),
    ],
)  # fmt: skip
def test_template_function_errors(
    call: Callable[[], Any], error: type[Exception], text: str
) -> None:
    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        call()


@pytest.mark.parametrize(
    ("kind", "positional", "by_name"),
    [
        ("lowpass", (1000.0,), {"fc": 1000.0}),
        ("highpass", (1000.0,), {"fc": np.float32(1000.0)}),
        ("bandpass", (300.0, 3000.0), {"fc_low": 300.0, "fc_high": 3000.0}),
        ("bandpass", (300.0, 3000.0), {"fc_high": 3000.0, "fc_low": 300}),
        ("bandstop", (300.0, 3000.0), {"fc_low": np.int16(300), "fc_high": 3000.0}),
    ],
)
def test_cutoffs_by_name_equal_cutoffs_by_position(
    kind: str, positional: tuple[float, ...], by_name: dict[str, float]
) -> None:
    np.testing.assert_array_equal(
        vumo.gain(kind, FS, 101, **by_name, d=3.0), vumo.gain(kind, FS, 101, *positional, d=3.0)
    )
    assert vumo.auto_d(kind, FS, 101, **by_name) == vumo.auto_d(kind, FS, 101, *positional)
    if len(positional) == 2:
        mixed = vumo.gain(kind, FS, 101, positional[0], fc_high=positional[1])
        np.testing.assert_array_equal(mixed, vumo.gain(kind, FS, 101, *positional))


@pytest.mark.parametrize(
    ("call", "named"),
    [
        (lambda: vumo.design("highpass", FS, 50.0, transition=100.0),
         [("transition", "100"), ("fc", "50")]),
        (lambda: vumo.design("bandstop", FS, 45.0, 55.0, transition=(4.0, 7.0)),
         [("transition", "(4, 7)"), ("fc_low", "45"), ("fc_high", "55")]),
        (lambda: vumo.lowpass(np.zeros(64), FS, 1000.0, pad=2), [("pad", None)]),
        (lambda: vumo.lowpass(np.zeros(64), FS, 1000.0, workers=True), [("workers", None)]),
        (lambda: vumo.notch(np.zeros(64), FS, [5000.0]), [("freqs", None)]),
        (lambda: vumo.gain("lowpass", FS, 64, 1000.0, transition=100.0, attenuation=1e6),
         [("attenuation", "1000000.0")]),
    ],
)  # fmt: skip
def test_a_refusal_names_its_arguments_apart_from_its_text(
    call: Callable[[], object], named: list[tuple[str, str | None]]
) -> None:
    with pytest.raises(_checks.NamesArguments) as caught:
        call()
    error = caught.value
    assert isinstance(error, (ValueError, TypeError))
    arguments = [piece for piece in error.pieces if isinstance(piece, _checks.Argument)]
    assert [(argument.name, argument.value) for argument in arguments] == named
    # Python's words by default; a front end renames the arguments and nothing else.
    assert error.spelled(str) == str(error)
    renamed = error.spelled(lambda argument: f"<{argument.name}>")
    for argument in arguments:
        assert renamed.count(f"<{argument.name}>") == arguments.count(argument)
        if argument.value is not None:
            assert str(argument) not in renamed
    # Dask's workers send errors back pickled: the same type and words arrive.
    returned = pickle.loads(pickle.dumps(error))
    assert type(returned) is type(error) and str(returned) == str(error)


def test_the_nyquist_warning_names_the_cutoff_apart_from_its_text() -> None:
    with pytest.warns(UserWarning) as caught:
        vumo.bandpass(np.zeros(64), FS, 300.0, 4000.0, transition=None)
    warning = caught[0].message
    assert isinstance(warning, _checks.ArgumentWarning)
    renamed = warning.spelled(lambda argument: f"[{argument.name}]")
    assert renamed.startswith("bandpass: [fc_high] is at or above the Nyquist frequency")
    assert "highpass at [fc_low]" in renamed
