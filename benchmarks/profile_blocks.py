"""The block engine against its own transforms: where the time around the FFTs goes.

    python benchmarks/profile_blocks.py [--log2-samples 26] [--rounds 5]

On white noise of 2**26 float32 samples, ``vumo.lowpass(x, 48000, 1000, transition=100)`` in
the block engine (``method="overlap"``), on every core and on one, against a reference that
does only the transforms: the forward and inverse real FFTs (``scipy.fft.rfft`` and ``irfft``
of the frames as the signal holds them, nothing else) of the reference frame layout: frames of
``next_fast_len(16 * reach)`` samples, ``reach = ceil(5 * fs / transition)`` (the ringing
length), one hop of ``length - 2 * reach`` apart over the whole signal, in batches of 32
frames spread over the same threads; and what any filter returning a new array pays beyond its
transforms, the signal copied into a fresh array of its size (the first touch of the result's
pages) on the same threads. Each case runs once per round in an order shuffled each
round; printed are the medians with their quartiles and the rounds' own ratios, of the wall
time and of the CPU time of all the process's threads (which a shared machine's other work
leaves alone, where it stretches the wall time). Goals: the engine on every core at most
1.25x the reference on every core; on one core, the same ratio to the reference on one core
(as fast per core as the threaded engine).

Then one thread's walk through the engine's steps, batch by batch, each timed on its own (the
thread's CPU time):
gathering the frames, the forward transform, the one pass that multiplies by the gains and
sums the energies for the tally and the overflow check, the inverse transform, and the copy of
the kept samples out. Printed
are each step's share of the walk and its time against the transforms'.
"""

from __future__ import annotations

import argparse
import math
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import _timing
import numpy as np
import scipy.fft

import vumo
import vumo._engine as engine
from vumo._checks import available_cores
from vumo._design import filter_spec
from vumo._engine import Tally
from vumo._filter import frame_grid

FS = 48_000.0
FC = 1_000.0
TRANSITION = 100.0
BATCH = 32
GOAL = 1.25


def reference(x: Any, length: int, hop: int, threads: int) -> Callable[[], None]:
    """The forward and inverse transforms alone of every frame, in batches of ``BATCH``."""
    count = -(-len(x) // hop)
    padded = np.zeros((count - 1) * hop + length, dtype=x.dtype)
    padded[: len(x)] = x
    windows = np.lib.stride_tricks.sliding_window_view(padded, length)[::hop]
    starts = range(0, count, BATCH)

    def batch(first: int) -> None:
        spectrum = scipy.fft.rfft(windows[first : first + BATCH], axis=-1)
        scipy.fft.irfft(spectrum, n=length, axis=-1, overwrite_x=True)

    def run() -> None:
        if threads == 1:
            for first in starts:
                batch(first)
            return
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(batch, starts))

    return run


def fresh_result(x: Any, piece: int, threads: int) -> Callable[[], None]:
    """What any filter that returns a new array pays beyond its transforms: the signal copied
    into a fresh array of its size, in the engine's pieces of ``piece`` samples (a batch's
    output) over the same threads (the first touch of the result's pages, which the
    transforms alone never write)."""

    def run() -> None:
        result = np.empty_like(x)

        def copy(start: int) -> None:
            result[start : start + piece] = x[start : start + piece]

        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(copy, range(0, len(x), piece)))

    return run


