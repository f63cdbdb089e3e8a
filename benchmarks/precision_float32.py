"""How far float32 filtering strays from the same filter in float64, on hostile signals.

Run:  python benchmarks/precision_float32.py          (about ten minutes on two cores)
      python benchmarks/precision_float32.py --max-length 1048577   (a quick look)

For each length and signal, the float32 input is filtered in float32 and, cast to float64, in
float64 (the reference: its own error is some 1e-16). The table gives the largest difference
over the largest input magnitude, the worst of the lowpass, highpass and bandpass, and the
same over the square root of log2 of the transform length, the growth an FFT's rounding
error follows.
"""

from __future__ import annotations

import argparse
import math
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft

import vumo

Array = npt.NDArray[Any]
FS = 44_100.0
LENGTHS = (
    2**10,
    2**14,
    2**16,
    2**18,
    2**20,
    2**20 + 1,
    2**22,
    10_000_019,
    2**24,
    2**25,
)


def square(n: int) -> Array:
    # Full scale, a period of 100 samples: every harmonic at its largest.
    return np.where((np.arange(n) // 50) % 2 == 0, 1.0, -1.0).astype(np.float32)


def impulse(n: int) -> Array:
    x = np.zeros(n, np.float32)
    x[n // 3] = 1.0
    return x


def chirp(n: int) -> Array:
    # A linear sweep from DC to the Nyquist frequency, full scale.
    t = np.arange(n, dtype=np.float64) / n
    return np.cos(np.pi * n / 2 * t * t).astype(np.float32)


def nyquist(n: int) -> Array:
    return np.where(np.arange(n) % 2 == 0, 1.0, -1.0).astype(np.float32)


def binary_noise(n: int) -> Array:
    return np.where(np.random.default_rng(n).random(n) < 0.5, 1.0, -1.0).astype(np.float32)


def dc(n: int) -> Array:
    return np.ones(n, np.float32)


SIGNALS: dict[str, Callable[[int], Array]] = {
    "square": square,
    "impulse": impulse,
    "chirp": chirp,
    "nyquist": nyquist,
    "binary noise": binary_noise,
    "dc": dc,
}
FILTERS: dict[str, Callable[[Array], Array]] = {
    "lowpass": lambda x: vumo.lowpass(x, FS, 1_000.0),
    "highpass": lambda x: vumo.highpass(x, FS, 5_000.0),
    "bandpass": lambda x: vumo.bandpass(x, FS, 300.0, 3_400.0),
}


def worst_error(x: Array) -> float:
    peak = float(np.abs(x).max())
    worst = 0.0
    for run in FILTERS.values():
        single = run(x)
        double = run(x.astype(np.float64))
        worst = max(worst, float(np.abs(single - double).max()) / peak)
        del single, double
    return worst


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-length", type=int, default=2**25)
    args = parser.parse_args()
    # DC and the Nyquist tone are filtered away whole by some of the filters: that is the point.
    warnings.filterwarnings("ignore", ".*of the signal's energy")
    names = list(SIGNALS)
    print(f"{'length':>11} {'transform':>10} " + " ".join(f"{name:>12}" for name in names))
    print(f"{'':11} {'':10} " + " ".join(f"{'(err/sqrt)':>12}" for _ in names))
    for n in (length for length in LENGTHS if length <= args.max_length):
        n_fft = scipy.fft.next_fast_len(n, real=True)
        errors = [worst_error(SIGNALS[name](n)) for name in names]
        growth = math.sqrt(math.log2(n_fft))
        print(f"{n:>11} {n_fft:>10} " + " ".join(f"{e:12.2e}" for e in errors))
        print(f"{'':11} {'':10} " + " ".join(f"{e / growth:12.2e}" for e in errors), flush=True)


if __name__ == "__main__":
    main()
