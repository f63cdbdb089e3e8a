"""The one exception the command line reports as a plain line, and how any error becomes one."""

from __future__ import annotations

# A message quoting a hostile file (a header of a thousand parentheses) is cut to this.
_LONGEST_MESSAGE = 300


class InputError(Exception):
    """A problem with the user's input, options or outputs, reported as one line."""


def one_line(error: BaseException) -> str:
    """The error's message on one printable line, or its type's name if it has none."""
    text = " ".join(str(error).split()) or type(error).__name__
    text = "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)
    if len(text) > _LONGEST_MESSAGE:
        text = text[: _LONGEST_MESSAGE - 3] + "..."
    return text
