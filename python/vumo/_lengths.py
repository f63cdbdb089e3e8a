"""The transform length for a signal of n samples: as given, or padded to a length the FFT does fast."""

from __future__ import annotations

from typing import Literal

import scipy.fft

from vumo._checks import Argument, ArgumentError, integer_argument

Pad = Literal["fast", "none"] | int


def transform_length(n: int, pad: Pad = "fast") -> int:
    """The FFT length that filters ``n`` samples with the padding ``pad``.

    ``"fast"`` is the smallest length >= n that the FFT factors well (awkward lengths, such
    as a prime, fall back to far slower algorithms); ``"none"`` is n itself, the circular
    filter over the signal alone; an integer is taken as given and must be >= n.
    """
    if isinstance(pad, str):
        if pad == "fast":
            return int(scipy.fft.next_fast_len(n, real=True))
        if pad == "none":
            return n
        raise ArgumentError(
            Argument("pad"), f" must be 'fast', 'none' or an integer >= {n}, got {pad!r}"
        )
    length = integer_argument(pad, "pad", "must be 'fast', 'none' or an integer")
    if length < n:
        raise ArgumentError(
            Argument("pad"), f" must be an integer >= the signal length {n}, got {length}"
        )
    return length
