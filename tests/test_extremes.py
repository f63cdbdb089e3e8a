"""Extremes: sizes that cannot be allocated, the 32-bit iteration limits, infinite and NaN
search controls, searches that can only stop at their iteration limit, finite signals whose
transforms overflow, and transforms too large for the memory."""

from __future__ import annotations

import math
import re
from typing import Any

import numpy as np
import pytest

import _vumo_cpp
import reference
import vumo
import vumo._engine
import vumo._plan
from core_functions import KINDS, SEARCHES, TEMPLATES

CUTOFFS = {"lowpass": [2.5], "highpass": [2.5], "bandpass": [1.5, 2.5]}
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# A shape and search whose edge slope changes for many iterations (fs = 8, n = 8).
GENTLE: dict[str, Any] = {
    "c": 1.0,
    "offset": 0.0,
    "initial_d": 1.0,
    "d_increment": 1.0,
    "threshold": 0.01,
}


def assert_healthy() -> None:
    """An ordinary call still works and still agrees with the reference."""
    for kind in KINDS:
        actual = TEMPLATES[kind](8.0, 8, *CUTOFFS[kind], 1.0, 0.0, 1.0)
        expected = reference.template(kind, 8.0, 8, CUTOFFS[kind], 1.0, 0.0, 1.0)
        assert reference.mismatches(actual.tolist(), expected) == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [2**60, 2**62, 2**62 + 1, 2**63 - 2, 2**63 - 1])
def test_template_too_large_to_allocate_raises(kind: str, n: int) -> None:
    # n // 2 + 1 doubles: 4 EiB (MemoryError from the allocator) or more than an array can
    # address at all (ValueError).
    with pytest.raises((MemoryError, ValueError)):
        TEMPLATES[kind](8.0, n, *CUTOFFS[kind])
    assert_healthy()


def test_n_beyond_64_bits_is_refused_at_conversion() -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _vumo_cpp.gain_lowpass(8.0, 2**63, 2.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _vumo_cpp.auto_d_lowpass(8.0, -(2**63) - 1, 2.0)
    assert_healthy()


class LazyGrid:
    """The reference grid entry by entry, for grids far too long to store."""

    def __init__(self, fs: float, n: int) -> None:
        self.step = float(fs) / float(n)
        self.bins = n // 2 + 1

    def __len__(self) -> int:
        return self.bins

    def __getitem__(self, k: int) -> float:
        if not 0 <= k < self.bins:
            raise IndexError(k)
        return float(k) * self.step


TEMPLATE_ON_GRID = reference.template_on_grid


class LazyTemplate:
    """The reference template bin by bin: the search reads only the bins at its edges."""

    def __init__(
        self, kind: str, grid: LazyGrid, cutoffs: list[float], c: float, offset: float, d: float
    ) -> None:
        self.kind, self.grid, self.cutoffs, self.shape = kind, grid, cutoffs, (c, offset, d)

    def __len__(self) -> int:
        return len(self.grid)

    def __getitem__(self, k: int) -> float:
        return TEMPLATE_ON_GRID(self.kind, [self.grid[k]], self.cutoffs, *self.shape)[0]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [2**62, 2**62 + 1, 2**63 - 1])
@pytest.mark.parametrize(
    ("fs", "cutoffs", "shape"),
    [
        pytest.param(8.0, None, {}, id="defaults"),
        # Mid-grid, where k no longer converts to double exactly and runs of neighbouring
        # bins share one frequency.
        pytest.param(
            2.0**62,
            {
                "lowpass": [2.0**59 + 100.3],
                "highpass": [2.0**59 + 100.3],
                "bandpass": [2.0**58 + 7.5, 2.0**59 + 100.3],
            },
            GENTLE,
            id="mid-grid",
        ),
        # Cutoffs a few bins above 0, where the grid is still exact and the probe bins small.
        pytest.param(
            2.0**62,
            {"lowpass": [3.0], "highpass": [3.0], "bandpass": [2.0, 3.5]},
            GENTLE,
            id="near-bin-0",
        ),
        pytest.param(
            8.0,
            {"lowpass": [5.0], "highpass": [5.0], "bandpass": [4.5, 5.0]},
            {},
            id="above-the-grid",
        ),
    ],
)
def test_search_on_a_grid_too_long_to_store(
    monkeypatch: pytest.MonkeyPatch,
    kind: str,
    n: int,
    fs: float,
    cutoffs: dict[str, list[float]] | None,
    shape: dict[str, Any],
) -> None:
    # The search needs only the template at its probe bins, so it allocates nothing per bin
    # and gives an answer even here; the reference, fed the same grid lazily, must agree.
    band = (cutoffs or CUTOFFS)[kind]
    monkeypatch.setattr(reference, "rfft_freqs", LazyGrid)
    monkeypatch.setattr(reference, "template_on_grid", LazyTemplate)
    expected = reference.search(kind, fs, n, band, **shape)
    actual = SEARCHES[kind](fs, n, *band, **shape)
    assert reference.same_double(actual, expected), (actual, expected)


