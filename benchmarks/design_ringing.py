"""How long a designed transition rings, for each roll-off exponent d, and the one vumo takes.

Run:  python benchmarks/design_ringing.py          (a few minutes; --quick for a smoke run)

A transition W with attenuation A gives the roll-off exp(-c * distance ** d), offset 0 and c set
so that the gain is -A dB at W past the cutoff; d is the one free choice. Its ringing is measured
as filters are used: the impulse response is the inverse real FFT of the template on a long grid
(fs = 48 kHz, 2**20 samples: 21.8 s, bins 0.046 Hz apart), and the ringing is its largest
magnitude beyond ceil(5 * fs / W) samples from its centre, in dB of its peak.

1. The scan: for each A and d, the worst ringing over the designs of the grid (lowpass,
   highpass, bandpass and bandstop near 1 kHz, W = 50, 100, 500 and 2000 Hz). The exponent that
   rings least is the one vumo's rule takes.
2. vumo's designs (vumo.gain with transition and attenuation, the rule's d) for each A, W and
   kind of the grid, and the gain goal checked on them: 1.0 in the pass band, at most -A dB
   from W past each cutoff on.
3. Narrow pass bands, where the two edges' ringing meets the small peak of a narrow band:
   lowpasses whose cutoff is a fraction of W and bandpasses narrower than a few W.
4. The ringing length vumo allows for beyond 100 dB (the blocks, pad='fast'): for each
   attenuation of its table, the worst ringing beyond it, and beyond the step before.
5. The overlap bound, |overlap - whole| <= max(10 ** (-(A - 20) / 20), k * eps(dtype)) of the
   peak with k = 64, on hostile inputs for each kind and both precisions: the worst +-1 input
   (the signs of the response dropped at a frame's first output sample, and the opposite
   signs where the frame wraps), alone and as one lane of two, a square wave and clicks at
   the frames' edges, all of prime lengths. Printed: the largest gap in epsilons of the
   dtype, and its share of the bound. From about 125 dB (float32) and 297 dB (float64) on,
   the gap is the transforms' rounding: the largest of those over all attenuations is what
   k must cover.
6. Where the reach stops growing: the worst input's gap at 750 dB for reaches of the table's
   steps past 260 dB, which falls as the reach's fourth power down to the rounding.

Run:  python benchmarks/design_ringing.py --bound   (sections 5 and 6 alone, a few minutes)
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
import vumo._design
from vumo._design import (
    RINGING_WIDTHS_BY_ATTENUATION,
    TRANSITION_EXPONENT,
    FilterSpec,
    filter_spec,
    transition_roll_off,
)
from vumo._kinds import KINDS as RULES
from vumo._kinds import kind_response
from vumo._plan import frame_geometry

FS = 48_000.0
N = 1 << 20
WIDTHS = (50.0, 100.0, 500.0, 2000.0)
ATTENUATIONS = (40.0, 60.0, 100.0, 120.0, 160.0)
EXPONENTS = (3.0, 3.5, 3.75, 4.0, 4.25, 4.5, 5.0)
KINDS = ("lowpass", "highpass", "bandpass", "bandstop")


def grid_designs(width: float) -> list[tuple[str, tuple[float, ...]]]:
    """One design of each kind near 1 kHz for the transition ``width``, each one that fits."""
    low = max(1000.0, width)  # a highpass or bandpass edge needs room below it
    return [
        ("lowpass", (1000.0,)),
        ("highpass", (low,)),
        ("bandpass", (low, low + 3000.0)),
        ("bandstop", (1000.0, 1000.0 + 2 * width)),  # the narrowest stop band that fits
    ]


def ringing(gains: npt.NDArray[np.float64], width: float, widths: float = 5.0) -> float:
    """dB of the peak: the impulse response's largest magnitude beyond ``widths`` / width."""
    response = np.abs(scipy.fft.irfft(gains, N))
    start = math.ceil(widths * FS / width)
    return float(20 * np.log10(response[start + 1 : N - start].max() / response.max()))


