"""The vumo command line, end to end on small generated files."""

from __future__ import annotations

import inspect
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vumo
from cli_files import FS, HIGH, LOW, MIDDLE, STEREO, N, T, files_in, run, sf, write_audio
from vumo._plan import transform_length
from vumo.cli import _command as cli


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
    # Within the transition's floor, 100 dB down, where the samples are finer than that.
    floor = max(4 * step, 1e-5)
    np.testing.assert_allclose(written[MIDDLE, 0], LOW[MIDDLE], atol=floor)
    np.testing.assert_allclose(written[MIDDLE, 1], 0.0, atol=floor)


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


def test_a_batch_with_format_takes_its_suffix(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    sources = [write_audio(tmp_path / "a.wav", LOW + HIGH), write_audio(tmp_path / "b.flac", LOW)]
    folder = tmp_path / "out"

    assert run(capsys, "lowpass", "--fc", 1000, "--format", "flac", "-o", folder, *sources) == (
        0,
        "",
    )

    assert files_in(folder) == {"a.flac", "b.flac"}
    assert {sf.info(str(path)).format for path in folder.iterdir()} == {"FLAC"}


def test_batch_into_a_new_folder(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    sources = [
        write_audio(tmp_path / "a.wav", LOW + HIGH),
        write_audio(tmp_path / "b.flac", STEREO),
        write_audio(tmp_path / "c.wav", LOW + HIGH, "FLOAT"),
    ]
    folder = tmp_path / "filtered" / "lowpass"

    assert run(capsys, "lowpass", "--fc", 1000, "-o", folder, *sources) == (0, "")

    assert files_in(folder) == {"a.wav", "b.flac", "c.wav"}
    # The low tone survives where there was one; the high tone is gone everywhere.
    expected_last_channel = {"a.wav": LOW[MIDDLE], "b.flac": 0.0, "c.wav": LOW[MIDDLE]}
    for source in sources:
        written = sf.read(str(folder / source.name), dtype="float64", always_2d=True)[0]
        np.testing.assert_allclose(
            written[MIDDLE, -1], expected_last_channel[source.name], atol=1e-3
        )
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
    # Bands that keep some of each signal: a band that keeps nothing is warned about.
    if kind == "audio":
        source, options = write_audio(tmp_path / "in.wav", STEREO), []
        band = [200, 300]
    else:
        source, options = tmp_path / "in.npy", ["--fs", 100, "--axis", 0]
        np.save(source, np.random.default_rng(2).standard_normal((1000, 3)))
        band = [10, 30]
    plot = tmp_path / "figures" / "gain.png"

    code, err = run(
        capsys, "bandpass", "--fc-low", band[0], "--fc-high", band[1], "--d", "auto", *options,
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
    # In float32, as the command line filters these sample formats.
    unclipped = vumo.lowpass(sf.read(str(source), dtype="float32")[0], FS, 1000.0)
    peak = np.max(np.abs(unclipped))
    assert peak > 1.05

    code, err = run(capsys, "lowpass", "--fc", 1000, source, target)

    assert code == 0
    written = sf.read(str(target), dtype="float64")[0]
    if clips:
        count = np.count_nonzero(np.abs(unclipped) > 1.0)
        # Where the container holds floats, the way out is said too.
        way_out = "; --subtype FLOAT keeps it" if suffix == ".wav" else ""
        assert err == (
            f"vumo: warning: {target}: {count} of {N} samples clipped to full scale for "
            f"{subtype}: the peak was {peak:.4g} ({20 * np.log10(peak):.2f} dB over){way_out}\n"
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
    elif name == "cd.wav":
        write_audio(path, LOW, fs=44_100)
    elif name == "fifo.wav":
        os.mkfifo(path)
    elif name == "folder.wav":
        path.mkdir()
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
        (["lowpass", "--fc", 1000, "in.npy", "out.npy"], 2, "in.npy: a .npy input needs its sampling rate: pass --fs"),
        (["lowpass", "--fc", 1, "--fs", 10, "complex.npy", "out.npy"], 1, "complex.npy: complex input is not supported: vumo filters real signals (got complex128)"),
        (["lowpass", "--fc", 1, "--fs", 10, "strings.npy", "out.npy"], 1, "strings.npy: x must hold real numbers, got dtype <U1"),
        (["lowpass", "--fc", 1, "--fs", 10, "short.npy", "out.npy"], 1, "short.npy: the NumPy .npy array has 1 sample(s) along axis 1; at least 2 are needed"),
        (["lowpass", "--fc", 1, "--fs", 10, "--axis", 2, "short.npy", "out.npy"], 1, "short.npy: axis 2 is out of range for x with 2 dimension(s)"),
        (["lowpass", "--fc", 1000, "--fs", 8000, "in.wav", "out.wav"], 2, "in.wav: --fs and --axis apply to .npy input; audio files carry their own"),
        (["lowpass", "--fc", 1000, "in.wav", "out.xyz"], 2, "in.wav: cannot tell an audio format from the name out.xyz: end it in .wav, .flac, .ogg or another suffix soundfile knows, or pass --format"),
        (["lowpass", "--fc", 1000, "cd.wav", "out.opus"], 1, "cd.wav: cannot write out.opus: OGG OPUS takes only sample rates of 8000, 12000, 16000, 24000 and 48000 Hz; the input has 44100 Hz"),
        (["lowpass", "--fc", 1000, "in.wav", "out.npy"], 2, "in.wav: a .npy array is written as .npy and audio as audio; no conversion"),
        (["lowpass", "--fc", 1000, "--format", "mp4", "in.wav", "out.wav"], 2, "--format mp4 is no audio format that soundfile writes; one of aiff, au, ..."),
        (["lowpass", "--fc", 1000, "--plot", "p.xyz", "in.wav", "out.wav"], 2, "--plot p.xyz: the suffix names no image format matplotlib writes; use one of ..."),
        (["lowpass", "--fc", 1000, "-o", "out", "in.wav", "-"], 2, "- (standard input) needs an OUTPUT, not -o DIR"),
        (["lowpass", "--fc", 1000, "--c", 0, "--d", 300, "in.wav", "out.wav"], 1, "in.wav: the lowpass gain is not finite for (fs, cutoffs, c, offset, d) = (8000.0, 1000.0, 0.0, 1.0, 300.0)"),
        (["bandpass", "--fc-low", 3000, "--fc-high", 300, "in.wav", "out.wav"], 2, "--fc-low 3000 must be below --fc-high 300: swap them?"),
        (["lowpass", "--fc", 1000, "in.wav"], 2, "give one INPUT and one OUTPUT, or one or more inputs with -o DIR"),
        (["lowpass", "--fc", 1000, "in.wav", "in.wav", "out.wav"], 2, "give one INPUT and one OUTPUT, or one or more inputs with -o DIR"),
        (["lowpass", "--fc", 1000, "--plot", "p.png", "-o", "out", "in.wav", "in.npy"], 2, "--plot p.png draws one input; in a batch give a format alone, such as --plot png, for a picture beside each output"),
        (["lowpass", "--fc", 1000, "-o", "out", "in.wav", "sub/in.wav"], 2, "in.wav and sub/in.wav would both write out/in.wav"),
        # Options that no file of the batch can use are refused once, before any is read.
        (["lowpass", "--fc", 1, "--fs", 10, "-o", "out", "in.npy", "in.wav"], 2, "in.wav: --fs and --axis apply to .npy input; audio files carry their own"),
        (["lowpass", "--fc", 1, "-o", "out", "in.npy", "b.npy"], 2, "in.npy: a .npy input needs its sampling rate: pass --fs"),
        (["lowpass", "--fc", 1000, "-o", "in.npy", "in.wav"], 2, "-o in.npy is a regular file, not a folder"),
        (["lowpass", "--fc", 1000, "--overwrite", "in.wav", "sub"], 2, "sub is a folder: name a file as OUTPUT, or use -o DIR"),
        (["lowpass", "--fc", 1000, "folder.wav", "out.wav"], 1, "folder.wav: is a folder, not a file: name the files in it"),
        (["lowpass", "--fc", 1000, "fifo.wav", "out.wav"], 1, "fifo.wav: is a FIFO (named pipe), not a file: pipe it into - (standard input)"),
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
        (["lowpass", "--fc", "abc", "in.wav", "out.wav"], "vumo lowpass: error: argument --fc: expected a frequency in Hz such as 1000, 1k, 1.5kHz or 300Hz, got 'abc'"),
        (["lowpass", "--d", "steep", "--fc", 1, "in.wav", "out.wav"], "vumo lowpass: error: argument --d: expected a finite number or 'auto', got 'steep'"),
        (["lowpass", "--d", "inf", "--fc", 1, "in.wav", "out.wav"], "vumo lowpass: error: argument --d: expected a finite number or 'auto', got 'inf'"),
        (["lowpass", "--c", "nan", "--fc", 1, "-o", "out", "a.wav", "b.wav"], "vumo lowpass: error: argument --c: expected a finite number, got 'nan'"),
        (["lowpass", "--offset", "x", "--fc", 1, "in.wav", "out.wav"], "vumo lowpass: error: argument --offset: expected a number, got 'x'"),
        (["lowpass", "--fs", "nan", "--fc", 1, "in.npy", "out.npy"], "vumo lowpass: error: argument --fs: expected a frequency in Hz such as 1000, 1k, 1.5kHz or 300Hz, got 'nan'"),
        (["bandpass", "--fc-low", 1, "in.wav", "out.wav"], "vumo bandpass: error: the following arguments are required: --fc-high"),
        (["lowshelf", "in.wav", "out.wav"], "vumo: error: argument KIND: invalid choice: 'lowshelf'"),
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


@pytest.mark.parametrize(
    ("suffix", "magic"),
    [(".svg", b"<?xml"), (".pdf", b"%PDF"), (".PNG", b"\x89PNG")],
)
def test_plot_is_written_in_the_format_its_suffix_names(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], suffix: str, magic: bytes
) -> None:
    pytest.importorskip("matplotlib")
    source = write_audio(tmp_path / "in.wav", LOW)
    plot = tmp_path / f"plot{suffix}"

    assert run(capsys, "lowpass", "--fc", 1000, "--plot", plot, source, tmp_path / "o.wav") == (
        0,
        "",
    )

    assert plot.read_bytes().startswith(magic)


def npy_with_header(header: str) -> bytes:
    """A version 1.0 .npy file with ``header`` as its header and no data."""
    text = header + " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text.encode("latin1")


HEADER = "{'descr': '<f8', 'fortran_order': False, 'shape': %s, }"


@pytest.mark.parametrize(
    "header",
    [HEADER % ("(" + "9" * 30 + ",)"), HEADER % "(4,)\x00", HEADER % ("(" * 300 + ")" * 300)],
    ids=["30-digit shape", "NUL byte", "300 nested parentheses"],
)
def test_a_malformed_npy_is_one_line_and_the_batch_goes_on(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], header: str
) -> None:
    bad, good = tmp_path / "bad.npy", tmp_path / "good.npy"
    bad.write_bytes(npy_with_header(header))
    np.save(good, np.ones(16))

    code, err = run(capsys, "lowpass", "--fc", 1, "--fs", 10, "-o", tmp_path / "out", bad, good)

    assert code == 1
    assert err.startswith(f"vumo: error: {bad}: cannot read it as a NumPy .npy file: ")
    assert err.count("\n") == 1
    assert files_in(tmp_path / "out") == {"good.npy"}


@pytest.mark.parametrize(
    ("source_name", "subtype", "target_name", "dtype"),
    [
        ("in.wav", "PCM_16", "out.wav", np.float32),
        ("in.wav", "PCM_U8", "out.wav", np.float32),
        ("in.wav", "FLOAT", "out.wav", np.float32),
        ("in.ogg", "VORBIS", "out.ogg", np.float32),
        ("in.wav", "PCM_24", "out.ogg", np.float32),  # the lossy output decides
        ("in.flac", "PCM_24", "out.flac", np.float64),
        ("in.wav", "PCM_32", "out.wav", np.float64),
        ("in.wav", "DOUBLE", "out.wav", np.float64),
    ],
)
def test_audio_is_filtered_along_its_frames_in_the_precision_its_output_needs(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    source_name: str,
    subtype: str,
    target_name: str,
    dtype: type,
) -> None:
    source = write_audio(tmp_path / source_name, STEREO, subtype)
    seen = []
    real_lowpass = cli._FILTERS["lowpass"]

    def spy(x: Any, *args: Any, **kwargs: Any) -> Any:
        seen.append((x.dtype, x.shape, x.flags.c_contiguous, kwargs["axis"]))
        return real_lowpass(x, *args, **kwargs)

    monkeypatch.setitem(cli._FILTERS, "lowpass", spy)

    assert run(capsys, "lowpass", "--fc", 1000, source, tmp_path / target_name) == (0, "")

    # (frames, channels) as read, along the frames, without a transposed copy.
    assert seen == [(np.dtype(dtype), (N, 2), True, 0)]


@pytest.mark.parametrize(
    ("subtype", "target_name", "written", "step", "conversion"),
    [
        ("PCM_24", "out.flac", ("FLAC", "PCM_24"), 2.0**-23, "WAV PCM_24 to FLAC PCM_24"),
        # Said as a warning too, with the way to keep more: fewer bits than the input's.
        ("FLOAT", "out.flac", ("FLAC", "PCM_16"), 2.0**-15,
         "WAV FLOAT to FLAC PCM_16 (FLAC has no FLOAT)"),
        ("PCM_16", "out.aif", ("AIFF", "PCM_16"), 2.0**-15, "WAV PCM_16 to AIFF PCM_16"),
        ("PCM_16", "out.ogg", ("OGG", "VORBIS"), None,
         "WAV PCM_16 to OGG VORBIS (OGG has no PCM_16)"),
        ("PCM_16", "out.opus", ("OGG", "OPUS"), None,
         "WAV PCM_16 to OGG OPUS (OGG has no PCM_16)"),
    ],
)  # fmt: skip
def test_a_different_suffix_converts_the_container(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    subtype: str,
    target_name: str,
    written: tuple[str, str],
    step: float | None,
    conversion: str,
) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO, subtype)
    target = tmp_path / target_name

    code, err = run(capsys, "lowpass", "--fc", 1000, "-v", source, target)

    assert code == 0
    *warned, said = err.splitlines()
    assert said.endswith(f", converted {conversion}, " + said.rsplit(", ", 1)[-1])
    narrowed = "written as PCM_16: FLAC has no FLOAT; --subtype PCM_24 keeps 24 bits"
    assert warned == ([f"vumo: warning: {target}: {narrowed}"] if subtype == "FLOAT" else [])
    info = sf.info(str(target))
    assert (info.format, info.subtype, info.channels) == (*written, 2)
    if step is not None:  # lossless: the same samples as without conversion
        expected = vumo.lowpass(sf.read(str(source), dtype="float64")[0], FS, 1000.0, axis=0)
        np.testing.assert_allclose(sf.read(str(target))[0], expected, atol=1.5 * step)


@pytest.mark.parametrize("kind", ["audio", "npy"])
def test_verbose_says_what_was_done_in_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], kind: str
) -> None:
    if kind == "audio":
        source, options = write_audio(tmp_path / "in.wav", STEREO), []
        fs, n, fc = FS, N, 1000.0  # keeps the low tone: no warning that nothing is kept
        what = rf"lowpass at 1000 Hz \(fs = 8000\), c 0.9, offset 1, d {{d}} \(auto\); {N} frames x 2 channel\(s\), float32"
    else:
        source, options = tmp_path / "in.npy", ["--fs", 100, "--axis", 0]
        fs, n, fc = 100, 999, 10.0
        np.save(source, np.zeros((n, 3)))
        what = r"lowpass at 10 Hz \(fs = 100\), c 0.9, offset 1, d {d} \(auto\); shape \(999, 3\) along axis 0, float64"
    # Chosen for the transform length, as the filter's own d="auto" does.
    d = vumo.auto_d("lowpass", fs, transform_length(n), fc)

    code, err = run(
        capsys, "lowpass", "--fc", fc, "--d", "auto", "--verbose", *options, source,
        tmp_path / f"out{source.suffix}",
    )  # fmt: skip

    assert code == 0
    length = transform_length(n)
    said = what.format(d=f"{d:g}")
    line = rf"vumo: {re.escape(str(source))}: {said}, transform length {length}, \d+\.\d\d s\n"
    assert re.fullmatch(line, err)


