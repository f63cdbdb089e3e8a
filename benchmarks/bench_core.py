"""Benchmarks of the core against the NumPy a user would write, measured side by side.

Run:  python benchmarks/bench_core.py        (about a minute; --quick for a smoke run)

Every figure is the median of the rounds' ratios, with its quartiles: each round runs every
case once, in an order shuffled each round, so a busy neighbour slows all cases alike; the
ratios, not the absolute times, are the result. The script runs itself again on ordinary
memory pages (NUMPY_MADVISE_HUGEPAGE=0) unless given --huge-pages, and says how much of the
machine other processes took while it ran.
"""

from __future__ import annotations

import argparse
import functools
import tracemalloc
from collections.abc import Callable

import _timing
import numpy as np
import numpy.typing as npt

import _vumo_cpp

FS = 48_000.0
FC = 1_000.0
BAND = (300.0, 3_400.0)
Array = npt.NDArray[np.float64]


def timed(cases: dict[str, Callable[[], object]], rounds: int) -> dict[str, list[float]]:
    """Seconds per call of each case in each of ``rounds`` shuffled interleaved rounds, a sample
    lasting about 5 ms so that the clock's resolution and the loop around the call do not count
    for sub-microsecond cases."""
    return _timing.interleaved(cases, rounds, sample_seconds=5e-3, most_calls=100_000)


# --- what a user would write with NumPy --------------------------------------------------


def numpy_roll_off(distance: Array, c: float, offset: float, d: float) -> Array:
    with np.errstate(all="ignore"):
        result: Array = np.exp(np.power(distance + offset, d) * (-c))
    return result