def scanned_gains(
    kind: str, cutoffs: tuple[float, ...], width: float, attenuation: float, d: float
) -> npt.NDArray[np.float64]:
    roll_off = transition_roll_off(width, attenuation, FS / 2, d)
    return kind_response(RULES[kind], FS, cutoffs, roll_off).gains(N)


def designed_gains(
    kind: str, cutoffs: tuple[float, ...], width: float, attenuation: float
) -> npt.NDArray[np.float64]:
    return vumo.gain(kind, FS, N, *cutoffs, transition=width, attenuation=attenuation)  # type: ignore[arg-type]


def gain_goal_holds(
    gains: npt.NDArray[np.float64],
    kind: str,
    cutoffs: tuple[float, ...],
    width: float,
    attenuation: float,
) -> bool:
    f = vumo.rfft_frequencies(FS, N)
    if kind == "lowpass":
        passing, stopped = f <= cutoffs[0], f >= cutoffs[0] + width
    elif kind == "highpass":
        passing, stopped = f >= cutoffs[0], f <= cutoffs[0] - width
    elif kind == "bandpass":
        passing = (f >= cutoffs[0]) & (f <= cutoffs[1])
        stopped = (f <= cutoffs[0] - width) | (f >= cutoffs[1] + width)
    else:
        passing = (f <= cutoffs[0]) | (f >= cutoffs[1])
        stopped = (f >= cutoffs[0] + width) & (f <= cutoffs[1] - width)
    limit = 10 ** (-attenuation / 20)
    return bool((gains[passing] == 1.0).all() and (gains[stopped] <= limit).all())


def scan(attenuations: tuple[float, ...], widths: tuple[float, ...]) -> None:
    print("1. Worst ringing over the grid's designs (dB of the peak, beyond 5 / W), by d")
    print("   A [dB] " + "".join(f"{f'd={d:g}':>9}" for d in EXPONENTS) + "   least")
    for attenuation in attenuations:
        worst = [
            max(
                ringing(scanned_gains(kind, cutoffs, width, attenuation, d), width)
                for width in widths
                for kind, cutoffs in grid_designs(width)
            )
            for d in EXPONENTS
        ]
        best = EXPONENTS[int(np.argmin(worst))]
        cells = "".join(f"{value:9.1f}" for value in worst)
        print(f"   {attenuation:6g} {cells}   d={best:g}", flush=True)
    print()


def rule_table(attenuations: tuple[float, ...], widths: tuple[float, ...]) -> None:
    print("2. vumo's designs: ringing beyond 5 / W (dB of the peak); * where the gain goal fails")
    header = "".join(f"{kind:>10}" for kind in KINDS)
    print(f"   A [dB]     d  W [Hz]{header}")
    for attenuation in attenuations:
        for width in widths:
            cells = []
            for kind, cutoffs in grid_designs(width):
                gains = designed_gains(kind, cutoffs, width, attenuation)
                holds = gain_goal_holds(gains, kind, cutoffs, width, attenuation)
                cells.append(f"{ringing(gains, width):9.1f}{' ' if holds else '*'}")
            d = TRANSITION_EXPONENT
            print(f"   {attenuation:6g} {d:5g} {width:7g}{''.join(cells)}", flush=True)
    print()


def narrow_bands(attenuations: tuple[float, ...], width: float) -> None:
    print(f"3. Narrow pass bands, W = {width:g} Hz: ringing beyond 5 / W (dB of the peak)")
    fractions = (0.125, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0)
    print("   A [dB]  design              " + "".join(f"{f'{x:g} W':>9}" for x in fractions))
    for attenuation in attenuations:
        rows: dict[str, list[float]] = {"lowpass, fc =": [], "bandpass, width": []}
        for fraction in fractions:
            lowpass = designed_gains("lowpass", (fraction * width,), width, attenuation)
            rows["lowpass, fc ="].append(ringing(lowpass, width))
            band = (10_000.0, 10_000.0 + fraction * width)
            bandpass = designed_gains("bandpass", band, width, attenuation)
            rows["bandpass, width"].append(ringing(bandpass, width))
        for label, values in rows.items():
            cells = "".join(f"{value:9.1f}" for value in values)
            print(f"   {attenuation:6g}  {label:<18}{cells}", flush=True)
    print()


