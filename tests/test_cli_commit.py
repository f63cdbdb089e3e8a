"""How the command line commits its outputs: whole, together, never over what it must keep."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import IO, Any

import numpy as np
import pytest

import vumo.cli._command
import vumo.cli._commit
import vumo.cli._files
import vumo.cli._plot
from cli_files import LOW, STEREO, N, files_in, run, sf, write_audio
from vumo.cli import main

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"),
    reason="commits rely on POSIX files and signals (hard links, symlinks, modes, SIGHUP): "
    "checked on Linux",
)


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


def open_a_full_device(fd: int) -> IO[bytes]:
    """Where every write fails as on a full disk."""
    os.close(fd)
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
        np.save(source, np.ones((2, 100_000)))
        options = ["--fs", 100, "--fc", 10]
    else:
        write_audio(source, STEREO)
        options = ["--fc", 1000]  # keeps the low tone: no warning that nothing is kept
    monkeypatch.setattr(vumo.cli._commit, "_writable", open_a_full_device)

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
import vumo.cli._command
from vumo.cli import main

real_write = vumo.cli._command.write_signal

def write_then_wait(*args):
    real_write(*args)
    print("writing", flush=True)
    time.sleep(120)

vumo.cli._command.write_signal = write_then_wait
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    ("signum", "code", "message"),
    [
        (signal.SIGINT, 130, "interrupted"),
        (signal.SIGTERM, 143, "stopped by SIGTERM"),
        (getattr(signal, "SIGHUP", None), 129, "stopped by SIGHUP"),  # Windows has none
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

    def writable(fd: int) -> SignalOnFirstWrite:
        os.close(fd)
        return SignalOnFirstWrite(signum)

    monkeypatch.setattr(vumo.cli._commit, "_writable", writable)

    result = run(capsys, "lowpass", "--fc", 1000, "-o", tmp_path / "out", *sources)

    assert result == (code, f"vumo: {message}\n")
    assert files_in(tmp_path / "out") == set()
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


def make_occupant(folder: Path, kind: str) -> Path:
    """Something other than a regular file with the output's name in ``folder``."""
    target = folder / "in.wav"
    if kind == "FIFO":
        os.mkfifo(target)
    elif kind == "symlink to a FIFO":
        os.mkfifo(folder / "fifo")
        target.symlink_to(folder / "fifo")
    elif kind == "symlink to /dev/null":
        target.symlink_to(os.devnull)
    elif kind == "folder":
        target.mkdir()
    return target


def snapshot(path: Path) -> tuple[Any, ...]:
    """What a path is, and where it leads: kept exactly by a refusal."""
    link = os.readlink(path) if path.is_symlink() else None
    status = path.stat()
    return link, status.st_mode, status.st_rdev, status.st_ino


