"""The block engine against the whole-signal transform, scipy's overlap-add, and one Dask worker.

    python benchmarks/bench_blocks.py memory [--log2-samples 26] [--rounds 5]
    python benchmarks/bench_blocks.py dask [--log2-samples 28] [--log2-chunk 24]
    python benchmarks/bench_blocks.py cli [--hours 1] [--runs 2]

Every case is ``vumo.lowpass(x, 48000, 1000, transition=100)``: a filter that rings for
``ceil(5 * 48000 / 100) = 2400`` samples each way, applied in frames of 38,400 samples.

memory: on white noise of 2**26 float32 samples, ``method="overlap"`` (the block engine) and
``method="whole"`` (one transform of the signal padded by its ringing), and the peer a user
would pick for a finite filter: ``scipy.signal.oaconvolve(x, h, mode="same")`` with the same
filter's taps ``h``, its impulse response over the ringing length on each side of its centre
(``2 * 2400 + 1`` taps, from ``vumo.gain`` on a grid long enough that nothing wraps). Each runs
on every core, once per round in an order shuffled each round; printed are the medians with
their quartiles and the rounds' own ratios (goals: overlap at most 0.5x the whole-signal time
and at most 1.0x oaconvolve's), and the largest difference between each pair relative to the
signal's peak, against the bound ``10 ** (-(A - 20) / 20)`` of the filter's attenuation A.

dask: one channel of 2**28 float32 samples (generated lazily on the workers, seeded) in chunks
of 2**24 along time, filtered with its chunks kept (each widened by its neighbours' samples
that its frames read) and each chunk reduced to its sum of squares. On a new local cluster of
one worker process with one thread, then of two: the wall time, and that of the same run
without the filter (generate and reduce only) from which the filter's own time is taken; the
peak resident memory of each worker process (its high-water mark) against the chunk size
(goals: two workers at least 1.6x one, each worker's memory a few chunks). The filtered array
is then gathered and compared with the NumPy path on the whole array, which holds a few times
the signal in this process. ``--log2-samples 24 --log2-chunk 20`` is a quick run.

cli: ``vumo lowpass --fc 1000 --transition 100`` on generated stereo 16-bit WAVs at 48 kHz (the
noise of bench_cli.py, seeded) of a sixth of ``--hours``, ``--hours`` and three times as long:
each in its own process, the wall time and the peak resident memory (its high-water mark,
from a small launcher's wait, so that the benchmark's own memory does not count). The command line streams these; the same filter through the whole-signal
transform, as the command line runs it when it cannot stream, is the same command with
``--pad`` set to the length the whole-signal filter pads to (``next_fast_len(n + 2400)``), run
on the middle length only (it needs about ten times the file in memory). Goals: the streaming
command's peak memory at most 300 MB and the same within 10% at every length; its time at most
0.8x the whole-signal command's. The two outputs are compared in 16-bit steps. ``--hours
0.1`` is a quick run.

All run on ordinary memory pages unless given --huge-pages (see README.md), and say how much
of the machine other processes took meanwhile: the machine may be shared, and the ratios of
interleaved rounds even out a steady load but not a burst.
"""

from __future__ import annotations

import argparse
import math
import resource
import subprocess
import sys
import time
from typing import Any

import _timing
import numpy as np
import scipy.fft
import scipy.signal

import vumo

FS = 48_000.0
FC = 1_000.0
TRANSITION = 100.0
ATTENUATION = 100.0
BOUND = 10 ** (-(ATTENUATION - 20) / 20)
MiB = 2.0**20
Signal = np.ndarray[Any, np.dtype[np.float32]]


def taps(fs: float, fc: float, transition: float) -> Signal:
    """The filter's impulse response over its ringing length on each side of the centre."""
    reach = math.ceil(5 * fs / transition)
    length = int(scipy.fft.next_fast_len(8 * reach, real=True))
    response = scipy.fft.irfft(vumo.gain("lowpass", fs, length, fc, transition=transition))
    centred = np.concatenate([response[-reach:], response[: reach + 1]])
    return centred.astype(np.float32)


