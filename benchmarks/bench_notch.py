"""Line noise with harmonics: one notch call against one bandstop per harmonic, in a row.

    python benchmarks/bench_notch.py [--rounds 5]

64 channels x 600,000 float32 samples at 1 kHz (10 minutes), noise with hum at 50, 100, 150
and 200 Hz. ``vumo.notch(x, 1000, [50, 100, 150, 200])`` (its defaults) runs against what a
user writes without it: ``bandstop(x, 1000, f - 1.5, f + 1.5, transition=0.5)`` four times
in a row, each on the last one's output. The two take turns in rounds shuffled anew; the
median ratio of each round's times is printed with its quartiles and the machine's load. Then
the depth the notch reaches at each harmonic (the hum's amplitude after over before, from
the spectra of the middle, where the ends' ringing is past) and whether its gain is exactly
1.0 at every bin outside the notches. The goal: at most 0.35x the time, at least 100 dB at
each harmonic.
"""

from __future__ import annotations

import argparse

import _timing
import numpy as np

import vumo
from vumo._notch import notch_spec

FS = 1000.0
HUM = (50.0, 100.0, 150.0, 200.0)
SHAPE = (64, 600_000)


def hum_and_noise() -> np.ndarray:
    t = np.arange(SHAPE[1]) / FS
    hum = sum(np.sin(2 * np.pi * f * t + f) for f in HUM)
    noise = 0.01 * np.random.default_rng(0).standard_normal(SHAPE)
    return (hum + noise).astype(np.float32)


def four_bandstops(x: np.ndarray) -> np.ndarray:
    for f in HUM:
        x = vumo.bandstop(x, FS, f - 1.5, f + 1.5, transition=0.5)
    return x


def depths(x: np.ndarray, y: np.ndarray) -> list[float]:
    """The hum's amplitude after over before at each harmonic, in dB, over the middle's
    spectrum (a whole number of periods of each: the harmonics fall on bins)."""
    middle = slice(100_000, 500_000)
    before = np.abs(np.fft.rfft(x[:, middle].astype(np.float64), axis=-1)).mean(axis=0)
    after = np.abs(np.fft.rfft(y[:, middle].astype(np.float64), axis=-1)).mean(axis=0)
    bins = [round(f * 400_000 / FS) for f in HUM]
    return [float(20 * np.log10(after[k] / before[k])) for k in bins]


def exactly_one_outside(n: int) -> bool:
    spec = notch_spec(FS, HUM)
    gains = spec.gains(n)
    frequencies = vumo.rfft_frequencies(FS, n)
    outside = np.ones(len(gains), dtype=bool)
    for band in spec.bands:
        fc_low, fc_high = band.cutoffs
        outside &= ~((frequencies > fc_low) & (frequencies < fc_high))
    return bool((gains[outside] == 1.0).all())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default: 5)")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)

    x = hum_and_noise()
    cases = {
        "notch": lambda: vumo.notch(x, FS, list(HUM)),
        "four bandstops": lambda: four_bandstops(x),
    }
    with _timing.LoadWatch() as watch:
        times = _timing.interleaved(cases, args.rounds, sample_seconds=0.0, most_calls=1)
    print(
        f"{SHAPE[0]} x {SHAPE[1]} float32 at {FS:g} Hz, hum at {', '.join(f'{f:g}' for f in HUM)};"
        f" medians [quartiles] of {args.rounds} rounds"
    )
    print(f"  {_timing.machine()}; {_timing.numpy_pages()}")
    print(f"  while it ran: {watch.load.describe()}")
    print(f"  {vumo.notch.__name__}: {notch_spec(FS, HUM).describe()}")
    for name, samples in times.items():
        print(f"  {name}: {_timing.duration_spread(samples)}")
    ratio = _timing.ratios(times, "notch", "four bandstops")
    print(f"  notch / four bandstops: {ratio.show()}x (goal: at most 0.35x)")
    y = vumo.notch(x, FS, list(HUM))
    shown = ", ".join(f"{f:g}: {-depth:.0f} dB" for f, depth in zip(HUM, depths(x, y)))
    print(f"  depth at each harmonic: {shown} (goal: at least 100 dB)")
    print(f"  gain exactly 1.0 at every bin outside the notches: {exactly_one_outside(SHAPE[1])}")


if __name__ == "__main__":
    main()
