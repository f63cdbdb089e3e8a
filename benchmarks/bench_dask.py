"""Filter a multichannel signal of 1 GiB on a local Dask cluster: one worker against two.

    python benchmarks/bench_dask.py [--channels 64] [--samples 4194304] [--dtype float32]

The signal is generated lazily on the workers (the driver never holds it) in chunks that split
the time axis, as a recording read piece by piece would be, and each run reduces the filtered
signal to one RMS per channel. Every cluster is new, so the peak resident memory of a worker
process (its high-water mark) belongs to that run; the memory a worker holds after start-up and
a first small job is printed beside it. The run without the filter (generate and reduce only)
is the baseline from which the filter's own time is taken. The same blocks filtered with the
NumPy path by one and by two plain processes show what the shared cores give in this run.
Results are checked: the two clusters agree bit for bit, and one block equals the NumPy path.
Everything runs on ordinary memory pages (NUMPY_MADVISE_HUGEPAGE=0, which the worker processes
inherit) unless --huge-pages is given; how much of the machine other processes took meanwhile
is printed at the end.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import resource
import time
from typing import Any

import _timing
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import vumo

FS = 48_000.0
FC_LOW, FC_HIGH = 300.0, 3_400.0
CHANNELS_PER_BLOCK = 4
TIME_PIECES = 4
MiB = 2.0**20
GiB = 2.0**30


def peak_rss_bytes() -> int:
    # Linux reports the high-water mark in KiB.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def signal(channels: int, samples: int, dtype: np.dtype[Any]) -> Any:
    chunks = (CHANNELS_PER_BLOCK, -(-samples // TIME_PIECES))
    return da.random.default_rng(2026).standard_normal(
        (channels, samples), chunks=chunks, dtype=dtype
    )


def time_numpy_blocks(shape: tuple[int, int], dtype: np.dtype[Any], count: int) -> float:
    """Seconds to filter ``count`` blocks with the NumPy path, in this process."""
    block = np.random.default_rng(1).standard_normal(shape).astype(dtype)
    vumo.bandpass(block, FS, FC_LOW, FC_HIGH, d="auto")
    if _start_together is not None:
        _start_together.wait()
    start = time.perf_counter()
    for _ in range(count):
        vumo.bandpass(block, FS, FC_LOW, FC_HIGH, d="auto")
    return time.perf_counter() - start


_start_together: Any = None


def _share_barrier(barrier: Any) -> None:
    global _start_together
    _start_together = barrier


def numpy_two_process_speedup(shape: tuple[int, int], dtype: np.dtype[Any]) -> tuple[float, float]:
    """Seconds per block of the NumPy path alone, and the speedup of two plain processes.

    What this machine gives two processes doing the same work without Dask: the ceiling for
    the Dask speedup, measured now rather than assumed, since the cores are shared.
    """
    count = 3
    context = multiprocessing.get_context("spawn")
    timings = {}
    for processes in (1, 2):
        barrier = context.Barrier(processes)
        with context.Pool(processes, initializer=_share_barrier, initargs=(barrier,)) as pool:
            timings[processes] = pool.starmap(
                time_numpy_blocks, [(shape, dtype, count)] * processes
            )
    alone = timings[1][0]
    return alone / count, 2 * alone / max(timings[2])


def rms(x: Any) -> Any:
    return da.sqrt((x.astype(np.float64) ** 2).mean(axis=1))


def run(n_workers: int, graphs: dict[str, Any], dtype: np.dtype[Any]) -> dict[str, Any]:
    """Compute each graph on a new cluster of ``n_workers`` single-threaded processes."""
    figures: dict[str, Any] = {}
    for name, graph in graphs.items():
        with (
            LocalCluster(
                n_workers=n_workers,
                processes=True,
                threads_per_worker=1,
                dashboard_address=None,
                memory_limit=0,
            ) as cluster,
            Client(cluster) as client,
        ):
            # Imports and the FFT machinery loaded before the clock starts.
            client.compute(rms(vumo.lowpass(signal(8, 4096, dtype), FS, FC_HIGH))).result()
            ready = client.run(peak_rss_bytes)
            start = time.perf_counter()
            values = client.compute(graph).result()
            seconds = time.perf_counter() - start
            peaks = client.run(peak_rss_bytes)
        figures[name] = {
            "seconds": seconds,
            "values": values,
            "ready": sorted(ready.values()),
            "peak": sorted(peaks.values()),
        }
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--channels", type=int, default=64)
    parser.add_argument("--samples", type=int, default=4_194_304)
    parser.add_argument("--dtype", choices=["float32", "float64"], default="float32")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)
    with _timing.LoadWatch() as watch:
        measure(args)
    print(f"{_timing.machine()}; {_timing.numpy_pages()}")
    print(f"while it ran: {watch.load.describe()}")


def measure(args: argparse.Namespace) -> None:
    dtype = np.dtype(args.dtype)

    x = signal(args.channels, args.samples, dtype)
    start = time.perf_counter()
    filtered = vumo.bandpass(x, FS, FC_LOW, FC_HIGH, d="auto")
    build_seconds = time.perf_counter() - start
    block_bytes = CHANNELS_PER_BLOCK * args.samples * dtype.itemsize
    print(
        f"signal: {args.channels} channels x {args.samples} samples {dtype} = "
        f"{x.nbytes / GiB:.2f} GiB in {x.npartitions} chunks; "
        f"filtered in {filtered.npartitions} blocks of {block_bytes / MiB:.0f} MiB "
        f"(bandpass {FC_LOW:g}-{FC_HIGH:g} Hz at {FS:g} Hz, d='auto')"
    )
    print(f"machine: {os.cpu_count()} cores; graph built (d resolved) in {build_seconds:.2f} s")

    per_block, numpy_speedup = numpy_two_process_speedup((CHANNELS_PER_BLOCK, args.samples), dtype)
    graphs = {"generate + RMS": rms(x), "generate + filter + RMS": rms(filtered)}
    results = {workers: run(workers, graphs, dtype) for workers in (1, 2)}

    one, two = results[1], results[2]
    for name in graphs:
        np.testing.assert_array_equal(one[name]["values"], two[name]["values"], strict=True)
    first_block = x[:CHANNELS_PER_BLOCK].compute(scheduler="sync")
    np.testing.assert_array_equal(
        filtered[:CHANNELS_PER_BLOCK].compute(scheduler="sync"),
        vumo.bandpass(first_block, FS, FC_LOW, FC_HIGH, d="auto"),
        strict=True,
    )

    print()
    print(f"{'workers':>7}  {'run':<24} {'wall s':>7}  peak RSS per worker (after start-up)")
    for workers, figures in results.items():
        for name, f in figures.items():
            memory = ", ".join(
                f"{peak / MiB:.0f} MiB ({ready / MiB:.0f})"
                for peak, ready in zip(f["peak"], f["ready"], strict=True)
            )
            print(f"{workers:>7}  {name:<24} {f['seconds']:>7.2f}  {memory}")

    filter_name, base_name = "generate + filter + RMS", "generate + RMS"
    end_to_end = one[filter_name]["seconds"] / two[filter_name]["seconds"]
    filter_one = one[filter_name]["seconds"] - one[base_name]["seconds"]
    filter_two = two[filter_name]["seconds"] - two[base_name]["seconds"]
    print()
    print(
        f"speedup, two workers over one: {end_to_end:.2f}x end to end, "
        f"{filter_one / filter_two:.2f}x for the filter alone "
        f"({filter_one:.2f} s -> {filter_two:.2f} s over the baseline)"
    )
    blocks = filtered.npartitions
    print(
        f"NumPy path in plain processes, no Dask: {per_block:.2f} s per block "
        f"({blocks * per_block:.2f} s for {blocks}); two processes at once: "
        f"{numpy_speedup:.2f}x, the ceiling this machine gave two workers in this run"
    )
    print(
        f"Dask, one worker, filter and rechunk over the baseline: "
        f"{filter_one / blocks:.2f} s per block = {filter_one / (blocks * per_block):.2f} x "
        f"the NumPy path"
    )
    data = x.nbytes
    for workers, figures in results.items():
        f = figures[filter_name]
        worst = max(peak - ready for peak, ready in zip(f["peak"], f["ready"], strict=True))
        print(
            f"{workers} worker(s): the filter run's worst worker grew by {worst / MiB:.0f} MiB "
            f"= {worst / data:.2f} x the {data / GiB:.2f} GiB signal "
            f"= {worst / block_bytes:.1f} x one {block_bytes / MiB:.0f} MiB block"
        )


if __name__ == "__main__":
    main()