def gap(a: Any, b: Any, peak: float) -> float:
    return float(np.max(np.abs(a.astype(np.float64) - b))) / peak


def in_memory(options: argparse.Namespace) -> None:
    n = 1 << options.log2_samples
    x = np.random.default_rng(2026).standard_normal(n).astype(np.float32)
    h = taps(FS, FC, TRANSITION)
    cases: dict[str, Any] = {
        "overlap": lambda: vumo.lowpass(x, FS, FC, transition=TRANSITION, method="overlap"),
        "whole": lambda: vumo.lowpass(x, FS, FC, transition=TRANSITION, method="whole"),
        "oaconvolve": lambda: scipy.signal.oaconvolve(x, h, mode="same"),
    }
    results = {name: case() for name, case in cases.items()}
    with _timing.LoadWatch() as watch:
        times = _timing.interleaved(cases, options.rounds, sample_seconds=0.0, most_calls=1)

    print(
        f"lowpass at {FC:g} Hz, transition {TRANSITION:g} Hz (fs = {FS:g}) on 2**"
        f"{options.log2_samples} float32 samples; {len(h)} taps for oaconvolve; "
        f"{options.rounds} rounds"
    )
    for name, seconds in times.items():
        print(f"  {name:<11} {_timing.duration_spread(seconds)}")
    for peer, goal in (("whole", 0.5), ("oaconvolve", 1.0)):
        ratio = _timing.ratios(times, "overlap", peer)
        print(f"  overlap / {peer:<11} {ratio.show()}x  (goal <= {goal}x)")
    peak = float(np.max(np.abs(x)))
    for peer in ("whole", "oaconvolve"):
        difference = gap(results["overlap"], results[peer], peak)
        print(f"  |overlap - {peer}| / peak = {difference:.2e}  (bound {BOUND:.0e})")
    print(f"  while it ran: {watch.load.describe()}")


def peak_rss_bytes() -> int:
    # Linux reports the high-water mark in KiB.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _sum_of_squares(block: Signal) -> Any:
    return np.array([np.sum(block.astype(np.float64) ** 2)])


def sums_of_squares(x: Any) -> Any:
    return x.map_blocks(_sum_of_squares, chunks=((1,) * x.npartitions,), dtype=np.float64)


def on_cluster(workers: int, graphs: dict[str, Any], gather: Any = None) -> dict[str, Any]:
    """Compute each graph on a new cluster of ``workers`` single-threaded processes, so that
    each worker's high-water mark is the run's; ``gather``, if given, is computed last."""
    import dask.array as da
    from distributed import Client, LocalCluster

    figures: dict[str, Any] = {}
    for name, graph in graphs.items():
        with (
            LocalCluster(
                n_workers=workers,
                processes=True,
                threads_per_worker=1,
                dashboard_address=None,
                memory_limit=0,
            ) as cluster,
            Client(cluster) as client,
        ):
            # Imports, the template and the FFT's plans made before the clock starts.
            small = da.ones(1 << 20, chunks=1 << 18, dtype=np.float32)
            client.compute(vumo.lowpass(small, FS, FC, transition=TRANSITION)).result()
            ready = client.run(peak_rss_bytes)
            start = time.perf_counter()
            client.compute(graph).result()
            seconds = time.perf_counter() - start
            peaks = client.run(peak_rss_bytes)
            if gather is not None and name == "filter":
                figures["gathered"] = client.compute(gather).result()
        figures[name] = {
            "seconds": seconds,
            "ready": sorted(ready.values()),
            "peak": sorted(peaks.values()),
        }
    return figures