def ringing_lengths(widths: tuple[float, ...]) -> None:
    print("4. The ringing length vumo allows for, by attenuation: the worst ringing over the")
    print("   grid's designs beyond it and one step of the table shorter (dB of the peak)")
    print("   A [dB]  length [1/W]  beyond it  one step shorter")
    shorter = 5.0
    for attenuation, length in RINGING_WIDTHS_BY_ATTENUATION:
        worst = [
            max(
                ringing(designed_gains(kind, cutoffs, width, attenuation), width, allowed)
                for width in widths
                for kind, cutoffs in grid_designs(width)
                if allowed * FS / width < N / 2
            )
            for allowed in (length, shorter)
        ]
        verdict = "" if worst[0] <= -attenuation else "   NOT below -A"
        print(f"   {attenuation:6g}  {length:12g}  {worst[0]:9.1f}  {worst[1]:16.1f}{verdict}")
        shorter = length
    print()


# The overlap bound's rounding term: k epsilons of the dtype times the peak.
ROUNDING_EPSILONS = 64
BOUND_ATTENUATIONS = (100.0, 120.0, 140.0, 160.0, 200.0, 260.0, 280.0, 300.0, 320.0, 400.0, 750.0)
# Filters of a wide transition, so that the deepest reaches stay a few million samples.
BOUND_WIDTH = 2000.0
BOUND_CUTOFFS = {
    "lowpass": (6000.0,),
    "highpass": (3000.0,),
    "bandpass": (3000.0, 9000.0),
    "bandstop": (4000.0, 10000.0),
}
FILTERS: dict[str, Callable[..., Any]] = {
    "lowpass": vumo.lowpass,
    "highpass": vumo.highpass,
    "bandpass": vumo.bandpass,
    "bandstop": vumo.bandstop,
}


def prime_at_least(n: int) -> int:
    while any(n % p == 0 for p in range(2, math.isqrt(n) + 1)):
        n += 1
    return n


def worst_input(spec: FilterSpec, n: int) -> npt.NDArray[np.float64]:
    """+-1 samples that make the first output sample of the second frame as wrong as any
    input can: the signs of the response where the frame no longer reads, and the opposite
    signs where the frame reads the samples that wrap around in their place."""
    frames = frame_geometry(spec)
    reach, length = frames.reach, frames.length
    at = frames.hop
    grid = int(scipy.fft.next_fast_len(2 * n + length, real=True))
    response = scipy.fft.irfft(spec.gains(grid), grid)
    x = np.where(response[(at - np.arange(n)) % grid] < 0, -1.0, 1.0)
    dropped = np.arange(reach + 1, length - reach)
    x[at - dropped + length] = np.where(response[dropped] < 0, 1.0, -1.0)
    return x


def hostile_inputs(spec: FilterSpec) -> dict[str, npt.NDArray[np.float64]]:
    frames = frame_geometry(spec)
    n = prime_at_least(3 * frames.hop + frames.reach)
    worst = worst_input(spec, n)
    square = np.where(np.sin(2 * np.pi * np.arange(n) / 997.3) >= 0, 1.0, -1.0)
    clicks = np.zeros(n)
    for edge in range(0, n, frames.hop):
        for offset in (-frames.reach - 1, -frames.reach, -1, 0, frames.reach, frames.reach + 1):
            if 0 <= edge + offset < n:
                clicks[edge + offset] = 1.0
    return {
        "worst": worst,
        "worst, 2 lanes": np.stack([square, worst]),
        "square": square,
        "clicks": clicks,
    }


def overlap_gap(spec: FilterSpec, x: npt.NDArray[np.float64], dtype: Any) -> float:
    """|overlap - whole| over the input's peak, for ``spec``'s filter in ``dtype``."""
    signal = x.astype(dtype)
    options = {"transition": BOUND_WIDTH, "attenuation": spec.attenuation}
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", ".* kept .* of the signal's energy")
        run = FILTERS[spec.kind]
        overlap = run(signal, FS, *spec.cutoffs, method="overlap", **options)
        whole = run(signal, FS, *spec.cutoffs, method="whole", **options)
    return float(np.max(np.abs(overlap.astype(np.float64) - whole)) / np.max(np.abs(x)))


