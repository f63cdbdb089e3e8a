"""A WAV written as it goes to a pipe, where libsndfile cannot go back to fill in its sizes.

The header is libsndfile's own for the format, with the RIFF and data sizes (and the frame
count of a fact chunk) set to 0xFFFFFFFF, the value that says "unknown length", and without a
PEAK chunk, whose peaks are not known until the end. The samples follow it as they are
filtered, in the bytes libsndfile would store. A reader of the live stream sees an unknown
length (libsndfile reports as many frames as 0xFFFFFFFF bytes hold) and reads to its end; a
saved copy reads as a file of its real length.
"""

from __future__ import annotations

import io
import struct
from typing import Any

import numpy as np
import numpy.typing as npt

from vumo.cli._files import AudioFormat, soundfile_module
from vumo.cli._signals import signals_held

_OPEN_SIZE = struct.pack("<I", 0xFFFFFFFF)
# The containers written this way, and their sample formats: the little-endian integers and
# floats, in the dtypes that libsndfile would be handed (8-bit as the high byte of an int16,
# 24-bit as the top three bytes of an int32).
_CONTAINERS = frozenset({"WAV", "WAVEX"})
_STORED: dict[str, np.dtype[Any]] = {
    "PCM_U8": np.dtype(np.uint8),
    "PCM_16": np.dtype("<i2"),
    "PCM_24": np.dtype("<i4"),
    "PCM_32": np.dtype("<i4"),
    "FLOAT": np.dtype("<f4"),
    "DOUBLE": np.dtype("<f8"),
}


def streams(output: AudioFormat) -> bool:
    """Whether ``output`` is written to a pipe as it goes by this module."""
    return output.container in _CONTAINERS and output.subtype in _STORED


def open_header(output: AudioFormat, channels: int, fs: int) -> bytes:
    """The header of a WAV of unknown length in ``output`` (see :func:`streams`)."""
    written = io.BytesIO()
    with signals_held():
        soundfile_module().SoundFile(
            written, "w", fs, channels, output.subtype, format=output.container
        ).close()
    empty = written.getvalue()
    header = bytearray(empty[:4] + _OPEN_SIZE + empty[8:12])
    position = 12
    while position + 8 <= len(empty):
        name = empty[position : position + 4]
        (size,) = struct.unpack("<I", empty[position + 4 : position + 8])
        if name == b"data":
            return bytes(header + name + _OPEN_SIZE)
        body = empty[position + 8 : position + 8 + size + (size & 1)]
        if name == b"fact":
            body = _OPEN_SIZE + body[4:]
        if name != b"PEAK":
            header += empty[position : position + 8] + body
        position += 8 + size + (size & 1)
    raise AssertionError(f"libsndfile wrote no data chunk for {output}")


def frame_bytes(block: npt.NDArray[Any], subtype: str) -> memoryview:
    """The bytes of ``block`` (as :class:`~vumo.cli._files.FullScale` encodes it: integers
    for linear formats, else floats) in a WAV's data chunk."""
    stored = _STORED[subtype]
    if subtype == "PCM_U8":
        # Unsigned, offset by 128, from the high byte of the int16.
        data: npt.NDArray[Any] = ((block >> 8) + 128).astype(stored)
    elif subtype == "PCM_24":
        # The top three bytes of each little-endian int32.
        quads = np.ascontiguousarray(block, dtype=stored).view(np.uint8).reshape(-1, 4)
        data = np.ascontiguousarray(quads[:, 1:])
    else:
        data = np.ascontiguousarray(block, dtype=stored)
    return memoryview(data).cast("B")