def test_warnings_are_one_line_each(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    real_lowpass = cli._FILTERS["lowpass"]

    def warning_lowpass(*args: Any, **kwargs: Any) -> Any:
        for _ in range(2):  # said once per file however often it comes
            warnings.warn("the filter axis\nlooks short", UserWarning, stacklevel=2)
        warnings.warn("overflow", RuntimeWarning, stacklevel=2)
        return real_lowpass(*args, **kwargs)

    monkeypatch.setitem(cli._FILTERS, "lowpass", warning_lowpass)

    code, err = run(capsys, "lowpass", "--fc", 1000, source, tmp_path / "out.wav")

    assert (code, err) == (
        0,
        (
            f"vumo: warning: {source}: the filter axis looks short\n"
            f"vumo: warning: {source}: overflow\n"
        ),
    )
    assert sf.info(str(tmp_path / "out.wav")).frames == N


# The filters refuse non-finite samples and warn about a suspicious axis or cutoff since
# they check their input (check_finite); until then these wait.
needs_checks = pytest.mark.skipif(
    "check_finite" not in inspect.signature(vumo.lowpass).parameters,
    reason="the filters do not check their input yet",
)


@needs_checks
@pytest.mark.parametrize(
    ("case", "code", "level"),
    [
        ("NaN sample", 1, "error"),
        ("(frames, channels) along channels", 0, "warning"),
        ("cutoff above fs/2", 0, "warning"),
    ],
)
def test_what_the_filters_refuse_or_warn_about_is_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], case: str, code: int, level: str
) -> None:
    source, target = tmp_path / "in.npy", tmp_path / "out.npy"
    signal = np.zeros((1000, 2))
    if case == "NaN sample":
        signal[500, 1] = np.nan
    np.save(source, signal if case != "cutoff above fs/2" else signal.T)
    cutoff = 80 if case == "cutoff above fs/2" else 10

    exit_code, err = run(capsys, "lowpass", "--fc", cutoff, "--fs", 100, source, target)

    assert exit_code == code
    assert err.startswith(f"vumo: {level}: {source}: ")
    assert err.count("\n") == 1
    assert target.exists() == (code == 0)
    if case == "(frames, channels) along channels":
        # The option that fixes it, not the library's argument.
        assert err.endswith("pass --axis 0\n")


