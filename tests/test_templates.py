"""Gain templates and their grid, against the slow libm reference bit for bit."""

import dataclasses
import gc
import math
import pickle
import tracemalloc

import numpy as np
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

import _vumo_cpp
import reference
import vumo._design
import vumo._kinds
from core_calls import ANY_RATE, SMALL_SIZES, TemplateCall, same_outcome, template_calls
from core_functions import TEMPLATES
from vumo._design import filter_spec

INF = math.inf
NAN = math.nan


def core_template(kind, fs, n, cutoffs, *shape):
    return TEMPLATES[kind](fs, n, *cutoffs, *shape)


def assert_matches_reference(kind, fs, n, cutoffs, c, offset, d):
    actual = core_template(kind, fs, n, cutoffs, c, offset, d)
    expected = reference.template(kind, fs, n, cutoffs, c, offset, d)
    assert reference.mismatches(actual.tolist(), expected) == [], (
        kind,
        fs,
        n,
        cutoffs,
        c,
        offset,
        d,
    )


E = math.exp


@pytest.mark.parametrize(
    ("kind", "cutoffs", "shape", "expected"),
    [
        ("lowpass", [2.0], (), [1.0, 1.0, 1.0, 0.0, 0.0]),
        ("lowpass", [2.5], (1, 0, 1), [1.0, 1.0, 1.0, E(-0.5), E(-1.5)]),
        ("highpass", [2.5], (1, 0, 1), [E(-2.5), E(-1.5), E(-0.5), 1.0, 1.0]),
        ("bandpass", [1.5, 2.5], (1, 0, 1), [E(-1.5), E(-0.5), 1.0, E(-0.5), E(-1.5)]),
        # A bin exactly on a cutoff belongs to the pass band.
        ("bandpass", [1.0, 3.0], (1, 0, 1), [E(-1.0), 1.0, 1.0, 1.0, E(-1.0)]),
        # A cutoff above the grid: all pass band for a lowpass, all roll-off for a highpass.
        ("lowpass", [100.0], (), [1.0] * 5),
        ("highpass", [4.5], (1, 0, 1), [E(-4.5), E(-3.5), E(-2.5), E(-1.5), E(-0.5)]),
    ],
)
def test_worked_examples_on_an_eight_sample_grid(kind, cutoffs, shape, expected):
    assert core_template(kind, 8.0, 8, cutoffs, *shape).tolist() == expected


@pytest.mark.parametrize(
    ("c", "offset", "d", "bin_value"),
    [
        # c = 0 with an overflowing pow: inf * (-0) is NaN, not 1.0.
        (0.0, 1.0, 1100.0, "nan"),
        # A negative base with a non-integral exponent.
        (1.0, -5.0, 0.5, "nan"),
        # A negative base with an integral exponent is fine.
        (1.0, -5.0, 2.0, "finite"),
        # Negative coefficient: the gain grows past 1.0 and overflows to inf.
        (-1.0, 1.0, 50.0, "inf"),
    ],
)
def test_roll_off_order_of_operations(c, offset, d, bin_value):
    gain = _vumo_cpp.gain_lowpass(8.0, 8, 2.0, c, offset, d)
    assert gain[:3].tolist() == [1.0, 1.0, 1.0]
    check = {"nan": math.isnan, "finite": math.isfinite, "inf": math.isinf}[bin_value]
    assert check(gain[3]) and check(gain[4])
    assert_matches_reference("lowpass", 8.0, 8, [2.0], c, offset, d)


def test_default_roll_off_drops_below_exp_minus_c_at_the_first_stop_bin():
    gain = _vumo_cpp.gain_lowpass(48000.0, 4800, 1000.0)
    first_stop = int(np.argmax(gain < 1.0))
    assert gain[first_stop - 1] == 1.0
    assert gain[first_stop] <= math.exp(-0.9)


@pytest.mark.parametrize(
    ("n", "fs", "grid"),
    [
        (2, 2.0, [0.0, 1.0]),
        (3, 3.0, [0.0, 1.0]),
        (8, 8.0, [0.0, 1.0, 2.0, 3.0, 4.0]),
        (9, 9.0, [0.0, 1.0, 2.0, 3.0, 4.0]),
        (10, 1.0, [k * 0.1 for k in range(6)]),  # k * step, not an accumulated sum
    ],
)
def test_grid_is_k_times_one_step(n, fs, grid):
    # A highpass at fs is all roll-off, exp(-(fs - f)) with c = 1, offset = 0 and d = 1, so
    # every bin shows its frequency; an accumulated grid would differ at n = 10.
    assert reference.rfft_freqs(fs, n) == grid
    assert len(_vumo_cpp.gain_highpass(fs, n, fs)) == len(grid)
    assert_matches_reference("highpass", fs, n, [fs], 1.0, 0.0, 1.0)