def dask_case(options: argparse.Namespace) -> None:
    import dask.array as da

    n, chunk = 1 << options.log2_samples, 1 << options.log2_chunk
    x = da.random.default_rng(2026).standard_normal(n, chunks=chunk, dtype=np.float32)
    y = vumo.lowpass(x, FS, FC, transition=TRANSITION)
    assert y.chunks == x.chunks, "the filter axis was rechunked"
    graphs = {"generate": sums_of_squares(x), "filter": sums_of_squares(y)}
    print(
        f"lowpass at {FC:g} Hz, transition {TRANSITION:g} Hz (fs = {FS:g}) on one channel of "
        f"2**{options.log2_samples} float32 samples ({n * 4 / MiB:.0f} MiB) in "
        f"{x.npartitions} chunks of 2**{options.log2_chunk} ({chunk * 4 / MiB:.0f} MiB)"
    )
    with _timing.LoadWatch() as watch:
        results = {1: on_cluster(1, graphs), 2: on_cluster(2, graphs, gather=y)}

    print(f"{'workers':>7}  {'run':<9} {'wall s':>7}  peak RSS per worker (after start-up)")
    for workers, figures in results.items():
        for name in graphs:
            f = figures[name]
            memory = ", ".join(
                f"{peak / MiB:.0f} MiB ({ready / MiB:.0f})"
                for peak, ready in zip(f["peak"], f["ready"], strict=True)
            )
            print(f"{workers:>7}  {name:<9} {f['seconds']:>7.2f}  {memory}")
    one, two = results[1], results[2]
    end_to_end = one["filter"]["seconds"] / two["filter"]["seconds"]
    filter_one = one["filter"]["seconds"] - one["generate"]["seconds"]
    filter_two = two["filter"]["seconds"] - two["generate"]["seconds"]
    print(
        f"two workers over one: {end_to_end:.2f}x end to end (goal >= 1.6x), "
        f"{filter_one / filter_two:.2f}x for the filter alone "
        f"({filter_one:.2f} s -> {filter_two:.2f} s over the baseline)"
    )
    chunk_bytes = chunk * 4
    for workers, figures in results.items():
        f = figures["filter"]
        worst = max(peak - ready for peak, ready in zip(f["peak"], f["ready"], strict=True))
        print(
            f"{workers} worker(s): the filter run's worst worker grew by {worst / MiB:.0f} MiB "
            f"= {worst / chunk_bytes:.1f} chunks of {chunk_bytes / MiB:.0f} MiB"
        )
    print(f"while it ran: {watch.load.describe()}")

    gathered = two["gathered"]
    signal = x.compute(scheduler="threads")
    numpy_default = vumo.lowpass(signal, FS, FC, transition=TRANSITION)
    same = np.array_equal(gathered, numpy_default)
    del numpy_default
    whole = vumo.lowpass(signal, FS, FC, transition=TRANSITION, method="whole")
    difference = gap(gathered, whole, float(np.max(np.abs(signal))))
    print(
        f"|Dask - NumPy whole| / peak = {difference:.2e} (bound {BOUND:.0e}); the NumPy "
        f"default (overlap) bit for bit: {same}"
    )


