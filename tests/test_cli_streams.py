"""Standard input and output on the command line when they fail: full, read-only, closed,
broken, or taking a few bytes at a time; and a run that fails or is stopped while it streams
to standard output."""

from __future__ import annotations

import io
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from cli_files import FS, run, write_audio

# More than a pipe holds (64 KiB, or 1 MiB at most on Linux), so that the reader leaving
# early is felt by the writer.
LONG = 0.1 * np.random.default_rng(3).standard_normal((300_000, 2))
LOWPASS = ["-m", "vumo", "lowpass", "--fc", "1000"]
# The whole-signal path (the explicit roll-off), and with a transition the one that streams:
# WAV encoded whole for a pipe, AU written to it as it goes.
WAYS = {
    "whole": ["--transition", "none"],
    "streamed, WAV": ["--transition", "400"],
    "streamed, AU": ["--transition", "400", "--format", "au"],
}


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return write_audio(tmp_path_factory.mktemp("streams") / "long.wav", LONG, fs=FS)


@pytest.mark.parametrize(
    ("stdout", "code", "message"),
    [
        ("/dev/full", 1, "{source}: cannot write standard output: no space left on device"),
        ("read-only", 1, "{source}: cannot write standard output: bad file descriptor"),
        ("closed", 2, "standard output is closed: redirect it to a file or a pipe"),
    ],
)
@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_a_failed_write_to_standard_output_is_one_line(
    long_recording: Path, stdout: str, code: int, message: str, way: list[str]
) -> None:
    if stdout == "/dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    # ">/dev/full", "1</dev/null" and ">&-" in a shell.
    target = {"/dev/full": "/dev/full", "read-only": os.devnull, "closed": None}[stdout]
    with open(target or os.devnull, "wb" if stdout == "/dev/full" else "rb") as stream:
        done = subprocess.run(
            [sys.executable, *LOWPASS, *way, str(long_recording), "-"],
            stdout=stream,
            stderr=subprocess.PIPE,
            pass_fds=(),
            close_fds=True,
            preexec_fn=(lambda: os.close(1)) if target is None else None,
            check=False,
            text=True,
        )
    assert (done.returncode, done.stderr) == (
        code,
        f"vumo: error: {message.format(source=long_recording)}\n",
    )


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_a_reader_that_leaves_early_ends_the_run_quietly(
    long_recording: Path, way: list[str]
) -> None:
    """As `vumo ... - | head -c 100`: the status of a tool that SIGPIPE ended, no message."""
    with subprocess.Popen(
        [sys.executable, *LOWPASS, *way, str(long_recording), "-"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as process:
        assert process.stdout is not None and process.stderr is not None
        assert len(process.stdout.read(100)) == 100
        process.stdout.close()
        err = process.stderr.read()
    assert (process.returncode, err) == (141, b"")


class FewBytesAtATime(io.RawIOBase):
    """An unbuffered standard output that takes at most 1000 bytes a call, as a nearly full
    disk or a slow pipe may."""

    def __init__(self) -> None:
        self.received = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        taken = bytes(data[:1000])
        self.received += taken
        return len(taken)


@pytest.mark.parametrize("suffix", [".wav", ".npy"])
def test_an_unbuffered_output_gets_every_byte(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    suffix: str,
) -> None:
    source, target = tmp_path / f"in{suffix}", tmp_path / f"out{suffix}"
    # Filtered whole, written to the raw stream in one piece (blocks go through its descriptor).
    options: list[object] = ["--transition", "none"]
    if suffix == ".npy":
        np.save(source, LONG[:20_000])
        options += ["--fs", FS, "--axis", 0]
    else:
        write_audio(source, LONG[:20_000])
    assert run(capsys, "lowpass", "--fc", 1000, *options, source, target) == (0, "")
    stdout = FewBytesAtATime()
    # PYTHONUNBUFFERED=1: sys.stdout.buffer is the raw stream itself.
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(stdout, write_through=True))
    monkeypatch.setattr(stdout, "isatty", lambda: False)

    assert run(capsys, "lowpass", "--fc", 1000, *options, source, "-") == (0, "")

    assert bytes(stdout.received) == target.read_bytes()


def test_a_closed_standard_input_is_one_line(tmp_path: Path) -> None:
    done = subprocess.run(
        [sys.executable, *LOWPASS, "-", str(tmp_path / "out.wav")],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        preexec_fn=lambda: os.close(0),
        check=False,
        text=True,
    )
    assert (done.returncode, done.stderr) == (
        2,
        "vumo: error: standard input is closed: pipe a recording into it\n",
    )
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.skipif(not os.path.exists("/proc/self/fd/1"), reason="needs /proc")
def test_a_symlink_to_standard_output_is_refused_when_it_is_a_pipe(
    long_recording: Path, tmp_path: Path
) -> None:
    """/dev/stdout as OUTPUT, through a link of the test's own (the real one must never be at
    stake): it leads to the pipe, which --overwrite must not replace."""
    stdout = tmp_path / "stdout"
    stdout.symlink_to("/proc/self/fd/1")
    done = subprocess.run(
        [sys.executable, *LOWPASS, "--overwrite", "--format", "wav", str(long_recording), str(stdout)],
        capture_output=True,
        check=False,
        text=True,
    )  # fmt: skip
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "",
        f"vumo: error: {long_recording}: {stdout} is a FIFO (named pipe), which vumo never "
        + "replaces: write a stream through - (standard output)\n",
    )
    assert os.readlink(stdout) == "/proc/self/fd/1"


