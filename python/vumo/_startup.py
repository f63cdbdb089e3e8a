"""The command line's start-up: Ctrl-C while the package loads is one line, not a traceback.

The ``vumo`` command (its script, or ``python -m vumo``) imports this package, and with it
NumPy and SciPy, for about a second before any of its own code runs. The package imports
this module first: in the command line's process only, an interruption until the command
line takes over prints one line and exits with 130, the status of a run that Ctrl-C ended.
A program that imports vumo as a library keeps Python's own behaviour.
"""

from __future__ import annotations

import os
import sys
from types import TracebackType

_SCRIPT_NAMES = frozenset({"vumo", "vumo.exe", "vumo-script.py", "vumo-script.pyw"})
INTERRUPTED = "vumo: interrupted"
# The status of a run that Ctrl-C (SIGINT, 2) ended, as a shell reports it.
INTERRUPTED_STATUS = 130


def _is_command_line() -> bool:
    argv = getattr(sys, "argv", None) or [""]
    if argv[0] == "-m":
        # `python -m vumo`: the package is imported while the module is found, before the
        # arguments name it; the interpreter's own arguments do.
        given: list[str] = getattr(sys, "orig_argv", [])
        for i, arg in enumerate(given[1:], start=1):
            if arg == "-m":
                return given[i + 1 : i + 2] == ["vumo"]
            if arg.startswith("-m"):
                return arg == "-mvumo"
        return False
    return os.path.basename(argv[0]) in _SCRIPT_NAMES


def _one_line(
    kind: type[BaseException], error: BaseException, traceback: TracebackType | None
) -> None:
    if not issubclass(kind, KeyboardInterrupt):
        _previous_hook(kind, error, traceback)
        return
    if sys.stderr is not None:
        try:
            print(INTERRUPTED, file=sys.stderr, flush=True)
        except (OSError, ValueError):
            pass
    # Now, without the clean-up of an exit: there is nothing to clean up yet, and the
    # interpreter's own exit would print the traceback anyway.
    os._exit(INTERRUPTED_STATUS)


_previous_hook = sys.excepthook


def command_line_started() -> None:
    """The command line now handles Ctrl-C itself: Python's hook is back."""
    if sys.excepthook is _one_line:
        sys.excepthook = _previous_hook


if _is_command_line():
    sys.excepthook = _one_line