# Runs a command and prints its wall time and peak resident memory. A child's high-water mark
# counts the memory of the process it was started from, up to its exec (the kernel carries
# the larger of the two over): started from this small interpreter rather than from the
# benchmark, which holds the outputs it compared, it is the command's own.
_LAUNCHER = """
import os, resource, subprocess, sys, time
start = time.perf_counter()
code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
seconds = time.perf_counter() - start
print(code, seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def measure(command: list[str]) -> tuple[float, float]:
    """Wall seconds and peak resident MiB of one process running ``command``."""
    done = subprocess.run(
        [sys.executable, "-c", _LAUNCHER, *command], capture_output=True, text=True, check=True
    )
    code, seconds, peak_kib = done.stdout.split()
    if code != "0":
        raise SystemExit(f"{command[:4]} failed with exit code {code}: {done.stderr}")
    # Linux reports the high-water mark in KiB.
    return float(seconds), int(peak_kib) / 1024


def command_line(options: argparse.Namespace) -> None:
    import tempfile
    from pathlib import Path

    import soundfile as sf
    from bench_cli import CHANNELS, write_recording

    base = round(options.hours * 3600)
    lengths = {"a sixth": base // 6, "the length": base, "three times": 3 * base}
    reach = math.ceil(5 * FS / TRANSITION)
    lowpass = [sys.executable, "-m", "vumo", "lowpass", "--fc", str(FC)]
    lowpass += ["--transition", str(TRANSITION), "--overwrite"]
    streamed: dict[str, list[tuple[float, float]]] = {}
    whole: list[tuple[float, float]] = []
    with tempfile.TemporaryDirectory() as folder, _timing.LoadWatch() as watch:
        for name, seconds in lengths.items():
            frames = int(FS) * seconds
            source, target = Path(folder) / "in.wav", Path(folder) / "out.wav"
            write_recording(source, frames)
            stream = [*lowpass, str(source), str(target)]
            if name != "the length":
                streamed[name] = [measure(stream) for _ in range(options.runs)]
                continue
            length = int(scipy.fft.next_fast_len(frames + reach, real=True))
            padded = Path(folder) / "whole.wav"
            at_once = [*lowpass, "--pad", str(length), str(source), str(padded)]
            streamed[name] = []
            for order in _timing.shuffled_rounds(["stream", "whole"], options.runs):
                for case in order:
                    figures = measure(stream if case == "stream" else at_once)
                    (streamed[name] if case == "stream" else whole).append(figures)
            steps = np.max(
                np.abs(
                    sf.read(str(target), dtype="int16")[0].astype(np.int32)
                    - sf.read(str(padded), dtype="int16")[0]
                )
            )
            padded.unlink()

    print(
        f"vumo lowpass --fc {FC:g} --transition {TRANSITION:g} on stereo 16-bit WAV at "
        f"{FS:g} Hz; medians of {options.runs} run(s) each"
    )
    peaks = {}
    for name, runs in streamed.items():
        seconds = _timing.spread([s for s, _ in runs])
        peak = _timing.spread([m for _, m in runs])
        peaks[name] = peak.median
        size = int(FS) * lengths[name] * CHANNELS * 2 / MiB
        print(
            f"  {lengths[name] / 60:7.1f} min ({size:6.0f} MiB): streamed {seconds.show()} s, "
            f"peak resident {peak.show(0)} MiB"
        )
    seconds = _timing.spread([s for s, _ in whole])
    peak = _timing.spread([m for _, m in whole])
    print(
        f"  {base / 60:7.1f} min whole-signal: {seconds.show()} s, peak resident {peak.show(0)} MiB"
    )
    middle = peaks["the length"]
    spread_of_peaks = max(abs(value / middle - 1) for value in peaks.values())
    ratio = _timing.spread(
        [a / b for (a, _), (b, _) in zip(streamed["the length"], whole, strict=True)]
    )
    print(
        f"  streamed: peak memory at most {max(peaks.values()):.0f} MiB (goal <= 300 MB), "
        f"within {spread_of_peaks:.1%} of the middle length's (goal: 10%); "
        f"time {ratio.show()}x the whole-signal command's (goal <= 0.8x)"
    )
    print(f"  largest difference between the two outputs: {steps} step(s) of 16-bit")
    print(f"  while it ran: {watch.load.describe()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.partition("\n\n")[0])
    parser.add_argument("case", choices=["memory", "dask", "cli"], nargs="?", default="memory")
    parser.add_argument("--log2-samples", type=int, help="26 for memory, 28 for dask")
    parser.add_argument("--log2-chunk", type=int, default=24, help="dask's chunks (24)")
    parser.add_argument("--rounds", type=int, default=5, help="memory's rounds (5)")
    parser.add_argument("--hours", type=float, default=1.0, help="cli's middle length (1)")
    parser.add_argument("--runs", type=int, default=2, help="cli's runs of each command (2)")
    _timing.add_pages_option(parser)
    options = parser.parse_args()
    _timing.settle_environment(options.huge_pages)
    print(f"{_timing.machine()}; {_timing.numpy_pages()}")
    if options.case == "memory":
        options.log2_samples = options.log2_samples or 26
        in_memory(options)
    elif options.case == "cli":
        command_line(options)
    else:
        options.log2_samples = options.log2_samples or 28
        dask_case(options)


if __name__ == "__main__":
    main()
