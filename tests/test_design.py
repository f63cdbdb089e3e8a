"""Filters aimed in the user's terms: a transition width and an attenuation, the bandstop, and
the one value that carries a filter's design through the cache, Dask and the command line."""

from __future__ import annotations

import dataclasses
import math
import pickle
import re
import warnings
from typing import Any

import numpy as np
import pytest
import scipy.fft

import _vumo_cpp as core
import vumo
import vumo._kinds
from vumo._design import FilterSpec, filter_spec
from vumo._plan import padded_length

FS = 48000.0
# Designs for every kind: the widths and depths the goals name, on odd and wide bands.
DESIGNS = [
    ("lowpass", (1000.0,), 100.0),
    ("lowpass", (7000.0,), 2000.0),
    ("highpass", (3000.0,), 500.0),
    ("highpass", (100.0,), 50.0),
    ("bandpass", (300.0, 3400.0), 100.0),
    ("bandpass", (5000.0, 9000.0), 700.0),
    ("bandstop", (45.0, 55.0), 5.0),
    ("bandstop", (2000.0, 6000.0), 1000.0),
]


def message(text: str) -> str:
    return "^" + re.escape(text) + "$"


def decibels(value: Any) -> Any:
    with np.errstate(divide="ignore"):
        return 20 * np.log10(np.abs(value))


def pass_and_stop_bands(
    kind: str, frequencies: Any, cutoffs: tuple[float, ...], width: float
) -> tuple[Any, Any]:
    """Bins of the pass band, and the bins at least ``width`` past a cutoff into the stop band."""
    if kind == "lowpass":
        (fc,) = cutoffs
        return frequencies <= fc, frequencies >= fc + width
    if kind == "highpass":
        (fc,) = cutoffs
        return frequencies >= fc, frequencies <= fc - width
    low, high = cutoffs
    if kind == "bandpass":
        inside = (frequencies >= low) & (frequencies <= high)
        return inside, (frequencies <= low - width) | (frequencies >= high + width)
    outside = (frequencies <= low) | (frequencies >= high)
    return outside, (frequencies >= low + width) & (frequencies <= high - width)


@pytest.mark.parametrize("attenuation", [60.0, 100.0, 120.0, 160.0])
@pytest.mark.parametrize(("kind", "cutoffs", "width"), DESIGNS)
def test_a_transition_meets_its_goals(
    kind: str, cutoffs: tuple[float, ...], width: float, attenuation: float
) -> None:
    # A long grid (20 s, bins 0.05 Hz apart): the impulse response has room to decay, and every
    # transition ends on a bin.
    n = 960_000
    gains = vumo.gain(kind, FS, n, *cutoffs, transition=width, attenuation=attenuation)
    passing, stopped = pass_and_stop_bands(kind, vumo.rfft_frequencies(FS, n), cutoffs, width)
    assert (gains[passing] == 1.0).all()
    assert decibels(gains[stopped]).max() <= -attenuation
    response = np.abs(scipy.fft.irfft(gains, n))
    ringing = filter_spec(
        kind, FS, cutoffs, transition=width, attenuation=attenuation
    ).ringing_samples
    assert ringing is not None and ringing >= math.ceil(5 * FS / width)
    tail = response[ringing + 1 : n - ringing]
    assert decibels(tail.max() / response.max()) <= -attenuation


@pytest.mark.parametrize("attenuation", [40.0, 100.0, 160.0, 300.0, vumo._kinds.MAX_ATTENUATION])
@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass", "bandstop"])
def test_no_bin_at_or_past_the_transition_is_above_the_attenuation(
    kind: str, attenuation: float
) -> None:
    # Transitions that end exactly on a bin, narrow beside cutoffs of all sizes: the distance
    # past the cutoff then rounds within an ulp of the width, on either side.
    rng = np.random.default_rng(int(attenuation))
    for _ in range(40):
        step = float(rng.choice([1.0, 0.1, 1 / 3, 7.0]))
        n = 1 << 16
        fs = step * n
        k_low = int(rng.integers(1000, 4000))
        bins = int(rng.integers(1, 300))
        width = bins * step
        cutoffs = (k_low * step, (k_low + 2 * bins + int(rng.integers(0, 3000))) * step)
        if kind in ("lowpass", "highpass"):
            cutoffs = cutoffs[:1]
        gains = vumo.gain(kind, fs, n, *cutoffs, transition=width, attenuation=attenuation)
        _, stopped = pass_and_stop_bands(kind, vumo.rfft_frequencies(fs, n), cutoffs, width)
        assert stopped.any()
        assert decibels(gains[stopped]).max() <= -attenuation, (fs, cutoffs, width)
        # Rounded to float32, as the filters of float32 signals take it, too.
        single = gains.astype(np.float32)[stopped].astype(np.float64)
        assert decibels(single).max() <= -attenuation, (fs, cutoffs, width)


