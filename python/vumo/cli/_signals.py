"""Ctrl-C, SIGTERM and SIGHUP end a run through its clean-up, never from inside C code.

A signal's handler raises at the next line of Python the main thread runs. Inside soundfile
that line may be one of its callbacks from libsndfile, where an exception is printed as
"Exception ignored" and lost, and the write goes on with a file in an unknown state. So
around such calls, and around the few system calls that commit outputs, the handler only
notes the signal, and the exception is raised once the call has returned.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Callable, Iterator
from types import FrameType

_STOPPING_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


class Stopped(BaseException):
    """SIGTERM or SIGHUP arrived; unwinds like KeyboardInterrupt, which no ``except
    Exception`` on the way catches."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.exit_code = 128 + signum


# The signals held back since the outermost held block began, and how many are open now.
_held: list[int] = []
_holding = [0]


def _exception_for(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == signal.SIGINT else Stopped(signum)


def _on_signal(signum: int, frame: FrameType | None) -> None:
    if not _holding[0]:
        raise _exception_for(signum)
    _held.append(signum)


def signal_held() -> bool:
    """Whether a signal is waiting for the held block to end: C code that calls back into
    Python can be told to stop early."""
    return bool(_held)


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Note a signal that arrives in the block and raise its exception only at the end, so
    that C code calling back into Python (soundfile) or a commit half made never sees it.
    Only the main thread runs signal handlers: in any other, the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _holding[0] += 1
    try:
        yield
    finally:
        _holding[0] -= 1
        if not _holding[0] and _held:
            signum = _held[0]
            _held.clear()
            # Ahead of whatever the block raised: the signal is what the user did.
            raise _exception_for(signum)


@contextlib.contextmanager
def stopping_on_signals(clean_up: Callable[[], None]) -> Iterator[None]:
    """Turn SIGINT into KeyboardInterrupt and SIGTERM and SIGHUP into :class:`Stopped` for
    the duration (main thread only), and call ``clean_up`` when one of them stops the run."""
    previous = {}
    # Only the main thread may set handlers; a run in another thread keeps the process's.
    in_main_thread = threading.current_thread() is threading.main_thread()
    for signum in _STOPPING_SIGNALS if in_main_thread else ():
        # A signal ignored on purpose (nohup, a background job) stays ignored.
        if signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, _on_signal)
    try:
        yield
    except (KeyboardInterrupt, Stopped):
        clean_up()
        raise
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
