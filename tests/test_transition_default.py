"""The default transition (picked per edge, or the explicit roll-off where none fits), a width
per edge of a band, and transition=None as the explicit roll-off."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pytest
import scipy.fft

import _vumo_cpp as core
import reference
import vumo
from vumo._design import AUTO_RINGING_LIMIT, filter_spec
from vumo._plan import padded_length

FILTERS = {"lowpass": vumo.lowpass, "highpass": vumo.highpass, "bandpass": vumo.bandpass,
           "bandstop": vumo.bandstop}  # fmt: skip
BANDS = ((0.1, 40.0), (1.0, 40.0), (45.0, 55.0), (49.0, 51.0), (300.0, 3400.0))


def goal_grid() -> list[tuple[str, float, tuple[float, ...]]]:
    """Lowpass and highpass at 17 cutoffs from 2e-4 fs to 0.499 fs, and the common bands where
    they are valid (0.1-40 Hz at 1 kHz only), at 1 kHz and 48 kHz."""
    cases: list[tuple[str, float, tuple[float, ...]]] = []
    for fs in (1000.0, 48000.0):
        for share in np.geomspace(2e-4, 0.499, 17):
            cases += [(kind, fs, (float(share * fs),)) for kind in ("lowpass", "highpass")]
        for band in BANDS:
            if band[1] < fs / 2 and (band[0] >= 1.0 or fs == 1000.0):
                cases += [(kind, fs, band) for kind in ("bandpass", "bandstop")]
    return cases


def anchor(fs: float, edge: float) -> float:
    """The sharper of 5% of fs / 2 and a quarter of the edge within the room to 0 and fs / 2."""
    return min(0.05 * fs / 2, max(min(0.25 * edge, edge, fs / 2 - edge), 0.0))


def test_every_cutoff_of_the_grid_is_designed_within_both_anchors() -> None:
    for kind, fs, cutoffs in goal_grid():
        picked = vumo.auto_transition(kind, fs, *cutoffs)
        assert picked is not None, (kind, fs, cutoffs)
        widths = picked if isinstance(picked, tuple) else (picked,)
        assert len(widths) == len(cutoffs)
        for width, edge in zip(widths, cutoffs):
            assert 0.0 < width <= anchor(fs, edge), (kind, fs, cutoffs, widths)
        if kind == "bandstop":
            assert widths[0] + widths[1] <= cutoffs[1] - cutoffs[0]
        # The same signal described in kHz gets the same filter.
        in_khz = vumo.auto_transition(kind, fs / 1000, *(edge / 1000 for edge in cutoffs))
        assert in_khz is not None
        scaled = in_khz if isinstance(in_khz, tuple) else (in_khz,)
        np.testing.assert_allclose(np.multiply(scaled, 1000), widths, rtol=1e-12)


@pytest.mark.parametrize(
    ("kind", "fs", "cutoffs"),
    [("lowpass", 48000.0, (1000.0,)), ("highpass", 1000.0, (0.2,)), ("bandpass", 1000.0, (1.0, 40.0)),
     ("bandstop", 48000.0, (49.0, 51.0)), ("bandstop", 1000.0, (20.0, 300.0))],
)  # fmt: skip
def test_the_default_is_the_automatic_transition_exactly(
    kind: str, fs: float, cutoffs: tuple[float, ...]
) -> None:
    picked = vumo.auto_transition(kind, fs, *cutoffs)
    n = 4001
    np.testing.assert_array_equal(
        vumo.gain(kind, fs, n, *cutoffs), vumo.gain(kind, fs, n, *cutoffs, transition=picked)
    )
    x = np.random.default_rng(1).standard_normal(3000)
    by_default = FILTERS[kind](x, fs, *cutoffs)
    # Given explicitly, the same width pads in full: equal where the padding is the same.
    ringing = filter_spec(kind, fs, cutoffs).ringing_samples
    assert ringing is not None
    if ringing <= len(x):
        np.testing.assert_array_equal(by_default, FILTERS[kind](x, fs, *cutoffs, transition=picked))
    assert vumo.design(kind, fs, *cutoffs) == vumo.design(kind, fs, *cutoffs, transition="auto")


def test_a_bandstop_narrower_than_its_anchors_shares_its_stop_band() -> None:
    # 48 kHz, 49-51 Hz: anchors 12.25 and 12.75, a stop band of 2: one each. 100-160 Hz:
    # anchors 25 and 40; the narrower keeps its 25 and the other takes the 35 left.
    assert vumo.auto_transition("bandstop", 48000.0, 49.0, 51.0) == (1.0, 1.0)
    assert vumo.auto_transition("bandstop", 48000.0, 100.0, 160.0) == (25.0, 35.0)
    assert vumo.auto_transition("bandstop", 48000.0, 100.0, 300.0) == (25.0, 75.0)


@pytest.mark.parametrize(
    ("kind", "fs", "cutoffs", "why"),
    [
        ("lowpass", 48000.0, (24000.0,), "at Nyquist"),
        ("lowpass", 48000.0, (23999.9999,), "next to Nyquist"),
        ("highpass", 8000.0, (4500.0,), "above Nyquist"),
        ("bandpass", 1000.0, (300.0, 3400.0), "its high edge above Nyquist"),
        ("highpass", 48000.0, (0.01,), "ringing for minutes"),
        ("bandstop", 48000.0, (49.999999, 50.000001), "a stop band of 2e-6"),
    ],
)
def test_where_no_transition_fits_the_default_is_the_explicit_roll_off(
    kind: str, fs: float, cutoffs: tuple[float, ...], why: str
) -> None:
    assert vumo.auto_transition(kind, fs, *cutoffs) is None
    spec = filter_spec(kind, fs, cutoffs)
    assert spec.transition is None and spec.automatic
    assert "(no automatic transition fits)" in spec.describe()
    np.testing.assert_array_equal(
        vumo.gain(kind, fs, 4096, *cutoffs), vumo.gain(kind, fs, 4096, *cutoffs, transition=None)
    )
    assert vumo.design(kind, fs, *cutoffs) in (
        vumo.RollOff(0.9, 1.0, 50.0),
        (vumo.RollOff(0.9, 1.0, 50.0),) * 2,
    )
    with pytest.raises(ValueError, match="BlockFilter needs a transition, and none fits"):
        vumo.BlockFilter(kind, fs, *cutoffs)


def test_the_ringing_limit_is_in_samples_whatever_the_unit() -> None:
    # At 100 dB a highpass edge rings for 5 / (fc / 4) = 20 fs / fc samples.
    edge = 20.0 / AUTO_RINGING_LIMIT
    for fs in (1.0, 1000.0, 48000.0):
        assert vumo.auto_transition("highpass", fs, 1.01 * edge * fs) is not None
        assert vumo.auto_transition("highpass", fs, 0.99 * edge * fs) is None
    # A deeper stop band rings longer, so it gives way sooner.
    assert vumo.auto_transition("highpass", 1.0, 2 * edge, attenuation=160.0) is None


def test_the_automatic_transition_pads_by_at_most_the_signal() -> None:
    fast = "fast"
    for n in (2, 1000, 4800, 48000):
        automatic = filter_spec("highpass", 48000.0, (1.0,))  # rings for 960,000 samples
        given = filter_spec("highpass", 48000.0, (1.0,), transition=0.25)
        assert padded_length(automatic, n, fast) == scipy.fft.next_fast_len(2 * n, real=True)
        assert padded_length(given, n, fast) == scipy.fft.next_fast_len(n + 960_000, real=True)
        assert padded_length(automatic, n, "none") == n


def test_a_highpass_near_zero_of_a_short_signal_is_filtered_not_refused() -> None:
    fs = 48000.0
    x = 0.5 + np.random.default_rng(2).standard_normal(10 * 48000).astype(np.float32)
    y = vumo.highpass(x, fs, 0.05)
    assert y.shape == x.shape and y.dtype == np.float32 and np.isfinite(y).all()


def test_the_explicit_roll_off_is_the_cores_default_bit_for_bit() -> None:
    for kind, cutoffs in (
        ("lowpass", (1000.0,)),
        ("highpass", (1000.0,)),
        ("bandpass", (300.0, 3400.0)),
    ):
        expected = getattr(core, f"gain_{kind}")(48000.0, 48000, *cutoffs)
        for roll_off in ({"transition": None}, {"c": 0.9}, {"offset": 1.0}, {"d": 50.0}):
            np.testing.assert_array_equal(
                vumo.gain(kind, 48000.0, 48000, *cutoffs, **roll_off), expected
            )
    assert vumo.design("lowpass", 48000.0, 1000.0, transition=None) == vumo.RollOff(0.9, 1.0, 50.0)


@pytest.mark.parametrize(
    ("call_it", "error", "text"),
    [
        (lambda: vumo.gain("lowpass", 8.0, 8, 1.0, transition="auto", c=0.5), TypeError, "give either a transition (and attenuation) or the roll-off's c, offset and d, not both: got transition and c"),
        (lambda: vumo.lowpass(np.ones(8), 8.0, 1.0, transition=(0.1, 0.2)), TypeError, "a pair of transitions is for a band's two edges; a lowpass takes one width"),
        (lambda: vumo.bandpass(np.ones(8), 8.0, 1.0, 2.0, transition=(0.1, 0.2, 0.3)), ValueError, "transition takes one width or a (low edge, high edge) pair, got 3 values"),
        (lambda: vumo.bandpass(np.ones(8), 8.0, 1.0, 2.0, transition=(0.1, -1.0)), ValueError, "transition must be finite and > 0, got -1.0"),
        # True == 1 in a pair would find the design of (1, 2) in the cache of designs.
        (lambda: vumo.bandpass(np.ones(8), 8.0, 1.0, 2.0, transition=(True, 0.5)), TypeError, "transition must be a real number, not a bool: got True"),
        (lambda: vumo.design("bandpass", 1000.0, 1.0, 40.0, transition=(2.0, 10.0)), ValueError, "transition=(2, 10) does not fit the bandpass at fc_low=1, fc_high=40: the roll-off below the cutoff needs fc_low - transition >= 0"),
        (lambda: vumo.design("bandpass", 1000.0, 1.0, 490.0, transition=(1.0, 11.0)), ValueError, "transition=(1, 11) does not fit the bandpass at fc_low=1, fc_high=490: the roll-off above the cutoff needs fc_high + transition <= fs/2 = 500"),
        (lambda: vumo.design("bandstop", 1000.0, 45.0, 55.0, transition=(4.0, 6.5)), ValueError, "transition=(4, 6.5) does not fit the bandstop at fc_low=45, fc_high=55: its two roll-offs meet in the middle, so the two widths must add up to at most fc_high - fc_low"),
        (lambda: vumo.BlockFilter("lowpass", 8.0, 1.0, transition=None), ValueError, "BlockFilter needs a transition: only then does the filter's ringing end within a known time, which it looks ahead by"),
        (lambda: vumo.auto_transition("lowpass", 8.0, 1.0, attenuation=0.0), ValueError, "attenuation must be finite and > 0, got 0.0"),
    ],
)  # fmt: skip
def test_errors(call_it: Any, error: type[Exception], text: str) -> None:
    with pytest.raises(error) as raised:
        call_it()
    assert str(raised.value) == text


FS, N = 1000.0, 100_000  # bins 0.01 apart


def reference_band(kind: str, cutoffs: tuple[float, float], low: Any, high: Any) -> list[float]:
    """Each edge's roll-off on its own, from the libm reference: a bandpass the product of the
    highpass factor at fc_low and the lowpass factor at fc_high, a bandstop the larger of the
    lowpass roll-off from fc_low and the highpass one from fc_high."""
    fc_low, fc_high = cutoffs
    gains = []
    for f in reference.rfft_freqs(FS, N):
        if kind == "bandpass":
            below = reference.highpass_bin(f, fc_low, *low)
            gains.append(reference.lowpass_bin(f, fc_high, *high) * below)
        else:
            above = reference.highpass_bin(f, fc_high, *high)
            gains.append(max(reference.lowpass_bin(f, fc_low, *low), above))
    return gains


@pytest.mark.parametrize(
    ("kind", "cutoffs", "widths"),
    [("bandpass", (1.0, 40.0), (1.0, 10.0)), ("bandpass", (100.0, 101.0), (30.0, 0.5)),
     ("bandstop", (45.0, 55.0), (2.0, 5.0)), ("bandstop", (45.0, 55.0), (8.0, 2.0))],
)  # fmt: skip
def test_each_edge_has_its_own_roll_off_bit_for_bit(
    kind: str, cutoffs: tuple[float, float], widths: tuple[float, float]
) -> None:
    low, high = vumo.design(kind, FS, *cutoffs, transition=widths)
    assert low == vumo.design(
        "highpass" if kind == "bandpass" else "lowpass", FS, 200.0, transition=widths[0]
    )
    gains = vumo.gain(kind, FS, N, *cutoffs, transition=widths)
    assert reference.mismatches(list(gains), reference_band(kind, cutoffs, low, high)) == []
    # Each edge reaches the attenuation at its own width, and not sooner.
    freqs = vumo.rfft_frequencies(FS, N)
    sides = (-1, 1) if kind == "bandpass" else (1, -1)
    for edge, side, width in zip(cutoffs, sides, widths):
        at = np.argmin(np.abs(freqs - (edge + side * width)))
        before = np.argmin(np.abs(freqs - (edge + side * 0.9 * width)))
        assert 20 * np.log10(gains[at]) <= -100.0 < 20 * np.log10(gains[before])
    assert filter_spec(kind, FS, cutoffs, transition=widths).ringing_samples == math.ceil(
        5 * FS / min(widths)
    )


@pytest.mark.parametrize("kind", ["bandpass", "bandstop"])
def test_equal_widths_are_the_single_width_bit_for_bit(kind: str) -> None:
    one = vumo.gain(kind, FS, 4097, 45.0, 55.0, transition=4.0)
    np.testing.assert_array_equal(vumo.gain(kind, FS, 4097, 45.0, 55.0, transition=(4.0, 4.0)), one)
    np.testing.assert_array_equal(vumo.gain(kind, FS, 4097, 45.0, 55.0, transition=[4, 4]), one)
    single = vumo.design(kind, FS, 45.0, 55.0, transition=4.0)
    assert vumo.design(kind, FS, 45.0, 55.0, transition=(4.0, 4.0)) == (single, single)


@pytest.fixture
def da() -> Any:
    return pytest.importorskip("dask.array")


@pytest.mark.parametrize("kind", ["bandpass", "bandstop"])
def test_a_pair_on_every_path(kind: str, da: Any) -> None:
    # An impulse and a square wave on two channels, long enough for several blocks.
    n = 60_000
    x = np.zeros((n, 2))
    x[n // 3, 0] = 1.0
    x[:, 1] = np.where((np.arange(n) // 37) % 2 == 0, 1.0, -1.0)
    design = {"transition": (1.0, 10.0)}
    cutoffs = (5.0, 40.0) if kind == "bandpass" else (20.0, 40.0)
    function = FILTERS[kind]
    overlap = function(x, FS, *cutoffs, axis=0, method="overlap", **design)
    whole = function(x, FS, *cutoffs, axis=0, method="whole", **design)
    np.testing.assert_allclose(whole, overlap, rtol=0, atol=1e-4 * np.abs(whole).max())
    stream = vumo.BlockFilter(kind, FS, *cutoffs, channels=2, **design)
    pieces = [stream.process(x[i : i + 7001]) for i in range(0, n, 7001)]
    np.testing.assert_array_equal(np.concatenate([*pieces, stream.flush()]), overlap)
    lazy = function(da.from_array(x, chunks=(20_000, 1)), FS, *cutoffs, axis=0, **design)
    np.testing.assert_array_equal(lazy.compute(), function(x, FS, *cutoffs, axis=0, **design))
    # The automatic pair goes the same ways.
    automatic = vumo.auto_transition(kind, FS, *cutoffs)
    assert isinstance(automatic, tuple) and automatic[0] != automatic[1]
    np.testing.assert_array_equal(
        function(x, FS, *cutoffs, axis=0, method="overlap"),
        function(x, FS, *cutoffs, axis=0, method="overlap", transition=automatic),
    )
