"""The command line's malloc settings, where the C library is glibc: one heap for all its
threads, and memory kept for reuse rather than handed back and faulted in again.

The stream's threads (reading, filtering on each core, writing) each allocate and free
blocks of megabytes.
- glibc gives each thread a heap (an arena) of its own, and each keeps blocks freed in it for
  its next allocations: an hour of stereo streamed peaked at 150-160 MiB resident, and at
  139-143 MiB with one heap for all, in the same CPU time.
- glibc hands the top of its heap back to the system once more than twice its mmap threshold
  is free there, and the threshold follows the largest block freed: blocks of a few MiB went
  back and forth, each time faulted in anew page by page. A threshold of 32 MiB (glibc's
  largest) and memory handed back only past 256 MiB free keep them: 30 minutes of stereo
  streamed took 0.3 s of system time instead of 0.6 (2.2 s instead of 2.5 in all), its peak
  unchanged (what is kept is what the stream had in use at its peak).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import sys

# glibc's <malloc.h>.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_M_ARENA_MAX = -8
# Blocks up to this size come from the heap (glibc refuses a larger threshold).
_MMAP_THRESHOLD = 32 << 20
# Free memory at the heap's top beyond this goes back to the system.
_TRIM_THRESHOLD = 256 << 20


def settle_heap() -> None:
    """Have malloc keep one heap for every thread from now on, and keep freed blocks for
    reuse; nothing where it cannot."""
    if not sys.platform.startswith("linux"):
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return  # not glibc (musl has no mallopt)
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    mallopt(_M_ARENA_MAX, 1)
    # Both, or neither: setting either one stops glibc from raising the mmap threshold by
    # itself, and a threshold left at its 128 KiB start maps every block afresh.
    if mallopt(_M_MMAP_THRESHOLD, _MMAP_THRESHOLD):
        mallopt(_M_TRIM_THRESHOLD, _TRIM_THRESHOLD)
