"""The ``vumo`` command: filter audio files and .npy arrays from the shell."""

from vumo.cli._command import main

__all__ = ["main"]
