"""The filters end to end against the pipelines a user writes by hand, measured side by side.

Run:  python benchmarks/bench_filter.py          (about 5 minutes; --quick for a smoke run)

Workloads A to E are each timed as four cases in one process, every case once per round in an
order shuffled each round, 11 rounds: vumo's filter; the hand NumPy pipeline (numpy.fft.rfft,
multiply by the same vumo template, numpy.fft.irfft); the hand scipy.fft pipeline with
workers=-1 (the same, with the template built beforehand and the same zero-padding to a fast
length); and scipy.signal.sosfiltfilt with an 8th-order Butterworth, a different filter shown
for scale. vumo's time is printed as a median with its quartiles; against each peer, the median
and quartiles of the rounds' own ratios. Memory is measured for each case in a fresh process,
after one warm-up call (so that vumo's template is cached as the hand pipelines' is built
beforehand): the peak that a repeated call adds, traced (NumPy's allocations, via tracemalloc)
and resident (the kernel's high-water mark, FFT scratch included), each over the input's size.

The script runs itself again with NUMPY_MADVISE_HUGEPAGE=0 (ordinary 4 KiB pages) unless given
--huge-pages: on a virtual machine, huge pages freed by one case go back to the host and fault
in slowly for the next (a fresh 256 MiB array once took 2.7 s where its median was 63 ms), and
the ratios moved with them. Ordinary pages make a fresh array dearer but steadier (README.md). Each workload's line says how much of the machine other processes took
while it ran, and is marked BUSY past --busy (a tenth by default).

With --backend MODULE (a scipy.fft backend, e.g. mkl_fft.interfaces.scipy_fft), three more
cases join the same rounds: vumo under that backend, the hand scipy.fft pipeline under it, and
for mkl_fft the hand pipeline calling mkl_fft.rfft and mkl_fft.irfft directly. With a backend
the script sets KMP_BLOCKTIME=0 (MKL's OpenMP threads then sleep as soon as a call ends)
unless it is set already; see README.md.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import os
import subprocess
import sys
import tracemalloc
from collections.abc import Callable
from contextlib import AbstractContextManager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import _timing
import numpy as np
import numpy.typing as npt
import scipy.fft
import scipy.signal

import vumo

Array = npt.NDArray[Any]


@dataclass(frozen=True)
class Goal:
    """vumo's time at most ``time`` times ``peer``'s; under a backend, at most ``backend``
    times the hand pipeline on the same FFT; traced memory at most ``traced`` times the hand
    scipy.fft pipeline's, where there is a goal for it."""

    peer: str
    time: float
    backend: float
    traced: float | None = None


@dataclass(frozen=True)
class Workload:
    label: str
    shape: tuple[int, ...]
    dtype: type[np.floating[Any]]
    fs: float
    kind: str
    cutoffs: tuple[float, ...]
    axis: int
    goal: Goal

    def signal(self) -> Array:
        values = np.random.default_rng(0).standard_normal(self.shape, dtype=self.dtype)
        return values


SCIPY = "hand scipy.fft"
WORKLOADS = {
    "A": Workload("1 x 2^22 float64, lowpass 1 kHz at 44.1 kHz", (2**22,), np.float64, 44_100.0, "lowpass", (1_000.0,), -1, Goal(SCIPY, 1.05, 1.1)),
    "B": Workload("1 x 26,460,001 float32 (awkward length), lowpass", (26_460_001,), np.float32, 44_100.0, "lowpass", (1_000.0,), -1, Goal(SCIPY, 1.05, 1.1, traced=1.0)),
    "C": Workload("64 x 2^20 float32, bandpass 300-3400 Hz at 48 kHz", (64, 2**20), np.float32, 48_000.0, "bandpass", (300.0, 3_400.0), -1, Goal(SCIPY, 1.15, 1.1, traced=0.6)),
    "D": Workload("(2^20, 8) float64 along axis 0, lowpass", (2**20, 8), np.float64, 48_000.0, "lowpass", (1_000.0,), 0, Goal(SCIPY, 1.0, 1.1, traced=0.65)),
    "E": Workload("one call on 4,096 float64 samples, lowpass", (4_096,), np.float64, 44_100.0, "lowpass", (1_000.0,), -1, Goal("hand NumPy", 1.0, 1.5)),
}  # fmt: skip

