"""WAV and AIFF written as they go to a pipe, where libsndfile cannot go back to fill in sizes.

The header is libsndfile's own for the format, with every size and frame count that the
length decides (WAV's RIFF and data sizes and its fact chunk's frames; AIFF's FORM and SSND
sizes and its COMM chunk's frames) set to 0xFFFFFFFF, the value that says "unknown length",
and without a PEAK chunk, whose peaks are not known until the end. The samples follow it as
they are filtered, in the bytes libsndfile would store. A reader of the live stream sees an
unknown length (libsndfile reports as many frames as 0xFFFFFFFF bytes hold) and reads to its
end; a saved copy reads as a file of its real length.
"""

from __future__ import annotations

import io
import struct
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from vumo.cli._files import AudioFormat, soundfile_module
from vumo.cli._signals import signals_held

_OPEN = 0xFFFFFFFF


@dataclass(frozen=True)
class _Layout:
    """Where a container keeps what its length decides."""

    # The byte order of its sizes and samples.
    order: str
    # The chunk whose body holds the samples, and the bytes of that body before them.
    data: bytes
    before_samples: int
    # The chunks holding a frame count, and its place in their body.
    frame_counts: dict[bytes, int]


_LAYOUTS = {
    "WAV": _Layout("<", b"data", 0, {b"fact": 0}),
    "WAVEX": _Layout("<", b"data", 0, {b"fact": 0}),
    # The SSND body starts with its offset and block size; COMM with the channels.
    "AIFF": _Layout(">", b"SSND", 8, {b"COMM": 2}),
}
# The sample formats written this way, as the dtypes that the integers or floats that
# FullScale.encode gives are stored in (8-bit from the high byte of an int16, 24-bit as the
# top three bytes of an int32).
_STORED = {
    "PCM_S8": "i1",
    "PCM_U8": "u1",
    "PCM_16": "i2",
    "PCM_24": "i4",
    "PCM_32": "i4",
    "FLOAT": "f4",
    "DOUBLE": "f8",
}


def streams(output: AudioFormat) -> bool:
    """Whether ``output`` is written to a pipe as it goes by this module."""
    return (
        output.container in _LAYOUTS
        and output.subtype in _STORED
        and soundfile_module().check_format(output.container, output.subtype)
    )


def open_header(output: AudioFormat, channels: int, fs: int) -> bytes:
    """The header of a file of unknown length in ``output`` (see :func:`streams`)."""
    written = io.BytesIO()
    with signals_held():
        soundfile_module().SoundFile(
            written, "w", fs, channels, output.subtype, format=output.container
        ).close()
    empty = written.getvalue()
    layout = _LAYOUTS[output.container]
    size = struct.Struct(layout.order + "I")
    open_size = size.pack(_OPEN)
    header = bytearray(empty[:4] + open_size + empty[8:12])
    position = 12
    while position + 8 <= len(empty):
        name = empty[position : position + 4]
        (length,) = size.unpack_from(empty, position + 4)
        body = bytearray(empty[position + 8 : position + 8 + length + (length & 1)])
        if name == layout.data:
            return bytes(header + name + open_size + body[: layout.before_samples])
        if name in layout.frame_counts:
            at = layout.frame_counts[name]
            body[at : at + 4] = open_size
        if name != b"PEAK":
            header += empty[position : position + 8] + body
        position += 8 + length + (length & 1)
    raise AssertionError(f"libsndfile wrote no {layout.data!r} chunk for {output}")


def frame_bytes(block: npt.NDArray[Any], output: AudioFormat) -> memoryview:
    """The bytes of ``block``, as :class:`~vumo.cli._files.FullScale` encodes it for
    ``output`` (integers for linear formats, else floats), in the container's samples."""
    order = _LAYOUTS[output.container].order
    stored = np.dtype(order + _STORED[output.subtype])
    if output.subtype in ("PCM_S8", "PCM_U8"):
        # The high byte of each int16; WAV's 8-bit samples are unsigned, offset by 128.
        high = block >> 8
        data: npt.NDArray[Any] = (high + 128 if output.subtype == "PCM_U8" else high).astype(stored)
    elif output.subtype == "PCM_24":
        # The top three bytes of each int32: its last three little-endian, its first three
        # big-endian.
        quads = np.ascontiguousarray(block, dtype=stored).view(np.uint8).reshape(-1, 4)
        data = np.ascontiguousarray(quads[:, 1:] if order == "<" else quads[:, :3])
    else:
        data = np.ascontiguousarray(block, dtype=stored)
    return memoryview(data).cast("B")