def test_design_is_the_roll_off_the_filters_use() -> None:
    roll_off = vumo.design("lowpass", FS, 1000.0, transition=100.0)
    assert isinstance(roll_off, vumo.RollOff)
    assert roll_off.offset == 0.0
    assert roll_off.d == 4.0
    # 100 dB, 11.5 nepers, at 100 Hz past the cutoff, rounded up.
    expected_c = 100.0 * math.log(10) / 20 / 100.0**4
    assert expected_c <= roll_off.c <= expected_c * (1 + 1e-6)
    with pytest.raises(AttributeError):
        roll_off.c = 1.0  # type: ignore[misc]
    # Handed to the core as it is, it gives the template of the transition.
    np.testing.assert_array_equal(
        core.gain_lowpass(FS, 4800, 1000.0, *roll_off),
        vumo.gain("lowpass", FS, 4800, fc=1000.0, transition=100.0),
    )
    np.testing.assert_array_equal(
        vumo.gain("bandstop", FS, 4800, 300.0, 700.0, **roll_off._asdict()),
        vumo.gain("bandstop", FS, 4800, 300.0, 700.0, transition=100.0),
    )
    # The cutoffs only have to leave room for the transition; the attenuation sets c alone.
    assert vumo.design("bandpass", FS, fc_low=100.0, fc_high=200.0, transition=100.0) == roll_off
    deeper = vumo.design("highpass", FS, 1000.0, transition=100.0, attenuation=160.0)
    assert deeper.c == pytest.approx(roll_off.c * 1.6, rel=1e-8)


@pytest.mark.parametrize(
    ("call_it", "error", "text"),
    [
        (lambda: vumo.lowpass(np.ones(8), FS, 1000.0, transition=100.0, c=0.5), TypeError, "give either a transition (and attenuation) or the roll-off's c, offset and d, not both: got transition and c"),
        (lambda: vumo.gain("lowpass", FS, 8, 1000.0, transition=100.0, offset=0.0, d="auto"), TypeError, "give either a transition (and attenuation) or the roll-off's c, offset and d, not both: got transition and offset, d"),
        (lambda: vumo.highpass(np.ones(8), FS, 1000.0, transition=None, attenuation=60.0), TypeError, "attenuation applies only with a transition"),
        (lambda: vumo.lowpass(np.ones(8), FS, 24000.0, attenuation=60.0), TypeError, "attenuation applies only with a transition, and none fits the lowpass at fc=24000 (auto_transition gives None): pass a transition"),
        (lambda: vumo.lowpass(np.ones(8), FS, 1000.0, transition=100.0, max_iter=3), TypeError, "search controls (max_iter) apply only with d='auto'"),
        (lambda: vumo.design("lowpass", FS, 1000.0, transition=0.0), ValueError, "transition must be finite and > 0, got 0.0"),
        (lambda: vumo.design("lowpass", FS, 1000.0, transition=math.nan), ValueError, "transition must be finite and > 0, got nan"),
        (lambda: vumo.design("lowpass", FS, 1000.0, transition="100"), ValueError, "transition must be a width, a pair of widths, 'auto' or None, got '100'"),
        (lambda: vumo.design("lowpass", FS, 1000.0, transition=100.0, attenuation=-3.0), ValueError, "attenuation must be finite and > 0, got -3.0"),
        (lambda: vumo.design("lowpass", FS, 1000.0, transition=100.0, attenuation=math.inf), ValueError, "attenuation must be finite and > 0, got inf"),
        (lambda: vumo.design("lowpass", FS, 23000.0, transition=1001.0), ValueError, "transition=1001 does not fit the lowpass at fc=23000: the roll-off above the cutoff needs fc + transition <= fs/2 = 24000"),
        (lambda: vumo.design("highpass", FS, 99.0, transition=100.0), ValueError, "transition=100 does not fit the highpass at fc=99: the roll-off below the cutoff needs fc - transition >= 0"),
        (lambda: vumo.design("bandpass", FS, 50.0, 500.0, transition=60.0), ValueError, "transition=60 does not fit the bandpass at fc_low=50, fc_high=500: the roll-off below the cutoff needs fc_low - transition >= 0"),
        (lambda: vumo.design("bandpass", FS, 500.0, 23950.0, transition=60.0), ValueError, "transition=60 does not fit the bandpass at fc_low=500, fc_high=23950: the roll-off above the cutoff needs fc_high + transition <= fs/2 = 24000"),
        (lambda: vumo.bandstop(np.ones(8), FS, 45.0, 55.0, transition=5.5), ValueError, "transition=5.5 does not fit the bandstop at fc_low=45, fc_high=55: its two roll-offs meet in the middle, so fc_high - fc_low must be >= 2 * transition"),
        (lambda: vumo.design("lowpass", 1e300, 1.0, transition=1e-300), ValueError, "transition=1e-300 is too narrow for fs=1e+300: its ringing would outlast any transform"),
        (lambda: vumo.design("lowpass", FS, 1000.0, transition=1e-12), ValueError, "transition=1e-12 is too narrow beside frequencies up to 24000: it is within the rounding of their differences"),
        # Deeper than a float32 template can keep: one refusal, whatever the depth.
        (lambda: vumo.design("lowpass", FS, 1000.0, transition=100.0, attenuation=751.0), ValueError, "attenuation=751.0 is deeper than a design goes, 750 dB at most: beyond, a float32 template's smallest gains round above it"),
        (lambda: vumo.lowpass(np.ones(8), FS, 1000.0, transition=100.0, attenuation=1e6), ValueError, "attenuation=1000000.0 is deeper than a design goes, 750 dB at most: beyond, a float32 template's smallest gains round above it"),
        # The bandstop's cutoffs, refused in the core's style.
        (lambda: vumo.bandstop(np.ones(8), FS, 0.0, 55.0), ValueError, "cutoffs must be > 0 for bandstop"),
        (lambda: vumo.gain("bandstop", FS, 8, 55.0, 45.0), ValueError, "fc_low must be < fc_high for bandstop"),
        (lambda: vumo.auto_d("bandstop", FS, 8, 45.0, 45.0), ValueError, "fc_low must be < fc_high for bandstop"),
        (lambda: vumo.bandstop(np.ones(8), 0.0, 45.0, 55.0), ValueError, "fs must be > 0"),
        (lambda: vumo.design("bandstop", FS, 45.0, transition=1.0), TypeError, "bandstop takes 2 cutoff(s) (fc_low, fc_high), got 1"),
    ],
)  # fmt: skip
def test_errors(call_it: Any, error: type[Exception], text: str | None) -> None:
    with pytest.raises(error, match=None if text is None else message(text)):
        call_it()


