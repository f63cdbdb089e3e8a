"""The --plot picture's data: spectra averaged segment by segment as a recording streams (the
same as the whole signal's), each pixel's run of bins drawn at its minimum and its maximum, and
the cutoffs' and transitions' markers behind the curves."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest
import scipy.signal

import vumo.cli._plot
import vumo.cli._stream
from cli_files import FS, run, sf, write_audio
from vumo.cli._plot import SpectrumAccumulator, _envelope

SEGMENT = 256


def welch_power(x: Any, axis: int) -> Any:
    """SciPy's averaged periodogram of the same segments and window, as summed squares."""
    window = scipy.signal.get_window(("kaiser", 18.0), SEGMENT)
    _, density = scipy.signal.welch(
        x, FS, window=window, nperseg=SEGMENT, noverlap=0, detrend=False,
        scaling="spectrum", axis=axis,
    )  # fmt: skip
    # One-sided: the bins between DC and Nyquist doubled.
    power = np.moveaxis(density, axis, -1) * window.sum() ** 2
    power[..., 1:-1] /= 2.0
    return power.reshape(-1, power.shape[-1]).mean(axis=0)


@pytest.mark.parametrize(
    ("shape", "axis"), [((2_000,), 0), ((1_999, 2), 0), ((3, 2_048), -1)], ids=str
)
@pytest.mark.parametrize(
    "sizes",
    [[], [1, 0, SEGMENT - 2, 1, SEGMENT + 3, 0, 7], [97] * 30],
    ids=["whole", "tiny and empty blocks", "prime blocks"],
)
@pytest.mark.parametrize(("dtype", "rtol"), [(np.float64, 1e-9), (np.float32, 1e-4)])
def test_blocks_average_to_welch_of_the_whole_signal(
    shape: tuple[int, ...], axis: int, sizes: list[int], dtype: type, rtol: float
) -> None:
    x = np.random.default_rng(1).standard_normal(shape).astype(dtype)
    accumulator = SpectrumAccumulator(FS, SEGMENT)
    cuts = np.cumsum(sizes)
    cuts = cuts[cuts < x.shape[axis]]
    for block in np.split(x, cuts, axis=axis):
        accumulator.add(block, axis)

    spectrum = accumulator.spectrum()

    expected = welch_power(x.astype(np.float64), axis)
    np.testing.assert_allclose(spectrum.power, expected, rtol=rtol, atol=rtol * expected.mean())
    np.testing.assert_array_equal(spectrum.frequencies, np.arange(SEGMENT // 2 + 1) * FS / SEGMENT)


def test_a_signal_shorter_than_a_segment_is_one_segment_of_its_own() -> None:
    x = np.random.default_rng(2).standard_normal(100)
    accumulator = SpectrumAccumulator(FS, SEGMENT)
    accumulator.add(x[:30])
    accumulator.add(x[30:])

    spectrum = accumulator.spectrum()

    window = np.kaiser(101, 18.0)[:-1]
    np.testing.assert_allclose(spectrum.power, np.abs(np.fft.rfft(window * x)) ** 2, rtol=1e-9)
    assert spectrum.window_sum == pytest.approx(window.sum())
    empty = SpectrumAccumulator(FS, SEGMENT)
    empty.add(x[:1])
    with pytest.raises(ValueError, match="a spectrum needs at least 2 samples, got 1"):
        empty.spectrum()


@pytest.mark.parametrize("log", [False, True])
def test_each_run_keeps_its_minimum_and_maximum_at_their_own_bins(log: bool) -> None:
    n = 300_001
    frequencies = np.arange(n) * 0.5
    values = np.random.default_rng(3).uniform(-1.0, 0.0, n)
    # A one-bin notch and a one-bin peak, each narrower than any pixel.
    values[123_457] = -150.0
    values[200_003] = 10.0

    drawn_at, drawn_values = _envelope(frequencies, values, log, low=10.0)

    assert drawn_values.min() == -150.0 and drawn_values.max() == 10.0
    bins = np.searchsorted(frequencies, drawn_at)
    np.testing.assert_array_equal(values[bins], drawn_values)
    assert (np.diff(drawn_at) > 0).all()
    assert len(drawn_at) <= 2 * vumo.cli._plot._MAX_POINTS


def test_a_streamed_plot_shows_the_spectra_of_what_went_in_and_came_out(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    pytest.importorskip("matplotlib")
    monkeypatch.setattr(vumo.cli._stream, "BLOCK_FRAMES", 3001)
    shown: dict[str, Any] = {}
    real_plot = vumo.cli._plot.plot_filter

    def keep(*args: Any, **kwargs: Any) -> None:
        shown.update(kwargs)
        real_plot(*args, **kwargs)

    monkeypatch.setattr(vumo.cli._plot, "plot_filter", keep)
    data = 0.3 * np.random.default_rng(5).standard_normal((40_000, 2))
    source = write_audio(tmp_path / "in.wav", data)
    target = tmp_path / "out.wav"

    code, err = run(
        capsys, "lowpass", "--fc", 1000, "--transition", 400, "--subtype", "FLOAT", "-v",
        "--plot", tmp_path / "p.png", source, target,
    )  # fmt: skip

    assert code == 0 and "read and written block by block" in err
    for signal, path in (("before", source), ("after", target)):
        samples = sf.read(str(path), dtype="float32", always_2d=True)[0]
        spectrum = shown[signal]
        whole = SpectrumAccumulator(FS, len(spectrum.frequencies) * 2 - 2)
        whole.add(samples)
        expected = whole.spectrum().power
        np.testing.assert_allclose(spectrum.power, expected, rtol=1e-4, atol=1e-6 * expected.max())
    assert shown["after"].power[-100:].max() < 1e-9 * shown["before"].power[-100:].min()


def test_hum_removed_by_a_bandstop_shows_at_its_depth_above_the_markers(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], drawn: list[Any]
) -> None:
    t = np.arange(4 * FS) / FS
    noise = 0.05 * np.random.default_rng(6).standard_normal(len(t))
    source = write_audio(tmp_path / "in.wav", 0.5 * np.sin(2 * np.pi * 50 * t) + noise, "FLOAT")

    code, err = run(
        capsys, "bandstop", "--fc-low", 45, "--fc-high", 55, "--transition", 5, "--subtype",
        "FLOAT", "--plot", tmp_path / "p.png", source, tmp_path / "out.wav",
    )  # fmt: skip

    assert (code, err) == (0, "")
    gain_axes, spectrum_axes = drawn[0].axes
    frequencies, gain_db = gain_axes.lines[0].get_data()
    # The notch's deepest bin is drawn, not only each pixel's loudest.
    assert gain_db[(frequencies > 45) & (frequencies < 55)].min() <= -100.0
    (input_at, input_db), (output_at, output_db) = (
        line.get_data() for line in spectrum_axes.lines[:2]
    )
    hum = input_db[np.abs(input_at - 50.0) < 1.0].max()
    assert hum > -10.0
    assert output_db[np.abs(output_at - 50.0) < 1.0].max() < hum - 80.0
    for axes in (gain_axes, spectrum_axes):
        curves = [line for line in axes.lines if line.get_label() in {"input", "filtered"}]
        curves = curves or axes.lines[:1]
        markers = [artist for artist in (*axes.lines, *axes.patches) if artist not in curves]
        assert markers and max(m.get_zorder() for m in markers) < min(
            c.get_zorder() for c in curves
        )