@pytest.mark.parametrize("kind", KINDS)
def test_max_iter_at_the_32_bit_limits(kind: str) -> None:
    band = CUTOFFS[kind]
    # The lowest limit returns initial_d untouched, after the argument checks.
    assert SEARCHES[kind](8.0, 8, *band, initial_d=3.25, max_iter=INT32_MIN) == 3.25
    with pytest.raises(ValueError, match="^fs must be > 0$"):
        SEARCHES[kind](0.0, 8, *band, max_iter=INT32_MIN)
    # The highest limit is only a bound: a converging search stops where it converges.
    expected = reference.search(kind, 8.0, 8, band, max_iter=INT32_MAX, **GENTLE)
    actual = SEARCHES[kind](8.0, 8, *band, max_iter=INT32_MAX, **GENTLE)
    assert reference.same_double(actual, expected)
    for outside in (INT32_MAX + 1, INT32_MIN - 1):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            SEARCHES[kind](8.0, 8, *band, max_iter=outside)
    assert_healthy()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("initial_d", "d_increment", "max_d"),
    [
        (math.nan, 5.0, 1e6),
        (10.0, 5.0, math.nan),
        (10.0, 5.0, math.inf),
        (10.0, 5.0, -math.inf),
        (math.inf, 5.0, math.inf),
        (math.inf, 5.0, 1e6),
        (-math.inf, 5.0, 1e6),
        (-math.inf, 5.0, math.inf),
        (10.0, math.inf, math.inf),
        (10.0, -math.inf, math.inf),
        (10.0, math.nan, math.inf),
        (1e308, 1e308, math.inf),
    ],
)
def test_infinite_and_nan_search_controls(
    kind: str, initial_d: float, d_increment: float, max_d: float
) -> None:
    # max_iter is the highest possible: whatever stops these searches, it is not the limit.
    controls: dict[str, Any] = {
        "initial_d": initial_d,
        "d_increment": d_increment,
        "max_d": max_d,
        "max_iter": INT32_MAX,
    }
    expected = reference.search(kind, 8.0, 8, CUTOFFS[kind], **controls)
    actual = SEARCHES[kind](8.0, 8, *CUTOFFS[kind], **controls)
    assert reference.same_double(actual, expected), (actual, expected)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("initial_d", "d_increment", "expected"),
    [
        (10.0, 0.0, 10.0),
        (10.0, -0.0, 10.0),
        (10.0, 1e-300, 10.0),
        (1e308, 1.0, 1e308),
        # -0.0 + 0.0 is +0.0: d moves once, in its sign bit, and then no more.
        (-0.0, 0.0, 0.0),
        (-0.0, -0.0, -0.0),
    ],
)
def test_search_whose_d_no_longer_moves_stops(
    kind: str, initial_d: float, d_increment: float, expected: float
) -> None:
    # A negative threshold never converges and max_d never stops a d that does not grow, so
    # only the highest iteration limit is left; every iteration repeats the one before.
    actual = SEARCHES[kind](
        8.0,
        8,
        *CUTOFFS[kind],
        initial_d=initial_d,
        d_increment=d_increment,
        threshold=-1.0,
        max_iter=INT32_MAX,
        max_d=math.inf,
    )
    assert reference.same_double(actual, expected), (actual, expected)


@pytest.mark.parametrize("kind", KINDS)
def test_search_that_only_the_iteration_limit_stops(kind: str) -> None:
    max_iter = 300_000
    actual = SEARCHES[kind](
        8.0,
        8,
        *CUTOFFS[kind],
        c=1.0,
        offset=0.0,
        initial_d=1.0,
        d_increment=0.1,
        threshold=-1.0,
        max_iter=max_iter,
        max_d=math.inf,
    )
    expected = 1.0
    for _ in range(max_iter):
        expected += 0.1
    # Repeated addition drifts away from the product, so this pins the order of operations.
    assert expected != 1.0 + max_iter * 0.1
    assert reference.same_double(actual, expected), (actual, expected)


@pytest.mark.parametrize(
    ("X", "gain"),
    [
        pytest.param(np.broadcast_to(np.complex128(1), (2**40, 4)), np.ones(4), id="X-copy-64-TiB"),
        pytest.param(np.broadcast_to(1.0, (2**40, 4)), np.ones(4), id="X-cast-64-TiB"),
        pytest.param(np.ones((2, 3)), np.broadcast_to(1.0, (2**41,)), id="gain-copy-16-TiB"),
    ],
)
def test_spectrum_too_large_to_convert_raises(X: np.ndarray, gain: np.ndarray) -> None:
    # The zero-stride views must be copied into contiguous arrays, which cannot be allocated;
    # the conversion then refuses the argument.
    with pytest.raises((TypeError, MemoryError, ValueError)):
        _vumo_cpp.apply_gain_rfft(X, gain)
    assert_healthy()