@pytest.mark.parametrize(
    ("arguments", "text"),
    [
        ({"transition": 100 + 0j}, "transition must be a real number, got the complex (100+0j)"),
        ({"transition": True}, "transition must be a real number, not a bool: got True"),
        ({"fs": FS + 0j}, "fs must be a real number, got the complex (48000+0j)"),
        ({"fc": np.complex128(1000.0)}, "fc must be a real number, got the complex (1000+0j)"),
        ({"transition": 100.0, "attenuation": np.True_}, "attenuation must be a real number, not a bool: got True"),
        ({"fc": True, "fs": 4.0}, "fc must be a real number, not a bool: got True"),
        ({"c": 1 + 0j}, "c must be a real number, got the complex (1+0j)"),
        ({"d": True}, "d must be a real number, not a bool: got True"),
        ({"d": "auto", "max_iter": True}, "max_iter must be a real number, not a bool: got True"),
    ],
)  # fmt: skip
def test_bools_and_complex_numbers_are_refused_whatever_the_cache_holds(
    arguments: dict[str, Any], text: str
) -> None:
    # The equal real call first: True == 1 and 100 + 0j == 100.0 hash alike, so a cache of
    # designs keyed by the arguments would hand the stranger the real call's design.
    real = {
        name: value.real if isinstance(value, complex | np.complexfloating) else
        int(value) if isinstance(value, bool | np.bool_) else value
        for name, value in {"fs": FS, "fc": 1000.0, **arguments}.items()
    }  # fmt: skip
    x = np.ones(64)
    for given in (real, {"fs": FS, "fc": 1000.0, **arguments}):
        fs, fc = given.pop("fs"), given.pop("fc")
        if given is real:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # a cutoff at Nyquist, a call keeping little
                vumo.lowpass(x, fs, fc, **given)
            continue
        with pytest.raises(TypeError, match=message(text)):
            vumo.lowpass(x, fs, fc, **given)
        with pytest.raises(TypeError, match=message(text)):
            vumo.gain("lowpass", fs, 64, fc, **given)


