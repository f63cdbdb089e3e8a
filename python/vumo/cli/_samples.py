"""Filtered samples as the integers of a linear sample format: rounded to nearest, clipped to
the format's range, and dithered on request.

libsndfile converts floats to integers itself, but not as their inverse: it reads a 16-bit
``k`` as ``k / 32768`` and writes a float ``x`` as ``x * 32767``, so a signal read and written
unchanged comes back a step lower in about 40 % of its samples, and a filtered one half a step
low on average. The samples are rounded here instead, at the format's own scale (the inverse of
the read scale), and handed to libsndfile as integers, which it stores as they are: int16 for
8- and 16-bit formats and int32 for 24- and 32-bit ones, the bits a format drops zero
(libsndfile keeps the top bits: the high byte of an int16 written as 8-bit, the top three
bytes of an int32 written as 24-bit).
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

# The bits of the sample formats stored as integers of fixed width.
INTEGER_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
# The dither's noise: a function of each sample's place in the signal alone, so that the
# same input gives the same bytes whatever the blocks, threads or output.
DITHER_SEED = 0x76756D6F
# Philox gives four 64-bit values per step of its counter.
_PER_COUNTER = 4
# Dither values drawn at a time, to keep the draw's temporaries a few MiB.
_DITHER_CHUNK = 1 << 18


def tpdf_dither(first: int, count: int) -> npt.NDArray[np.float64]:
    """The dither of the samples ``first`` to ``first + count - 1`` of a signal (numbered
    frame by frame, channel by channel), in steps: the sum of two independent uniform values
    on [-0.5, 0.5), so within (-1, 1), triangular about 0."""
    out = np.empty(count, np.float64)
    for start in range(0, count, _DITHER_CHUNK):
        size = min(_DITHER_CHUNK, count - start)
        # Sample s takes the generator's values 2s and 2s + 1: from its counter's step on.
        position = 2 * (first + start)
        counter, skip = divmod(position, _PER_COUNTER)
        raw = np.random.Philox(key=DITHER_SEED, counter=counter).random_raw(skip + 2 * size)
        # The top 53 bits as a double in [0, 1), as NumPy's own uniform draws them.
        uniform = (raw[skip:] >> np.uint64(11)).astype(np.float64)
        uniform *= 2.0**-53
        np.add(uniform[0::2], uniform[1::2], out=out[start : start + size])
    out -= 1.0
    return out


class Quantizer:
    """Converts blocks of a filtered signal in turn to the integers that ``subtype`` stores,
    keeping count of the samples that left its range for one message at the end.

    ``dither``: add TPDF dither before rounding, numbered from the signal's first sample.
    """

    def __init__(self, subtype: str, dither: bool) -> None:
        self.bits = INTEGER_BITS[subtype]
        self.dither = dither
        self._scale = 2.0 ** (self.bits - 1)
        self._low, self._high = -self._scale, self._scale - 1.0
        # Stored in int16 or int32, the format's bits at the top.
        self._dtype: np.dtype[np.signedinteger[Any]] = np.dtype(
            np.int16 if self.bits <= 16 else np.int32
        )
        self._shift = 8 * self._dtype.itemsize - self.bits
        self.samples = 0
        self.clipped = 0
        self.peak = 0.0

    def __call__(self, block: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.signedinteger[Any]]:
        """The integers of ``block`` (which it overwrites), in the same shape."""
        # 2**31 - 1 is no float32: 32-bit samples are rounded and clipped in float64. Scaling
        # by a power of two is exact; so is rounding to an integer of at most 24 bits in float32.
        if self.bits > 24 and block.dtype != np.float64:
            block = block.astype(np.float64)
        scaled = np.multiply(block, self._scale, out=block)
        if self.dither:
            scaled += tpdf_dither(self.samples, scaled.size).reshape(scaled.shape)
        self.samples += scaled.size
        # The extremes before rounding: the peak the signal asked for.
        highest = float(np.max(scaled)) if scaled.size else 0.0
        lowest = float(np.min(scaled)) if scaled.size else 0.0
        np.rint(scaled, out=scaled)
        if np.rint(highest) > self._high or np.rint(lowest) < self._low:
            self.peak = max(self.peak, highest / self._scale, -lowest / self._scale)
            self.clipped += int(np.count_nonzero(scaled > self._high))
            self.clipped += int(np.count_nonzero(scaled < self._low))
            np.clip(scaled, self._low, self._high, out=scaled)
        integers: npt.NDArray[np.signedinteger[Any]] = scaled.astype(self._dtype)
        if self._shift:
            integers <<= self._shift
        return integers