def test_nan_fs_passes_and_makes_every_bin_nan():
    for kind, cutoffs in [("lowpass", [1.0]), ("highpass", [1.0]), ("bandpass", [1.0, 2.0])]:
        assert np.isnan(core_template(kind, NAN, 8, cutoffs)).all()


@pytest.mark.parametrize(
    ("kind", "fs", "n", "cutoffs", "message"),
    [
        ("lowpass", 8.0, 8, [0.0], "fc must be > 0 for lowpass"),
        ("lowpass", 0.0, 1, [-1.0], "fc must be > 0 for lowpass"),  # cutoffs before the grid
        ("highpass", 8.0, 8, [-INF], "fc must be > 0 for highpass"),
        ("bandpass", 8.0, 8, [-1.0, -2.0], "cutoffs must be > 0 for bandpass"),
        ("bandpass", 8.0, 8, [1.0, 0.0], "cutoffs must be > 0 for bandpass"),
        ("bandpass", 8.0, 8, [2.0, 2.0], "fc_low must be < fc_high for bandpass"),
        ("bandpass", 8.0, 8, [3.0, 2.0], "fc_low must be < fc_high for bandpass"),
        ("lowpass", 0.0, 8, [1.0], "fs must be > 0"),
        ("highpass", -1.0, 1, [1.0], "fs must be > 0"),  # fs before n
        ("bandpass", -INF, 8, [1.0, 2.0], "fs must be > 0"),
        ("lowpass", 8.0, 1, [1.0], "n must be >= 2"),
        ("highpass", 8.0, 0, [1.0], "n must be >= 2"),
        ("bandpass", 8.0, -5, [1.0, 2.0], "n must be >= 2"),
    ],
)
def test_errors_and_their_order(kind, fs, n, cutoffs, message):
    with pytest.raises(ValueError) as raised:
        core_template(kind, fs, n, cutoffs)
    assert str(raised.value) == message
    with pytest.raises(ValueError, match=f"^{message}$"):
        reference.template(kind, fs, n, cutoffs)


@pytest.mark.parametrize(
    ("kind", "cutoffs"),
    [("lowpass", [NAN]), ("highpass", [NAN]), ("bandpass", [NAN, 2.0]), ("bandpass", [1.0, NAN])],
)
def test_nan_cutoffs_pass_validation(kind, cutoffs):
    assert_matches_reference(kind, 8.0, 8, cutoffs, 0.9, 1.0, 50.0)


