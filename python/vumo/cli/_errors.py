"""The one exception the command line reports as a plain line, and how any error becomes one."""

from __future__ import annotations

import os
import stat

# A message quoting a hostile file (a header of a thousand parentheses) is cut to this.
_LONGEST_MESSAGE = 300


class InputError(Exception):
    """A problem with the user's input, options or outputs, reported as one line."""


class UsageError(InputError):
    """A problem with the arguments themselves, found before any file is read (exit 2)."""


def _escaped(text: str) -> str:
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def shown(path: str | os.PathLike[str]) -> str:
    """A file name as a message prints it: a newline or an escape sequence in it escaped, so
    that no name can forge a line or drive the terminal."""
    return _escaped(os.fspath(path))


def kind_of_file(mode: int) -> str:
    """What a file of ``mode`` (from ``os.stat``) is, to follow "is"."""
    kinds = {
        stat.S_ISDIR: "a folder",
        stat.S_ISCHR: "a character device",
        stat.S_ISBLK: "a block device",
        stat.S_ISFIFO: "a FIFO (named pipe)",
        stat.S_ISSOCK: "a socket",
        stat.S_ISREG: "a regular file",
    }
    return next((kind for test, kind in kinds.items() if test(mode)), "not a file")


def reason(error: OSError) -> str:
    """What the system says went wrong, without the file names Python adds (which may be a
    temporary's), in lower case to follow a colon."""
    if error.errno is None:
        return one_line(error)
    text = os.strerror(error.errno)
    return text[:1].lower() + text[1:]


def one_line(error: BaseException, message: str | None = None) -> str:
    """The error's message (or ``message``, its text as the command line words it) on one
    printable line, or its type's name if it has none."""
    text = " ".join((str(error) if message is None else message).split())
    text = _escaped(text or type(error).__name__)
    if len(text) > _LONGEST_MESSAGE:
        text = text[: _LONGEST_MESSAGE - 3] + "..."
    return text