CASES = ("vumo", "hand NumPy", SCIPY, "sosfiltfilt")
# The cases that a --backend adds.
UNDER = "vumo under the backend"
HAND_UNDER = "hand scipy.fft under the backend"
HAND_MKL = "hand mkl_fft"
ROUNDS = 11
# The whole-signal filter against the same pipeline by hand: the explicit roll-off, which both
# transform whole at the signal's fast length. The default (a transition, in blocks on long
# signals) against it: bench_default.py.
WHOLE: dict[str, Any] = {"transition": None}


def _hand_pipeline(fft: Any, workload: Workload, x: Array, **options: Any) -> Callable[[], Array]:
    """rfft, in-place multiply by vumo's template, irfft, cut back: as a user writes it."""
    axis = workload.axis % x.ndim
    n = x.shape[axis]
    n_fft = scipy.fft.next_fast_len(n, real=True)
    gains = vumo.gain(workload.kind, workload.fs, n_fft, *workload.cutoffs, **WHOLE)  # type: ignore[arg-type]
    shape = [1] * x.ndim
    shape[axis] = -1
    template = gains.astype(x.dtype).reshape(shape)
    signal_part = (slice(None),) * axis + (slice(0, n),)

    def run() -> Array:
        spectrum = fft.rfft(x, n=n_fft, axis=axis, **options)
        spectrum *= template
        filtered: Array = fft.irfft(spectrum, n=n_fft, axis=axis, **options)
        return filtered[signal_part]

    return run


def _sosfiltfilt(workload: Workload, x: Array) -> Callable[[], Array]:
    if workload.kind == "bandpass":
        # A band-pass design of order 4 has 8 poles: the same order as the low-pass below.
        sos = scipy.signal.butter(4, workload.cutoffs, "bandpass", fs=workload.fs, output="sos")
    else:
        sos = scipy.signal.butter(
            8, workload.cutoffs[0], workload.kind, fs=workload.fs, output="sos"
        )
    return lambda: scipy.signal.sosfiltfilt(sos, x, axis=workload.axis)


def _vumo(workload: Workload, x: Array) -> Callable[[], Array]:
    filters: dict[str, Callable[..., Array]] = {
        "lowpass": vumo.lowpass,
        "highpass": vumo.highpass,
        "bandpass": vumo.bandpass,
    }
    run = filters[workload.kind]
    return lambda: run(x, workload.fs, *workload.cutoffs, axis=workload.axis, **WHOLE)


def make_case(name: str, workload: Workload, x: Array) -> Callable[[], object]:
    if name in ("vumo", UNDER):
        return _vumo(workload, x)
    if name == "hand NumPy":
        return _hand_pipeline(np.fft, workload, x)
    if name in (SCIPY, HAND_UNDER):
        return _hand_pipeline(scipy.fft, workload, x, workers=-1)
    if name == HAND_MKL:
        # mkl_fft's own functions take no workers: they use MKL's threads, every core by default.
        return _hand_pipeline(importlib.import_module("mkl_fft"), workload, x)
    return _sosfiltfilt(workload, x)


def backend_cases(backend: str | None) -> list[str]:
    if backend is None:
        return []
    extra = [UNDER, HAND_UNDER]
    if backend.split(".")[0] == "mkl_fft":
        extra.append(HAND_MKL)
    return extra


def backend_hand(extra: list[str]) -> str:
    """The hand pipeline that vumo under a backend is held to: the direct calls where there
    are any, else scipy.fft's under the same backend."""
    return HAND_MKL if HAND_MKL in extra else HAND_UNDER


def backend_contexts(
    backend: str | None,
) -> dict[str, Callable[[], AbstractContextManager[object]]]:
    """The cases that run inside ``scipy.fft.set_backend``, and how to enter it."""
    if backend is None:
        return {}
    module = importlib.import_module(backend)
    return {name: lambda: scipy.fft.set_backend(module, only=True) for name in (UNDER, HAND_UNDER)}


def backend_calls(backend: str, case: Callable[[], object]) -> int:
    """How many transforms one call of ``case`` hands to ``backend`` when the caller sets it:
    none means the filter ran on SciPy's own FFT all the same (threads of its own, say, that
    the caller's ``set_backend`` did not reach)."""
    module = importlib.import_module(backend)
    calls = []

    class Counting:
        __ua_domain__ = module.__ua_domain__

        @staticmethod
        def __ua_function__(method: Any, args: Any, kwargs: Any) -> Any:
            calls.append(method)
            return module.__ua_function__(method, args, kwargs)

    with scipy.fft.set_backend(Counting, only=True):
        case()
    return len(calls)


