"""A slow, obvious reference for the core, evaluated with libm's pow and exp.

Every value is computed the plain way: a stored grid, a full template per search iteration,
a binary search over the stored grid. Python floats are IEEE doubles, so +, -, * and the
comparisons match C; pow and exp come from the C library through ctypes, never from NumPy.
"""

from __future__ import annotations

import bisect
import ctypes
import ctypes.util
import math
import struct
from collections.abc import Sequence

# libm on Linux and macOS; on Windows pow and exp live in the C runtime, ucrtbase.
_libm = ctypes.CDLL(ctypes.util.find_library("m") or ctypes.util.find_library("ucrtbase"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
_libm.exp.restype = ctypes.c_double
_libm.exp.argtypes = [ctypes.c_double]
libm_pow = _libm.pow
libm_exp = _libm.exp


def rfft_freqs(fs: float, n: int) -> list[float]:
    if fs <= 0:
        raise ValueError("fs must be > 0")
    if n < 2:
        raise ValueError("n must be >= 2")
    step = float(fs) / float(n)
    return [float(k) * step for k in range(n // 2 + 1)]


def roll_off(distance: float, c: float, offset: float, d: float) -> float:
    t = distance + offset
    p = libm_pow(t, d)
    return libm_exp(p * (-c))


def lowpass_bin(f: float, fc: float, c: float, offset: float, d: float) -> float:
    return 1.0 if fc >= f else roll_off(f - fc, c, offset, d)


def highpass_bin(f: float, fc: float, c: float, offset: float, d: float) -> float:
    return 1.0 if f >= fc else roll_off(fc - f, c, offset, d)


def bandpass_bin(
    f: float, fc_low: float, fc_high: float, c: float, offset: float, d: float
) -> float:
    high = highpass_bin(f, fc_low, c, offset, d)
    low = lowpass_bin(f, fc_high, c, offset, d)
    return low * high


def check_cutoffs(kind: str, cutoffs: Sequence[float]) -> None:
    if kind == "bandpass":
        fc_low, fc_high = cutoffs
        if fc_low <= 0 or fc_high <= 0:
            raise ValueError("cutoffs must be > 0 for bandpass")
        if fc_low >= fc_high:
            raise ValueError("fc_low must be < fc_high for bandpass")
    elif cutoffs[0] <= 0:
        raise ValueError(f"fc must be > 0 for {kind}")


def template_on_grid(
    kind: str, grid: Sequence[float], cutoffs: Sequence[float], c: float, offset: float, d: float
) -> list[float]:
    if kind == "lowpass":
        return [lowpass_bin(f, cutoffs[0], c, offset, d) for f in grid]
    if kind == "highpass":
        return [highpass_bin(f, cutoffs[0], c, offset, d) for f in grid]
    return [bandpass_bin(f, cutoffs[0], cutoffs[1], c, offset, d) for f in grid]


def template(
    kind: str,
    fs: float,
    n: int,
    cutoffs: Sequence[float],
    c: float = 0.9,
    offset: float = 1.0,
    d: float = 50.0,
) -> list[float]:
    check_cutoffs(kind, cutoffs)
    return template_on_grid(kind, rfft_freqs(fs, n), cutoffs, c, offset, d)


def probe_bin(grid: Sequence[float], v: float) -> int:
    # bisect_left tests grid[mid] < v, the lower bound of v.
    return min(bisect.bisect_left(grid, v), len(grid) - 1)


def edge_slope(
    kind: str, grid: Sequence[float], gain: Sequence[float], cutoffs: Sequence[float]
) -> float:
    last = len(grid) - 1
    if kind == "lowpass":
        k = min(max(probe_bin(grid, cutoffs[0]), 1), last - 1)
        return abs(gain[k] - gain[k + 1])
    if kind == "highpass":
        k = min(max(probe_bin(grid, cutoffs[0]), 1), last - 1)
        if k == 0:  # two bins: the only adjacent pair
            return abs(gain[1] - gain[0])
        return abs(gain[k] - gain[k - 1])
    k_lo = max(min(probe_bin(grid, cutoffs[0]), last - 1), 1)
    k_hi = max(min(probe_bin(grid, cutoffs[1]), last - 1), 1)
    lower = abs(gain[k_lo] - gain[k_lo - 1])
    upper = abs(gain[1] - gain[0]) if k_hi == last else abs(gain[k_hi] - gain[k_hi + 1])
    return (lower + upper) * 0.5


def search(
    kind: str,
    fs: float,
    n: int,
    cutoffs: Sequence[float],
    c: float = 0.9,
    offset: float = 1.0,
    initial_d: float = 10.0,
    d_increment: float = 5.0,
    threshold: float = 1e-4,
    max_iter: int = 200,
    max_d: float = 1e6,
) -> float:
    check_cutoffs(kind, cutoffs)
    grid = rfft_freqs(fs, n)
    d = initial_d
    if max_iter <= 0:
        return d
    previous = 0.0
    i = 0
    while True:
        if not (max_d >= d):
            return d
        gain = template_on_grid(kind, grid, cutoffs, c, offset, d)
        slope = edge_slope(kind, grid, gain, cutoffs)
        if not (abs(slope - previous) > threshold):
            return d
        previous = slope
        d = d + d_increment
        i += 1
        if i >= max_iter:
            return d


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_double(a: float, b: float) -> bool:
    """Equal bit for bit (so -0.0 differs from 0.0), any NaN matching any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def mismatches(
    actual: Sequence[float], expected: Sequence[float]
) -> list[tuple[int, float, float]]:
    """The bins where two templates differ as same_double sees it (empty when they agree)."""
    if len(actual) != len(expected):
        return [(-1, float(len(actual)), float(len(expected)))]
    return [
        (k, float(a), float(e))
        for k, (a, e) in enumerate(zip(actual, expected))
        if not same_double(float(a), float(e))
    ]
