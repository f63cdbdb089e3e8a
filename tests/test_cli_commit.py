"""How the command line commits its outputs: whole, together, never over what it must keep."""

from __future__ import annotations

import errno
import io
import os
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path
from typing import IO, Any

import pytest

import vumo.cli._files
import vumo.cli._plot
from cli_files import LOW, STEREO, N, files_in, run, sf, write_audio
from vumo.cli import main


def no_hard_links(*args: Any, **kwargs: Any) -> None:
    raise OSError(errno.EPERM, "Operation not permitted")


@pytest.mark.parametrize("hard_links", [True, False], ids=["hard links", "no hard links"])
@pytest.mark.parametrize("occupant", ["none", "dangling symlink", "another run's output"])
def test_an_existing_target_is_never_replaced(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    occupant: str,
    hard_links: bool,
) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO)
    target = tmp_path / "out.wav"
    if not hard_links:
        monkeypatch.setattr(os, "link", no_hard_links)
    if occupant == "dangling symlink":
        target.symlink_to(tmp_path / "nowhere.wav")
    elif occupant == "another run's output":
        real_encode = vumo.cli._files._encode

        def encode_while_another_run_finishes(*args: Any) -> None:
            real_encode(*args)
            target.write_bytes(b"the other run's")

        monkeypatch.setattr(vumo.cli._files, "_encode", encode_while_another_run_finishes)

    code, err = run(capsys, "lowpass", "--fc", 1000, source, target)

    assert files_in(tmp_path) == {"in.wav", "out.wav"}
    if occupant == "none":
        assert (code, err) == (0, "")
        assert sf.info(str(target)).frames == N
        return
    assert (code, err) == (
        1,
        f"vumo: error: {source}: {target} exists; pass --overwrite to replace it\n",
    )
    if occupant == "dangling symlink":
        assert os.readlink(target) == str(tmp_path / "nowhere.wav")
    else:
        assert target.read_bytes() == b"the other run's"