def walk(x: Any, frames: engine.Frames) -> dict[str, float]:
    """Seconds of each of the engine's steps over the whole signal, on one thread."""
    geometry = frames.geometry
    template, length, hop, reach = frames.template, geometry.length, geometry.hop, geometry.reach
    step = geometry.per_batch(x.dtype.itemsize) * hop
    out = np.empty_like(x)
    tally = Tally()
    seconds = dict.fromkeys(["gather", "forward", "gain and energies", "inverse", "copy out"], 0.0)
    # The thread's own CPU time: the machine is shared, and a step that waits for a core
    # should not be charged for it.
    clock = time.thread_time
    for start in range(0, len(x), step):
        stop = min(start + step, len(x))
        t0 = clock()
        segment = engine._segment(x, start - reach, geometry.span_for(stop - start))
        count = geometry.count(stop - start)
        windows = np.lib.stride_tricks.sliding_window_view(segment, length)
        batch = windows[: (count - 1) * hop + 1 : hop].reshape(count, length, 1)
        t1 = clock()
        spectrum = engine._forward(batch, length, 1, False)
        t2 = clock()
        before, kept, first, last = engine.gain_pass(spectrum, template)
        engine.add_energies(tally, template, before, kept, (first, last), length)
        t3 = clock()
        filtered = engine._inverse(spectrum, length, 1, False, None)
        t4 = clock()
        kept_part = filtered.reshape(count, length)[:, reach : reach + hop]
        whole = (stop - start) // hop
        out[start : start + whole * hop].reshape(whole, hop)[...] = kept_part[:whole]
        if whole < count:
            out[start + whole * hop : stop] = kept_part[whole, : stop - start - whole * hop]
        t5 = clock()
        steps = (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)
        for name, took in zip(seconds, steps, strict=True):
            seconds[name] += took
    return seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log2-samples", type=int, default=26)
    parser.add_argument("--rounds", type=int, default=5)
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)

    x = np.random.default_rng(0).standard_normal(1 << args.log2_samples).astype(np.float32)
    spec = filter_spec("lowpass", FS, (FC,), transition=TRANSITION)
    frames = frame_grid(spec, np.dtype(np.float32))
    geometry = frames.geometry
    reach = math.ceil(5 * FS / TRANSITION)
    length = int(scipy.fft.next_fast_len(16 * reach, real=True))
    cores = available_cores()
    print(_timing.machine())
    print(
        f"{len(x):,} float32 samples; the engine's frames {geometry.length:,} samples "
        f"(reach {geometry.reach:,}, hop {geometry.hop:,}, {geometry.per_batch(4)} a batch); "
        f"the reference's {length:,} (reach {reach:,}), {BATCH} a batch; {cores} core(s)"
    )

    def engine_on(workers: int) -> Callable[[], object]:
        return lambda: vumo.lowpass(
            x, FS, FC, transition=TRANSITION, method="overlap", workers=workers
        )

    cases = {
        "engine, every core": engine_on(cores),
        "engine, one core": engine_on(1),
        "FFTs alone, every core": reference(x, length, length - 2 * reach, cores),
        "FFTs alone, one core": reference(x, length, length - 2 * reach, 1),
        "fresh result alone": fresh_result(x, geometry.per_batch(x.itemsize) * geometry.hop, cores),
    }
    for case in cases.values():
        case()  # the templates made, the FFT's plans cached
    wall: dict[str, list[float]] = {name: [] for name in cases}
    cpu: dict[str, list[float]] = {name: [] for name in cases}
    with _timing.LoadWatch() as watch:
        for order in _timing.shuffled_rounds(list(cases), args.rounds):
            for name in order:
                started, used = time.perf_counter(), time.process_time()
                cases[name]()
                wall[name].append(time.perf_counter() - started)
                cpu[name].append(time.process_time() - used)
    print(f"\n{args.rounds} rounds; {watch.load.describe()}")
    print("  wall time, and CPU time of all threads")
    for name in cases:
        print(
            f"  {name:24} {_timing.duration_spread(wall[name]):>28}  "
            f"{_timing.duration_spread(cpu[name]):>28}"
        )
    for label, times in (("wall", wall), ("CPU", cpu)):
        every = _timing.ratios(times, "engine, every core", "FFTs alone, every core")
        one = _timing.ratios(times, "engine, one core", "FFTs alone, one core")
        per_core = _timing.ratios(times, "engine, one core", "engine, every core")
        print(f"\n{label} time ratios")
        print(f"  engine / FFTs alone, every core: {every.show()} (goal <= {GOAL})")
        print(f"  engine / FFTs alone, one core:   {one.show()}")
        print(f"  engine, one core / every core:   {per_core.show()} ({cores} core(s))")
        beyond = [
            engine / (transforms + result)
            for engine, transforms, result in zip(
                times["engine, every core"],
                times["FFTs alone, every core"],
                times["fresh result alone"],
                strict=True,
            )
        ]
        print(
            f"  engine / (FFTs alone + fresh result), every core: {_timing.spread(beyond).show()}"
        )

    with _timing.LoadWatch() as watch:
        steps = walk(x, frames)
    transforms = steps["forward"] + steps["inverse"]
    total = sum(steps.values())
    print(
        f"\none thread's walk through the steps: {_timing.duration(total)}; {watch.load.describe()}"
    )
    for name, took in steps.items():
        print(
            f"  {name:18} {_timing.duration(took):>9}  {100 * took / total:5.1f}% of the walk, "
            f"{took / transforms:5.2f}x the transforms"
        )


if __name__ == "__main__":
    main()
