"""Outputs appear whole or not at all, and together.

Each output is written to a temporary file in its target's folder (a short name, so that it
fits wherever the target's name does) and committed only once every output of the job is
complete. Without overwriting, a commit is a hard link, which fails if anything, even a
dangling symlink, already has the target's name: of two runs writing the same file exactly
one wins. A termination signal unwinds through the same clean-up as Ctrl-C.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import signal
import stat
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path
from types import FrameType

from vumo.cli._errors import InputError

# Temporaries that exist right now; whatever a signal leaves behind is removed from here.
_live: set[Path] = set()
# Where a file system has no hard links, an exclusive create claims the name instead.
_NO_HARD_LINKS = frozenset({errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EXDEV})
_STOPPING_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


class Stopped(BaseException):
    """SIGTERM or SIGHUP arrived; unwinds like KeyboardInterrupt, which no ``except
    Exception`` on the way catches."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.exit_code = 128 + signum


# The signals caught during this run: C code that calls back into Python (soundfile reading
# a pipe) may swallow the exception a handler raised, so it is raised again from here.
_caught: list[int] = []


def _exception_for(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == signal.SIGINT else Stopped(signum)


def _on_signal(signum: int, frame: FrameType | None) -> None:
    _caught.append(signum)
    raise _exception_for(signum)


def raise_caught_signal() -> None:
    """Raise again the exception of a signal that arrived during this run, if any."""
    if _caught:
        raise _exception_for(_caught[0])


@contextlib.contextmanager
def stopping_on_signals() -> Iterator[None]:
    """Turn SIGINT into KeyboardInterrupt and SIGTERM and SIGHUP into :class:`Stopped` for
    the duration (main thread only), so that each unwinds through the clean-up."""
    previous = {}
    _caught.clear()
    # Only the main thread may set handlers; a run in another thread keeps the process's.
    in_main_thread = threading.current_thread() is threading.main_thread()
    for signum in _STOPPING_SIGNALS if in_main_thread else ():
        # A signal ignored on purpose (nohup, a background job) stays ignored.
        if signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, _on_signal)
    try:
        yield
    except (KeyboardInterrupt, Stopped):
        # Whatever a signal caught between creating a temporary and guarding it.
        _remove_leftovers()
        raise
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        _caught.clear()


def _remove_leftovers() -> None:
    for path in list(_live):
        _discard(path)


def _discard(path: Path) -> None:
    with contextlib.suppress(OSError):
        path.unlink()
    _live.discard(path)


def _temporary_name(folder: Path) -> Path:
    return folder / f".vumo-{secrets.token_hex(6)}.part"


def _new_temporary(folder: Path) -> Path:
    while True:
        path = _temporary_name(folder)
        _live.add(path)
        try:
            # Exclusive, with the usual permissions, so nothing else is ever clobbered.
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            _live.discard(path)
            continue
        except BaseException:
            _live.discard(path)
            raise
        return path


def _exists_error(target: Path) -> InputError:
    return InputError(f"{target} exists; pass --overwrite to replace it")


def _link_without_replacing(temporary: Path, target: Path) -> None:
    try:
        os.link(temporary, target)
    except FileExistsError:
        raise _exists_error(target) from None
    except OSError as error:
        if error.errno not in _NO_HARD_LINKS:
            raise
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            raise _exists_error(target) from None
        # The name is ours now; the rename fills it in one step.
        os.replace(temporary, target)


def _replace(temporary: Path, target: Path) -> Path | None:
    """Rename ``temporary`` over ``target``, keeping its permissions; return a hard link to
    the previous file, to put it back if a later output of the job fails, or None."""
    try:
        before = os.stat(target)
    except OSError:
        before = None
    backup = None
    if before is not None:
        os.chmod(temporary, stat.S_IMODE(before.st_mode))
        backup = _temporary_name(target.parent)
        _live.add(backup)
        try:
            # The link itself if the target is a symlink, which is what a rollback restores.
            os.link(target, backup, follow_symlinks=False)
        except (OSError, NotImplementedError):
            # No hard links here (or a name clash): the job goes on without a way back.
            _live.discard(backup)
            backup = None
    os.replace(temporary, target)
    return backup


def _commit_all(pairs: Sequence[tuple[Path, Path]], overwrite: bool) -> None:
    undo: list[tuple[Path, Path | None]] = []
    try:
        for temporary, target in pairs:
            if overwrite:
                undo.append((target, _replace(temporary, target)))
            else:
                _link_without_replacing(temporary, target)
                undo.append((target, None))
    except BaseException:
        for target, backup in reversed(undo):
            with contextlib.suppress(OSError):
                if backup is None:
                    target.unlink()
                else:
                    os.replace(backup, target)
        raise
    finally:
        for _, backup in undo:
            if backup is not None:
                _discard(backup)


@contextlib.contextmanager
def staged(targets: Sequence[Path], overwrite: bool) -> Iterator[list[Path]]:
    """Yield a temporary path for each target; commit them all once the block succeeds.

    If one commit fails, those already made are undone: the job's outputs appear together
    or not at all. The temporaries are gone afterwards in every case.
    """
    temporaries: list[Path] = []
    try:
        for target in targets:
            target.parent.mkdir(parents=True, exist_ok=True)
            temporaries.append(_new_temporary(target.parent))
        yield temporaries
        raise_caught_signal()
        _commit_all(list(zip(temporaries, targets)), overwrite)
    finally:
        for temporary in temporaries:
            _discard(temporary)
