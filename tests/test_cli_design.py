"""The command line aims the filter in the user's terms: frequencies with units, a transition
and an attenuation, a bandstop, the run's own controls, the output's sample format, and
pictures in dB."""

from __future__ import annotations

import re
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import scipy.fft

import vumo
from cli_files import FS, HIGH, LOW, STEREO, N, T, files_in, run, sf, write_audio
from vumo.cli import _command as cli
from vumo.cli._options import build_parser, frequency

# Cutoffs that keep part of the test signals' 250 Hz and 3 kHz tones at FS = 8000, with room
# for their transitions.
KIND_ARGS: dict[str, list[object]] = {
    "lowpass": ["--fc", 1000],
    "highpass": ["--fc", 1000],
    "bandpass": ["--fc-low", 400, "--fc-high", 1000],
    "bandstop": ["--fc-low", 1000, "--fc-high", 2500],
}


def cutoffs_of(kind_args: list[object]) -> list[float]:
    return [frequency(str(value)) for value in kind_args[1::2]]


@pytest.mark.parametrize(
    ("text", "hertz"),
    [
        ("1k", "1000"),
        ("1K", "1000"),
        ("1.5kHz", "1500"),
        ("2.5 kHz", "2500"),
        ("48KHZ", "48000"),
        ("300Hz", "300"),
        ("300 hz", "300"),
        (".5k", "500"),
        # 0.3 * 1000 and 1.1 * 1000 are not 300 and 1100 in doubles: the digits are scaled.
        ("0.3k", "300"),
        ("1.1k", "1100"),
        ("1.0000000000000002k", "1000.0000000000002"),
        ("1e3", "1000"),
        ("2E-1k", "200"),
        ("1e-300", "1e-300"),
    ],
)
def test_a_frequency_with_a_unit_is_the_double_its_hertz_give(text: str, hertz: str) -> None:
    for option in ("--fc", "--transition", "--fs"):
        args = build_parser().parse_args(["lowpass", "--fc", "1", option, text, "a", "b"])
        value = getattr(args, option[2:])
        assert type(value) is float
        assert value.hex() == float(hertz).hex()