def test_empty_spectrum_with_a_huge_leading_axis() -> None:
    X = np.empty((2**58, 0), np.complex128)
    result = _vumo_cpp.apply_gain_rfft(X, np.empty(0))
    assert result.shape == (2**58, 0)
    assert result.dtype == np.complex128


# ---------------------------------------------------------------------------------------------
# Finite signals whose transforms overflow, and transforms too large for the memory


def _huge_signals() -> dict[str, Any]:
    t = np.arange(4096)
    noise32 = np.random.default_rng(1).standard_normal(2**20).astype(np.float32)
    impulses = np.zeros(5000)
    impulses[[7, 2000, 4999]] = [1e308, -1e308, 5e307]
    return {
        "constant": np.full(4096, 1e305),
        # Bin 3 overflows while DC stays finite.
        "cosine": 1e305 * np.cos(2 * np.pi * 3 * t / 4096),
        "float32-noise": noise32 * np.float32(1e33),
        "impulses": impulses,
        "float32-near-the-top": np.full(3000, 3e38, np.float32),
    }


HUGE = _huge_signals()


@pytest.mark.parametrize("x", HUGE.values(), ids=HUGE)
def test_huge_finite_signals_are_filtered_as_scaled_down_ones(x: Any) -> None:
    # Scaling by a power of two is exact both ways: the engine's result is the one of the
    # signal scaled down by hand, scaled back up, bit for bit.
    shift = 100 if x.dtype == np.float32 else 600
    y = vumo.lowpass(x, 48000.0, 1000.0)
    assert np.isfinite(y).all()
    by_hand = np.ldexp(vumo.lowpass(np.ldexp(x, -shift), 48000.0, 1000.0), shift)
    np.testing.assert_array_equal(y, by_hand, strict=True)


def test_a_huge_lane_changes_nothing_in_the_lanes_beside_it() -> None:
    lanes = np.random.default_rng(2).standard_normal((4, 4096))
    lanes[1] = HUGE["cosine"]
    lanes[3, 10] = np.nan
    alone = vumo.lowpass(lanes[[0, 2]], 48000.0, 1000.0)
    y = vumo.lowpass(lanes, 48000.0, 1000.0, check_finite=False)
    np.testing.assert_array_equal(y[[0, 2]], alone)
    np.testing.assert_array_equal(y[1], vumo.lowpass(lanes[1], 48000.0, 1000.0))
    assert np.isnan(y[3]).all()  # NaN in, NaN out, as asked for with check_finite=False


@pytest.mark.parametrize(
    ("peak", "dtype"), [(1.6e308, np.float64), (3e38, np.float32)], ids=["float64", "float32"]
)
def test_a_result_beyond_the_largest_float_is_refused(peak: float, dtype: Any) -> None:
    # A square wave low-passed rings about 9 % above its own peak: beyond what the dtype holds.
    square = np.where((np.arange(48000) // 50) % 2 == 0, peak, -peak).astype(dtype)
    name = np.dtype(dtype).name
    largest = f"{float(np.finfo(dtype).max):.3g}"
    text = (
        f"x has samples up to {peak:.3g} in magnitude: the filtered signal would overflow "
        f"{name} (largest {largest}); scale x down first"
    )
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        vumo.lowpass(square, 48000.0, 2000.0)


def test_a_transform_too_large_for_the_memory_is_refused_before_allocating(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # Not even the template is built: the refusal comes at once, whatever the machine.
    with pytest.raises(MemoryError, match=r"needs about \d+\.\d GiB"):
        vumo.lowpass(np.ones(1000), 48000.0, 1000.0, pad=2**62 // 8)
    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: 2**30)
    text = (
        "filtering 1 lane(s) of 1000 samples (transform length 1073741824) needs about 32.0 "
        "GiB (padded copies, spectra, result and gain template), more than the 1.0 GiB of "
        "memory available"
    )
    with pytest.raises(MemoryError, match="^" + re.escape(text) + "$"):
        vumo.lowpass(np.ones(1000), 48000.0, 1000.0, pad=2**30)
    # Within the memory: filtered as usual; small calls do not even ask.
    vumo.lowpass(np.ones((2, 2**24), np.float32), 48000.0, 1000.0)
    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: 0)
    vumo.lowpass(np.ones(4096), 48000.0, 1000.0)