def overlap_bound(attenuations: tuple[float, ...]) -> None:
    print("5. The overlap bound on hostile inputs: the worst |overlap - whole| / peak over the")
    print(
        f"   kinds and inputs, in epsilons of the dtype, and its share of the bound (k = {ROUNDING_EPSILONS})"
    )
    print("   A [dB]  reach  dtype    gap / peak  gap [eps]  of the bound  worst case")
    floors = {np.float32: 0.0, np.float64: 0.0}
    for attenuation in attenuations:
        specs = [
            filter_spec(kind, FS, cutoffs, transition=BOUND_WIDTH, attenuation=attenuation)
            for kind, cutoffs in BOUND_CUTOFFS.items()
        ]
        inputs = [(spec, name, x) for spec in specs for name, x in hostile_inputs(spec).items()]
        for dtype in (np.float32, np.float64):
            eps = float(np.finfo(dtype).eps)
            bound = max(10 ** (-(attenuation - 20) / 20), ROUNDING_EPSILONS * eps)
            gaps = [(overlap_gap(spec, x, dtype), spec.kind, name) for spec, name, x in inputs]
            gap, kind, name = max(gaps)
            if ROUNDING_EPSILONS * eps >= 10 ** (-(attenuation - 20) / 20):
                floors[dtype] = max(floors[dtype], gap / eps)
            verdict = "" if gap <= bound else "   OVER THE BOUND"
            print(
                f"   {attenuation:6g} {specs[0].ringing_samples:6d}  {np.dtype(dtype).name:7s}"
                f"{gap:11.3g}  {gap / eps:9.4g}  {gap / bound:12.2f}  {kind}, {name}{verdict}",
                flush=True,
            )
    print(
        "   where the rounding term governs, the largest gap: "
        + ", ".join(f"{np.dtype(dtype).name} {floor:.1f} eps" for dtype, floor in floors.items())
    )
    print()


def deepest_reach(steps: tuple[float, ...]) -> None:
    attenuation = 750.0
    print(f"6. The worst input's gap at {attenuation:g} dB, float64, by the reach (in widths)")
    print("   reach   " + "".join(f"{kind:>10}" for kind in BOUND_CUTOFFS))
    ringing_widths = vumo._design.ringing_widths
    try:
        for widths in steps:
            vumo._design.ringing_widths = lambda _, widths=widths: widths  # type: ignore[assignment]
            cells = []
            for kind, cutoffs in BOUND_CUTOFFS.items():
                spec = filter_spec(
                    kind, FS, cutoffs, transition=BOUND_WIDTH, attenuation=attenuation
                )
                n = prime_at_least(3 * frame_geometry(spec).hop)
                gap = overlap_gap(spec, worst_input(spec, n), np.float64)
                cells.append(f"{gap / np.finfo(np.float64).eps:10.1f}")
            print(f"   {widths:7.0f}{''.join(cells)}   eps", flush=True)
    finally:
        vumo._design.ringing_widths = ringing_widths
    print()


def main(argv: Any = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two attenuations and widths")
    parser.add_argument("--bound", action="store_true", help="the overlap bound alone (5, 6)")
    args = parser.parse_args(argv)
    attenuations = (60.0, 100.0) if args.quick else ATTENUATIONS
    widths = (100.0, 2000.0) if args.quick else WIDTHS
    print(f"fs = {FS:g} Hz, {N} samples; cutoffs near 1 kHz\n")
    if not args.bound:
        scan(attenuations, widths)
        rule_table(attenuations, widths)
        narrow_bands((60.0, 100.0), 500.0)
        ringing_lengths(widths)
    overlap_bound((140.0, 320.0) if args.quick else BOUND_ATTENUATIONS)
    growth = vumo._design._RINGING_GROWTH_PER_20_DB
    deepest_reach((550.0, 550.0 * growth, 550.0 * growth**2, 550.0 * growth**3, 550.0 * growth**4))


if __name__ == "__main__":
    main()