def test_options_that_standard_input_cannot_use_are_argument_errors(long_recording: Path) -> None:
    """Only its header tells what standard input holds, so the check comes once it is read,
    with the status of the same error found from a file's name."""
    done = subprocess.run(
        [sys.executable, *LOWPASS, "--fs", "8000", "-", "-"],
        input=long_recording.read_bytes(),
        capture_output=True,
        check=False,
    )
    assert (done.returncode, done.stdout, done.stderr.decode()) == (
        2,
        b"",
        "vumo: error: standard input: --fs and --axis apply to .npy input; audio files carry "
        + "their own\n",
    )


@pytest.fixture(scope="module")
def failing_midway(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A float recording that the streamed filter refuses in its second block (a step to
    +-3.4e38 past the first 2**20 frames, which would overflow): the run fails with part of
    the output written."""
    data = np.zeros((1_200_000, 2), np.float32)
    data[1_100_000:] = 3.4e38
    data[1_150_000:] = -3.4e38
    return write_audio(tmp_path_factory.mktemp("midway") / "step.wav", data, "FLOAT", FS)


KEPT = b"kept\n"
LOST = "; part of the output has gone to standard output, where it cannot be taken back"


@pytest.mark.parametrize(
    ("redirection", "container", "left", "note"),
    [
        # '>': a new file, truncated back to empty, whatever was written to it.
        (">", "wav", b"", ""),
        (">", "au", b"", ""),
        # '>>' cannot be undone: WAV is encoded whole and never went out; AU went as it came.
        (">>", "wav", KEPT, ""),
        (">>", "au", None, LOST),
    ],
)
def test_a_stream_that_fails_leaves_standard_output_as_it_was_or_says_it_cannot(
    failing_midway: Path,
    tmp_path: Path,
    redirection: str,
    container: str,
    left: bytes | None,
    note: str,
) -> None:
    out = tmp_path / "out"
    if redirection == ">>":
        out.write_bytes(KEPT)
    with open(out, "ab" if redirection == ">>" else "wb") as stdout:
        done = subprocess.run(
            [sys.executable, *LOWPASS, "--transition", "400", "--format", container]
            + [str(failing_midway), "-"],
            stdout=stdout,
            stderr=subprocess.PIPE,
            check=False,
            text=True,
        )

    assert (done.returncode, done.stderr) == (
        1,
        (
            f"vumo: error: {failing_midway}: x has samples up to 3.4e+38 in magnitude: the "
            f"filtered signal would overflow float32 (largest 3.4e+38); scale x down first{note}\n"
        ),
    )
    if left is None:  # part of the output after what was there
        assert out.read_bytes().startswith(KEPT) and out.stat().st_size > 1000
    else:
        assert out.read_bytes() == left


@pytest.mark.parametrize("container", ["wav", "au"])
def test_a_signal_leaves_a_redirected_standard_output_empty(
    long_recording: Path, tmp_path: Path, container: str
) -> None:
    # Long enough to be still running when the signal comes: 40 minutes at 8 kHz.
    minutes = write_audio(tmp_path / "in.wav", np.tile(LONG, (64, 1)), fs=FS)
    out = tmp_path / "out"
    with (
        open(out, "wb") as stdout,
        subprocess.Popen(
            [sys.executable, *LOWPASS, "--transition", "400", "--format", container]
            + [str(minutes), "-"],
            stdout=stdout,
            stderr=subprocess.PIPE,
            text=True,
        ) as process,
    ):
        # Once part of the output is in the file, the stream is under way.
        deadline = time.monotonic() + 60
        while out.stat().st_size < 100_000:
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        assert process.stderr is not None
        err = process.stderr.read()
    assert (process.returncode, err) == (143, "vumo: stopped by SIGTERM\n")
    assert out.read_bytes() == b""
