"""Generated calls of the core's templates and searches, for the tests that compare them with
the slow libm reference.

Parameters include NaN, infinities, signed zeros, negative, tiny and huge values, and the
defaults. Cutoffs are drawn on grid points (the first, and one past the last, too) and one ulp
beside them, where a pass band ends, and the roll-off coefficient is often tuned so that the
roll-off underflows part-way through a stop band, where the fills stop evaluating exp and write
zeros.
"""

from __future__ import annotations

import bisect
import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest
from hypothesis import event
from hypothesis import strategies as st

import reference
from core_functions import KINDS, SEARCHES, TEMPLATES

HUGE = 1.7976931348623157e308
TINY = 5e-324
SPECIAL = (math.nan, math.inf, -math.inf, 0.0, -0.0, TINY, -TINY, HUGE, -HUGE, 1.0, -1.0)

# exp gives +0.0 below about -745.13 and the fills switch to writing zeros below -1000.
UNDERFLOW_ARGUMENTS = st.one_of(
    st.floats(600.0, 1200.0),
    st.sampled_from(
        (745.0, 746.0, 1000.0, math.nextafter(1000.0, 0.0), math.nextafter(1000.0, 2e3))
    ),
)


def weighted(*choices: tuple[int, st.SearchStrategy[Any]]) -> st.SearchStrategy[Any]:
    """Draws from each strategy in proportion to its weight (one_of weighs them equally)."""
    pool = [strategy for weight, strategy in choices for _ in range(weight)]
    return st.sampled_from(pool).flatmap(lambda strategy: strategy)


def usual(*values: float) -> st.SearchStrategy[float]:
    return st.sampled_from(values)


def mixed(ordinary: st.SearchStrategy[float]) -> st.SearchStrategy[float]:
    """Mostly ordinary values, sometimes a special one or any double at all."""
    return weighted((8, ordinary), (1, st.sampled_from(SPECIAL)), (1, st.floats()))


def same_outcome(core_call: Callable[[], Any], reference_call: Callable[[], Any]) -> Any:
    """Both results, or None once both raised ValueError with the same message."""
    try:
        expected = reference_call()
    except ValueError as error:
        event(str(error))
        with pytest.raises(ValueError) as raised:
            core_call()
        assert str(raised.value) == str(error)
        return None
    event("value")
    return core_call(), expected


@dataclass
class TemplateCall:
    kind: str
    fs: float
    n: int
    cutoffs: list[float]
    c: float
    offset: float
    d: float
    # The reference grid (None when fs and n describe none) and the bins worth a close look:
    # the cutoffs' bins and the one the roll-off was tuned to underflow at.
    grid: list[float] | None = field(default=None, repr=False)
    focus: list[int] = field(default_factory=list, repr=False)

    def core(self) -> Any:
        return TEMPLATES[self.kind](self.fs, self.n, *self.cutoffs, self.c, self.offset, self.d)

    def expected(self) -> list[float]:
        return reference.template(
            self.kind, self.fs, self.n, self.cutoffs, self.c, self.offset, self.d
        )


@st.composite
def cutoff(draw: st.DrawFn, grid: list[float] | None, fs: float) -> float:
    if grid is not None and draw(st.booleans()):
        # Any grid point, from 0.0 (an error) to one step past the last bin.
        on_grid = draw(st.integers(0, len(grid))) * grid[1]
        return draw(
            st.sampled_from(
                (on_grid, math.nextafter(on_grid, -math.inf), math.nextafter(on_grid, math.inf))
            )
        )
    upper = 0.6 * fs if math.isfinite(fs) and fs > 0 else 1e3
    return draw(mixed(st.floats(0.0, upper, exclude_min=True)))