def test_missing_packages_are_named(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    sources = [write_audio(tmp_path / f"{name}.wav", LOW) for name in "ab"]
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)

    code, err = run(capsys, "lowpass", "--fc", 1000, "-v", "-o", tmp_path / "out", *sources)

    assert code == 0
    assert err.startswith("vumo: no progress bar without tqdm: pip install tqdm (or 'vumo[cli]')\n")

    monkeypatch.setitem(sys.modules, "soundfile", None)
    code, err = run(capsys, "lowpass", "--fc", 1000, sources[0], tmp_path / "c.wav")

    assert (code, err) == (
        1,
        (
            f"vumo: error: {sources[0]}: audio needs the soundfile package: "
            "pip install soundfile (or 'vumo[cli]')\n"
        ),
    )


def run_piped(argv: list[object], data: bytes) -> tuple[int, bytes, str]:
    done = subprocess.run(
        [sys.executable, "-m", "vumo", *map(str, argv)],
        input=data,
        capture_output=True,
        check=False,
    )
    return done.returncode, done.stdout, done.stderr.decode()


@pytest.mark.parametrize(
    ("source_name", "options", "target_name"),
    [
        ("in.wav", [], "out.wav"),
        ("in.flac", [], "out.flac"),
        ("in.wav", ["--format", "flac"], "out.flac"),
        ("in.npy", ["--fs", FS, "--axis", 0], "out.npy"),
    ],
)
def test_a_pipe_gives_the_bytes_a_file_gets(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    source_name: str,
    options: list[object],
    target_name: str,
) -> None:
    source = tmp_path / source_name
    if source.suffix == ".npy":
        np.save(source, STEREO)
    else:
        write_audio(source, STEREO)
    target = tmp_path / target_name
    # The explicit roll-off reads the pipe whole, as it reads the file: the automatic transition
    # would filter the pipe in blocks and this short file whole.
    argv: list[object] = ["lowpass", "--fc", 1000, "--transition", "none", *options]
    assert run(capsys, *argv, source, target) == (0, "")

    assert run_piped([*argv, "-", "-"], source.read_bytes()) == (0, target.read_bytes(), "")


