"""Sizes on the command line: an output past what a container's 32-bit sizes hold is never a
silently shorter file, and an input shorter than its header claims is said to be.

The limit is 4 GiB; here it is made small, so that nothing large is ever written."""

from __future__ import annotations

import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vumo.cli._files
from cli_files import files_in, run, sf, write_audio

LIMIT = 50_000
# 160,000 bytes of 16-bit stereo: past the limit above. At 8 kHz a transition of 400 Hz
# streams it block by block; without one it is filtered whole.
LONG = 0.3 * np.random.default_rng(11).standard_normal((40_000, 2))
LOWPASS = ["lowpass", "--fc", "1000"]
WAYS = {"whole": ["--transition", "none"], "streamed": ["--transition", "400"]}
INSTEAD = "write .rf64, .w64, .caf or .flac instead"
# The command line in a process of its own, with the limit above.
LIMITED = (
    "import sys, vumo.cli._files as files; "
    f"files.SIZE_LIMITS.update(dict.fromkeys(files.SIZE_LIMITS, {LIMIT})); "
    "from vumo.cli import main; sys.exit(main(sys.argv[1:]))"
)


@pytest.fixture
def small_limits(monkeypatch: pytest.MonkeyPatch) -> None:
    for container in list(vumo.cli._files.SIZE_LIMITS):
        monkeypatch.setitem(vumo.cli._files.SIZE_LIMITS, container, LIMIT)


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_a_wav_past_its_sizes_is_written_as_rf64_and_said(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    way: list[str],
) -> None:
    source = write_audio(tmp_path / "in.wav", LONG)
    # The same filter within the limit, for the samples.
    assert run(capsys, *LOWPASS, *way, source, tmp_path / "plain.wav") == (0, "")
    for container in list(vumo.cli._files.SIZE_LIMITS):
        monkeypatch.setitem(vumo.cli._files.SIZE_LIMITS, container, LIMIT)

    code, err = run(capsys, *LOWPASS, *way, source, tmp_path / "out.wav")

    assert (code, err) == (
        0,
        (
            f"vumo: warning: {tmp_path / 'out.wav'}: written as RF64 PCM_16: 40000 frames x 2 "
            "channel(s) of "
            f"PCM_16 need 160044 bytes, past the {LIMIT} that WAV's 32-bit sizes hold\n"
        ),
    )
    assert sf.info(str(tmp_path / "out.wav")).format == "RF64"
    np.testing.assert_array_equal(
        sf.read(str(tmp_path / "out.wav"))[0], sf.read(str(tmp_path / "plain.wav"))[0]
    )


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize(
    ("target", "instead"),
    [("out.aiff", INSTEAD), ("-", "pass --format rf64, w64, caf or flac")],
)
def test_an_aiff_past_its_sizes_is_refused_up_front(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    small_limits: None,
    way: list[str],
    target: str,
    instead: str,
) -> None:
    """AIFF has no larger variant; nor has a WAV of a sample format that RF64 lacks."""
    source = write_audio(tmp_path / "in.aiff", LONG)
    shown = "standard output" if target == "-" else target
    argv = [*LOWPASS, *way, source, target if target == "-" else tmp_path / target]

    code, err = run(capsys, *argv)

    assert (code, err) == (
        1,
        (
            f"vumo: error: {source}: cannot write {tmp_path / shown if target != '-' else shown}: "
            f"AIFF's sizes are 32-bit: it holds at most {LIMIT} bytes, and 40000 frames x 2 "
            f"channel(s) of PCM_16 need 160054 bytes; {instead}\n"
        ),
    )
    assert files_in(tmp_path) == {"in.aiff"}


@pytest.mark.parametrize(
    ("target", "options"),
    [("out.wav", []), ("out.aiff", []), ("-", ["--format", "wav"])],
)
def test_a_stream_of_unknown_length_stops_before_it_passes_the_sizes(
    tmp_path: Path, target: str, options: list[str]
) -> None:
    """From a pipe the length is unknown up front: the run stops at the block that would
    pass the limit, and nothing is committed, to a file or to standard output."""
    source = write_audio(tmp_path / "in.wav", LONG)
    container = "WAV" if target.endswith(("-", ".wav")) else "AIFF"
    shown = "standard output" if target == "-" else str(tmp_path / target)

    done = subprocess.run(
        [sys.executable, "-c", LIMITED, *LOWPASS, "--transition", "400", *options, "-"]
        + [target if target == "-" else str(tmp_path / target)],
        input=source.read_bytes(),
        capture_output=True,
        check=False,
    )

    err = done.stderr.decode()
    assert (done.returncode, done.stdout, err.count("\n")) == (1, b"", 1)
    assert err.startswith(
        f"vumo: error: standard input: cannot write {shown}: {container}'s sizes are 32-bit: it "
        f"holds at most {LIMIT} bytes, and the output passes it after "
    )
    assert err.endswith(
        f" frames; {'pass --format rf64, w64, caf or flac' if target == '-' else INSTEAD}\n"
    )
    assert files_in(tmp_path) == {"in.wav"}


def cut(path: Path, frames: int) -> Path:
    """``path`` cut after its header and ``frames`` frames and a byte, as a copy stopped
    midway leaves it; the header still claims them all."""
    data = path.read_bytes()
    header = len(data) - len(LONG) * 4
    if path.suffix == ".au":  # the only one here whose header comes after nothing else
        header = struct.unpack(">I", data[4:8])[0]
    cut_path = path.with_name(f"cut{path.suffix}")
    cut_path.write_bytes(data[: header + frames * 4 + 1])
    return cut_path


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("suffix", [".wav", ".aiff", ".w64", ".rf64", ".au"])
def test_a_truncated_file_is_one_warning_naming_both_counts(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], way: list[str], suffix: str
) -> None:
    source = cut(write_audio(tmp_path / f"in{suffix}", LONG), 30_000)
    held = sf.info(str(source)).frames

    code, err = run(capsys, *LOWPASS, *way, source, tmp_path / "out.wav")

    assert (code, err) == (
        0,
        (
            f"vumo: warning: {source}: truncated: its header claims 40000 frames, and it holds "
            f"{held}; filtered the {held}\n"
        ),
    )
    assert sf.info(str(tmp_path / "out.wav")).frames == held


def test_a_truncated_stream_from_a_pipe_is_one_warning(tmp_path: Path) -> None:
    source = cut(write_audio(tmp_path / "in.wav", LONG), 30_000)

    done = subprocess.run(
        [sys.executable, "-m", "vumo", *LOWPASS, "--transition", "400", "-", "-"],
        input=source.read_bytes(),
        capture_output=True,
        check=False,
    )

    assert (done.returncode, done.stderr.decode()) == (
        0,
        (
            "vumo: warning: standard input: truncated: its header claims 40000 frames, and it "
            "holds 30000; filtered the 30000\n"
        ),
    )


def test_a_header_that_gives_no_length_is_no_truncation(tmp_path: Path) -> None:
    """What a writer to a pipe leaves in a WAV header: the length is whatever comes."""
    data = bytearray(write_audio(tmp_path / "in.wav", LONG).read_bytes())
    at = data.index(b"data") + 4
    data[at : at + 4] = data[4:8] = struct.pack("<I", 0xFFFFFFFF)

    done = subprocess.run(
        [sys.executable, "-m", "vumo", *LOWPASS, "--transition", "400", "-", "-"],
        input=bytes(data),
        capture_output=True,
        check=False,
    )

    assert (done.returncode, done.stderr) == (0, b"")
