"""Notches: the template is the product of the core's bandstop templates (bit for bit against
libm), exactly 1.0 outside them; one transform per frame whatever their number; the same
samples on every path (whole, overlap, BlockFilter, Dask); refusals in their own words."""

from __future__ import annotations

import pickle
import re
import tracemalloc
from pathlib import Path
from typing import Any, ClassVar

import numpy as np
import pytest
import scipy.fft

import reference
import vumo
from vumo._notch import notch_spec
from vumo._plan import plan_filter

FS = 1000.0
HUM = [50.0, 100.0, 150.0, 200.0]


def reference_bandstop(fs: float, n: int, band: Any) -> list[float]:
    """A bandstop's template as the core makes it, from libm: 1.0 outside the band, inside it
    the larger of the lowpass roll-off from fc_low and the highpass one from fc_high."""
    fc_low, fc_high = band.cutoffs
    roll_off = band.roll_off(n)
    return [
        max(
            reference.lowpass_bin(f, fc_low, *roll_off),
            reference.highpass_bin(f, fc_high, *roll_off),
        )
        for f in reference.rfft_freqs(fs, n)
    ]


@pytest.mark.parametrize(
    ("fs", "n", "freqs", "options"),
    [
        (FS, 20_011, HUM, {}),
        (48_000.0, 99_991, [3_000.0, 60.0], {"widths": [200.0, 6.0], "transition": [50.0, 1.0]}),
        (FS, 4_000, [100.0], {"widths": 10.0, "transition": 5.0, "attenuation": 140.0}),
        # Two notches that touch: the bin on the shared edge is 1.0 in both.
        (FS, 8_000, [100.0, 110.0], {"widths": 10.0}),
    ],
    ids=["hum", "unsorted, one each", "one notch, at 140 dB, a band no wider than 2 W", "touching"],
)
def test_the_template_is_the_product_of_the_core_bandstops_bit_for_bit(
    fs: float, n: int, freqs: list[float], options: dict[str, Any]
) -> None:
    spec = notch_spec(fs, freqs, **options)

    expected = [1.0] * (n // 2 + 1)
    for band in spec.bands:
        factor = reference_bandstop(fs, n, band)
        assert reference.mismatches(band.gains(n), factor) == []
        expected = [product * gain for product, gain in zip(expected, factor)]
    gains = spec.template(n, np.dtype(np.float64)).gains

    assert reference.mismatches(gains, expected) == []
    single = spec.template(n, np.dtype(np.float32)).gains
    np.testing.assert_array_equal(single, np.asarray(expected).astype(np.float32))
    frequencies = vumo.rfft_frequencies(fs, n)
    inside = np.zeros(len(frequencies), dtype=bool)
    for band in spec.bands:
        (fc_low, fc_high), width = band.cutoffs, band.transition
        inside |= (frequencies > fc_low) & (frequencies < fc_high)
        stopped = (frequencies >= fc_low + width) & (frequencies <= fc_high - width)
        assert stopped.any() and (gains[stopped] <= 10 ** (-band.attenuation / 20)).all()
    assert (gains[~inside] == 1.0).all()


def test_the_defaults_widen_with_each_harmonic() -> None:
    spec = notch_spec(FS, [150.0, 50.0])

    assert spec.freqs == (50.0, 150.0)
    assert [band.cutoffs for band in spec.bands] == [(49.5, 50.5), (148.5, 151.5)]
    assert [band.transition for band in spec.bands] == [0.25, 0.75]
    assert spec.attenuation == 100.0
    # The narrowest transition's ringing at 100 + 20 log10(2) dB: the two bands' tails add up.
    assert spec.ringing_samples == 24_000
    assert pickle.loads(pickle.dumps(spec)) == spec
    assert spec.describe() == (
        "notch at 50, 150 Hz (fs = 1000), widths 1, 3, transitions 0.25, 0.75, attenuation 100 dB"
    )


def hum_and_noise(shape: tuple[int, ...], dtype: type) -> Any:
    """Hum at four harmonics over noise 40 dB below it, each harmonic on a bin."""
    n = shape[-1]
    t = np.arange(n) / FS
    hum = sum(np.sin(2 * np.pi * f * t + f) for f in HUM)
    noise = 0.01 * np.random.default_rng(7).standard_normal(shape)
    return (hum + noise).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_every_path_gives_the_notches_of_four_bandstops(dtype: type) -> None:
    x = hum_and_noise((3, 120_000), dtype)
    options: dict[str, Any] = {"widths": 3.0, "transition": 0.5}

    whole = vumo.notch(x, FS, HUM, **options, method="whole")
    overlap = vumo.notch(x, FS, HUM, **options, method="overlap")
    stream = vumo.BlockFilter.notch(FS, HUM, **options, channels=3)
    pieces = [stream.process(x.T[i : i + 7_919]) for i in range(0, x.shape[1], 7_919)]
    streamed = np.concatenate([*pieces, stream.flush()]).T

    assert whole.dtype == overlap.dtype == streamed.dtype == dtype
    np.testing.assert_array_equal(streamed, overlap)
    one_by_one = x.astype(np.float64)
    for f in HUM:
        one_by_one = vumo.bandstop(one_by_one, FS, f - 1.5, f + 1.5, transition=0.5, method="whole")
    scale = np.abs(x).max()
    tolerance = 1e-5 if dtype == np.float32 else 1e-8
    # Away from the ends, where each bandstop in turn lost the ringing past them.
    middle = slice(20_000, 100_000)
    np.testing.assert_allclose(whole[:, middle], one_by_one[:, middle], atol=tolerance * scale)
    # The two engines agree within the filter's depth of the signal's peak.
    np.testing.assert_allclose(overlap, whole, atol=max(1e-5, tolerance) * scale)
    # At least 100 dB off each harmonic.
    before = np.abs(np.fft.rfft(x[:, middle].astype(np.float64), axis=-1))
    after = np.abs(np.fft.rfft(whole[:, middle].astype(np.float64), axis=-1))
    bins = [round(f * 80_000 / FS) for f in HUM]
    depth = 20 * np.log10(after[:, bins] / before[:, bins])
    assert depth.max() <= (-100.0 if dtype == np.float64 else -85.0)


@pytest.mark.parametrize("method", ["whole", "overlap"])
def test_dask_gives_the_arrays_samples(method: str) -> None:
    da = pytest.importorskip("dask.array")
    x = hum_and_noise((2, 90_000), np.float64)
    options: dict[str, Any] = {"widths": 4.0, "transition": 1.0, "method": method}

    lazy = vumo.notch(da.from_array(x, chunks=(1, 30_000)), FS, HUM, **options)

    np.testing.assert_array_equal(lazy.compute(), vumo.notch(x, FS, HUM, **options))


class CountingFFT:
    """A scipy.fft backend that counts the samples each transform takes, then hands it to
    numpy.fft."""

    __ua_domain__ = "numpy.scipy.fft"
    samples: ClassVar[dict[str, int]] = {}

    @classmethod
    def __ua_function__(cls, method: Any, args: Any, kwargs: dict[str, Any]) -> Any:
        kwargs = {k: v for k, v in kwargs.items() if k not in ("workers", "overwrite_x")}
        name = method.__name__
        cls.samples[name] = cls.samples.get(name, 0) + int(np.size(args[0]))
        return getattr(np.fft, name)(*args, **kwargs)


@pytest.mark.parametrize("method", ["whole", "overlap"])
def test_one_transform_whatever_the_number_of_notches(method: str) -> None:
    x = hum_and_noise((100_000,), np.float64)
    counted = []
    # Four and ten notches ring alike (the ringing grows with 20 log10 of the count, within
    # one step of the ringing table here): the same transforms.
    for freqs in (HUM, [40.0 * k for k in range(1, 11)]):
        CountingFFT.samples = {}
        with scipy.fft.set_backend(CountingFFT, only=True):
            vumo.notch(x, FS, freqs, widths=4.0, transition=1.0, method=method, workers=1)
        counted.append(dict(CountingFFT.samples))

    assert counted[0] == counted[1] and set(counted[0]) == {"rfft", "irfft"}


@pytest.mark.parametrize(
    ("freqs", "options", "error", "message"),
    [
        ([], {}, ValueError, "freqs must be one frequency or a sequence of them, got []"),
        ([50.0, 500.0], {}, ValueError, "each of freqs must lie between 0 and fs/2 = 500, got 500.0 (are fs and freqs in the same unit?)"),
        ([-50.0], {}, ValueError, "each of freqs must lie between 0 and fs/2 = 500, got -50.0 (are fs and freqs in the same unit?)"),
        ([float("nan")], {}, ValueError, "each of freqs must lie between 0 and fs/2 = 500, got nan (are fs and freqs in the same unit?)"),
        (["50"], {}, TypeError, "freqs must be a number, got str"),
        ([50.0, 100.0], {"widths": [1.0, 2.0, 3.0]}, ValueError, "widths must be one number or one per frequency (2), got [1.0, 2.0, 3.0]"),
        ([50.0], {"widths": 0.0}, ValueError, "widths must be finite and > 0, got 0.0"),
        ([50.0], {"transition": None}, ValueError, "notch needs a designed transition: transition='auto' (a quarter of each width), a width, or one per frequency"),
        ([50.0], {"widths": 2.0, "transition": 1.5}, ValueError, "the notch at 50: transition=1.5 does not fit the bandstop at fc_low=49, fc_high=51: its two roll-offs meet in the middle, so fc_high - fc_low must be >= 2 * transition"),
        ([495.0], {"widths": 20.0}, ValueError, "the notch at 495 of width 20 must lie between 0 and fs/2 = 500, from 485 to 505"),
        ([100.0, 50.0, 52.0], {"widths": 4.0}, ValueError, "the notches at 50 and 52 overlap: give different frequencies or narrower widths"),
        ([50.0], {"attenuation": -3.0}, ValueError, "the notch at 50: attenuation must be finite and > 0, got -3.0"),
    ],
)  # fmt: skip
def test_bad_notches_are_refused_in_their_own_words(
    freqs: list[Any], options: dict[str, Any], error: type[Exception], message: str
) -> None:
    with pytest.raises(error) as raised:
        vumo.notch(np.zeros(64), FS, freqs, **options)
    assert str(raised.value) == message


def test_a_call_that_keeps_almost_nothing_names_the_notches() -> None:
    # A signal that is nothing but a line: the warning names the notches, not one band from
    # the first to the last.
    x = np.sin(2 * np.pi * 50 * np.arange(1000) / FS)
    with pytest.warns(UserWarning) as record:
        vumo.notch(x, FS, [50.0, 200.0], widths=40.0, pad="none")
    (entry,) = record
    assert re.fullmatch(
        r"notch at 50, 200 Hz \(fs = 1000\) kept -[0-9.]+ dB of the signal's energy: are fs "
        r"and freqs in the same unit\?",
        str(entry.message),
    )
    assert entry.filename == __file__


def test_the_command_line_streams_the_library_s_notches(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    sf = pytest.importorskip("soundfile")
    from cli_files import run

    fs, freqs = 8_000, (500.0, 1_000.0, 1_500.0)
    t = np.arange(240_000) / fs
    data = 0.05 * np.random.default_rng(8).standard_normal((len(t), 2))
    data += sum(0.2 * np.sin(2 * np.pi * f * t) for f in freqs)[:, np.newaxis]
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(str(source), data, fs, subtype="PCM_16")

    code, err = run(
        capsys, "notch", "--freqs", "500,1k,1.5kHz", "--widths", 80, "--transition", 20,
        "--subtype", "FLOAT", "-v", source, target,
    )  # fmt: skip

    assert code == 0
    assert err.startswith(f"vumo: {source}: notch at 500, 1000, 1500 Hz (fs = 8000), widths 80,")
    assert "read and written block by block" in err
    samples = sf.read(str(source), dtype="float32")[0]
    expected = vumo.notch(samples, fs, freqs, widths=80, transition=20, axis=0)
    np.testing.assert_array_equal(sf.read(str(target), dtype="float32")[0], expected)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--freqs", "50,52", "--widths", 4], "vumo: error: the notches at 50 and 52 overlap: give different frequencies or narrower widths"),
        (["--freqs", 50, "--transition", "1,2"], "vumo: error: --transition must be one number or one per frequency (1), got (1.0, 2.0)"),
        (["--freqs", "50,x"], "vumo notch: error: argument --freqs: expected a frequency in Hz such as 1000, 1k, 1.5kHz or 300Hz, got 'x' (see vumo notch --help)"),
        # In the options' words, and without a rate: none is known before the file is read.
        (["--freqs", "0,50"], "vumo notch: error: argument --freqs: expected a frequency > 0, got '0' (see vumo notch --help)"),
        (["--freqs", 50, "--attenuation", 800], "vumo: error: the notch at 50: --attenuation 800.0 is deeper than a design goes, 750 dB at most: beyond, a float32 template's smallest gains round above it"),
        (["--freqs", 50, "--widths", 2, "--transition", 1.5], "vumo: error: the notch at 50 of width 2: --transition 1.5 does not fit: a notch's transition is at most half its width, 1"),
        (["--freqs", 50, "--widths", 300], "vumo: error: the notch at 50 of width 300 must lie above 0, from -100 to 200"),
        (["--freqs", 50, "--transition", "-1"], "vumo notch: error: argument --transition: expected a frequency > 0, got '-1' (see vumo notch --help)"),
    ],
)  # fmt: skip
def test_the_command_line_refuses_bad_notches_before_reading(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], options: list[object], message: str
) -> None:
    from cli_files import run

    code, err = run(capsys, "notch", *options, tmp_path / "missing.wav", tmp_path / "out.wav")

    assert (code, err) == (2, message + "\n")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--freqs", "20k", "--widths", "9k"], "the notch at 20000 of width 9000 must lie between 0 and fs/2 = 24000, from 15500 to 24500"),
        (["--freqs", "30k"], "each of --freqs must lie between 0 and fs/2 = 24000, got 30000.0 (are fs and freqs in the same unit?)"),
    ],
)  # fmt: skip
def test_the_command_line_cites_the_file_s_own_rate(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], options: list[object], message: str
) -> None:
    sf = pytest.importorskip("soundfile")
    from cli_files import run

    source = tmp_path / "in.wav"
    sf.write(str(source), np.zeros((4800, 2)), 48_000, subtype="PCM_16")

    code, err = run(capsys, "notch", *options, source, tmp_path / "out.wav")

    assert (code, err) == (1, f"vumo: error: {source}: {message}\n")


