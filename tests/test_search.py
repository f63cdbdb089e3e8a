"""The exponent search: worked examples, stopping rules and the slow reference."""

import math

import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

import _vumo_cpp
import reference
from core_calls import SEARCH_SIZES, SearchCall, same_outcome, search_calls
from core_functions import SEARCHES

INF = math.inf
NAN = math.nan
CUTOFFS = {"lowpass": [2.5], "highpass": [2.5], "bandpass": [1.5, 2.5]}
# c = 1, offset = 0, initial_d = 1, d_increment = 1, threshold = 0.01
SLOW_EDGE = {"c": 1.0, "offset": 0.0, "initial_d": 1.0, "d_increment": 1.0, "threshold": 0.01}


def core_search(kind, fs, n, cutoffs, **controls):
    return SEARCHES[kind](fs, n, *cutoffs, **controls)


@pytest.mark.parametrize(
    ("kind", "changes", "expected"),
    [
        ("lowpass", {}, 7.0),
        ("highpass", {}, 7.0),
        ("bandpass", {}, 5.0),
        ("lowpass", {"max_d": 3.5}, 4.0),  # the first d above max_d
        ("lowpass", {"max_iter": 2}, 3.0),  # initial_d plus max_iter increments
        ("lowpass", {"max_iter": 0}, 1.0),
        ("highpass", {"max_iter": -3}, 1.0),
        ("bandpass", {"initial_d": 9.0, "max_d": 8.0}, 9.0),
        ("lowpass", {"max_d": NAN}, 1.0),
        ("lowpass", {"initial_d": NAN}, NAN),
        # A zero increment repeats the first slope exactly in the second iteration.
        ("lowpass", {"d_increment": 0.0}, 1.0),
        # A negative threshold never converges: the limits end the search.
        ("lowpass", {"threshold": -1.0, "max_iter": 50}, 51.0),
        ("highpass", {"threshold": -1.0, "max_d": 20.0}, 21.0),
        ("bandpass", {"threshold": NAN}, 1.0),  # a NaN threshold stops at once
    ],
)
def test_eight_sample_examples_and_stopping_rules(kind, changes, expected):
    controls = {**SLOW_EDGE, **changes}
    actual = core_search(kind, 8.0, 8, CUTOFFS[kind], **controls)
    assert reference.same_double(actual, expected)
    assert reference.same_double(
        reference.search(kind, 8.0, 8, CUTOFFS[kind], **controls), expected
    )


def test_default_search_on_a_cutoff_grid_point():
    # The edge slope is 1.0 in iteration 0 and again in iteration 1.
    assert _vumo_cpp.auto_d_lowpass(8.0, 8, 2.0) == 15.0


def test_growing_d_with_no_convergence_runs_exactly_max_iter_increments():
    expected = 10.0
    for _ in range(100_000):
        expected += 0.1
    actual = _vumo_cpp.auto_d_lowpass(
        48000.0, 2**20, 1000.0, d_increment=0.1, threshold=-1.0, max_iter=100_000, max_d=INF
    )
    assert actual == expected


@pytest.mark.parametrize(
    ("kind", "fs", "n", "cutoffs", "controls", "message"),
    [
        ("lowpass", 8.0, 8, [0.0], {}, "fc must be > 0 for lowpass"),
        ("highpass", 0.0, 1, [-2.0], {"max_iter": 0}, "fc must be > 0 for highpass"),
        ("bandpass", 8.0, 8, [0.0, -1.0], {}, "cutoffs must be > 0 for bandpass"),
        ("bandpass", 8.0, 8, [2.0, 1.0], {}, "fc_low must be < fc_high for bandpass"),
        # The grid is built, and fs and n tested, even when no iteration runs.
        ("lowpass", -8.0, 1, [1.0], {"max_iter": 0}, "fs must be > 0"),
        ("highpass", 8.0, 1, [1.0], {"max_iter": 0}, "n must be >= 2"),
        ("bandpass", 8.0, 0, [1.0, 2.0], {"initial_d": 10.0, "max_d": 1.0}, "n must be >= 2"),
    ],
)
def test_errors_come_before_any_iteration(kind, fs, n, cutoffs, controls, message):
    with pytest.raises(ValueError) as raised:
        core_search(kind, fs, n, cutoffs, **controls)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("kind", "cutoffs"),
    [
        ("lowpass", [0.5]),
        ("highpass", [0.5]),
        ("highpass", [0.25]),
        ("bandpass", [0.25, 0.75]),
        ("bandpass", [0.5, 0.75]),
        ("highpass", [5.0]),
        ("bandpass", [0.1, 5.0]),
    ],
)
@pytest.mark.parametrize("n", [2, 3])
def test_two_bins_use_the_only_adjacent_pair(kind, cutoffs, n):
    """With two bins an edge that lacks a neighbour measures |G[1] - G[0]| instead."""
    controls = {**SLOW_EDGE, "threshold": 1e-9, "max_iter": 30}
    expected = reference.search(kind, 1.0, n, cutoffs, **controls)
    assert reference.same_double(core_search(kind, 1.0, n, cutoffs, **controls), expected)
    # The searched slope is the one pair: d grows while that step still changes.
    gains = [reference.template(kind, 1.0, n, cutoffs, 1.0, 0.0, d) for d in (1.0, 2.0)]
    steps = [abs(g[1] - g[0]) for g in gains]
    if steps[0] != steps[1]:
        assert expected > 2.0


@settings(max_examples=600)
@given(search_calls(SEARCH_SIZES))
def test_search_matches_reference(call: SearchCall) -> None:
    check_search(call)


@settings(max_examples=300)
@given(search_calls(st.integers(2, 3)))
def test_two_bin_search_matches_reference(call: SearchCall) -> None:
    # Two bins leave the highpass and bandpass edges one neighbour short; the only adjacent
    # pair stands in, as in the reference.
    check_search(call)


def check_search(call: SearchCall) -> None:
    outcome = same_outcome(call.core, call.expected)
    if outcome is None:
        return
    actual, expected = outcome
    event("stopped at initial_d" if reference.same_double(expected, call.initial_d) else "stepped")
    assert isinstance(actual, float)
    assert reference.same_double(actual, expected), (actual, expected)