@pytest.mark.parametrize(
    ("kind", "is_what"),
    [
        ("FIFO", "a FIFO (named pipe), which vumo never replaces: write a stream through - (standard output)"),
        ("symlink to a FIFO", "a FIFO (named pipe), which vumo never replaces: write a stream through - (standard output)"),
        ("symlink to /dev/null", "a character device, which vumo never replaces: write a stream through - (standard output)"),
        ("folder", "a folder: name a file as OUTPUT, or use -o DIR"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("overwrite", [True, False], ids=["overwrite", "keep"])
def test_only_a_regular_file_is_ever_replaced(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], kind: str, is_what: str, overwrite: bool
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    folder = tmp_path / "out"
    folder.mkdir()
    target = make_occupant(folder, kind)
    before, entries = snapshot(target), files_in(folder)
    options = ["--overwrite"] if overwrite else []

    code, err = run(capsys, "lowpass", "--fc", 1000, *options, "-o", folder, source)

    assert (code, err) == (1, f"vumo: error: {source}: {target} is {is_what}\n")
    assert snapshot(target) == before
    assert files_in(folder) == entries
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def test_overwrite_replaces_the_file_a_symlink_leads_to(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    (tmp_path / "elsewhere").mkdir()
    real = tmp_path / "elsewhere" / "take.wav"
    real.write_bytes(b"previous")
    real.chmod(0o640)
    owner = (1234, 5678) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(real, *owner)
    link = tmp_path / "out.wav"
    link.symlink_to(Path("elsewhere") / "take.wav")

    assert run(capsys, "lowpass", "--fc", 1000, "--overwrite", source, link) == (0, "")

    assert os.readlink(link) == str(Path("elsewhere") / "take.wav")
    assert sf.info(str(link)).frames == N
    status = real.stat()
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (0o640, *owner)
    assert files_in(tmp_path / "elsewhere") == {"take.wav"}
    assert files_in(tmp_path) == {"in.wav", "out.wav", "elsewhere"}


def test_a_dangling_symlink_is_not_written_through(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    target = tmp_path / "out.wav"
    target.symlink_to(tmp_path / "nowhere.wav")

    code, err = run(capsys, "lowpass", "--fc", 1000, "--overwrite", source, target)

    assert (code, err) == (
        1,
        f"vumo: error: {source}: {target} is a symlink to {tmp_path / 'nowhere.wav'}, which "
        + "does not exist; vumo does not write through it\n",
    )
    assert files_in(tmp_path) == {"in.wav", "out.wav"}


def test_a_signal_after_claiming_the_name_leaves_no_empty_target(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    """Without hard links the name is claimed by an exclusive create and filled by a rename;
    SIGTERM in between must not leave the claimed, empty file."""
    source = write_audio(tmp_path / "in.wav", LOW)
    target = tmp_path / "out.wav"
    monkeypatch.setattr(os, "link", no_hard_links)
    real_replace = os.replace

    def sigterm_then_replace(source: Any, destination: Any) -> None:
        if Path(destination) == target:
            os.kill(os.getpid(), signal.SIGTERM)
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", sigterm_then_replace)

    code, err = run(capsys, "lowpass", "--fc", 1000, source, target)

    assert (code, err) == (143, "vumo: stopped by SIGTERM\n")
    # Whole or absent; here whole, since the signal waits for the commit's last step.
    assert sf.info(str(target)).frames == N
    assert files_in(tmp_path) == {"in.wav", "out.wav"}


def test_a_temporary_swapped_for_a_symlink_is_never_written_through(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    """Someone who may write to the output's folder swaps the temporary for a symlink to a
    file of theirs between its creation and the writing."""
    source = write_audio(tmp_path / "in.wav", LOW)
    target, victim = tmp_path / "out" / "out.wav", tmp_path / "victim"
    victim.write_bytes(b"precious")
    real_staged = vumo.cli._command.staged

    @contextlib.contextmanager
    def staged_then_swapped(*args: Any) -> Iterator[Any]:
        with real_staged(*args) as staged:
            for temporary in target.parent.glob(".vumo-*.part"):
                temporary.unlink()
                temporary.symlink_to(victim)
            yield staged

    monkeypatch.setattr(vumo.cli._command, "staged", staged_then_swapped)

    code, err = run(capsys, "lowpass", "--fc", 1000, source, target)

    assert (code, err) == (
        1,
        f"vumo: error: {source}: cannot write {target}: another program replaced or removed "
        + "its temporary file meanwhile\n",
    )
    assert victim.read_bytes() == b"precious"
    assert files_in(target.parent) == set()


def dead_pid() -> int:
    """The number of a process that has ended."""
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, check=True, text=True)  # fmt: skip
    return int(done.stdout)


def test_temporaries_name_their_host_and_process_and_dead_ones_are_removed(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    source = write_audio(tmp_path / "in.wav", LOW)
    folder = tmp_path / "out"
    folder.mkdir()
    host, dead = socket.gethostname(), dead_pid()
    left = {
        "killed here": f".vumo-{host}-{dead}-0123456789ab.part",
        "alive here": f".vumo-{host}-{os.getppid()}-0123456789ab.part",
        "another host's": f".vumo-{host}x-{dead}-0123456789ab.part",
        "not ours": f".vumo-{host}-{dead}-notours.part",
    }
    for name in left.values():
        (folder / name).write_bytes(b"")
    seen: list[str] = []
    real_write = vumo.cli._command.write_signal

    def write_and_look(*args: Any) -> None:
        seen.extend(name for name in files_in(folder) if name not in left.values())
        real_write(*args)

    monkeypatch.setattr(vumo.cli._command, "write_signal", write_and_look)

    assert run(capsys, "lowpass", "--fc", 1000, "-o", folder, source) == (0, "")

    assert files_in(folder) == {"in.wav"} | set(left.values()) - {left["killed here"]}
    assert len(seen) == 1
    assert re.fullmatch(rf"\.vumo-{re.escape(host)}-{os.getpid()}-[0-9a-f]{{12}}\.part", seen[0])


def test_signals_while_soundfile_encodes(tmp_path: Path) -> None:
    """A signal that arrives while libsndfile encodes (most of an OGG Vorbis write is spent
    in C, between the callbacks that write its pages) is raised once the encoder returns:
    the same exit and line as anywhere else."""
    noise = 0.1 * np.random.default_rng(4).standard_normal((10 * 48_000, 2))
    source = write_audio(tmp_path / "in.wav", noise, fs=48_000)
    outcomes = []
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        argv = [sys.executable, "-m", "vumo", "lowpass", "--fc", "1000", str(source)]
        with subprocess.Popen(
            [*argv, str(tmp_path / "out.ogg")], stderr=subprocess.PIPE, text=True
        ) as process:
            # The temporary appears as the encoding begins; its bytes stay in a buffer.
            while not any(path.suffix == ".part" for path in tmp_path.iterdir()):
                assert process.poll() is None, "the run ended before its output grew"
                time.sleep(0.002)
            process.send_signal(signum)
            _, err = process.communicate(timeout=60)
        outcomes.append((process.returncode, err, files_in(tmp_path)))
    assert outcomes == [
        (130, "vumo: interrupted\n", {"in.wav"}),
        (143, "vumo: stopped by SIGTERM\n", {"in.wav"}),
        (129, "vumo: stopped by SIGHUP\n", {"in.wav"}),
    ]
