"""The command line with a transition: long audio streamed block by block, from files and pipes
to files and pipes, the same samples as the library; an interruption leaves nothing; a
recording too long to filter whole refused up front. (Failing standard outputs: in
test_cli_streams.py, for both paths.)"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vumo
import vumo._design
import vumo._engine
import vumo._filter
import vumo._plan
import vumo.cli._commit
import vumo.cli._stream
from cli_files import FS, files_in, rounded, run, sf, write_audio
from vumo.cli._files import AudioFormat, FullScale, precision
from vumo.cli._samples import INTEGER_BITS

# At 8 kHz a transition of 400 Hz rings 100 samples: frames of 4096, so that recordings from
# 4 * 4096 frames on go in blocks.
TRANSITION = 400.0
FC = 1000.0
LOWPASS = ["lowpass", "--fc", FC, "--transition", TRANSITION]
BLOCKS_FROM = 4 * 4096
LONG = 0.3 * np.random.default_rng(5).standard_normal((40_000, 2))


def expected(data: Any, subtype: str = "PCM_16") -> Any:
    """The library's filter of what the file holds, in the precision the command reads it."""
    dtype = precision(AudioFormat("WAV", subtype))
    filtered = vumo.lowpass(data.astype(dtype), FS, FC, transition=TRANSITION, axis=0)
    return np.clip(filtered, -1.0, 1.0)


def written(data: Any, path: Path, subtype: str = "PCM_16") -> Any:
    """``data`` as the file ``path`` of ``subtype`` holds it, read back: integer formats hold
    it rounded to nearest at their scale."""
    if subtype in INTEGER_BITS:
        data = rounded(data, INTEGER_BITS[subtype])
    sf.write(str(path), data, FS, subtype=subtype)
    return sf.read(str(path), dtype="float64", always_2d=True)[0]


@pytest.fixture
def small_reads(monkeypatch: pytest.MonkeyPatch) -> None:
    """Blocks of a prime number of frames: the file is read in many of them."""
    monkeypatch.setattr(vumo.cli._stream, "BLOCK_FRAMES", 3001)


@pytest.mark.parametrize(
    ("channels", "subtype", "suffix"),
    [(2, "PCM_16", ".wav"), (1, "PCM_24", ".flac"), (3, "FLOAT", ".wav")],
)
def test_long_audio_streams_to_the_library_s_samples(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    small_reads: None,
    channels: int,
    subtype: str,
    suffix: str,
) -> None:
    data = LONG[:, :1].repeat(channels, axis=1) * np.arange(1, channels + 1) / channels
    source = write_audio(tmp_path / f"in{suffix}", data, subtype=subtype)
    data = sf.read(str(source), always_2d=True)[0]

    code, err = run(capsys, *LOWPASS, "-v", source, tmp_path / f"out{suffix}")

    assert code == 0
    assert (
        "read and written block by block" in err
        and f"{len(data)} frames x {channels} channel(s)" in err
    )
    result = sf.read(str(tmp_path / f"out{suffix}"), dtype="float64", always_2d=True)[0]
    np.testing.assert_array_equal(
        result, written(expected(data, subtype), tmp_path / f"ref{suffix}", subtype)
    )


def test_a_short_recording_is_filtered_whole_as_the_library_does(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = write_audio(tmp_path / "in.wav", LONG[: BLOCKS_FROM - 1])

    code, err = run(capsys, *LOWPASS, "-v", source, tmp_path / "out.wav")

    assert code == 0 and "transform length" in err
    data = sf.read(str(source), always_2d=True)[0]
    result = sf.read(str(tmp_path / "out.wav"), always_2d=True)[0]
    np.testing.assert_array_equal(result, written(expected(data), tmp_path / "ref.wav"))


def test_clipping_is_counted_over_the_blocks(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], small_reads: None
) -> None:
    # A full-scale square wave overshoots when low-passed.
    square = np.where(np.sin(2 * np.pi * 50 * np.arange(40_000) / FS) >= 0, 0.99, -0.99)
    source = write_audio(tmp_path / "in.wav", square)
    whole = tmp_path / "whole.wav"

    streamed = run(capsys, *LOWPASS, source, tmp_path / "out.wav")
    # The same filter, whole: --pad turns the block engine off.
    at_once = run(capsys, *LOWPASS, "--pad", 60_000, source, whole)

    assert streamed[0] == at_once[0] == 0
    assert "samples clipped to full scale for PCM_16" in streamed[1]
    # The same counts and peak, after the name of the output.
    assert streamed[1].split(": ", 3)[3] == at_once[1].split(": ", 3)[3]


def stream_command(*argv: object, data: bytes = b"", stdout: Any = subprocess.PIPE) -> Any:
    return subprocess.run(
        [sys.executable, "-m", "vumo", *map(str, argv)],
        input=data,
        stdout=stdout,
        stderr=subprocess.PIPE,
        check=False,
    )