@pytest.mark.parametrize("n", [2, 3, 4, 5, 16, 17, 1000, 1001])
def test_length_is_half_n_plus_one(n):
    for kind, cutoffs in [("lowpass", [1.0]), ("highpass", [1.0]), ("bandpass", [1.0, 2.0])]:
        assert core_template(kind, 10.0, n, cutoffs).shape == (n // 2 + 1,)


@settings(max_examples=1000)
@given(template_calls(SMALL_SIZES, ANY_RATE))
def test_template_matches_reference(call: TemplateCall) -> None:
    outcome = same_outcome(call.core, call.expected)
    if outcome is None:
        return
    actual, expected = outcome
    assert actual.dtype == np.float64
    assert actual.shape == (call.n // 2 + 1,)
    if 0.0 in expected:
        event("some bins underflowed to zero")
    assert reference.mismatches(actual.tolist(), expected) == []


@settings(max_examples=40)
@given(template_calls(st.integers(2**14, 2**20), st.floats(1e-3, 1e6)), st.data())
def test_large_template_matches_reference_on_sampled_bins(
    call: TemplateCall, data: st.DataObject
) -> None:
    # The whole template comes from the core; the reference evaluates a sample of bins: both
    # ends, the neighbourhood of every cutoff and of the tuned underflow bin, and random ones.
    outcome = same_outcome(call.core, lambda: reference.check_cutoffs(call.kind, call.cutoffs))
    if outcome is None:
        return
    actual = outcome[0]
    assert call.grid is not None
    last = len(call.grid) - 1
    picked = {0, 1, 2, last - 2, last - 1, last}
    for k in call.focus:
        picked.update(range(max(k - 8, 0), min(k + 9, last + 1)))
    picked.update(data.draw(st.lists(st.integers(0, last), max_size=32), label="random bins"))
    bins = sorted(picked)
    expected = reference.template_on_grid(
        call.kind, [call.grid[k] for k in bins], call.cutoffs, call.c, call.offset, call.d
    )
    assert actual.shape == (last + 1,)
    assert reference.mismatches([float(actual[k]) for k in bins], expected) == []


@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass"])
@pytest.mark.parametrize("n", [2**20, 2**20 + 1])
def test_large_templates_match_at_every_edge(kind, n):
    """Large grids: every bin near a cutoff and near the end of the roll-off, plus a sample."""
    fs, cutoffs = 48000.0, {"lowpass": [1000.0], "highpass": [1000.0], "bandpass": [300.0, 3400.0]}
    cuts = cutoffs[kind]
    for c, offset, d in [(0.9, 1.0, 50.0), (0.01, 0.0, 1.5), (2.0, 0.0, 0.7), (0.9, 1.0, -1.0)]:
        actual = core_template(kind, fs, n, cuts, c, offset, d)
        grid_step = fs / n
        edges = [int(cut / grid_step) for cut in cuts]
        # Where the roll-off reaches 0.0 is where the zero fill takes over.
        zeros = np.flatnonzero(actual == 0.0)
        edges += [int(zeros[0]), int(zeros[-1])] if zeros.size else []
        bins = {k for e in edges for k in range(e - 40, e + 40)}
        bins |= set(range(0, len(actual), 997)) | {len(actual) - 1}
        bins = sorted(k for k in bins if 0 <= k < len(actual))
        grid = reference.rfft_freqs(fs, n)
        expected = reference.template_on_grid(kind, [grid[k] for k in bins], cuts, c, offset, d)
        assert reference.mismatches(actual[bins].tolist(), expected) == [], (c, offset, d)


@pytest.mark.parametrize(
    ("kind", "cutoffs"),
    [("lowpass", [10.0]), ("highpass", [10.0]), ("bandpass", [10.0, 20.0])],
)
def test_large_templates_are_ordinary_arrays(kind, cutoffs):
    """Large, mostly zero templates live in pages of their own; they must behave like any
    NumPy array: writable, seen by tracemalloc, released with their last reference."""
    n = 2**22
    tracemalloc.start()
    try:
        gain = core_template(kind, 48000.0, n, cutoffs)
        traced_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert gain.shape == (n // 2 + 1,) and gain.flags.writeable and gain.flags.c_contiguous
    assert traced_peak >= gain.nbytes
    assert (gain == 0.0).any() and (gain == 1.0).any()
    copy = pickle.loads(pickle.dumps(gain))
    gain[:] = 2.0
    assert (gain == 2.0).all()
    assert (copy == 0.0).any()
    view = gain[::1000]
    del gain
    gc.collect()
    assert (view == 2.0).all()  # the view keeps the memory alive


class TestTemplateCache:
    """Templates of the filters: built once per design, length and dtype, shared read-only,
    within the cache's byte budget."""

    @pytest.fixture
    def built(self, monkeypatch):
        calls = []

        def counted(*args):
            calls.append(args)
            return _vumo_cpp.gain_bandpass(*args)

        vumo._design.TEMPLATE_CACHE.clear()
        bandpass = dataclasses.replace(vumo._kinds.KINDS["bandpass"], template=counted)
        monkeypatch.setitem(vumo._kinds.KINDS, "bandpass", bandpass)
        yield calls
        vumo._design.TEMPLATE_CACHE.clear()

    def test_built_once_per_design_length_and_dtype(self, built):
        # The explicit roll-off: one template of the core's bandpass per length and dtype.
        rng = np.random.default_rng(3)
        x64, x32 = rng.standard_normal((3, 501)), rng.standard_normal(501).astype(np.float32)
        first = vumo.bandpass(x64, 100.0, 5.0, 30.0, transition=None)
        for _ in range(3):
            np.testing.assert_array_equal(
                vumo.bandpass(x64, 100.0, 5.0, 30.0, transition=None), first
            )
        # The same values as integers: the same template.
        vumo.bandpass(x64, 100, 5, 30, transition=None)
        assert len(built) == 1
        # float32: the core's float64 rounded once; then another transform length.
        vumo.bandpass(x32, 100.0, 5.0, 30.0, transition=None)
        vumo.bandpass(x64, 100.0, 5.0, 30.0, transition=None, pad="none")
        assert [args[1] for args in built] == [512, 512, 501]
        # The float64 template the float32 one was rounded from is not kept for it.
        cached = vumo._design.TEMPLATE_CACHE._entries
        assert sorted((n, char) for _, n, char in cached) == [(501, "d"), (512, "d"), (512, "f")]

    def test_shared_read_only_and_rounded_once(self, built):
        spec = filter_spec("bandpass", 32.0, (5.0, 30.0))
        single = spec.template(512, np.dtype(np.float32))
        double = spec.template(512, np.dtype(np.float64))
        again = filter_spec("bandpass", 32, (5, 30)).template(512, np.dtype("f4"))
        assert single.gains is again.gains and single.interleaved is again.interleaved
        np.testing.assert_array_equal(single.gains, double.gains.astype(np.float32), strict=True)
        for template in (single, double):
            assert template.interleaved is not None
            np.testing.assert_array_equal(template.interleaved[1::2], template.gains, strict=True)
            np.testing.assert_array_equal(template.interleaved[::2], template.gains, strict=True)
            for gains in (template.gains, template.interleaved):
                with pytest.raises(ValueError, match="read-only"):
                    gains[0] = 0.5

    def test_kept_within_the_byte_budget_and_one_large_template(
        self, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        # A budget of 64 KiB: templates of 2**13 + 1 doubles (64 KiB and more) are large.
        monkeypatch.setattr(vumo._design.TEMPLATE_CACHE, "budget", 64 << 10)
        vumo._design.TEMPLATE_CACHE.clear()
        spec = filter_spec("lowpass", 48000.0, (1000.0,))
        sizes = [2**16, 3000, 2**15, 500, 2**14 + 2, 7000, 2**18, 600, 2**12, 2**15, 600, 300]
        for n in sizes:
            for dtype in (np.float32, np.float64):
                spec.template(n, np.dtype(dtype))
                kept = list(vumo._design.TEMPLATE_CACHE._entries.values())
                in_all = sum(template.nbytes for template in kept)
                assert in_all == vumo._design.TEMPLATE_CACHE.nbytes
                assert in_all <= 64 << 10 or len(kept) == 1
                assert sum(template.nbytes > 16 << 10 for template in kept) <= 1
        # The last, small templates are still there: the large ones did not push them all out.
        assert len(vumo._design.TEMPLATE_CACHE) > 2
        vumo._design.TEMPLATE_CACHE.clear()


@pytest.mark.parametrize(
    ("fs", "n", "cutoffs", "roll_off"),
    [
        (8.0, 8, (0.3, 3.9), (0.9, 1.0, 50.0)),
        # A band narrower than its roll-offs: the two edges overlap everywhere.
        (48000.0, 65537, (100.0, 100.5), (1e-6, 0.0, 0.5)),
        (1000.0, 1001, (2.0, 400.0), (5.0, 0.0, 4.0)),
        (48000.0, 4096, (100.0, 150.0), (0.9, 1.0, 1.0)),
    ],
)
def test_a_kind_is_its_edges_composed_bit_for_bit(
    fs: float, n: int, cutoffs: tuple[float, float], roll_off: tuple[float, float, float]
) -> None:
    # The core's whole-kind template, where the table names one, is the composition of the
    # kind's edges by the table's rule: a bandpass the product, a bandstop the larger.
    shape = vumo._kinds.RollOff(*roll_off)
    for rules in vumo._kinds.KINDS.values():
        edge_cutoffs = cutoffs if rules.is_band else cutoffs[:1]
        edges = tuple(
            vumo._kinds.Edge(fs, fc, side, shape) for fc, side in zip(edge_cutoffs, rules.stops)
        )
        composed = (
            edges[0]
            if len(edges) == 1
            else (vumo._kinds.Larger if rules.stop_band_between else vumo._kinds.Product)(edges)
        )
        gains = vumo.gain(rules.name, fs, n, *edge_cutoffs, **shape._asdict())
        np.testing.assert_array_equal(gains, composed.gains(n), strict=True)
        complement = vumo._kinds.Complement(composed).gains(n)
        assert complement.tolist() == [1.0 - gain for gain in gains.tolist()]
