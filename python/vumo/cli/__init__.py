"""The ``vumo`` command: filter audio files and .npy arrays from the shell."""

from __future__ import annotations

import sys
from collections.abc import Sequence

from vumo._startup import INTERRUPTED, INTERRUPTED_STATUS, command_line_started

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); return the exit code.

    The command's modules load here, so that Ctrl-C while they do is one line and status
    130, as it is once a run is under way."""
    command_line_started()
    try:
        from vumo.cli._command import main as run

        return run(argv)
    except KeyboardInterrupt:
        if sys.stderr is not None:
            print(INTERRUPTED, file=sys.stderr)
        return INTERRUPTED_STATUS
