"""The default filter (the automatic transition) against the explicit roll-off, side by side.

Run:  python benchmarks/bench_default.py          (about 2 minutes; --quick for a smoke run)

Two workloads, each timed as two cases in one process, every case once per round in an order
shuffled each round: the default call, and the same call with ``transition=None`` (the explicit
roll-off, the default before 0.2). The ratio printed is the median of the rounds' own ratios,
with its quartiles, and the machine's load while the workload ran.

- A: ``vumo.lowpass`` at 1 kHz of 2**26 float32 samples at 48 kHz: the default goes in blocks
  (a transition of 250 Hz rings for 960 samples), the explicit roll-off is transformed whole.
  Goal: at most 0.5 times the explicit roll-off's time.
- B: ``vumo.highpass`` at 0.05 Hz of ten seconds at 48 kHz: the automatic transition rings for
  400 s, so the call pads by the signal's own length only. Goal: at most 3 times the explicit
  roll-off's time (and not refused).
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any

import _timing
import numpy as np

import vumo

FS = 48_000.0
GOALS = {"A": 0.5, "B": 3.0}


def workloads(quick: bool) -> dict[str, tuple[str, Callable[[dict[str, Any]], object]]]:
    rng = np.random.default_rng(0)
    long = rng.standard_normal(1 << (22 if quick else 26), dtype=np.float32)
    short = rng.standard_normal(10 * 48_000)
    return {
        "A": (
            f"lowpass 1 kHz, {long.size} float32 samples at 48 kHz",
            lambda design: vumo.lowpass(long, FS, 1_000.0, **design),
        ),
        "B": (
            "highpass 0.05 Hz, 10 s float64 at 48 kHz",
            lambda design: vumo.highpass(short, FS, 0.05, **design),
        ),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="2**22 samples, 3 rounds")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per workload (default 7)")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)
    rounds = 3 if args.quick else args.rounds
    print(_timing.machine())
    print(_timing.numpy_pages())
    print(f"{rounds} rounds; ratio: the default's time over transition=None's, median [quartiles]")
    for name, (label, call) in workloads(args.quick).items():
        cases = {
            "default": lambda call=call: call({}),
            "transition=None": lambda call=call: call({"transition": None}),
        }
        for case in cases.values():
            case()  # the templates built, the transforms planned
        with _timing.LoadWatch() as watch:
            times = _timing.interleaved(cases, rounds, sample_seconds=0.0, most_calls=1)
        ratio = _timing.ratios(times, "default", "transition=None")
        verdict = "meets" if ratio.median <= GOALS[name] else "MISSES"
        print(
            f"{name}: {label}: default {_timing.duration_spread(times['default'])}, "
            f"transition=None {_timing.duration_spread(times['transition=None'])}; "
            f"ratio {ratio.show()} ({verdict} the goal <= {GOALS[name]:g}x); "
            f"{watch.load.describe()}"
        )


if __name__ == "__main__":
    main()
