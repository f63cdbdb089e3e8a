"""The block engine against the whole-signal transform and against scipy's overlap-add.

    python benchmarks/bench_blocks.py [--log2-samples 26] [--runs 3]

``vumo.lowpass(x, 48000, 1000, transition=100)`` on white noise of 2**26 float32 samples, with
``method="overlap"`` (frames through the block engine) and ``method="whole"`` (one transform of
the signal padded by its ringing), and the peer a user would pick for a finite filter:
``scipy.signal.oaconvolve(x, h, mode="same")`` with the same filter's taps ``h``, its impulse
response over the ringing length on each side of its centre (``2 * ceil(5 * fs / W) + 1``
taps, taken from ``vumo.gain`` on a grid long enough that nothing wraps). Each runs on every
core; the three alternate, and the best of ``--runs`` is taken for each. Printed: the times,
the ratios (goals: overlap at most 0.5x the whole-signal time and at most 1.0x oaconvolve's),
and the largest difference between each pair relative to the signal's peak, against the bound
``10 ** (-(A - 20) / 20)`` of the filter's attenuation A.

The machine this runs on may be shared: the ratios are of runs interleaved in one process,
which evens out a steady load but not a burst; run it again when a figure looks off.
"""

from __future__ import annotations

import argparse
import math
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import scipy.fft
import scipy.signal

import vumo

FS = 48_000.0
FC = 1_000.0
TRANSITION = 100.0
ATTENUATION = 100.0
Signal = np.ndarray[Any, np.dtype[np.float32]]


def taps(fs: float, fc: float, transition: float) -> Signal:
    """The filter's impulse response over its ringing length on each side of the centre."""
    reach = math.ceil(5 * fs / transition)
    length = int(scipy.fft.next_fast_len(8 * reach, real=True))
    response = scipy.fft.irfft(vumo.gain("lowpass", fs, length, fc, transition=transition))
    centred = np.concatenate([response[-reach:], response[: reach + 1]])
    return centred.astype(np.float32)


def best_times(cases: dict[str, Callable[[], Signal]], runs: int) -> dict[str, float]:
    best = dict.fromkeys(cases, math.inf)
    for _ in range(runs):
        for name, case in cases.items():
            start = time.perf_counter()
            case()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.partition("\n\n")[0])
    parser.add_argument("--log2-samples", type=int, default=26)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()

    n = 1 << options.log2_samples
    x = np.random.default_rng(2026).standard_normal(n).astype(np.float32)
    h = taps(FS, FC, TRANSITION)
    cases: dict[str, Callable[[], Signal]] = {
        "overlap": lambda: vumo.lowpass(x, FS, FC, transition=TRANSITION, method="overlap"),
        "whole": lambda: vumo.lowpass(x, FS, FC, transition=TRANSITION, method="whole"),
        "oaconvolve": lambda: scipy.signal.oaconvolve(x, h, mode="same"),
    }
    results = {name: case() for name, case in cases.items()}  # warm-up, and the outputs
    times = best_times(cases, options.runs)

    print(
        f"lowpass at {FC:g} Hz, transition {TRANSITION:g} Hz (fs = {FS:g}) on 2**"
        f"{options.log2_samples} float32 samples, {len(h)} taps for oaconvolve, "
        f"best of {options.runs}"
    )
    for name, seconds in times.items():
        print(f"  {name:<11} {seconds:8.3f} s")
    print(f"  overlap / whole      {times['overlap'] / times['whole']:.2f}x  (goal <= 0.5x)")
    print(f"  overlap / oaconvolve {times['overlap'] / times['oaconvolve']:.2f}x  (goal <= 1.0x)")
    peak = float(np.max(np.abs(x)))
    bound = 10 ** (-(ATTENUATION - 20) / 20)
    for other in ("whole", "oaconvolve"):
        gap = np.max(np.abs(results["overlap"].astype(np.float64) - results[other])) / peak
        print(f"  |overlap - {other}| / peak = {gap:.2e}  (bound {bound:.0e})")


if __name__ == "__main__":
    main()