@pytest.mark.parametrize(
    ("stream", "code", "message"),
    [
        ("stdin", 1, "vumo: error: standard input: is a terminal: pipe a recording into it"),
        (
            "stdout",
            2,
            "vumo: error: standard output is a terminal: redirect it to a file or a pipe",
        ),
    ],
)
def test_no_audio_from_or_to_a_terminal(
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    stream: str,
    code: int,
    message: str,
) -> None:
    monkeypatch.setattr(getattr(sys, stream), "isatty", lambda: True)
    assert run(capsys, "lowpass", "--fc", 1000, "-", "-") == (code, message + "\n")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    ("source_name", "target_name", "shown"),
    [
        ("a\nb\x1b[31m.wav", "out.wav", "vumo: error: a\\nb\\x1b[31m.wav: no such file\n"),
        ("in.wav", "o\nut\t.wav", "vumo: error: in.wav: o\\nut\\t.wav exists; pass --overwrite to replace it\n"),
    ],
    ids=["input", "output"],
)  # fmt: skip
def test_control_characters_in_names_are_printed_escaped(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    source_name: str,
    target_name: str,
    shown: str,
) -> None:
    monkeypatch.chdir(tmp_path)
    if source_name == "in.wav":
        write_audio(tmp_path / source_name, LOW)
        (tmp_path / target_name).write_bytes(b"taken")
    assert run(capsys, "lowpass", "--fc", 1000, source_name, target_name) == (1, shown)


