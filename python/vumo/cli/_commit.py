"""Outputs appear whole or not at all, and together.

Each output is written to a temporary file in its target's folder, through the descriptor of
the exclusive create that made it (never reopened by name: a name can be swapped), and
committed only once every output of the job is complete. Without overwriting, a commit is a
hard link, which fails if anything, even a dangling symlink, already has the target's name:
of two runs writing the same file exactly one wins. With overwriting, only a regular file
is replaced, in one rename. A termination signal unwinds through the same clean-up as
Ctrl-C; during the commit's few system calls it is held back until they are done.

A temporary is named for its host and process, ``.vumo-<host>-<pid>-<hex>.part``, so that a
later run on the same host can remove those that a killed process left, and only those.

Standard output has no temporary. Where it is a new, empty regular file (``> out.wav``), a
job that fails or is stopped truncates it back to empty before the error is said; anything
else (a pipe, a file opened to append or not at its start) cannot be put back, and the error
says so once part of the output has gone out.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import hashlib
import os
import re
import secrets
import socket
import stat
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

from vumo.cli._errors import InputError, kind_of_file, reason, shown
from vumo.cli._signals import signals_held

# Temporaries that exist right now; whatever a signal leaves behind is removed from here.
_live: set[Path] = set()
# Folders already swept of dead processes' temporaries during this process.
_swept: set[Path] = set()
# Where a file system has no hard links, an exclusive create claims the name instead.
_NO_HARD_LINKS = frozenset({errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EXDEV})
_WRITE_BUFFER = 1 << 20
# A host name as it goes into a temporary's name: short, and never a path.
_LONGEST_HOST = 32
_TEMPORARY = re.compile(r"\.vumo-(?P<host>.+)-(?P<pid>[0-9]+)-[0-9a-f]{12}\.part")


def _host_label() -> str:
    name = socket.gethostname() or "localhost"
    if len(name) <= _LONGEST_HOST and re.fullmatch(r"[A-Za-z0-9.-]+", name):
        return name
    # Cut or cleaned, with a digest of the whole name: no two hosts may share a label.
    digest = hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:8]
    return re.sub(r"[^A-Za-z0-9.-]", "_", name)[: _LONGEST_HOST - 9] + "~" + digest


_HOST = _host_label()


def _temporary_name(folder: Path) -> Path:
    return folder / f".vumo-{_HOST}-{os.getpid()}-{secrets.token_hex(6)}.part"


def _process_is_gone(pid: int) -> bool:
    if os.name != "posix":  # os.kill(pid, 0) would end the process elsewhere
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # alive, and someone else's
        return False
    return False


def _is_dead_leftover(name: str) -> bool:
    match = _TEMPORARY.fullmatch(name)
    if match is None or match["host"] != _HOST:
        return False
    pid = int(match["pid"])
    # This process's own are live unless an earlier process had its number.
    return pid != os.getpid() and _process_is_gone(pid)


def _sweep(folder: Path) -> None:
    """Remove the temporaries that a killed process of this host left in ``folder``: never
    another host's, whose processes cannot be seen from here (a shared network folder)."""
    if folder in _swept:
        return
    _swept.add(folder)
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.startswith(".vumo-") and _is_dead_leftover(entry.name):
                with contextlib.suppress(OSError):
                    if entry.is_file(follow_symlinks=False):
                        os.unlink(entry.path)


def remove_leftovers() -> None:
    """Remove this process's temporaries, and put standard output back where a job writing
    it was stopped: what a signal caught before they were guarded."""
    for path in list(_live):
        _discard(path)
    for output in _standard_outputs:
        output.roll_back()


@dataclass
class StandardOutput:
    """Standard output while a job writes its output there."""

    # Its descriptor where a failure can be undone: a regular file, empty and at its start,
    # that nothing else appends to, truncated back to empty; else None.
    undoable: int | None
    # Whether part of the output has gone where it cannot be taken back.
    sent: bool = False

    def roll_back(self) -> None:
        fd, self.undoable = self.undoable, None
        if fd is None:
            return
        with contextlib.suppress(OSError):
            os.ftruncate(fd, 0)
            # The shell's file position too, for whatever it writes to the file next.
            os.lseek(fd, 0, os.SEEK_SET)
            # Whatever Python still buffers for standard output must not land in it at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, fd)
            os.close(devnull)