def test_a_narrow_default_notch_on_a_short_signal_pads_by_its_length_and_says_so() -> None:
    fs = 48_000.0
    x = np.sin(2 * np.pi * np.arange(48_000) / fs)
    plan = plan_filter(notch_spec(fs, 1.0), x.shape, x.dtype, 0)
    assert plan.transform_length <= scipy.fft.next_fast_len(2 * len(x), real=True)
    text = (
        "the notch at 1 Hz rings for 1000 s, longer than the signal's 1 s: it removes its line "
        "only in part; it fits a signal of at least 1000 s"
    )
    tracemalloc.start()
    try:
        with pytest.warns(UserWarning, match="^" + re.escape(text) + "$"):
            vumo.notch(x, fs, 1.0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak <= 20 * x.nbytes


@pytest.mark.parametrize("count", [1, 4, 400])
def test_the_ringing_bounds_the_tails_of_any_number_of_notches(count: int) -> None:
    # Beyond the ringing, the impulse response's magnitudes must sum to at most the bound:
    # they are what the frames drop. The bands' tails add up (a comb of lines adds them in
    # phase): at one band's ringing, 400 notches left 1.14 times the bound.
    fs, attenuation = 1000.0, 100.0
    freqs = [1.2 * k for k in range(1, count + 1)] if count > 1 else [250.0]
    spec = notch_spec(fs, freqs, widths=1.0, transition=0.25, attenuation=attenuation)
    reach = spec.ringing_samples
    length = int(scipy.fft.next_fast_len(4 * reach, real=True))
    magnitudes = np.abs(scipy.fft.irfft(spec.gains(length), n=length))
    # The response is centred on sample 0: its tails lie from the reach to the middle.
    tails = 2 * magnitudes[reach + 1 : length // 2].sum()
    assert tails <= 10 ** (-(attenuation - 20) / 20)