def _resident_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def measure_memory(workload_name: str, case_name: str, backend: str | None) -> dict[str, float]:
    """Peak traced and resident memory that one repeated call adds, over the input's size."""
    workload = WORKLOADS[workload_name]
    x = workload.signal()
    case = make_case(case_name, workload, x)
    enter = backend_contexts(backend).get(case_name, contextlib.nullcontext)
    with enter():
        case()
        # Writing 5 resets the process's resident high-water mark (Linux).
        Path("/proc/self/clear_refs").write_text("5")
        resident_before = _resident_kib("VmRSS")
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
        result = case()
        traced_peak = tracemalloc.get_traced_memory()[1] - traced_before
        tracemalloc.stop()
        resident_peak = (_resident_kib("VmHWM") - resident_before) * 1024
    del result
    return {"traced": traced_peak / x.nbytes, "resident": resident_peak / x.nbytes}


def memory_in_fresh_process(workload: str, case: str, backend: str | None) -> dict[str, float]:
    command = [sys.executable, __file__, "--memory", workload, case]
    if backend is not None:
        command += ["--backend", backend]
    run = subprocess.run(command, capture_output=True, text=True, check=True)
    result: dict[str, float] = json.loads(run.stdout)
    return result


# How the goal column names the peer it compares with.
SHORT_NAMES = {
    "hand NumPy": "NumPy",
    SCIPY: "scipy",
    "vumo": "vumo, SciPy FFT",
    HAND_UNDER: "hand scipy, bknd",
    HAND_MKL: "hand mkl_fft",
}


def _verdict(value: float, goal: float, peer: str = SCIPY, digits: int = 2) -> str:
    met = "met" if value <= goal else "NOT met"
    name = SHORT_NAMES[peer].removeprefix("hand ")
    return f"/{name} {value:.{digits}f} <= {goal:.2f} {met}"


def _memory_ratio(mine: float, theirs: float) -> float | None:
    # Small calls take their memory from the allocator's free lists, and the little that shows
    # as resident is the allocator's whim: nothing to compare below half the input.
    return mine / theirs if theirs > 0.5 else None


def _cell(value: str, width: int = 19) -> str:
    return f"{value:<{width}}"


def time_cells(
    times: dict[str, list[float]], mine: str, peers: list[str], goal: tuple[str, float]
) -> str:
    """``mine``'s median time and its ratios to each peer, with quartiles, and the goal."""
    line = _cell(_timing.duration_spread(times[mine]), TIME_WIDTH)
    for peer in peers:
        line += _cell(_timing.ratios(times, mine, peer).show())
    peer, bound = goal
    return line + _cell(_verdict(_timing.ratios(times, mine, peer).median, bound, peer), 30)


def memory_line(name: str, memory: dict[str, dict[str, float]], mine: str, peer: str) -> str:
    a, b = memory[mine], memory[peer]
    shares = [_memory_ratio(a[kind], b[kind]) for kind in ("traced", "resident")]
    return (
        f"{name:2} "
        + _cell(f"{a['traced']:.2f} / {a['resident']:.2f}")
        + _cell(f"{b['traced']:.2f} / {b['resident']:.2f}")
        + _cell(", ".join("-" if r is None else f"{r:.2f}" for r in shares))
    )


# The first column of the time tables: a median and its quartiles.
TIME_WIDTH = 22


def _row(cells: list[str], last: str = "", first: int = 19) -> str:
    head = _cell(cells[0], first) + "".join(_cell(c) for c in cells[1:])
    return ("   " + head + last).rstrip()


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="3 rounds each: a smoke run")
    parser.add_argument("--rounds", type=int, help=f"rounds per workload (default {ROUNDS})")
    parser.add_argument("--only", default="ABCDE", help="workloads to run, e.g. CD")
    parser.add_argument("--no-sosfiltfilt", action="store_true", help="skip the slow reference")
    _timing.add_pages_option(parser)
    parser.add_argument(
        "--busy",
        type=float,
        default=0.1,
        help="mark a workload BUSY when other processes and the host took more than this "
        "share of the machine while it ran (default 0.1)",
    )
    parser.add_argument(
        "--backend",
        help="also time vumo and the hand pipelines under this scipy.fft backend module, "
        "e.g. mkl_fft.interfaces.scipy_fft",
    )
    parser.add_argument("--json", type=Path, help="also write every sample to this file")
    parser.add_argument("--memory", nargs=2, metavar=("WORKLOAD", "CASE"), help=argparse.SUPPRESS)
    return parser.parse_args()