@pytest.mark.parametrize(
    "shape",
    [{}, {"c": 0.2, "offset": 0.0, "d": 1.5}, {"d": "auto"}, {"transition": 3.0}],
    ids=["defaults", "soft", "auto", "transition"],
)
def test_a_bandstop_is_the_larger_of_a_lowpass_and_a_highpass(shape: dict[str, Any]) -> None:
    fs, n, fc_low, fc_high = 100.0, 1001, 10.0, 20.0
    if shape.get("d") == "auto":
        # The larger of the exponents the two edges' searches choose.
        d = max(core.auto_d_lowpass(fs, n, fc_low), core.auto_d_highpass(fs, n, fc_high))
        assert vumo.auto_d("bandstop", fs, n, fc_low, fc_high) == d
        edges = {"d": d}
    else:
        edges = shape
    below = vumo.gain("lowpass", fs, n, fc_low, **edges)
    above = vumo.gain("highpass", fs, n, fc_high, **edges)
    gains = vumo.gain("bandstop", fs, n, fc_low, fc_high, **shape)
    np.testing.assert_array_equal(gains, np.maximum(below, above), strict=True)
    frequencies = vumo.rfft_frequencies(fs, n)
    assert (gains[(frequencies <= fc_low) | (frequencies >= fc_high)] == 1.0).all()
    assert (gains[(frequencies > fc_low) & (frequencies < fc_high)] < 1.0).all()

    x = np.random.default_rng(1).standard_normal((2, n))
    expected = scipy.fft.irfft(scipy.fft.rfft(x) * gains, n)
    filtered = vumo.bandstop(x, fs, fc_low, fc_high, pad="none", **shape)
    np.testing.assert_allclose(filtered, expected, rtol=0, atol=1e-12)