# The standard output that a running job writes, if any (a list: a job may be nested in
# another's clean-up).
_standard_outputs: list[StandardOutput] = []


def _undoable_standard_output() -> int | None:
    """Standard output's descriptor if it is an empty regular file at its start, not opened
    to append, else None."""
    try:
        import fcntl
    except ImportError:  # no way to see O_APPEND here
        return None
    try:
        fd = sys.stdout.fileno()
        status = os.fstat(fd)
        appending = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND
        position = os.lseek(fd, 0, os.SEEK_CUR)
    except (AttributeError, ValueError, OSError):  # closed, replaced or no descriptor
        return None
    if stat.S_ISREG(status.st_mode) and not appending and position == status.st_size == 0:
        return fd
    return None


def standard_output() -> StandardOutput | None:
    """Standard output as the running job writes it, or None if it writes elsewhere."""
    return _standard_outputs[-1] if _standard_outputs else None


def standard_output_sent() -> str:
    """What an error adds when part of the output went to standard output for good: "" or
    "; ..." to follow the message."""
    if not _lost_outputs:
        return ""
    return "; part of the output has gone to standard output, where it cannot be taken back"


_lost_outputs: list[StandardOutput] = []


@contextlib.contextmanager
def writing_standard_output(active: bool) -> Iterator[None]:
    """Around a job that writes standard output (``active``): on any failure or signal, put
    it back as it was where that can be done, and keep note of it where it cannot."""
    if not active:
        yield
        return
    output = StandardOutput(_undoable_standard_output())
    _lost_outputs.clear()
    _standard_outputs.append(output)
    try:
        yield
    except BaseException:
        if output.undoable is not None:
            output.roll_back()
        elif output.sent:
            _lost_outputs.append(output)
        raise
    finally:
        _standard_outputs.remove(output)


def _discard(path: Path) -> None:
    with contextlib.suppress(OSError):
        path.unlink()
    _live.discard(path)


def _hard_link(source: Path, link: Path) -> None:
    """A hard link to ``source`` itself, a symlink included, where the system can say so."""
    os.link(source, link, follow_symlinks=os.link not in os.supports_follow_symlinks)


def _writable(fd: int) -> BinaryIO:
    return os.fdopen(fd, "r+b", buffering=_WRITE_BUFFER)


def _new_temporary(folder: Path) -> tuple[Path, BinaryIO]:
    while True:
        path = _temporary_name(folder)
        _live.add(path)
        # Held: a signal between the create and the return would lose the descriptor; the
        # path stays listed for the clean-up that the signal's exception then runs.
        with signals_held():
            try:
                # Exclusive, with the usual permissions, so nothing else is ever clobbered.
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
            except FileExistsError:
                _live.discard(path)
                continue
            except BaseException:
                _live.discard(path)
                raise
            return path, _writable(fd)


def _exists_error(target: Path) -> InputError:
    return InputError(f"{shown(target)} exists; pass --overwrite to replace it")


def _not_a_regular_file(target: Path, mode: int) -> InputError:
    if stat.S_ISDIR(mode):
        return InputError(f"{shown(target)} is a folder: name a file as OUTPUT, or use -o DIR")
    return InputError(
        f"{shown(target)} is {kind_of_file(mode)}, which vumo never replaces: "
        "write a stream through - (standard output)"
    )


def destination(target: Path, overwrite: bool) -> Path:
    """Where the output for ``target`` is committed: ``target`` itself or, with overwriting,
    the regular file that a symlink there resolves to (the link stays a link). Anything
    else that has the name is refused: a folder, a device, a FIFO, a socket, a symlink to
    one of them or to nothing."""
    if not os.path.lexists(target):
        return target
    try:
        mode: int | None = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as error:
        raise InputError(f"cannot write {shown(target)}: {reason(error)}") from None
    if mode is not None and not stat.S_ISREG(mode):
        raise _not_a_regular_file(target, mode)
    if not overwrite:
        raise _exists_error(target)
    if not target.is_symlink():
        return target
    if mode is None:
        raise InputError(
            f"{shown(target)} is a symlink to {shown(os.readlink(target))}, which does not "
            "exist; vumo does not write through it"
        )
    return Path(os.path.realpath(target))


@dataclass
class _Output:
    target: Path  # the name the user gave, which messages show
    destination: Path
    temporary: Path
    file: BinaryIO


