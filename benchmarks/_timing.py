"""Timing shared by the benchmarks: shuffled interleaved rounds, medians with their quartiles,
the machine's load over a measurement, and a process on ordinary memory pages.

A benchmark script beside this file imports it as ``import _timing`` (the script's folder is
first on the path when it runs). The pieces, in the order a benchmark uses them:

- ``add_pages_option(parser)``, then ``settle_environment(args.huge_pages)`` at the start of
  ``main()``: runs the script again with NUMPY_MADVISE_HUGEPAGE=0 (and any other variables
  given) unless they are set already. NumPy reads that variable when it is imported, so a
  script cannot switch it for itself once NumPy is loaded; the child processes it starts
  inherit it.
- ``interleaved(cases, rounds)``: every case once per round, in a new random order each round,
  so that a slow spell of the machine falls on all cases alike; the seconds per call of each
  case in each round. ``shuffled_rounds`` gives the same orders to a benchmark that times
  something other than a call in this process (a command, say).
- ``spread(samples)`` and ``ratios(times, mine, peer)``: the median with the lower and upper
  quartiles, of times or of the rounds' own ratios (each round's cases ran within seconds of
  each other, so their ratio is steadier than the ratio of two medians).
- ``with LoadWatch() as watch:`` around a measurement, then ``watch.load``: what share of the
  machine other processes (and the host, on a virtual machine) took meanwhile, and the load
  average at both ends.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import platform
import random
import statistics
import sys
import time
from collections.abc import Callable, Iterator, Mapping
from contextlib import AbstractContextManager
from dataclasses import dataclass
from pathlib import Path
from typing import final

Case = Callable[[], object]


def run_with_environment(variables: Mapping[str, str]) -> None:
    """Replace this process with a new run of the same command line with ``variables`` set,
    unless they all have those values already. Call it before the measurement: the new process
    starts from the top, with the environment it needs from its first import on."""
    if all(os.environ.get(name) == value for name, value in variables.items()):
        return
    sys.stdout.flush()
    sys.stderr.flush()
    environment = {**os.environ, **variables}
    os.execve(sys.executable, [sys.executable, *sys.argv], environment)


def add_pages_option(parser: argparse.ArgumentParser) -> None:
    """The benchmarks' switch back to NumPy's default of huge pages."""
    parser.add_argument(
        "--huge-pages",
        action="store_true",
        help="leave NumPy's huge-page request on (its default) instead of ordinary pages",
    )


def settle_environment(huge_pages: bool, **variables: str) -> None:
    """Run this script again on ordinary pages (unless ``huge_pages``) and with ``variables``,
    unless the environment holds them already."""
    pages = {} if huge_pages else {"NUMPY_MADVISE_HUGEPAGE": "0"}
    run_with_environment({**pages, **variables})


def numpy_pages() -> str:
    """Whether NumPy asks the kernel for huge pages on its large arrays, and what the kernel
    does with such requests."""
    try:
        from numpy._core import multiarray
    except ImportError:  # NumPy 1
        from numpy.core import multiarray  # type: ignore[no-redef]
    asks = getattr(multiarray, "_get_madvise_hugepage", lambda: None)()
    request = {True: "huge pages requested", False: "ordinary pages", None: "unknown"}[asks]
    setting = os.environ.get("NUMPY_MADVISE_HUGEPAGE", "unset")
    policy = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    kernel = policy.read_text().strip() if policy.exists() else "unknown"
    return f"{request} (NUMPY_MADVISE_HUGEPAGE={setting}; kernel's huge pages: {kernel})"


def machine() -> str:
    """The processor, its cores for this process, the interpreter and the array libraries."""
    model = platform.processor() or platform.machine()
    cpuinfo = Path("/proc/cpuinfo")
    if cpuinfo.exists():
        for line in cpuinfo.read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    versions = [f"Python {platform.python_version()}"]
    for module in ("numpy", "scipy"):
        if module in sys.modules:
            versions.append(f"{module} {getattr(sys.modules[module], '__version__', '?')}")
    niceness = os.nice(0) if hasattr(os, "nice") else 0
    return f"{model}, {cores} cores; {', '.join(versions)}; niceness {niceness}"


def calls_per_sample(case: Case, seconds: float = 20e-3, most: int = 1000) -> int:
    """Calls of ``case`` that make one sample last about ``seconds``, so that the clock's
    resolution and the loop around short calls do not count. The call made to find out is
    also the case's warm-up: its code, its caches and its memory touched once."""
    start = time.perf_counter()
    case()
    once = time.perf_counter() - start
    return max(1, min(most, int(seconds / max(once, 1e-9))))


def shuffled_rounds(names: list[str], rounds: int, seed: int = 0) -> Iterator[list[str]]:
    """``rounds`` orders of ``names``, each shuffled anew (reproducibly, from ``seed``)."""
    generator = random.Random(seed)
    for _ in range(rounds):
        order = list(names)
        generator.shuffle(order)
        yield order