@pytest.mark.parametrize(
    "text",
    ["1x", "nan", "inf", "-1k", "+1k", "0", "0k", "1e400", "1e-400", "1kk", "1 k Hz", "k", "",
     "0x10", "1,5k", "1MHz", "1_000"],
)  # fmt: skip
@pytest.mark.parametrize("option", ["--fc", "--transition", "--fs"])
def test_nonsense_frequencies_are_usage_errors(
    capsys: pytest.CaptureFixture[str], tmp_path: Path, text: str, option: str
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    argv = ["lowpass", "--fc", "1k", f"{option}={text}", source, tmp_path / "out.wav"]

    code, err = run(capsys, *argv)

    assert code == 2
    assert re.fullmatch(
        rf"vumo lowpass: error: argument {option}: expected a (frequency in Hz such as 1000, "
        rf"1k, 1.5kHz or 300Hz|frequency > 0|finite frequency), got {re.escape(repr(text))} "
        r"\(see vumo lowpass --help\)\n",
        err,
    )
    assert files_in(tmp_path) == {"in.wav"}


def test_1k_filters_bit_for_bit_as_1000(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO, "FLOAT")
    outputs = []
    for name, fc, transition in (("a", "1000", "300"), ("b", "1k", "0.3kHz")):
        target = tmp_path / f"{name}.wav"
        argv = ["lowpass", "--fc", fc, "--transition", transition, source, target]
        assert run(capsys, *argv) == (0, "")
        # The samples, not the file's bytes: a float WAV's PEAK chunk holds the second it was
        # written at, which two runs may not share.
        outputs.append(sf.read(str(target), dtype="float32")[0])
    np.testing.assert_array_equal(outputs[0], outputs[1], strict=True)


@pytest.mark.parametrize("kind", list(KIND_ARGS))
@pytest.mark.parametrize(
    ("options", "keywords"),
    [
        (["--transition", 300], {"transition": 300.0}),
        (["--transition", "250Hz", "--attenuation", "60dB", "--pad", "none", "--workers", 1],
         {"transition": 250.0, "attenuation": 60.0, "pad": "none", "workers": 1}),
        (["--c", 0.5, "--offset", 0, "--d", 3, "--pad", 9000, "--workers", -1],
         {"c": 0.5, "offset": 0.0, "d": 3.0, "pad": 9000, "workers": -1}),
    ],
)  # fmt: skip
def test_the_options_make_the_filter_the_library_makes(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    kind: str,
    options: list[object],
    keywords: dict[str, Any],
) -> None:
    array = np.random.default_rng(3).standard_normal((2, N))
    source, target = tmp_path / "in.npy", tmp_path / "out.npy"
    np.save(source, array)
    real_filter = cli._FILTERS[kind]
    passed: list[dict[str, Any]] = []

    def spy(*args: Any, **given: Any) -> Any:
        passed.append({name: value for name, value in given.items() if value is not None})
        return real_filter(*args, **given)

    monkeypatch.setitem(cli._FILTERS, kind, spy)

    argv = [kind, *KIND_ARGS[kind], *options, "--fs", "8k", source, target]
    assert run(capsys, *argv) == (0, "")

    expected = getattr(vumo, kind)(array, FS, *cutoffs_of(KIND_ARGS[kind]), **keywords)
    assert np.array_equal(np.load(target), expected)
    assert passed == [{"axis": 1, "pad": "fast", **keywords}]


def test_bandstop_removes_hum_from_audio_into_float(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    hum = 0.3 * np.sin(2 * np.pi * 50 * T)
    source = write_audio(tmp_path / "hum.wav", np.stack([LOW + hum, HIGH + hum], axis=1), "FLOAT")
    target = tmp_path / "clean.wav"

    code, err = run(
        capsys, "bandstop", "--fc-low", 45, "--fc-high", 55, "--transition", 5, "--pad", "none",
        source, target,
    )  # fmt: skip

    assert (code, err) == (0, "")
    assert sf.info(str(target)).subtype == "FLOAT"
    written = sf.read(str(target), dtype="float32")[0]
    read = sf.read(str(source), dtype="float32")[0]
    expected = vumo.bandstop(read, FS, 45.0, 55.0, transition=5.0, pad="none", axis=0)
    assert np.array_equal(written, expected)
    np.testing.assert_allclose(written, np.stack([LOW, HIGH], axis=1), atol=1e-5)


@pytest.mark.parametrize(
    ("argv", "code", "message"),
    [
        (["lowpass", "--fc", "1k", "--transition", 100, "--d", 3], 2,
         "--transition sets the roll-off that --d would: give one or the other"),
        (["bandpass", "--fc-low", 300, "--fc-high", "3k", "--c", 1, "--offset", 0, "--transition",
          100], 2, "--transition sets the roll-off that --c and --offset would: give one or the other"),
        (["lowpass", "--fc", "1k", "--attenuation", 80, "--transition", "none"], 2,
         ("--attenuation applies only with a transition, not with the explicit roll-off of "
          "--transition none, --c, --offset or --d")),
        (["lowpass", "--fc", "1k", "--attenuation", 80, "--d", 40], 2,
         ("--attenuation applies only with a transition, not with the explicit roll-off of "
          "--transition none, --c, --offset or --d")),
        (["lowpass", "--fc", "1k", "--c", 1, "--transition", "auto"], 2,
         "--transition sets the roll-off that --c would: give one or the other"),
        (["bandstop", "--fc-low", 45, "--fc-high", 55, "--transition", 6], 2,
         ("--transition 6 does not fit the bandstop at --fc-low 45, --fc-high 55: its two "
         "roll-offs meet in the middle, so fc_high - fc_low must be >= 2 * transition")),
        (["highpass", "--fc", 50, "--transition", 100], 2,
         ("--transition 100 does not fit the highpass at --fc 50: the roll-off below the cutoff "
         "needs fc - transition >= 0")),
        # Deeper than a design goes: refused before any rate, not blamed on the transition.
        (["lowpass", "--fc", "1k", "--transition", 100, "--attenuation", 3000], 2,
         ("--attenuation 3000.0 is deeper than a design goes, 750 dB at most: beyond, a float32 "
          "template's smallest gains round above it")),
        # Audio carries its own rate: what does not fit it fails that file alone.
        (["lowpass", "--fc", "3.5k", "--transition", "1k"], 1,
         ("in.wav: --transition 1000 does not fit the lowpass at --fc 3500: the roll-off above "
         "the cutoff needs fc + transition <= fs/2 = 4000")),
        (["lowpass", "--fc", "1k", "--pad", 100], 1,
         "in.wav: --pad must be an integer >= the signal length 4000, got 100"),
    ],
)  # fmt: skip
def test_a_design_that_cannot_be_is_one_line_in_options_words(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    argv: list[object],
    code: int,
    message: str,
) -> None:
    monkeypatch.chdir(tmp_path)
    write_audio(tmp_path / "in.wav", LOW)

    assert run(capsys, *argv, "in.wav", "out.wav") == (code, f"vumo: error: {message}\n")
    assert files_in(tmp_path) == {"in.wav"}


def test_with_fs_a_transition_that_does_not_fit_is_refused_before_reading(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = tmp_path / "in.npy"
    source.write_bytes(b"not read")

    code, err = run(
        capsys, "lowpass", "--fc", 40, "--transition", 20, "--fs", 100, source, tmp_path / "o.npy"
    )

    assert (code, err) == (
        2,
        (
            "vumo: error: --transition 20 does not fit the lowpass at --fc 40: the roll-off above "
            "the cutoff needs fc + transition <= fs/2 = 50\n"
        ),
    )


@pytest.mark.parametrize(
    ("option", "text", "expected"),
    [
        ("--attenuation", "-80", "the attenuation is a depth in dB, > 0: 80 for -80 dB, got '-80'"),
        ("--attenuation", "0", "expected an attenuation in dB > 0 such as 100 or 100dB, got '0'"),
        ("--attenuation", "nan", "expected an attenuation in dB > 0 such as 100 or 100dB, got 'nan'"),
        ("--attenuation", "80 dBFS", "expected an attenuation in dB > 0 such as 100 or 100dB, got '80 dBFS'"),
        ("--pad", "1", "expected 'fast', 'none' or a transform length (an integer >= 2), got '1'"),
        ("--pad", "fastest", "expected 'fast', 'none' or a transform length (an integer >= 2), got 'fastest'"),
        ("--workers", "0", "expected a thread count, an integer other than 0 (-1: every core), got '0'"),
        ("--workers", "1.5", "expected a thread count, an integer other than 0 (-1: every core), got '1.5'"),
    ],
)  # fmt: skip
def test_bad_run_and_depth_values_are_usage_errors(
    capsys: pytest.CaptureFixture[str], option: str, text: str, expected: str
) -> None:
    code, err = run(capsys, "lowpass", "--fc", "1k", f"{option}={text}", "in.wav", "out.wav")
    assert code == 2
    assert err == f"vumo lowpass: error: argument {option}: {expected} (see vumo lowpass --help)\n"


# With a transition, "fast" pads by its ringing (5 / W of the narrower edge) before rounding
# up; with the automatic one by at most the signal's length.
@pytest.mark.parametrize(
    ("kind_args", "options", "design", "ringing"),
    [
        (["lowpass", "--fc", "1k"], ["--transition", 200],
         "lowpass at 1000 Hz (fs = 8000), transition 200, attenuation 100 dB", 200),
        (["bandpass", "--fc-low", 300, "--fc-high", "3.4k"], ["--transition", 250, "--attenuation", 60],
         "bandpass from 300 to 3400 Hz (fs = 8000), transition 250, attenuation 60 dB", 160),
        (["bandpass", "--fc-low", 300, "--fc-high", "3.4k"], ["--transition", "100,250"],
         "bandpass from 300 to 3400 Hz (fs = 8000), transition 100, 250, attenuation 100 dB", 400),
        (["lowpass", "--fc", "1k"], [],
         "lowpass at 1000 Hz (fs = 8000), transition 200 (auto), attenuation 100 dB", 200),
        (["bandstop", "--fc-low", 45, "--fc-high", 55], [],
         "bandstop from 45 to 55 Hz (fs = 8000), transition 5 (auto), attenuation 100 dB", N),
        (["bandstop", "--fc-low", 45, "--fc-high", 55], ["--transition", "none"],
         "bandstop from 45 to 55 Hz (fs = 8000), c 0.9, offset 1, d 50", 0),
        (["bandstop", "--fc-low", 45, "--fc-high", 55], ["--d", 50],
         "bandstop from 45 to 55 Hz (fs = 8000), c 0.9, offset 1, d 50", 0),
    ],
)  # fmt: skip
def test_verbose_names_the_cutoffs_and_the_transition(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    kind_args: list[object],
    options: list[object],
    design: str,
    ringing: int,
) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO)
    length = scipy.fft.next_fast_len(N + ringing, real=True)

    code, err = run(capsys, *kind_args, *options, "-v", source, tmp_path / "out.wav")

    assert code == 0
    assert re.fullmatch(
        rf"vumo: {re.escape(str(source))}: {re.escape(design)}; {N} frames x 2 channel\(s\), "
        rf"float32, transform length {length}, \d+\.\d\d s\n",
        err,
    )


def test_verbose_says_when_a_long_signal_goes_in_blocks(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # Rings for 20 samples: frames of 4096, and 20000 samples are more than 4 of them.
    long = np.tile(STEREO, (5, 1))
    source = write_audio(tmp_path / "in.wav", long)
    target = tmp_path / "out.wav"

    code, err = run(capsys, "lowpass", "--fc", "1k", "--transition", "2k", "-v", source, target)

    assert code == 0
    assert ", float32, in overlapping blocks of 4096 samples" in err
    expected = vumo.lowpass(
        sf.read(str(source), dtype="float32")[0], FS, 1000.0, axis=0, transition=2000.0
    )
    np.testing.assert_allclose(sf.read(str(target), dtype="float32")[0], expected, atol=2.0**-15)


def little_kept_is_warned() -> bool:
    """Whether the filters warn when a call keeps almost none of its input's energy."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vumo.lowpass(np.sin(np.arange(4800.0)), 48000.0, 1.0)
    return any("energy" in str(warning.message) for warning in caught)


# Waits for the filters' own check of the energy they keep: the command line only has to say
# it in one line.
@pytest.mark.skipif(
    not little_kept_is_warned(), reason="the filters do not warn of a unit slip yet"
)
def test_a_cutoff_in_the_wrong_unit_warns_in_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    t = np.arange(48000) / 48000
    recording = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 2500 * t)
    source = write_audio(tmp_path / "in.wav", recording, fs=48000)
    target = tmp_path / "out.wav"

    code, err = run(capsys, "lowpass", "--fc", 1, source, target)

    assert code == 0
    assert re.fullmatch(
        rf"vumo: warning: {re.escape(str(source))}: lowpass at 1 Hz \(fs = 48000\) kept "
        r"-\d+\.\d dB of the signal's energy: are fs and fc in the same unit\?\n",
        err,
    )
    assert target.exists()
    # As it was meant, in kHz: kept, and no warning.
    assert run(capsys, "lowpass", "--fc", "1k", "--overwrite", source, target) == (0, "")


@pytest.mark.parametrize(
    ("source_subtype", "options", "target_name", "written"),
    [
        ("FLOAT", ["--subtype", "pcm_24"], "out.flac", ("FLAC", "PCM_24")),
        ("PCM_16", ["--subtype", "FLOAT"], "out.wav", ("WAV", "FLOAT")),
        ("PCM_16", ["--subtype", "DOUBLE", "--format", "aiff"], "out.aif", ("AIFF", "DOUBLE")),
    ],
)
def test_subtype_sets_the_sample_format(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    source_subtype: str,
    options: list[object],
    target_name: str,
    written: tuple[str, str],
) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO, source_subtype)
    target = tmp_path / target_name

    code, err = run(capsys, "lowpass", "--fc", "1k", *options, "-v", source, target)

    assert code == 0
    # Asked for, so not said as the container's want: no "(FLAC has no FLOAT)", no warning.
    assert f", converted WAV {source_subtype} to {written[0]} {written[1]}, " in err
    assert err.count("\n") == 1
    info = sf.info(str(target))
    assert (info.format, info.subtype) == written


def test_subtype_float_keeps_what_would_clip(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    square = 0.99 * np.sign(np.sin(2 * np.pi * 100 * T + 0.1))
    source = write_audio(tmp_path / "square.wav", square)
    target = tmp_path / "out.wav"

    assert run(capsys, "lowpass", "--fc", "1k", "--subtype", "FLOAT", source, target) == (0, "")

    written = sf.read(str(target), dtype="float64")[0]
    read = sf.read(str(source), dtype="float32", always_2d=True)[0]
    assert np.array_equal(written, vumo.lowpass(read, FS, 1000.0, axis=0)[:, 0])
    assert np.max(np.abs(written)) > 1.05


@pytest.mark.parametrize(
    ("options", "target_name", "message"),
    [
        # Said for the input whose output cannot take it, or for the options alone.
        (["--subtype", "FLOAT"], "out.flac",
         "{source}: --subtype FLOAT: FLAC cannot hold it; it holds PCM_S8, PCM_16, PCM_24"),
        (["--subtype", "double", "--format", "flac"], "out.wav",
         "--subtype DOUBLE: FLAC cannot hold it; it holds PCM_S8, PCM_16, PCM_24"),
        (["--subtype", "FLOT"], "out.wav",
         ("--subtype FLOT is no sample format that soundfile writes, such as PCM_16, PCM_24, "
         "PCM_32, FLOAT or DOUBLE")),
        (["--subtype", "FLOAT", "--fs", 8000], "out.npy",
         "{source}: --subtype applies to audio; a .npy array keeps its dtype"),
    ],
)  # fmt: skip
def test_a_subtype_the_output_cannot_hold_is_refused_before_reading(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    options: list[object],
    target_name: str,
    message: str,
) -> None:
    # Not audio at all: refused before a sample is read, the input is never looked at.
    source = tmp_path / ("in.npy" if target_name.endswith(".npy") else "in.wav")
    source.write_bytes(b"not read")

    code, err = run(capsys, "lowpass", "--fc", "1k", *options, source, tmp_path / target_name)

    assert (code, err) == (2, f"vumo: error: {message.format(source=source)}\n")
    assert files_in(tmp_path) == {source.name}


def png_size(path: Path) -> tuple[int, int]:
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def test_plot_in_a_batch_draws_one_picture_beside_each_output(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    pytest.importorskip("matplotlib")
    sources = [write_audio(tmp_path / "a.wav", STEREO), write_audio(tmp_path / "a.flac", LOW)]
    folder = tmp_path / "out"

    code, err = run(
        capsys, "lowpass", "--fc", "1k", "--transition", 200, "-o", folder, "--plot", "PNG",
        *sources,
    )  # fmt: skip

    assert (code, err) == (0, "")
    assert files_in(folder) == {"a.wav", "a.wav.png", "a.flac", "a.flac.png"}
    assert png_size(folder / "a.flac.png") == (800, 600)


@pytest.mark.parametrize(
    ("where", "message"),
    [
        (["--plot", "p.png", "-o", "out", "a.wav", "b.wav"],
         ("--plot p.png draws one input; in a batch give a format alone, such as --plot png, for "
         "a picture beside each output")),
        (["--plot", "svg", "a.wav", "-"],
         ("--plot svg puts the picture beside the output file; with standard output give --plot "
         "FILE")),
        (["--plot", "gain", "a.wav", "out.wav"],
         ("--plot gain: give a FILE whose suffix names an image format, or the format alone for a "
         "picture beside each output; one of ...")),
    ],
)  # fmt: skip
def test_plot_where_no_picture_can_go_is_a_usage_error(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    where: list[object],
    message: str,
) -> None:
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    for name in ("a.wav", "b.wav"):
        write_audio(tmp_path / name, LOW)

    code, err = run(capsys, "lowpass", "--fc", "1k", *where)

    assert code == 2
    assert err.startswith(f"vumo: error: {message.removesuffix('...')}")
    assert err.count("\n") == 1
    assert files_in(tmp_path) == {"a.wav", "b.wav"}


@pytest.mark.parametrize(
    ("kind_args", "options", "scale", "floor"),
    [
        # 1000 Hz is above a tenth of fs/2 = 400 Hz: linear unless asked.
        (["lowpass", "--fc", "1k"], ["--transition", 200], "linear", -120.0),
        (["lowpass", "--fc", "1k"], ["--transition", 200, "--plot-scale", "log"], "log", -120.0),
        (["highpass", "--fc", 300], ["--transition", 100, "--attenuation", 60], "log", -80.0),
        (["bandstop", "--fc-low", 45, "--fc-high", 55], ["--transition", 5], "log", -120.0),
        (["bandstop", "--fc-low", 45, "--fc-high", 55], ["--plot-scale", "linear"], "linear", -120.0),
        (["bandpass", "--fc-low", 500, "--fc-high", "3.5k"], [], "linear", -120.0),
    ],
)  # fmt: skip
def test_plot_draws_the_applied_gain_in_db(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    drawn: list[Any],
    kind_args: list[object],
    options: list[object],
    scale: str,
    floor: float,
) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO)
    plot = tmp_path / "gain.png"

    code, err = run(capsys, *kind_args, *options, "--plot", plot, source, tmp_path / "out.wav")

    assert (code, err) == (0, "")
    assert png_size(plot) == (800, 600)
    (figure,) = drawn
    gain_axes, spectrum_axes = figure.axes
    assert gain_axes.get_ylabel() == "gain (dB)"
    assert gain_axes.get_ylim()[0] == floor
    assert gain_axes.get_xscale() == spectrum_axes.get_xscale() == scale
    assert spectrum_axes.get_title() == "spectra: the mean power of 2 channels"
    assert gain_axes.get_title().startswith(f"{kind_args[0]} ")
    frequencies, decibels = gain_axes.lines[0].get_data()
    cutoffs = cutoffs_of(kind_args[1:])
    kind = str(kind_args[0])
    transition = dict(zip(options[::2], options[1::2])).get("--transition")
    # The template the filter applied, drawn as is: 0 dB in the pass band, and from the end of
    # each transition on at most -attenuation dB.
    passing = {
        "lowpass": frequencies <= cutoffs[0],
        "highpass": frequencies >= cutoffs[0],
        "bandpass": (frequencies >= cutoffs[0]) & (frequencies <= cutoffs[-1]),
        "bandstop": (frequencies <= cutoffs[0]) | (frequencies >= cutoffs[-1]),
    }[kind]
    assert passing.any() and (decibels[passing] == 0.0).all()
    if transition is not None:
        width = frequency(str(transition))
        stopped = {
            "lowpass": frequencies >= cutoffs[0] + width,
            "highpass": frequencies <= cutoffs[0] - width,
            "bandstop": (frequencies >= cutoffs[0] + width) & (frequencies <= cutoffs[-1] - width),
        }[kind]
        assert stopped.any() and (decibels[stopped] <= floor + 20.0).all()


@pytest.mark.parametrize(
    ("shape", "axis", "said"),
    [
        ((N,), -1, "the one signal"),
        ((3, 2, N), 2, "the mean power of 6 signals along the other axes"),
    ],
)
def test_plot_says_whose_spectra_it_shows(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    drawn: list[Any],
    shape: tuple[int, ...],
    axis: int,
    said: str,
) -> None:
    source = tmp_path / "in.npy"
    np.save(source, np.random.default_rng(4).standard_normal(shape))

    code, err = run(
        capsys, "lowpass", "--fc", 1000, "--fs", FS, "--axis", axis, "--plot", tmp_path / "p.svg",
        source, tmp_path / "out.npy",
    )  # fmt: skip

    assert (code, err) == (0, "")
    assert drawn[0].axes[1].get_title() == f"spectra: {said}"
    assert drawn[0].axes[1].get_xlabel() == "frequency"