def _stage(target: Path, overwrite: bool) -> _Output:
    path = destination(target, overwrite)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        _sweep(path.parent)
        temporary, file = _new_temporary(path.parent)
    except OSError as error:
        raise InputError(f"cannot write {shown(target)}: {reason(error)}") from None
    return _Output(target, path, temporary, file)


def _check_unchanged(output: _Output) -> None:
    """Refuse to commit a temporary whose name now leads elsewhere (a swapped symlink)."""
    written = os.fstat(output.file.fileno())
    try:
        named = os.lstat(output.temporary)
    except FileNotFoundError:
        named = None
    if named is None or (named.st_dev, named.st_ino) != (written.st_dev, written.st_ino):
        raise InputError(
            f"cannot write {shown(output.target)}: another program replaced or removed its "
            "temporary file meanwhile"
        )


# What puts a folder back as it was before a commit, most recent last.
_Undo = list[Callable[[], None]]


def _link_without_replacing(output: _Output, undo: _Undo) -> None:
    target = output.destination
    try:
        # The temporary itself, never what a symlink swapped in its place would lead to.
        _hard_link(output.temporary, target)
    except FileExistsError:
        raise _exists_error(output.target) from None
    except OSError as error:
        if error.errno not in _NO_HARD_LINKS:
            raise
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            raise _exists_error(output.target) from None
        # The name is ours now, to remove if anything stops the job before the rename fills
        # it in one step.
        undo.append(target.unlink)
        os.replace(output.temporary, target)
        return
    undo.append(target.unlink)


def _replace(output: _Output, undo: _Undo, backups: list[Path]) -> None:
    """Rename the temporary over the destination, keeping its mode, owner and group, and
    keep a hard link to the previous file, to put it back if a later output of the job
    fails."""
    target = output.destination
    try:
        before = os.lstat(target)
    except FileNotFoundError:
        os.replace(output.temporary, target)
        undo.append(target.unlink)
        return
    if not stat.S_ISREG(before.st_mode):  # changed since the job began
        raise _not_a_regular_file(output.target, before.st_mode)
    fd = output.file.fileno()
    if hasattr(os, "fchown"):
        # Before the mode: a change of owner clears the set-user-ID bit. Only root may give
        # a file away; anyone else keeps the file as their own.
        with contextlib.suppress(PermissionError):
            os.fchown(fd, before.st_uid, before.st_gid)
    os.chmod(fd if os.chmod in os.supports_fd else output.temporary, before.st_mode & 0o7777)
    backup = _temporary_name(target.parent)
    _live.add(backup)
    backups.append(backup)
    try:
        _hard_link(target, backup)
    except OSError:
        # No hard links here (or a name clash): the job goes on without a way back, and a
        # rollback leaves the new file rather than none.
        os.replace(output.temporary, target)
        return
    os.replace(output.temporary, target)
    undo.append(functools.partial(os.replace, backup, target))


def _commit_all(outputs: Sequence[_Output], overwrite: bool) -> None:
    undo: _Undo = []
    backups: list[Path] = []
    current = outputs[0]
    try:
        for current in outputs:
            _check_unchanged(current)
            if overwrite:
                _replace(current, undo, backups)
            else:
                _link_without_replacing(current, undo)
    except BaseException as error:
        for step in reversed(undo):
            with contextlib.suppress(OSError):
                step()
        if isinstance(error, OSError):
            raise InputError(f"cannot write {shown(current.target)}: {reason(error)}") from None
        raise
    finally:
        for backup in backups:
            _discard(backup)


@contextlib.contextmanager
def staged(targets: Sequence[Path], overwrite: bool) -> Iterator[list[BinaryIO]]:
    """Yield an open temporary file for each target; commit them all once the block
    succeeds.

    If one commit fails, those already made are undone: the job's outputs appear together
    or not at all. The temporaries are gone afterwards in every case.
    """
    outputs: list[_Output] = []
    try:
        for target in targets:
            outputs.append(_stage(target, overwrite))
        yield [output.file for output in outputs]
        for output in outputs:
            try:
                output.file.flush()
            except OSError as error:
                raise InputError(f"cannot write {shown(output.target)}: {reason(error)}") from None
        if outputs:
            with signals_held():
                _commit_all(outputs, overwrite)
    finally:
        for output in outputs:
            with contextlib.suppress(OSError):
                output.file.close()
            _discard(output.temporary)