def test_a_failed_plot_names_the_plot(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    def savefig(*args: Any, **kwargs: Any) -> None:
        raise ValueError("the renderer\ngave up")

    monkeypatch.setattr(Figure, "savefig", savefig)
    source = write_audio(tmp_path / "in.wav", LOW)
    plot = tmp_path / "plot.png"

    code, err = run(capsys, "lowpass", "--fc", 1000, "--plot", plot, source, tmp_path / "o.wav")

    assert (code, err) == (1, f"vumo: error: {source}: cannot draw {plot}: the renderer gave up\n")
    assert files_in(tmp_path) == {"in.wav"}


@pytest.fixture
def read_only_folder(tmp_path: Path) -> Any:
    """A read-only file system (a tmpfs mounted read-only), where root may mount one."""
    folder = tmp_path / "read-only"
    folder.mkdir()
    mount = ["mount", "-t", "tmpfs", "-o", "ro,size=64k", "vumo-test", str(folder)]
    if os.geteuid() != 0 or subprocess.run(mount, capture_output=True, check=False).returncode:
        pytest.skip("needs to mount a read-only file system")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("written", ["output", "plot"])
def test_a_read_only_file_system_is_named(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], read_only_folder: Path, written: str
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    target, options = read_only_folder / "out.wav", []
    if written == "plot":
        pytest.importorskip("matplotlib")
        target, options = tmp_path / "out.wav", ["--plot", read_only_folder / "p.png"]
    refused = options[-1] if options else target

    code, err = run(capsys, "lowpass", "--fc", 1000, *options, source, target)

    assert (code, err) == (
        1,
        f"vumo: error: {source}: cannot write {refused}: read-only file system\n",
    )
    assert files_in(tmp_path) == {"in.wav", "read-only"}


@pytest.mark.parametrize(
    ("channels", "fs", "target_name", "limit"),
    [
        (256, FS, "out.ogg", "OGG VORBIS holds at most 255 channels; the input has 256"),
        (9, FS, "out.flac", "FLAC PCM_16 holds at most 8 channels; the input has 9"),
        (256, 48_000, "out.opus", "OGG OPUS holds at most 255 channels; the input has 256"),
        (1, 44_100, "out.opus", "OGG OPUS takes only sample rates of 8000, 12000, 16000, 24000 and 48000 Hz; the input has 44100 Hz"),
        (1, 700_000, "out.flac", "FLAC PCM_16 takes sample rates up to 655350 Hz; the input has 700000 Hz"),
        # Any other refusal of libsndfile's, in its words.
        (3, FS, "out.voc", "VOC PCM_16 cannot hold 3 channel(s) at 8000 Hz: Format not recognised."),
    ],
)  # fmt: skip
def test_what_the_output_format_cannot_hold_is_refused_before_filtering(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    channels: int,
    fs: int,
    target_name: str,
    limit: str,
) -> None:
    source = tmp_path / "in.caf"
    sf.write(str(source), np.zeros((64, channels)), fs, subtype="PCM_16", format="CAF")

    def no_filtering(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError("filtered before the refusal")

    monkeypatch.setitem(cli._FILTERS, "lowpass", no_filtering)

    code, err = run(capsys, "lowpass", "--fc", 100, source, tmp_path / target_name)

    assert (code, err) == (
        1,
        f"vumo: error: {source}: cannot write {tmp_path / target_name}: {limit}\n",
    )
    assert files_in(tmp_path) == {"in.caf"}