@pytest.mark.parametrize(
    ("suffix", "options"),
    [
        (".wav", []),  # read from the pipe as it comes, written to it as it goes
        (".au", []),  # streamed both ways
        (".ogg", []),
        (".flac", []),  # read whole first: libsndfile cannot read FLAC from a pipe
        (".wav", ["--format", "au"]),
    ],
)
def test_pipes_give_the_samples_files_get(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], suffix: str, options: list[str]
) -> None:
    subtype = "VORBIS" if suffix == ".ogg" else "PCM_16"
    source = write_audio(tmp_path / f"in{suffix}", LONG, subtype=subtype)
    target = tmp_path / ("out.au" if options else f"out{suffix}")
    assert run(capsys, *LOWPASS, *options, source, target) == (0, "")

    done = stream_command(*LOWPASS, *options, "-", "-", data=source.read_bytes())

    assert (done.returncode, done.stderr) == (0, b"")
    piped = (tmp_path / "piped").with_suffix(target.suffix)
    piped.write_bytes(done.stdout)
    np.testing.assert_array_equal(sf.read(str(piped))[0], sf.read(str(target))[0])
    if target.suffix == ".wav":
        # Streamed: the file's bytes, but for the RIFF and data sizes that say "unknown".
        open_sizes = bytearray(target.read_bytes())
        open_sizes[4:8] = open_sizes[40:44] = b"\xff" * 4
        assert done.stdout == open_sizes
    elif target.suffix == ".flac":  # encoded whole: the file's bytes
        assert done.stdout == target.read_bytes()


def test_a_pipe_that_ends_within_one_frame_is_filtered_as_the_file_of_its_length(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # 3,000 frames, less than one frame of 4,096: a file that short is filtered whole, and a
    # pipe, which reads one frame's worth before it decides, is filtered whole too rather
    # than in a frame that is mostly zeros.
    source = write_audio(tmp_path / "in.au", LONG[:3000], subtype="FLOAT")
    target = tmp_path / "out.au"
    assert run(capsys, *LOWPASS, source, target) == (0, "")

    done = stream_command(*LOWPASS, "-v", "-", "-", data=source.read_bytes())

    assert done.returncode == 0
    assert b"transform length" in done.stderr and b"block by block" not in done.stderr
    piped = tmp_path / "piped.au"
    piped.write_bytes(done.stdout)
    np.testing.assert_array_equal(sf.read(str(piped))[0], sf.read(str(target))[0], strict=True)


@pytest.mark.parametrize(("options", "method"), [(("--method", "overlap"), "overlap"), ((), None)])
def test_a_pipe_longer_than_its_first_blocks_streams_from_them_on(
    tmp_path: Path, options: tuple[str, ...], method: Any
) -> None:
    # A highpass at 2 Hz at 8 kHz rings for 80,000 samples: frames of 1.28 million at the full
    # rate, more than the first block read. The pipe's first two blocks are held while it
    # decides, then go through the block filter before the rest, as the library filters the
    # signal in frames. By default the band below 2 Hz goes at a lower rate, as the library
    # takes it for a long signal.
    x = written(
        0.3 * np.random.default_rng(7).standard_normal(1_500_000), tmp_path / "in.au", "FLOAT"
    )
    source = tmp_path / "in.au"

    done = stream_command("highpass", "--fc", 2, *options, "-v", "-", "-", data=source.read_bytes())

    assert done.returncode == 0 and b"read and written block by block" in done.stderr
    assert (b"at fs / " in done.stderr) == (method is None)
    piped = tmp_path / "piped.au"
    piped.write_bytes(done.stdout)
    result = sf.read(str(piped), dtype="float32", always_2d=True)[0]
    expected = vumo.highpass(x.astype(np.float32), FS, 2.0, axis=0, method=method)
    np.testing.assert_array_equal(result, expected, strict=True)


def test_standard_output_redirected_to_a_file_gets_its_bytes(tmp_path: Path) -> None:
    source = write_audio(tmp_path / "in.flac", LONG)
    stream_command(*LOWPASS, source, tmp_path / "out.flac")

    with open(tmp_path / "redirected.flac", "wb") as stdout, open(source, "rb") as stdin:
        done = subprocess.run(
            [sys.executable, "-m", "vumo", *map(str, LOWPASS), "-", "-"],
            stdin=stdin,
            stdout=stdout,
            stderr=subprocess.PIPE,
            check=False,
        )

    assert (done.returncode, done.stderr) == (0, b"")
    assert (tmp_path / "redirected.flac").read_bytes() == (tmp_path / "out.flac").read_bytes()


def test_an_interrupted_stream_leaves_nothing_behind(tmp_path: Path) -> None:
    # Long enough to be still running when the signal comes: 20 minutes at 8 kHz.
    minutes = np.tile(LONG, (240, 1)).astype(np.float32)
    source = write_audio(tmp_path / "in.wav", minutes)
    folder = tmp_path / "out"
    folder.mkdir()
    with subprocess.Popen(
        [sys.executable, "-m", "vumo", *map(str, LOWPASS), str(source), str(folder / "o.wav")],
        stderr=subprocess.PIPE,
    ) as process:
        # Once its temporary exists, the stream is under way.
        deadline = time.monotonic() + 60
        while not any(name.endswith(".part") for name in os.listdir(folder)):
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        assert process.stderr is not None
        err = process.stderr.read()
    assert (process.returncode, err) == (130, b"vumo: interrupted\n")
    assert files_in(folder) == set()


@pytest.mark.parametrize(
    ("options", "advice"),
    [
        (
            ["--transition", "none"],
            "the default transition or --transition W (such as --transition 100)",
        ),
        (["--transition", TRANSITION, "--pad", 50_000], "leaving out --pad"),
    ],
)
def test_a_recording_too_long_to_filter_whole_is_refused_up_front(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    options: list[object],
    advice: str,
) -> None:
    # A machine of 1 MiB, on which every call is worth checking.
    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: 1 << 20)
    monkeypatch.setattr(vumo._plan, "_MEMORY_CHECK_FROM", 0)
    source = write_audio(tmp_path / "in.wav", LONG)
    # What the library's planner counts for the filter, and the recording read first.
    design = {} if not options else {"transition": TRANSITION}
    spec = vumo._design.filter_spec("lowpass", FS, (FC,), **design)
    pad = "fast" if not options else 50_000
    plan = vumo._plan.plan_filter(spec, LONG.shape, np.dtype(np.float64), 0, None, pad, 2)
    assert plan.memory is not None
    needed = (plan.memory + LONG.nbytes) / 2**30

    code, err = run(
        capsys, "lowpass", "--fc", FC, *options, "--workers", 2, source, tmp_path / "out.wav"
    )

    assert code == 1
    assert err == (
        f"vumo: error: {source}: filtering its 40000 frames x 2 channel(s) whole needs about "
        f"{needed:.1f} GiB of memory, and 0.0 GiB is available: {advice} filters it in blocks, "
        "in memory that does not grow with its length\n"
    )
    assert files_in(tmp_path) == {"in.wav"}