def print_header(args: argparse.Namespace, rounds: int, cases: int) -> None:
    print(_timing.machine())
    print(f"pages: {_timing.numpy_pages()}")
    if args.backend is not None:
        print(
            f"backend: {args.backend}; KMP_BLOCKTIME={os.environ.get('KMP_BLOCKTIME', 'unset')}, "
            f"MKL_NUM_THREADS={os.environ.get('MKL_NUM_THREADS', 'unset')}"
        )
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    print(f"load average at the start: {load} (1, 5, 15 minutes)")
    print(f"{rounds} rounds, each of the {cases} cases once a round, in a shuffled order")
    print("time: vumo's median per call [quartiles]; against each peer, the median [quartiles]")
    print("of the rounds' ratios vumo / peer (below 1: vumo faster)")
    for name in args.only:
        print(f"  {name}: {WORKLOADS[name].label}")
    print()


def print_memory(results: dict[str, Any]) -> None:
    print("\nmemory: the peak a repeated call adds over the input size, traced / resident")
    print(_row(["vumo", SCIPY, "ratio", "goal (traced)"]))
    for name, result in results.items():
        line = memory_line(name, result["memory"], "vumo", SCIPY)
        traced_goal = WORKLOADS[name].goal.traced
        if traced_goal is not None:
            ratio = result["memory"]["vumo"]["traced"] / result["memory"][SCIPY]["traced"]
            # Three digits: a goal of 1.0 missed by a few bytes shows as missed.
            line += _verdict(ratio, traced_goal, digits=3)
        print(line.rstrip())


def print_backend(backend: str, extra: list[str], results: dict[str, Any]) -> None:
    hand = backend_hand(extra)
    peers = ["vumo", *extra[1:]]
    print(f"\nunder {backend}: vumo's median per call, and its time over each case")
    print(_row(["vumo, backend", *(f"/ {SHORT_NAMES[c]}" for c in peers), "goal"], "", TIME_WIDTH))
    for name, result in results.items():
        goal = (hand, WORKLOADS[name].goal.backend)
        line = f"{name:2} {time_cells(result['times'], UNDER, peers, goal)}"
        if not result["backend_calls"]:
            line += "vumo's transforms did NOT reach the backend"
        print(line.rstrip())
    print("\nmemory under the backend, traced / resident")
    print(_row(["vumo", SHORT_NAMES[hand], "ratio"]))
    for name, result in results.items():
        print(memory_line(name, result["memory"], UNDER, hand).rstrip())


def main() -> None:
    args = parse_arguments()
    # MKL's OpenMP threads spin after each call unless told otherwise; see README.md.
    spin = {"KMP_BLOCKTIME": "0"} if args.backend and "KMP_BLOCKTIME" not in os.environ else {}
    _timing.settle_environment(args.huge_pages, **spin)
    if args.memory:
        workload, case = args.memory
        print(json.dumps(measure_memory(workload, case, args.backend)))
        return
    rounds = args.rounds or (3 if args.quick else ROUNDS)
    peers = [c for c in CASES if not (args.no_sosfiltfilt and c == "sosfiltfilt")]
    extra = backend_cases(args.backend)
    contexts = backend_contexts(args.backend)
    print_header(args, rounds, len(peers + extra))
    header = ["vumo", *(f"/ {p}" for p in peers[1:])]
    print(_row(header, _cell("goal", 30) + "load while it ran", TIME_WIDTH))
    results: dict[str, Any] = {}
    with _timing.LoadWatch() as whole_run:
        for name in args.only:
            workload = WORKLOADS[name]
            x = workload.signal()
            cases = {case: make_case(case, workload, x) for case in peers + extra}
            reached = backend_calls(args.backend, cases[UNDER]) if extra else None
            with _timing.LoadWatch() as watch:
                times = _timing.interleaved(cases, rounds, contexts=contexts)
            del cases, x
            goal = (workload.goal.peer, workload.goal.time)
            load = ("BUSY: " if watch.load.busy(args.busy) else "quiet: ") + watch.load.describe()
            print(f"{name:2} {time_cells(times, 'vumo', peers[1:], goal)}{load}", flush=True)
            measured = ["vumo", SCIPY] + ([UNDER, backend_hand(extra)] if extra else [])
            memory = {c: memory_in_fresh_process(name, c, args.backend) for c in measured}
            results[name] = {
                "times": times,
                "memory": memory,
                "load": vars(watch.load),
                "backend_calls": reached,
            }
    print_memory(results)
    if extra:
        print_backend(args.backend, extra, results)
    print(f"\nthe whole run: {whole_run.load.describe()}")
    if args.json is not None:
        args.json.write_text(json.dumps({"rounds": rounds, "workloads": results}, indent=1))


if __name__ == "__main__":
    main()
