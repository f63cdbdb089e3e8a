"""The command line's integer samples: rounded to nearest at each format's scale, bit for bit
where the filter leaves them, dithered on request the same way every run; WAV and AIFF
streamed to a pipe with open sizes; a .npy axis mix-up refused."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vumo
import vumo.cli._stream
from cli_files import FS, files_in, rounded, run, sf, write_audio
from vumo.cli._samples import INTEGER_BITS, tpdf_dither

LOWPASS = ["lowpass", "--fc", 1000, "--transition", 400]
# Long enough for blocks (frames of 4096 at this transition) and of a prime length.
FRAMES = 40_009
NOISE = 0.3 * np.random.default_rng(11).standard_normal((FRAMES, 2))


def piped(argv: list[object], data: bytes) -> subprocess.CompletedProcess[bytes]:
    """The command line with ``data`` piped in and its standard output a pipe."""
    return subprocess.run(
        [sys.executable, "-m", "vumo", *map(str, argv)],
        input=data,
        capture_output=True,
        check=False,
    )


def integers(bits: int, frames: int, seed: int = 3) -> Any:
    """Random samples of a ``bits`` format, as fractions of full scale, its extremes first."""
    scale = 2 ** (bits - 1)
    steps = np.random.default_rng(seed).integers(-scale, scale, (frames, 2))
    steps[:2] = [[-scale, scale - 1], [scale - 1, -scale]]
    return steps / scale


@pytest.mark.parametrize(
    ("suffix", "subtype"),
    [
        (suffix, subtype)
        for suffix in (".wav", ".flac", ".aiff", ".au", ".caf", ".w64")
        for subtype in INTEGER_BITS
        if sf.check_format(suffix[1:].upper(), subtype)
    ],
)
def test_a_pass_through_is_bit_for_bit(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], suffix: str, subtype: str
) -> None:
    """A lowpass above the Nyquist frequency gives the input: every sample comes back, full
    scale on both sides included, with no clipping said."""
    bits = INTEGER_BITS[subtype]
    source = write_audio(tmp_path / f"in{suffix}", integers(bits, 96_001), subtype)
    target = tmp_path / f"out{suffix}"

    code, err = run(capsys, "lowpass", "--fc", 5000, source, target)

    assert code == 0 and "the output is the input" in err and "clipped" not in err
    np.testing.assert_array_equal(
        sf.read(str(target), dtype="int32")[0], sf.read(str(source), dtype="int32")[0]
    )


def square_and_clicks() -> Any:
    """A full-scale square wave, which overshoots once filtered, beside a channel of a few
    clicks and silence."""
    t = np.arange(FRAMES) / FS
    clicks = np.zeros(FRAMES)
    clicks[[0, 4095, 4096, 20_000, FRAMES - 1]] = [0.9, -0.7, 0.7, 0.5, -0.9]
    return np.stack([0.99 * np.sign(np.sin(2 * np.pi * 100 * t + 0.1)), clicks], axis=1)


@pytest.mark.parametrize("signal", ["noise", "square and clicks"])
@pytest.mark.parametrize(
    ("suffix", "subtype"),
    [(".wav", "PCM_16"), (".wav", "PCM_U8"), (".flac", "PCM_24"), (".wav", "PCM_32")],
)
def test_a_filtered_output_is_the_float_result_rounded(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], suffix: str, subtype: str, signal: str
) -> None:
    bits = INTEGER_BITS[subtype]
    data = NOISE if signal == "noise" else square_and_clicks()
    source = write_audio(tmp_path / f"in{suffix}", data, subtype)
    data = sf.read(str(source), dtype="float64")[0]
    dtype = np.float32 if bits <= 16 else np.float64
    exact = vumo.lowpass(data.astype(dtype), FS, 1000.0, transition=400.0, axis=0)

    code, err = run(capsys, *LOWPASS, source, tmp_path / f"out{suffix}")

    # The square wave's overshoot is clipped, and said.
    assert (code, "clipped to full scale" in err) == (0, signal != "noise")
    result = sf.read(str(tmp_path / f"out{suffix}"), dtype="float64")[0]
    np.testing.assert_array_equal(result, rounded(exact, bits))
    within = np.abs(exact) < 1.0 - 2.0 ** (1 - bits)
    error = (result - exact)[within] * 2.0 ** (bits - 1)
    assert np.max(np.abs(error)) <= 0.5 and abs(np.mean(error)) < 0.05


@pytest.mark.parametrize("first", [0, 1, 2, 3, 5, 131_071])
def test_dither_is_a_function_of_the_sample_index(first: int) -> None:
    """Any piece of the dither, from any sample on, is that piece of the whole: the bytes do
    not depend on where the blocks start."""
    whole = tpdf_dither(0, first + 300_000)
    piece = tpdf_dither(first, 300_000)

    np.testing.assert_array_equal(piece, whole[first:])
    # Triangular on (-1, 1): mean 0, variance 1/6.
    assert np.all(np.abs(piece) < 1.0)
    assert abs(np.mean(piece)) < 0.005 and abs(np.var(piece) - 1 / 6) < 0.005


def test_dithered_bytes_repeat_across_blocks_and_pipes(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    source = write_audio(tmp_path / "in.wav", NOISE)
    assert run(capsys, *LOWPASS, source, tmp_path / "plain.wav") == (0, "")
    assert run(capsys, *LOWPASS, "--dither", source, tmp_path / "dithered.wav") == (0, "")
    # Blocks of a prime number of frames, starting anywhere in the dither's draws.
    monkeypatch.setattr(vumo.cli._stream, "BLOCK_FRAMES", 3001)
    assert run(capsys, *LOWPASS, "--dither", source, tmp_path / "again.wav") == (0, "")
    streamed = piped([*LOWPASS, "--dither", "-", "-"], source.read_bytes())

    dithered = (tmp_path / "dithered.wav").read_bytes()
    assert (tmp_path / "again.wav").read_bytes() == dithered
    assert streamed.returncode == 0
    (tmp_path / "piped.wav").write_bytes(streamed.stdout)
    plain, result = (
        sf.read(str(tmp_path / name), dtype="int16")[0] for name in ("plain.wav", "piped.wav")
    )
    np.testing.assert_array_equal(result, sf.read(str(tmp_path / "dithered.wav"), dtype="int16")[0])
    change = result.astype(np.int32) - plain
    assert np.max(np.abs(change)) <= 2 and abs(np.mean(change)) < 0.05
    assert np.count_nonzero(change) > change.size // 4  # it did dither


@pytest.mark.parametrize(
    ("name", "options", "code", "message"),
    [
        ("out.npy", ["--fs", FS, "--axis", 0], 2, "--dither applies to audio of integer samples; a .npy array keeps its dtype"),
        ("out.wav", ["--subtype", "FLOAT"], 0, "--dither applies to integer sample formats; FLOAT is written undithered"),
    ],
)  # fmt: skip
def test_dither_where_there_are_no_steps_is_said(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    name: str,
    options: list[object],
    code: int,
    message: str,
) -> None:
    source = tmp_path / ("in.npy" if name.endswith(".npy") else "in.wav")
    if name.endswith(".npy"):
        np.save(source, NOISE[:4000])
    else:
        write_audio(source, NOISE[:4000])

    result = run(capsys, *LOWPASS, "--dither", *options, source, tmp_path / name)

    kind = "error" if code else "warning"
    prefix = f"vumo: error: {source}: " if code else f"vumo: {kind}: {source}: "
    assert result == (code, f"{prefix}{message}\n")


@pytest.mark.parametrize(
    ("container", "subtype"),
    [("wav", subtype) for subtype in ("PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE")]
    + [("wavex", "PCM_24")]
    + [("aiff", subtype) for subtype in ("PCM_S8", "PCM_24", "FLOAT")],
)
def test_a_wav_or_aiff_to_a_pipe_streams_with_open_sizes(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], container: str, subtype: str
) -> None:
    """The samples the file gets, in its data chunk's bytes, after a header whose sizes say
    "unknown length"; a saved copy reads back as the file."""
    source = write_audio(tmp_path / "in.wav", NOISE)
    options = ["--format", container, "--subtype", subtype]
    target = tmp_path / ("out.aiff" if container == "aiff" else "out.wav")
    assert run(capsys, *LOWPASS, *options, source, target) == (0, "")

    done = piped([*LOWPASS, *options, "-", "-"], source.read_bytes())

    assert (done.returncode, done.stderr) == (0, b"")
    # The chunk of the samples, the byte order of its size, and its bytes before them.
    chunk, order, before = (b"SSND", "big", 8) if container == "aiff" else (b"data", "little", 0)
    streamed, file_bytes = done.stdout, target.read_bytes()
    start, file_start = (data.index(chunk) + 8 + before for data in (streamed, file_bytes))
    assert streamed[4:8] == streamed[start - before - 4 : start - before] == b"\xff" * 4
    assert b"PEAK" not in streamed[:start]
    size = int.from_bytes(file_bytes[file_start - before - 4 : file_start - before], order)
    assert streamed[start:] == file_bytes[file_start : file_start + size - before]
    (tmp_path / "saved").with_suffix(target.suffix).write_bytes(streamed)
    saved = sf.SoundFile(str((tmp_path / "saved").with_suffix(target.suffix)))
    with saved, sf.SoundFile(str(target)) as file:
        assert (saved.frames, saved.subtype) == (file.frames, file.subtype)
        np.testing.assert_array_equal(saved.read(), file.read())


def test_a_reader_of_the_live_stream_sees_an_unknown_length(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = write_audio(tmp_path / "in.wav", NOISE)
    assert run(capsys, *LOWPASS, source, tmp_path / "out.wav") == (0, "")
    with subprocess.Popen(
        [sys.executable, "-m", "vumo", *map(str, LOWPASS), str(source), "-"],
        stdout=subprocess.PIPE,
    ) as process:
        assert process.stdout is not None
        with sf.SoundFile(process.stdout.fileno(), closefd=False) as live:
            frames = live.frames
            blocks = []
            while len(block := live.read(5000, dtype="int16")):
                blocks.append(block)
    # As many 16-bit stereo frames as 0xFFFFFFFF bytes hold.
    assert (process.returncode, frames) == (0, 1_073_741_823)
    np.testing.assert_array_equal(
        np.concatenate(blocks), sf.read(str(tmp_path / "out.wav"), dtype="int16")[0]
    )


@pytest.mark.parametrize(
    ("shape", "options", "refused"),
    [
        ((48_000, 2), [], "axis 1, which has only 2 samples, while axis 0 has 48000"),
        ((4, 300, 5), ["--axis", 0], "axis 0, which has only 4 samples, while axis 1 has 300"),
        ((48_000, 2), ["--axis", 0], None),
        ((15, 255), ["--axis", 0], None),
    ],
)
def test_an_axis_mix_up_is_refused_and_nothing_written(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    shape: tuple[int, ...],
    options: list[object],
    refused: str | None,
) -> None:
    source = tmp_path / "in.npy"
    np.save(source, np.random.default_rng(2).standard_normal(shape))

    code, err = run(capsys, *LOWPASS, "--fs", FS, *options, source, tmp_path / "out.npy")

    if refused is None:
        assert (code, "out.npy" in files_in(tmp_path)) == (0, True)
        return
    time_axis = refused.split()[-3]
    assert (code, files_in(tmp_path)) == (2, {"in.npy"})
    assert err == (
        f"vumo: error: {source}: filtering along {refused}: if axis {time_axis} is time (as in "
        f"soundfile's (frames, channels)), pass --axis {time_axis}; nothing was written\n"
    )