def test_memory_running_out_while_filtering_whole_is_one_line_with_the_advice(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    def allocation_fails(*args: Any, **kwargs: Any) -> Any:
        raise MemoryError(
            "Unable to allocate 1.00 GiB for an array with shape (134217728,) and data type float64"
        )

    monkeypatch.setattr(vumo._filter, "filter_lanes", allocation_fails)
    source = write_audio(tmp_path / "in.wav", LONG)

    code, err = run(
        capsys, "lowpass", "--fc", FC, "--transition", "none", source, tmp_path / "out.wav"
    )

    assert code == 1
    assert err == (
        f"vumo: error: {source}: Unable to allocate 1.00 GiB for an array with shape "
        "(134217728,) and data type float64; the default transition or --transition W (such as "
        "--transition 100) filters it in blocks, in memory that does not grow with its length\n"
    )
    assert files_in(tmp_path) == {"in.wav"}


def test_a_streamed_recording_is_checked_for_what_the_stream_holds_not_its_length(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    # The stream's plan: a batch of frames per thread and the samples pending, whatever the
    # recording's length; the recording filtered whole would need more than that.
    spec = vumo._design.filter_spec("lowpass", FS, (FC,), transition=TRANSITION)
    stream = vumo._plan.plan_stream(spec, 2, np.dtype(np.float64), 2)
    whole = vumo._plan.plan_filter(spec, (60 * len(LONG), 2), np.dtype(np.float64), 0, None)
    assert stream.memory is not None and whole.memory is not None
    assert stream.memory < whole.memory
    source = write_audio(tmp_path / "in.wav", np.tile(LONG, (60, 1)))
    monkeypatch.setattr(vumo._plan, "_MEMORY_CHECK_FROM", 0)
    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: stream.memory)
    argv = [*LOWPASS, "--workers", 2, source]
    assert run(capsys, *argv, tmp_path / "out.wav") == (0, "")

    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: stream.memory // 2)
    code, err = run(capsys, *argv, tmp_path / "refused.wav")
    assert code == 1
    assert err.startswith(f"vumo: error: {source}: filtering a stream of 2 channel(s) ")
    assert err.count("\n") == 1 and "more than the 0.0 GiB of memory available" in err
    assert "refused.wav" not in files_in(tmp_path)


def test_an_npy_array_is_filtered_by_the_library(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    np.save(tmp_path / "in.npy", LONG)
    argv = [*LOWPASS, "--fs", FS, "--axis", 0, tmp_path / "in.npy", tmp_path / "out.npy"]
    assert run(capsys, *argv) == (0, "")
    np.testing.assert_array_equal(
        np.load(tmp_path / "out.npy"),
        vumo.lowpass(LONG, FS, FC, transition=TRANSITION, axis=0),
    )


def test_one_long_file_on_a_terminal_shows_its_frames(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    pytest.importorskip("tqdm")
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    source = write_audio(tmp_path / "in.wav", LONG)

    code, err = run(capsys, *LOWPASS, source, tmp_path / "out.wav")

    assert code == 0
    # The bar counts the file's frames (tqdm clears it once done).
    assert "/40.0k" in err and "frame/s" in err


def test_a_streamed_unit_slip_is_one_warning_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # --fc 1 meant as 1 kHz, on a 2 kHz tone: the stream keeps almost nothing, and says so
    # once it has ended, as the whole-signal filter does.
    tone = 0.5 * np.sin(2 * np.pi * 2000.0 * np.arange(len(LONG)) / FS)
    source = write_audio(tmp_path / "in.wav", np.stack([tone, tone], axis=1))
    code, err = run(capsys, *LOWPASS[:1], "--fc", 1, *LOWPASS[3:], "-v", source, tmp_path / "o.wav")
    assert code == 0 and "read and written block by block" in err
    warnings = [line for line in err.splitlines() if "warning" in line]
    assert len(warnings) == 1
    assert "of the signal's energy: are fs and fc in the same unit?" in warnings[0]


def test_blocks_read_ahead_are_libsndfile_s_samples(tmp_path: Path, small_reads: None) -> None:
    """Every 16-bit value, read block by block into buffers reused in turn (its integers
    scaled by NumPy), as libsndfile decodes it to float32."""
    every = np.arange(-(2**15), 2**15, dtype=np.int16)
    source = write_audio(tmp_path / "every.wav", np.stack([every, every[::-1]], axis=1))
    with (
        sf.SoundFile(str(source)) as audio,
        vumo.cli._stream._blocks_read(audio, np.dtype(np.float32)) as blocks,
    ):
        # Copies: each block is valid until the next is asked for.
        read = np.concatenate([block.copy() for block in blocks])
    decoded = sf.read(str(source), dtype="float32", always_2d=True)[0]
    np.testing.assert_array_equal(read.view(np.int32), decoded.view(np.int32))


def test_watch_sees_each_block_and_what_went_out_for_it(tmp_path: Path, small_reads: None) -> None:
    source = write_audio(tmp_path / "in.wav", LONG)
    block_filter = vumo.BlockFilter("lowpass", FS, FC, transition=TRANSITION, channels=2)
    seen: list[tuple[Any, Any]] = []
    written: list[Any] = []

    with sf.SoundFile(str(source)) as audio:
        frames = vumo.cli._stream.filter_blocks(
            audio,
            block_filter,
            np.dtype(np.float32),
            written.append,
            full_scale=FullScale(None),
            bar=None,
            watch=lambda block, filtered: seen.append((block.copy(), filtered)),
        )

    # Each block with the first piece of what the filter gave for it (its output may lie in
    # two of the filter's arrays: the second comes with no block), and last none with each
    # piece of what the filter flushed, a block at most.
    reads = -(-len(LONG) // 3001)
    last_read = max(i for i, (block, _) in enumerate(seen) if len(block))
    after = [filtered for _, filtered in seen[last_read + 1 :]]
    assert frames == len(LONG) and sum(1 for block, _ in seen if len(block)) == reads
    assert sum(len(filtered) for _, filtered in seen) == len(LONG)
    # What came after the last block: at least the flush, the latency held back.
    assert after and sum(map(len, after)) >= block_filter.latency
    assert max(len(filtered) for _, filtered in seen) <= 3001
    data = sf.read(str(source), dtype="float32", always_2d=True)[0]
    np.testing.assert_array_equal(np.concatenate([block for block, _ in seen]), data)
    # What the filter gave for each block went out in turn.
    assert all(filtered is out for (_, filtered), out in zip(seen, written, strict=True))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_disk_while_streaming_is_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    """The blocks are written by a thread of their own: its error ends the run all the same."""

    def full_device(fd: int) -> Any:
        os.close(fd)
        return open("/dev/full", "r+b")

    monkeypatch.setattr(vumo.cli._commit, "_writable", full_device)
    source = write_audio(tmp_path / "in.wav", LONG)

    code, err = run(capsys, *LOWPASS, source, tmp_path / "out.wav")

    assert (code, err) == (
        1,
        f"vumo: error: {source}: cannot write {tmp_path / 'out.wav'}: no space left on device\n",
    )
    assert files_in(tmp_path) == {"in.wav"}
