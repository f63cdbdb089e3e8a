"""The vumo command line, end to end on small generated files."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vumo
from cli_files import FS, HIGH, LOW, STEREO, N, T, files_in, run, sf, write_audio


@pytest.mark.parametrize(
    ("suffix", "subtype", "step"),
    [
        (".wav", "PCM_16", 2.0**-15),
        (".wav", "PCM_U8", 2.0**-7),
        (".wav", "PCM_32", 2.0**-31),
        (".wav", "FLOAT", 2.0**-23),
        (".flac", "PCM_24", 2.0**-23),
        (".aiff", "PCM_16", 2.0**-15),
    ],
)
def test_audio_round_trip(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], suffix: str, subtype: str, step: float
) -> None:
    source = write_audio(tmp_path / f"in{suffix}", STEREO, subtype)
    target = tmp_path / "out" / f"lowpassed{suffix}"

    assert run(capsys, "lowpass", "--fc", 1000, source, target) == (0, "")

    before, after = sf.info(str(source)), sf.info(str(target))
    assert (after.format, after.subtype, after.samplerate, after.channels, after.frames) == (
        before.format,
        before.subtype,
        before.samplerate,
        before.channels,
        before.frames,
    )
    written = sf.read(str(target), dtype="float64")[0]
    expected = vumo.lowpass(sf.read(str(source), dtype="float64")[0], FS, 1000.0, axis=0)
    np.testing.assert_allclose(written, expected, atol=1.5 * step)
    # Each channel on its own: the first keeps its low tone, the second had none.
    np.testing.assert_allclose(written[:, 0], LOW, atol=4 * step)
    np.testing.assert_allclose(written[:, 1], 0.0, atol=4 * step)


def test_ogg_vorbis_keeps_its_format(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    source = write_audio(tmp_path / "in.ogg", STEREO, "VORBIS")
    target = tmp_path / "out.ogg"

    assert run(capsys, "highpass", "--fc", 1000, source, target) == (0, "")

    info = sf.info(str(target))
    assert (info.format, info.subtype, info.channels) == ("OGG", "VORBIS", 2)
    written = sf.read(str(target), dtype="float64")[0]
    spectrum = np.abs(np.fft.rfft(written[:, 0], n=N))
    # Lossy, so compare the tones' energy only: the 250 Hz tone is gone, the 3 kHz one stays.
    assert spectrum[250 * N // FS] < 0.01 * spectrum[3000 * N // FS]


def test_npy_with_fs_axis_and_auto_d(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    array = np.random.default_rng(1).standard_normal((3, 101, 2)).astype(np.float32)
    source, target = tmp_path / "in.npy", tmp_path / "out.npy"
    np.save(source, array)

    code, err = run(
        capsys, "bandpass", "--fc-low", 5, "--fc-high", 20, "--fs", 100, "--axis", 1,
        "--d", "auto", "--c", 0.5, "--offset", 0.25, source, target,
    )  # fmt: skip

    assert (code, err) == (0, "")
    written = np.load(target)
    expected = vumo.bandpass(array, 100.0, 5.0, 20.0, axis=1, d="auto", c=0.5, offset=0.25)
    assert written.dtype == np.float32
    np.testing.assert_array_equal(written, expected)
    np.testing.assert_array_equal(np.load(source), array)


def test_batch_into_a_new_folder(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    sources = [
        write_audio(tmp_path / "a.wav", LOW + HIGH),
        write_audio(tmp_path / "b.flac", STEREO),
        write_audio(tmp_path / "c.wav", HIGH, "FLOAT"),
    ]
    folder = tmp_path / "filtered" / "lowpass"

    assert run(capsys, "lowpass", "--fc", 1000, "-o", folder, *sources) == (0, "")

    assert files_in(folder) == {"a.wav", "b.flac", "c.wav"}
    # The low tone survives where there was one; the high tone is gone everywhere.
    expected_last_channel = {"a.wav": LOW, "b.flac": 0.0, "c.wav": 0.0}
    for source in sources:
        written = sf.read(str(folder / source.name), dtype="float64", always_2d=True)[0]
        np.testing.assert_allclose(written[:, -1], expected_last_channel[source.name], atol=1e-3)
        assert sf.info(str(folder / source.name)).subtype == sf.info(str(source)).subtype


def test_batch_goes_on_after_a_failure(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    good = write_audio(tmp_path / "good.wav", LOW)
    missing = tmp_path / "missing.wav"

    code, err = run(capsys, "lowpass", "--fc", 1000, "-o", tmp_path / "out", missing, good)

    assert code == 1
    assert err == f"vumo: error: {missing}: no such file\n"
    assert files_in(tmp_path / "out") == {"good.wav"}


@pytest.mark.parametrize(
    ("terminal", "options", "shows_bar"),
    [(True, [], True), (True, ["--quiet"], False), (False, [], False)],
    ids=["terminal", "quiet", "pipe"],
)
def test_progress_bar_only_on_a_terminal(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    terminal: bool,
    options: list[str],
    shows_bar: bool,
) -> None:
    sources = [write_audio(tmp_path / f"{name}.wav", LOW) for name in "ab"]
    monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal)

    code, err = run(capsys, "lowpass", "--fc", 1000, *options, "-o", tmp_path / "out", *sources)

    assert code == 0
    if shows_bar:
        assert "2/2" in err
    else:
        assert err == ""


def png_size(path: Path) -> tuple[int, int]:
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


@pytest.mark.parametrize("kind", ["audio", "npy"])
def test_plot(tmp_path: Path, capsys: pytest.CaptureFixture[str], kind: str) -> None:
    pytest.importorskip("matplotlib")
    if kind == "audio":
        source, options = write_audio(tmp_path / "in.wav", STEREO), []
    else:
        source, options = tmp_path / "in.npy", ["--fs", 100, "--axis", 0]
        np.save(source, np.random.default_rng(2).standard_normal((1000, 3)))
    plot = tmp_path / "figures" / "gain.png"

    code, err = run(
        capsys, "bandpass", "--fc-low", 10, "--fc-high", 30, "--d", "auto", *options,
        "--plot", plot, source, tmp_path / f"out{source.suffix}",
    )  # fmt: skip

    assert (code, err) == (0, "")
    assert png_size(plot) == (800, 600)
    assert 10_000 < plot.stat().st_size < 1_000_000
    assert files_in(plot.parent) == {"gain.png"}


def test_plot_without_matplotlib(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    for name in ("matplotlib", "matplotlib.figure", "matplotlib.backend_bases"):
        monkeypatch.setitem(sys.modules, name, None)
    source = write_audio(tmp_path / "in.wav", LOW)

    code, err = run(
        capsys, "lowpass", "--fc", 1000, "--plot", tmp_path / "p.png", source, tmp_path / "out.wav"
    )

    assert code == 2
    assert err == "vumo: error: --plot needs matplotlib: pip install matplotlib (or 'vumo[plot]')\n"
    assert files_in(tmp_path) == {"in.wav"}


@pytest.mark.parametrize("existing", ["output", "plot"])
def test_existing_output_is_kept_unless_overwrite(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], existing: str
) -> None:
    pytest.importorskip("matplotlib")
    source = write_audio(tmp_path / "in.wav", LOW)
    target, plot = tmp_path / "out.wav", tmp_path / "plot.png"
    kept = target if existing == "output" else plot
    kept.write_bytes(b"precious")
    argv = ["lowpass", "--fc", 1000, "--plot", plot, source, target]

    code, err = run(capsys, *argv)

    assert code == 1
    assert err == f"vumo: error: {source}: {kept} exists; pass --overwrite to replace it\n"
    assert kept.read_bytes() == b"precious"
    assert files_in(tmp_path) == {"in.wav", kept.name}

    assert run(capsys, *argv, "--overwrite") == (0, "")
    assert sf.info(str(target)).frames == N
    assert png_size(plot) == (800, 600)


@pytest.mark.parametrize("how", ["same path", "output folder is the input's"])
def test_the_input_is_never_written(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], how: str
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    original = source.read_bytes()
    where = [source] if how == "same path" else ["-o", tmp_path]

    code, err = run(capsys, "lowpass", "--fc", 1000, "--overwrite", source, *where)

    assert code == 1
    assert err == f"vumo: error: {source}: {source} is the input, which is never written\n"
    assert source.read_bytes() == original
    assert files_in(tmp_path) == {"in.wav"}


@pytest.mark.parametrize(
    ("suffix", "subtype", "clips", "step"),
    [
        (".wav", "PCM_16", True, 2.0**-15),
        (".flac", "PCM_16", True, 2.0**-15),
        # libsndfile wraps rather than saturates here: without clipping, peaks turn over.
        (".wav", "ULAW", True, 2.0**-5),
        (".wav", "FLOAT", False, 2.0**-23),
    ],
)
def test_clipping_is_reported(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    suffix: str,
    subtype: str,
    clips: bool,
    step: float,
) -> None:
    # A full-scale square wave overshoots by about 9 % once its harmonics are cut.
    square = 0.99 * np.sign(np.sin(2 * np.pi * 100 * T + 0.1))
    source = write_audio(tmp_path / f"in{suffix}", square, subtype)
    target = tmp_path / f"out{suffix}"
    unclipped = vumo.lowpass(sf.read(str(source), dtype="float64")[0], FS, 1000.0)
    peak = np.max(np.abs(unclipped))
    assert peak > 1.05

    code, err = run(capsys, "lowpass", "--fc", 1000, source, target)

    assert code == 0
    written = sf.read(str(target), dtype="float64")[0]
    if clips:
        count = np.count_nonzero(np.abs(unclipped) > 1.0)
        assert err == (
            f"vumo: warning: {target}: {count} of {N} samples clipped to full scale for "
            f"{subtype}: the peak was {peak:.4g} ({20 * np.log10(peak):.2f} dB over)\n"
        )
        np.testing.assert_allclose(written, np.clip(unclipped, -1, 1), atol=2 * step)
    else:
        assert err == ""
        np.testing.assert_allclose(written, unclipped, atol=2 * step)


def test_one_frame_and_empty_recordings(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    for frames in (0, 1):
        source = write_audio(tmp_path / f"in{frames}.wav", np.zeros((frames, 2)))
        code, err = run(capsys, "lowpass", "--fc", 1000, source, tmp_path / "out.wav")
        assert code == 1
        assert err == (
            f"vumo: error: {source}: the WAV PCM_16 audio has {frames} frame(s); "
            "at least 2 are needed\n"
        )
    assert not (tmp_path / "out.wav").exists()


def make_input(tmp_path: Path, name: str) -> Path:
    """Inputs for the error table, by name."""
    path = tmp_path / name
    if name == "missing.wav":
        return path
    if name == "text.wav":
        path.write_text("not a recording\n")
    elif name == "empty.flac":
        path.write_bytes(b"")
    elif name == "text.npy":
        path.write_text("not an array\n")
    elif name == "complex.npy":
        np.save(path, np.ones(16, np.complex128))
    elif name == "short.npy":
        np.save(path, np.ones((4, 1)))
    elif name == "strings.npy":
        np.save(path, np.array(["a", "b", "c"]))
    elif name.endswith(".npy"):
        np.save(path, np.ones(16))
    else:
        write_audio(path, LOW)
    return path


@pytest.mark.parametrize(
    ("argv", "code", "message"),
    [
        (["lowpass", "--fc", 1000, "missing.wav", "out.wav"], 1, "missing.wav: no such file"),
        (["lowpass", "--fc", 1000, "text.wav", "out.wav"], 1, "text.wav: cannot read it as audio: Format not recognised."),
        (["lowpass", "--fc", 1000, "empty.flac", "out.flac"], 1, "empty.flac: cannot read it as audio: Format not recognised."),
        (["lowpass", "--fc", 1000, "--fs", 10, "text.npy", "out.npy"], 1, "text.npy: not a NumPy .npy file"),
        (["lowpass", "--fc", 1000, "in.npy", "out.npy"], 1, "in.npy: a .npy input needs its sampling rate: pass --fs"),
        (["lowpass", "--fc", 1, "--fs", 10, "complex.npy", "out.npy"], 1, "complex.npy: complex input is not supported: vumo filters real signals (got complex128)"),
        (["lowpass", "--fc", 1, "--fs", 10, "strings.npy", "out.npy"], 1, "strings.npy: x must hold real numbers, got dtype <U1"),
        (["lowpass", "--fc", 1, "--fs", 10, "short.npy", "out.npy"], 1, "short.npy: the NumPy .npy array has 1 sample(s) along axis 1; at least 2 are needed"),
        (["lowpass", "--fc", 1, "--fs", 10, "--axis", 2, "short.npy", "out.npy"], 1, "short.npy: axis 2 is out of range for x with 2 dimension(s)"),
        (["lowpass", "--fc", 1000, "--fs", 8000, "in.wav", "out.wav"], 1, "in.wav: --fs and --axis apply to .npy input; audio files carry their own"),
        (["lowpass", "--fc", 1000, "in.wav", "out.xyz"], 1, "in.wav: cannot tell an audio format from the name out.xyz: end it in .wav, .flac, .ogg or another suffix soundfile knows, or pass --format"),
        (["lowpass", "--fc", 1000, "in.wav", "out.npy"], 1, "in.wav: a .npy array is written as .npy and audio as audio; no conversion"),
        (["lowpass", "--fc", 1000, "--format", "mp4", "in.wav", "out.wav"], 2, "--format mp4 is no audio format that soundfile writes; one of aiff, au, ..."),
        (["lowpass", "--fc", 1000, "--plot", "p.xyz", "in.wav", "out.wav"], 2, "--plot p.xyz: the suffix names no image format matplotlib writes; use one of ..."),
        (["lowpass", "--fc", 1000, "-o", "out", "in.wav", "-"], 2, "- (standard input) needs an OUTPUT, not -o DIR"),
        (["lowpass", "--fc", 1000, "--c", 0, "--d", 300, "in.wav", "out.wav"], 1, "in.wav: the lowpass gain is not finite for (fs, cutoffs, c, offset, d) = (8000.0, 1000.0, 0.0, 1.0, 300.0)"),
        (["bandpass", "--fc-low", 3000, "--fc-high", 300, "in.wav", "out.wav"], 2, "fc_low must be < fc_high for bandpass"),
        (["highpass", "--fc", 0, "in.wav", "out.wav"], 2, "fc must be > 0 for highpass"),
        (["highpass", "--fc", "nan", "--d", "auto", "in.wav", "out.wav"], 2, "fc must be finite, got nan"),
        (["lowpass", "--fc", 1000, "in.wav"], 2, "give one INPUT and one OUTPUT, or one or more inputs with -o DIR"),
        (["lowpass", "--fc", 1000, "in.wav", "in.wav", "out.wav"], 2, "give one INPUT and one OUTPUT, or one or more inputs with -o DIR"),
        (["lowpass", "--fc", 1000, "--plot", "p.png", "-o", "out", "in.wav", "in.npy"], 2, "--plot draws a single file: give one input with it"),
        (["lowpass", "--fc", 1000, "-o", "out", "in.wav", "sub/in.wav"], 2, "in.wav and sub/in.wav would both write out/in.wav"),
    ],
)  # fmt: skip
def test_bad_input_gives_one_line(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    argv: list[object],
    code: int,
    message: str,
) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    for arg in argv:
        if isinstance(arg, str) and arg[-4:] in (".wav", "flac", ".npy") and "out" not in arg:
            make_input(tmp_path, arg)
    before = files_in(tmp_path)

    exit_code, err = run(capsys, *argv)

    assert exit_code == code
    # A message ending in "..." goes on with a list that depends on the installed versions.
    if message.endswith("..."):
        assert err.startswith(f"vumo: error: {message[:-3]}")
        assert err.count("\n") == 1
    else:
        assert err == f"vumo: error: {message}\n"
    assert files_in(tmp_path) == before


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["lowpass", "--fc", "abc", "in.wav", "out.wav"], "vumo lowpass: error: argument --fc: invalid float value: 'abc'"),
        (["lowpass", "--d", "steep", "--fc", 1, "in.wav", "out.wav"], "vumo lowpass: error: argument --d: expected a number or 'auto', got 'steep'"),
        (["bandpass", "--fc-low", 1, "in.wav", "out.wav"], "vumo bandpass: error: the following arguments are required: --fc-high"),
        (["notch", "in.wav", "out.wav"], "vumo: error: argument KIND: invalid choice: 'notch'"),
    ],
)  # fmt: skip
def test_usage_errors_give_one_line(
    capsys: pytest.CaptureFixture[str], argv: list[object], message: str
) -> None:
    code, err = run(capsys, *argv)
    assert code == 2
    assert err.startswith(message)
    assert err.count("\n") == 1


def test_module_and_console_script(tmp_path: Path) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO)
    done = subprocess.run(
        [sys.executable, "-m", "vumo", "lowpass", "--fc", "1000", str(source), str(tmp_path / "out.wav")],
        capture_output=True,
        check=False,
        text=True,
    )  # fmt: skip
    assert (done.returncode, done.stderr) == (0, "")
    assert sf.info(str(tmp_path / "out.wav")).frames == N

    script = shutil.which("vumo", path=str(Path(sys.executable).parent))
    assert script is not None
    failed = subprocess.run(
        [script, "lowpass", "--fc", "1000", str(tmp_path / "gone.wav"), str(tmp_path / "x.wav")],
        capture_output=True,
        check=False,
        text=True,
    )
    assert failed.returncode == 1
    assert failed.stderr == f"vumo: error: {tmp_path / 'gone.wav'}: no such file\n"
