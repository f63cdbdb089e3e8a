"""Audio filtered block by block: read, filtered and written in memory that does not grow with it.

A filter with a transition rings for a known time, so :class:`vumo.BlockFilter` can filter a
recording a block at a time. The input is read with soundfile's block reading, into one buffer
reused for every block, and the output written block by block into the job's temporary.

Standard input streams when its container can be read from a pipe (libsndfile reads WAV, AIFF,
AU, Wave64 and Ogg from one), and standard output when the container can be written to one (AU
and Ogg): the others need seeking, so the input is read whole and the output encoded whole, as
for a signal filtered whole.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from collections.abc import Iterator
from typing import IO

# What starts a container that libsndfile reads from a pipe: WAV (RIFF, RIFX and RF64), AIFF
# (FORM), AU (.snd), Wave64 (its GUID starts "riff") and Ogg. Measured: FLAC from a pipe fails
# ("decoder lost sync") and CAF gives no frames at all.
_PIPE_READABLE = (b"RIFF", b"RIFX", b"RF64", b"FORM", b".snd", b"riff", b"OggS")
# Containers that libsndfile writes to a pipe; WAV, AIFF and the like seek back to their
# header at the end, and FLAC's header would say its length is unknown.
PIPE_WRITABLE = frozenset({"AU", "OGG"})
_PEEK = 4
_PIPE_STEP = 1 << 16


def _seekable(fd: int) -> bool:
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return False
    return True


def _read_exactly(fd: int, size: int) -> bytes:
    data = b""
    while len(data) < size:
        more = os.read(fd, size - len(data))
        if not more:
            break
        data += more
    return data


def _feed(head: bytes, source: int, sink: int) -> None:
    """Copy ``head`` and then ``source`` to ``sink`` until the end; stop if the reader went."""
    try:
        os.write(sink, head)
        while data := os.read(source, _PIPE_STEP):
            view = memoryview(data)
            while view:
                view = view[os.write(sink, view) :]
    except OSError:
        # The reader closed its end (an error, or the run stopped): nothing more to do.
        pass
    finally:
        os.close(sink)


@contextlib.contextmanager
def standard_input() -> Iterator[int | IO[bytes]]:
    """Standard input as soundfile can open it: a descriptor that it reads as it goes, or,
    for a container that libsndfile cannot read from a pipe, its bytes read whole.

    A pipe whose first bytes name a container readable from a pipe is handed on through a
    pipe of its own, those bytes first, from a thread that copies the rest as it is read.
    """
    import io

    fd = sys.stdin.fileno()
    if _seekable(fd):
        # A file given with '<': libsndfile seeks in it as in any file.
        yield fd
        return
    head = _read_exactly(fd, _PEEK)
    if not head.startswith(_PIPE_READABLE):
        yield io.BytesIO(head + sys.stdin.buffer.read())
        return
    reader, writer = os.pipe()
    # Not waited for at the end: it may be blocked reading standard input, and it stops by
    # itself at its next write once the reader is closed.
    threading.Thread(target=_feed, args=(head, fd, writer), daemon=True).start()
    try:
        yield reader
    finally:
        os.close(reader)
