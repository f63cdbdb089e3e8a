"""One malloc heap for the command line's threads, where the C library is glibc.

The stream's threads (reading, filtering on each core, writing) each allocate and free
blocks of megabytes. glibc gives each thread a heap (an arena) of its own, and each keeps
blocks freed in it for its next allocations: an hour of stereo streamed peaked at 150-160
MiB resident, and at 139-143 MiB with one heap for all, in the same CPU time.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import sys

# glibc's <malloc.h>: the most arenas malloc makes.
_M_ARENA_MAX = -8


def one_heap() -> None:
    """Have malloc keep one heap for every thread from now on; nothing where it cannot."""
    if not sys.platform.startswith("linux"):
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return  # not glibc (musl has no mallopt)
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    mallopt(_M_ARENA_MAX, 1)