def numpy_template(
    kind: str,
    n: int,
    c: float = 0.9,
    offset: float = 1.0,
    d: float = 50.0,
    fs: float = FS,
    fc: float = FC,
) -> Array:
    f = np.arange(n // 2 + 1) * (fs / n)
    if kind == "lowpass":
        return np.where(fc >= f, 1.0, numpy_roll_off(f - fc, c, offset, d))
    if kind == "highpass":
        return np.where(f >= fc, 1.0, numpy_roll_off(fc - f, c, offset, d))
    low, high = BAND
    high_factor = np.where(f >= low, 1.0, numpy_roll_off(low - f, c, offset, d))
    low_factor = np.where(high >= f, 1.0, numpy_roll_off(f - high, c, offset, d))
    return low_factor * high_factor


def numpy_search_lowpass(n: int, threshold: float = 1e-4) -> float:
    """The stepped exponent search with a whole NumPy template per iteration."""
    f = np.arange(n // 2 + 1) * (FS / n)
    k = min(max(int(np.searchsorted(f, FC)), 1), len(f) - 2)
    d, previous = 10.0, 0.0
    for _ in range(200):
        if not 1e6 >= d:
            break
        gain = numpy_template("lowpass", n, d=d)
        slope = abs(gain[k] - gain[k + 1])
        if not abs(slope - previous) > threshold:
            break
        previous, d = slope, d + 5.0
    return d


CORE_TEMPLATE = {
    "lowpass": lambda n, **shape: _vumo_cpp.gain_lowpass(FS, n, FC, **shape),
    "highpass": lambda n, **shape: _vumo_cpp.gain_highpass(FS, n, FC, **shape),
    "bandpass": lambda n, **shape: _vumo_cpp.gain_bandpass(FS, n, *BAND, **shape),
}


def report(label: str, ratio: _timing.Spread | float, goal: str) -> None:
    """One row: the ratio (with the quartiles of the rounds' ratios, for times) and its goal."""
    if isinstance(ratio, _timing.Spread):
        figure = f"{ratio.median:10.3g}x [{ratio.low:.3g}-{ratio.high:.3g}]"
    else:
        figure = f"{ratio:10.3g}x"
    print(f"  {label:<58} {figure:<28} (goal: {goal})")


def bench_templates(n: int, rounds: int) -> None:
    print(f"templates with the defaults, n = 2^{n.bit_length() - 1} ({n // 2 + 1} bins)")
    for kind, core in CORE_TEMPLATE.items():
        t = timed(
            {
                "core": functools.partial(core, n),
                "numpy": functools.partial(numpy_template, kind, n),
                "ones": lambda: np.ones(n // 2 + 1),
            },
            rounds,
        )
        report(
            f"{kind}: NumPy formula time / core time", _timing.ratios(t, "numpy", "core"), ">= 50"
        )
        report(f"{kind}: core time / np.ones(N) time", _timing.ratios(t, "core", "ones"), "<= 1.5")
    bench_mapped_pages(n, rounds)
    bench_slow_roll_off(n, rounds)


def bench_mapped_pages(n: int, rounds: int) -> None:
    """The default lowpass template in fresh mapped pages (what the core does) against the
    same template built in numpy.zeros: zeros, then the same nonzero bins written. The fill's
    arithmetic is left out of the second, which favours it."""
    written = int(np.flatnonzero(CORE_TEMPLATE["lowpass"](n))[-1]) + 1
    values = CORE_TEMPLATE["lowpass"](n)[:written].copy()

    def in_numpy_zeros() -> Array:
        gain = np.zeros(n // 2 + 1)
        gain[:written] = values
        return gain

    t = timed(
        {"core": functools.partial(CORE_TEMPLATE["lowpass"], n), "zeros": in_numpy_zeros},
        rounds,
    )
    report(
        "lowpass in numpy.zeros + its writes / core (mapped)",
        _timing.ratios(t, "zeros", "core"),
        "> 1",
    )


def bench_slow_roll_off(n: int, rounds: int) -> None:
    """A slow roll-off (d=1.5, c=0.01, offset=0) where every bin costs a pow and an exp: the
    regime where the core's exact libm calls meet NumPy's vectorised ones. At 48 kHz the
    roll-off still underflows part of the way up; at fs=1000, fc=10 no bin does."""
    slow = {"c": 0.01, "offset": 0.0, "d": 1.5}
    for fs, fc in ((FS, FC), (1000.0, 10.0)):
        gain = _vumo_cpp.gain_lowpass(fs, n, fc, **slow)
        zero_bins = int(np.count_nonzero(gain == 0.0))
        if fs != FS:
            assert zero_bins == 0, f"{zero_bins} bins underflow at fs={fs}"
        t = timed(
            {
                "core": functools.partial(_vumo_cpp.gain_lowpass, fs, n, fc, **slow),
                "numpy": functools.partial(numpy_template, "lowpass", n, fs=fs, fc=fc, **slow),
            },
            rounds,
        )
        label = f"slow lowpass fs={fs:g} fc={fc:g}, {zero_bins / gain.size:.0%} zero: NumPy / core"
        report(label, _timing.ratios(t, "numpy", "core"), "none" if zero_bins == 0 else ">= 1")


def bench_search(n_default: int, n_small: int, n_large: int, rounds: int) -> None:
    print("exponent search")
    assert numpy_search_lowpass(n_default) == _vumo_cpp.auto_d_lowpass(FS, n_default, FC)
    t = timed(
        {
            "core": lambda: _vumo_cpp.auto_d_lowpass(FS, n_default, FC),
            "numpy": lambda: numpy_search_lowpass(n_default),
        },
        max(3, rounds // 3),
    )
    label = f"defaults, n = 2^{n_default.bit_length() - 1}: NumPy search / core"
    report(label, _timing.ratios(t, "numpy", "core"), ">= 2000")
    every_iteration = {"threshold": -1.0}
    t = timed(
        {
            "small": lambda: _vumo_cpp.auto_d_lowpass(FS, n_small, FC, **every_iteration),
            "large": lambda: _vumo_cpp.auto_d_lowpass(FS, n_large, FC, **every_iteration),
        },
        rounds * 20,
    )
    label = (
        f"all 200 iterations: n = 2^{n_large.bit_length() - 1} / n = 2^{n_small.bit_length() - 1}"
    )
    report(label, _timing.ratios(t, "large", "small"), "<= 2")


def bench_apply_gain(rounds: int) -> None:
    print("spectrum gain multiply, (256, 4097) complex128")
    rng = np.random.default_rng(0)
    X = rng.standard_normal((256, 4097)) + 1j * rng.standard_normal((256, 4097))
    gain = _vumo_cpp.gain_lowpass(FS, 8192, FC, d=2.0)
    t = timed(
        {
            "core": lambda: _vumo_cpp.apply_gain_rfft(X, gain),
            "numpy": lambda: X * gain,
            "copy": lambda: X.copy(),
        },
        rounds * 4,
    )
    report("core time / NumPy X * gain time", _timing.ratios(t, "core", "numpy"), "<= 0.5")
    report("core time / X.copy() time", _timing.ratios(t, "core", "copy"), "<= 1.1")


def bench_memory(n: int) -> None:
    print(f"peak memory of a template, n = 2^{n.bit_length() - 1}")
    for kind, core in CORE_TEMPLATE.items():
        tracemalloc.start()
        gain = core(n)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        report(f"{kind}: peak traced memory / result size", peak / gain.nbytes, "<= 1.1")
        del gain


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, few rounds")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)
    quick = args.quick
    rounds = 3 if quick else 15
    print(_timing.machine())
    print(f"pages: {_timing.numpy_pages()}")
    with _timing.LoadWatch() as watch:
        bench_templates(2**16 if quick else 2**22, rounds)
        bench_search(2**14 if quick else 2**18, 2**10, 2**16 if quick else 2**24, rounds)
        bench_apply_gain(rounds)
        bench_memory(2**20 if quick else 2**26)
    print(f"while it ran: {watch.load.describe()}")


if __name__ == "__main__":
    main()