def interleaved(
    cases: Mapping[str, Case],
    rounds: int,
    *,
    sample_seconds: float = 20e-3,
    most_calls: int = 1000,
    contexts: Mapping[str, Callable[[], AbstractContextManager[object]]] | None = None,
    seed: int = 0,
) -> dict[str, list[float]]:
    """Seconds per call of each case in each of ``rounds`` rounds.

    Each round runs every case once (a sample of as many calls as last about
    ``sample_seconds``, at most ``most_calls``), in an order shuffled anew each round: a case
    that always followed another would inherit what that one leaves behind (a cache it filled,
    memory it freed, threads still spinning). A case named in ``contexts`` runs each sample inside the context
    that its entry makes (a ``scipy.fft`` backend, say), entered once per sample as a user
    enters it once around their calls.
    """
    contexts = contexts or {}

    def context(name: str) -> AbstractContextManager[object]:
        make = contexts.get(name)
        return make() if make is not None else contextlib.nullcontext()

    numbers = {}
    for name in cases:
        with context(name):
            numbers[name] = calls_per_sample(cases[name], sample_seconds, most_calls)
    times: dict[str, list[float]] = {name: [] for name in cases}
    for order in shuffled_rounds(list(cases), rounds, seed):
        for name in order:
            case, number = cases[name], numbers[name]
            with context(name):
                start = time.perf_counter()
                for _ in range(number):
                    case()
                times[name].append((time.perf_counter() - start) / number)
    return times


@dataclass(frozen=True)
class Spread:
    """A median and the quartiles around it."""

    median: float
    low: float
    high: float

    def __iter__(self) -> Iterator[float]:
        return iter((self.low, self.median, self.high))

    def show(self, digits: int = 2) -> str:
        return f"{self.median:.{digits}f} [{self.low:.{digits}f}-{self.high:.{digits}f}]"


def spread(samples: list[float]) -> Spread:
    """The median of ``samples`` with their lower and upper quartiles (inclusive method: never
    outside the samples)."""
    if len(samples) == 1:
        return Spread(samples[0], samples[0], samples[0])
    low, median, high = statistics.quantiles(samples, n=4, method="inclusive")
    return Spread(median, low, high)


def ratios(times: Mapping[str, list[float]], mine: str, peer: str) -> Spread:
    """The spread of ``mine``'s time over ``peer``'s, round by round."""
    return spread([a / b for a, b in zip(times[mine], times[peer], strict=True)])


def _unit(seconds: float) -> tuple[str, float]:
    if seconds >= 1.0:
        return "s", 1.0
    if seconds >= 1e-3:
        return "ms", 1e3
    return "us", 1e6


def duration(seconds: float) -> str:
    """A time per call in the unit that reads best."""
    unit, scale = _unit(seconds)
    return f"{seconds * scale:.3g} {unit}"


def duration_spread(samples: list[float]) -> str:
    """The median time per call with its quartiles, in the median's unit and to its three
    significant digits."""
    middle = spread(samples)
    unit, scale = _unit(middle.median)
    decimals = max(0, 2 - math.floor(math.log10(middle.median * scale)))
    low, median, high = (f"{value * scale:.{decimals}f}" for value in middle)
    return f"{median} {unit} [{low}-{high}]"


# --- the machine's load ---------------------------------------------------------------------


@dataclass(frozen=True)
class CpuSnapshot:
    """The machine's CPU counters and this process's CPU time at one moment (Linux)."""

    wall: float
    busy: float  # seconds of CPU time spent working, all CPUs and processes
    stolen: float  # seconds the host took from this virtual machine's CPUs
    total: float  # seconds of CPU time that passed, all CPUs
    own: float  # seconds of CPU time of this process and the children it has waited for
    load_average: float  # over the last minute


def _proc_stat_seconds() -> tuple[float, float, float]:
    stat = Path("/proc/stat")
    if not stat.exists():
        return 0.0, 0.0, 0.0
    fields = [float(value) for value in stat.read_text().split("\n", 1)[0].split()[1:]]
    # user nice system idle iowait irq softirq steal (guest time is inside user already)
    user, nice, system, idle, iowait, irq, softirq, steal = (fields + [0.0] * 8)[:8]
    tick = float(os.sysconf("SC_CLK_TCK"))
    busy = user + nice + system + irq + softirq
    return busy / tick, steal / tick, (busy + idle + iowait + steal) / tick


def cpu_snapshot() -> CpuSnapshot:
    busy, stolen, total = _proc_stat_seconds()
    times = os.times()
    own = times.user + times.system + times.children_user + times.children_system
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return CpuSnapshot(time.perf_counter(), busy, stolen, total, own, load)


@dataclass(frozen=True)
class Load:
    """What the rest of the machine did while something was measured."""

    others: float  # share of all CPU time that other processes used
    stolen: float  # share that the host took
    load_start: float
    load_end: float

    def busy(self, threshold: float) -> bool:
        return self.others + self.stolen > threshold

    def describe(self) -> str:
        return (
            f"others {self.others:.0%}, stolen {self.stolen:.0%}, "
            f"load {self.load_start:.1f}->{self.load_end:.1f}"
        )


def load_between(start: CpuSnapshot, end: CpuSnapshot) -> Load:
    total = end.total - start.total
    if total <= 0:
        return Load(float("nan"), float("nan"), start.load_average, end.load_average)
    others = (end.busy - start.busy) - (end.own - start.own)
    return Load(
        max(0.0, others / total),
        (end.stolen - start.stolen) / total,
        start.load_average,
        end.load_average,
    )


@final
class LoadWatch:
    """``with LoadWatch() as watch:`` around a measurement; ``watch.load`` after it."""

    load: Load

    def __enter__(self) -> LoadWatch:
        self._start = cpu_snapshot()
        return self

    def __exit__(self, *exception: object) -> None:
        self.load = load_between(self._start, cpu_snapshot())