def test_of_two_runs_writing_one_file_exactly_one_wins(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    source = write_audio(tmp_path / "in.wav", STEREO)
    target = tmp_path / "out.wav"
    # Both runs have found no target and written their output before either commits.
    both_written = threading.Barrier(2, timeout=60)
    real_encode = vumo.cli._files._encode

    def encode_then_wait(*args: Any) -> None:
        real_encode(*args)
        both_written.wait()

    monkeypatch.setattr(vumo.cli._files, "_encode", encode_then_wait)
    codes: list[int] = []
    runs = [
        threading.Thread(
            target=lambda: codes.append(main(["lowpass", "--fc", "1000", str(source), str(target)]))
        )
        for _ in range(2)
    ]
    for thread in runs:
        thread.start()
    for thread in runs:
        thread.join()

    assert sorted(codes) == [0, 1]
    err = capsys.readouterr().err
    assert err == f"vumo: error: {source}: {target} exists; pass --overwrite to replace it\n"
    assert files_in(tmp_path) == {"in.wav", "out.wav"}
    assert sf.info(str(target)).frames == N


def test_the_longest_name_a_folder_takes(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    name = "x" * (os.pathconf(tmp_path, "PC_NAME_MAX") - 4) + ".wav"

    assert run(capsys, "lowpass", "--fc", 1000, source, tmp_path / name) == (0, "")

    assert files_in(tmp_path) == {"in.wav", name}


def test_overwrite_keeps_the_permissions(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    target = tmp_path / "out.wav"
    target.write_bytes(b"previous")
    target.chmod(0o600)

    assert run(capsys, "lowpass", "--fc", 1000, "--overwrite", source, target) == (0, "")

    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sf.info(str(target)).frames == N


@pytest.mark.parametrize("overwrite", [False, True])
def test_audio_and_plot_appear_together_or_not_at_all(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    overwrite: bool,
) -> None:
    pytest.importorskip("matplotlib")
    source = write_audio(tmp_path / "in.wav", LOW)
    target, plot = tmp_path / "out.wav", tmp_path / "plot.png"
    if overwrite:
        target.write_bytes(b"previous")
    real_plot = vumo.cli._plot.plot_filter

    def plot_while_the_name_is_taken(*args: Any, **kwargs: Any) -> None:
        real_plot(*args, **kwargs)
        # Something no commit can go over: a file without --overwrite, a folder with it.
        (plot / "inside").mkdir(parents=True) if overwrite else plot.write_bytes(b"taken")

    monkeypatch.setattr(vumo.cli._plot, "plot_filter", plot_while_the_name_is_taken)
    options = ["--overwrite"] if overwrite else []

    code, err = run(capsys, "lowpass", "--fc", 1000, *options, "--plot", plot, source, target)

    assert code == 1
    assert err.startswith(f"vumo: error: {source}: ") and err.count("\n") == 1
    if overwrite:
        assert files_in(tmp_path) == {"in.wav", "out.wav", "plot.png"}
        assert target.read_bytes() == b"previous"
    else:
        assert err.endswith(f"{plot} exists; pass --overwrite to replace it\n")
        assert files_in(tmp_path) == {"in.wav", "plot.png"}


def open_a_full_device(path: Path) -> IO[bytes]:
    """Where every write fails as on a full disk."""
    return open("/dev/full", "r+b")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("suffix", [".wav", ".flac", ".npy"])
def test_a_full_disk_is_named(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    suffix: str,
) -> None:
    source, target = tmp_path / f"in{suffix}", tmp_path / f"out{suffix}"
    if suffix == ".npy":
        import numpy as np

        np.save(source, np.ones((2, 100_000)))
        options = ["--fs", 100, "--fc", 10]
    else:
        write_audio(source, STEREO)
        options = ["--fc", 1000]  # keeps the low tone: no warning that nothing is kept
    monkeypatch.setattr(vumo.cli._files, "_open_for_writing", open_a_full_device)

    code, err = run(capsys, "lowpass", *options, source, target)

    assert (code, err) == (
        1,
        f"vumo: error: {source}: cannot write {target}: no space left on device\n",
    )
    assert files_in(tmp_path) == {source.name}


# Stops the command line once its outputs are half done: the temporaries exist, none is
# committed.
_STOPS_WHILE_WRITING = """
import sys, time
import vumo.cli._files
from vumo.cli import main

real_encode = vumo.cli._files._encode

def encode_then_wait(*args):
    real_encode(*args)
    print("writing", flush=True)
    time.sleep(120)

vumo.cli._files._encode = encode_then_wait
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    ("signum", "code", "message"),
    [
        (signal.SIGINT, 130, "interrupted"),
        (signal.SIGTERM, 143, "stopped by SIGTERM"),
        (signal.SIGHUP, 129, "stopped by SIGHUP"),
    ],
    ids=["SIGINT", "SIGTERM", "SIGHUP"],
)
def test_a_signal_leaves_no_temporary_file(
    tmp_path: Path, signum: int, code: int, message: str
) -> None:
    pytest.importorskip("matplotlib")
    source = write_audio(tmp_path / "in.wav", STEREO)
    argv = ["lowpass", "--fc", "1000", "--plot", str(tmp_path / "p.png"), str(source)]
    with subprocess.Popen(
        [sys.executable, "-c", _STOPS_WHILE_WRITING, *argv, str(tmp_path / "out.wav")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as process:
        assert process.stdout is not None
        assert process.stdout.readline() == "writing\n"
        assert len(files_in(tmp_path)) == 3  # the input and two temporaries
        process.send_signal(signum)
        _, err = process.communicate(timeout=60)

    assert (process.returncode, err) == (code, f"vumo: {message}\n")
    assert files_in(tmp_path) == {"in.wav"}


class SignalOnFirstWrite(io.BytesIO):
    """A file into which soundfile writes from C, and a signal arrives meanwhile."""

    def __init__(self, signum: int) -> None:
        super().__init__()
        self.signum = signum

    def write(self, data: Any) -> int:
        os.kill(os.getpid(), self.signum)
        return super().write(data)


@pytest.mark.parametrize(
    ("signum", "code", "message"),
    [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "stopped by SIGTERM")],
    ids=["SIGINT", "SIGTERM"],
)
def test_a_signal_inside_the_encoder_still_stops_the_run(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    signum: int,
    code: int,
    message: str,
) -> None:
    sources = [write_audio(tmp_path / f"{name}.wav", STEREO) for name in "ab"]
    monkeypatch.setattr(
        vumo.cli._files, "_open_for_writing", lambda path: SignalOnFirstWrite(signum)
    )

    result = run(capsys, "lowpass", "--fc", 1000, "-o", tmp_path / "out", *sources)

    assert result == (code, f"vumo: {message}\n")
    assert files_in(tmp_path / "out") == set()
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