def test_a_bandstop_removes_a_hum_and_leaves_the_rest() -> None:
    # Ten seconds of a recording: a voice-like band of noise under a 50 Hz hum that sits on
    # an exact bin of the transform, filtered whole with pad="none".
    fs, n = 8000.0, 80000
    rng = np.random.default_rng(7)
    spectrum = scipy.fft.rfft(rng.standard_normal(n)) / np.sqrt(1 + (np.arange(n // 2 + 1) / 400))
    recording = scipy.fft.irfft(spectrum, n) + 0.3 * np.sin(2 * np.pi * 50 * np.arange(n) / fs)
    filtered = vumo.bandstop(recording, fs, 45.0, 55.0, transition=5.0, pad="none")

    before, after = scipy.fft.rfft(recording), scipy.fft.rfft(filtered)
    frequencies = vumo.rfft_frequencies(fs, n)
    hum = int(np.flatnonzero(frequencies == 50.0)[0])
    assert decibels(after[hum] / before[hum]) <= -90
    rest = (frequencies < 40) | (frequencies > 60)
    energy_before = np.sum(np.abs(before[rest]) ** 2)
    energy_after = np.sum(np.abs(after[rest]) ** 2)
    assert abs(10 * np.log10(energy_after / energy_before)) < 0.001


class TestFilterSpec:
    def test_equal_designs_are_one_key_whatever_the_number_types(self) -> None:
        given_as_floats = filter_spec("bandpass", 48000.0, (300.0, 3400.0))
        given_as_ints = filter_spec("bandpass", np.int64(48000), (300, np.float32(3400)))
        assert given_as_floats == given_as_ints
        assert hash(given_as_floats) == hash(given_as_ints)
        assert given_as_floats != filter_spec("bandpass", 48000.0, (300.0, 3400.0), d=49.0)
        designed = filter_spec("lowpass", FS, (1000.0,), transition=100.0)
        assert designed == filter_spec("lowpass", FS, (1000,), transition=100, attenuation=100)
        assert designed != filter_spec("lowpass", FS, (1000.0,), transition=100.0, attenuation=99)

    def test_pickled_it_is_equal_and_hashes_alike(self) -> None:
        spec = filter_spec("bandstop", FS, (45.0, 55.0), d="auto", search={"max_iter": 9})
        spec.roll_off(4096)
        copy = pickle.loads(pickle.dumps(spec))
        assert copy == spec and hash(copy) == hash(spec)
        assert copy.roll_off(4096) == spec.roll_off(4096)

    def test_auto_d_is_searched_once_per_transform_length(
        self, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        lengths: list[int] = []

        def counted(fs: float, n: int, *rest: Any, **search: Any) -> float:
            lengths.append(n)
            return core.auto_d_lowpass(fs, n, *rest, **search)

        lowpass = dataclasses.replace(vumo._kinds.KINDS["lowpass"], search=counted)
        monkeypatch.setitem(vumo._kinds.KINDS, "lowpass", lowpass)
        spec = FilterSpec("lowpass", FS, (1000.0,), 0.9, 1.0, "auto")
        for n in (4096, 4096, 999, 4096, 999):
            assert spec.roll_off(n) == (0.9, 1.0, core.auto_d_lowpass(FS, n, 1000.0))
        assert lengths == [4096, 999]

    @pytest.mark.parametrize(
        ("spec", "text"),
        [
            (filter_spec("lowpass", FS, (1000.0,), transition=100.0), "lowpass at 1000 Hz (fs = 48000), transition 100, attenuation 100 dB"),
            (filter_spec("bandstop", 44100, (49.5, 50.5), transition=0.25, attenuation=60), "bandstop from 49.5 to 50.5 Hz (fs = 44100), transition 0.25, attenuation 60 dB"),
            (filter_spec("highpass", FS, (20.0,), transition=None), "highpass at 20 Hz (fs = 48000), c 0.9, offset 1, d 50"),
            (filter_spec("highpass", FS, (20.0,)), "highpass at 20 Hz (fs = 48000), transition 5 (auto), attenuation 100 dB"),
            (filter_spec("lowpass", FS, (24000.0,)), "lowpass at 24000 Hz (fs = 48000), c 0.9, offset 1, d 50 (no automatic transition fits)"),
            (filter_spec("bandpass", 1000, (1, 40), transition=(0.25, 10)), "bandpass from 1 to 40 Hz (fs = 1000), transition 0.25, 10, attenuation 100 dB"),
            (filter_spec("bandpass", 8000, (300, 3400), c=0.5, d="auto"), "bandpass from 300 to 3400 Hz (fs = 8000), c 0.5, offset 1, d auto"),
        ],
    )  # fmt: skip
    def test_describe_in_one_line(self, spec: FilterSpec, text: str) -> None:
        assert spec.describe() == text
        assert spec.describe(shape=False) == text.split(", ")[0]

    def test_ringing_samples_pad_the_fast_transform(self) -> None:
        designed = filter_spec("lowpass", FS, (1000.0,), transition=300.0)
        plain = filter_spec("lowpass", FS, (1000.0,), transition=None)
        assert plain.ringing_samples is None
        assert designed.ringing_samples == 800  # 5 / 300 s at 48 kHz
        assert filter_spec("lowpass", 44100.0, (1000.0,), transition=70.0).ringing_samples == 3150
        assert filter_spec("lowpass", 1000.0, (100.0,), transition=3.0).ringing_samples == 1667
        for n in (2, 1000, 4801, 48000):
            assert padded_length(designed, n, "fast") == scipy.fft.next_fast_len(n + 800, real=True)
            assert padded_length(plain, n, "fast") == scipy.fft.next_fast_len(n, real=True)
            for spec in (designed, plain):
                assert padded_length(spec, n, "none") == n
                assert padded_length(spec, n, n + 5) == n + 5

    def test_the_filter_with_a_transition_does_not_wrap(self) -> None:
        # An impulse at the very end: with the ringing padded, what comes back at the start is
        # below the attenuation; the circular filter (pad="none") carries its ringing round.
        x = np.zeros(5000)
        x[-1] = 1.0
        padded = vumo.lowpass(x, FS, 1000.0, transition=500.0)
        circular = vumo.lowpass(x, FS, 1000.0, transition=500.0, pad="none")
        peak = np.abs(padded).max()
        assert np.abs(padded[:100]).max() < 1e-5 * peak
        assert np.abs(circular[:100]).max() > 1e-2 * peak


def test_the_roll_offs_defaults_given_or_not_are_the_same_filter() -> None:
    # c, offset or d given without a transition ask for the explicit roll-off.
    x = np.random.default_rng(2).standard_normal((3, 1000))
    for kind, cutoffs in (("lowpass", (3000.0,)), ("bandstop", (3000.0, 9000.0))):
        function = getattr(vumo, kind)
        wall = function(x, FS, *cutoffs, transition=None)
        np.testing.assert_array_equal(wall, function(x, FS, *cutoffs, c=0.9, offset=1.0, d=50.0))
        np.testing.assert_array_equal(wall, function(x, FS, *cutoffs, d=50.0))