@st.composite
def template_calls(
    draw: st.DrawFn, sizes: st.SearchStrategy[int], rates: st.SearchStrategy[float]
) -> TemplateCall:
    kind = draw(st.sampled_from(KINDS))
    n = draw(sizes)
    # Half the time the bins are 0.1 to 4 apart, where a gentle roll-off spans many of them.
    fs = draw(weighted((1, rates), (1, st.floats(0.1, 4.0).map(lambda step: step * abs(n)))))
    grid = None
    if fs > 0 and n >= 2:
        grid = reference.rfft_freqs(fs, n)
        if not (math.isfinite(grid[-1]) and grid[-1] > 0):
            grid = None
    cutoffs = [draw(cutoff(grid, fs)) for _ in range(2 if kind == "bandpass" else 1)]
    if kind == "bandpass" and draw(st.sampled_from((True, True, True, False))):
        # Mostly a valid band; otherwise the order error or equal cutoffs.
        cutoffs.sort()
        if cutoffs[0] == cutoffs[1]:
            cutoffs[1] = cutoffs[0] * draw(st.floats(1.0, 3.0, exclude_min=True))
    focus = [bisect.bisect_left(grid, v) for v in cutoffs if grid is not None and not math.isnan(v)]

    if grid is not None and draw(st.booleans()):
        # Tune c so that the roll-off argument reaches an underflow level at a chosen bin,
        # where the fills may switch to writing zeros. Two regimes underflow near the cutoff and
        # recover further out, so the zero fill must not start in them: a negative exponent,
        # and a negative offset of some bins with an even exponent (t < 0, then t near 0).
        regime = draw(st.sampled_from(("decaying", "negative d", "negative offset")))
        if regime == "decaying":
            d = draw(st.one_of(st.floats(0.25, 8.0), st.integers(1, 6).map(float)))
            offset = draw(st.floats(0.0, 2.0))
        elif regime == "negative d":
            d = draw(st.floats(-8.0, -0.25))
            offset = draw(st.floats(0.0, 2.0))
        else:
            d = draw(st.sampled_from((2.0, 4.0, 6.0)))
            offset = -draw(st.floats(1.0, 40.0)) * grid[1]
        bin_index = draw(st.integers(0, len(grid) - 1))
        t = abs(grid[bin_index] - draw(st.sampled_from(cutoffs))) + offset
        p = reference.libm_pow(t, d)
        c = draw(UNDERFLOW_ARGUMENTS) / p if math.isfinite(p) and p > 0 else 1.0
        focus.append(bin_index)
    elif draw(st.booleans()):
        # A gentle roll-off, which a search steps through for several iterations.
        c = draw(st.floats(0.05, 3.0))
        offset = draw(st.floats(0.0, 1.5))
        d = draw(st.floats(0.5, 20.0))
    else:
        # The defaults and common values, wide ranges of either sign, and the odd values.
        c = draw(mixed(st.one_of(usual(0.9, 1.0, 1e-3), st.floats(-10.0, 10.0))))
        offset = draw(mixed(st.one_of(usual(1.0, 0.0), st.floats(-3.0, 3.0))))
        d = draw(
            mixed(
                st.one_of(
                    usual(50.0, 1.0, 0.5, 2.0),
                    st.floats(-5.0, 200.0),
                    st.integers(-3, 12).map(float),
                )
            )
        )
    return TemplateCall(kind, fs, n, cutoffs, c, offset, d, grid, focus)


SMALL_SIZES = weighted((4, st.integers(2, 40)), (3, st.integers(41, 4097)), (1, st.integers(-3, 1)))
ANY_RATE = mixed(st.one_of(usual(1.0, 8.0, 100.0, 44100.0, 1e-300), st.floats(1e-3, 1e5)))


@dataclass
class SearchCall:
    shape: TemplateCall
    initial_d: float
    d_increment: float
    threshold: float
    max_iter: int
    max_d: float

    def controls(self) -> tuple[Any, ...]:
        return (self.initial_d, self.d_increment, self.threshold, self.max_iter, self.max_d)

    def arguments(self) -> tuple[Any, ...]:
        s = self.shape
        return (s.fs, s.n, *s.cutoffs, s.c, s.offset, *self.controls())

    def core(self) -> float:
        return SEARCHES[self.shape.kind](*self.arguments())

    def expected(self) -> float:
        s = self.shape
        return reference.search(s.kind, s.fs, s.n, s.cutoffs, s.c, s.offset, *self.controls())


# Two bins (n = 2 or 3) leave the highpass and bandpass edges one neighbour short.
SEARCH_SIZES = weighted(
    (2, st.integers(2, 3)),
    (2, st.integers(4, 8)),
    (4, st.integers(9, 256)),
    (1, st.integers(257, 600)),
    (1, st.integers(-3, 1)),
)


def search_calls(sizes: st.SearchStrategy[int]) -> st.SearchStrategy[SearchCall]:
    return st.builds(
        SearchCall,
        shape=template_calls(sizes, ANY_RATE),
        # Mostly searches that step a few times before they stop, so that a wrong probe bin or edge
        # slope changes where they stop; then the odd values.
        initial_d=weighted(
            (3, st.floats(0.5, 20.0)), (1, usual(10.0, 1.0)), (1, mixed(st.floats(-5.0, 60.0)))
        ),
        # A tiny or zero increment leaves d unchanged, which the search detects and stops on.
        d_increment=weighted(
            (3, st.floats(0.25, 8.0)),
            (1, usual(5.0, 1.0, 0.5)),
            (1, mixed(st.floats(-5.0, 20.0))),
            (1, st.sampled_from((0.0, -0.0, 1e-300, 1e-15))),
        ),
        threshold=weighted(
            (3, st.floats(1e-6, 1e-2)),
            (1, usual(1e-4, 1e-2, 0.0)),
            (1, mixed(st.floats(0.0, 0.1))),
            (1, st.floats(-1.0, 0.0)),
        ),
        max_iter=weighted(
            (3, st.integers(1, 40)),
            (1, st.integers(-3, 0)),
            (1, st.sampled_from((-(2**31), 1, 2))),
            (1, st.sampled_from((5, 20, 60, 200))),
        ),
        max_d=weighted(
            (3, st.floats(50.0, 1e6)), (1, usual(1e6, 30.0)), (1, mixed(st.floats(-10.0, 200.0)))
        ),
    )
