"""The filters end to end against the pipelines a user writes by hand, measured side by side.

Run:  python benchmarks/bench_filter.py          (a few minutes; --quick for a smoke run)

Workloads A to E are each timed as four cases, interleaved round after round, and the medians
compared: vumo's filter; the hand NumPy pipeline (numpy.fft.rfft, multiply by the same vumo
template, numpy.fft.irfft); the hand scipy.fft pipeline with workers=-1 (the same, with the
template built beforehand and the same zero-padding to a fast length); and
scipy.signal.sosfiltfilt with an 8th-order Butterworth, a different filter shown for scale.
Memory is measured for each case in a fresh process, after one warm-up call (so that vumo's
template is cached as the hand pipelines' is built beforehand): the peak that a repeated call
adds, traced (NumPy's allocations, via tracemalloc) and resident (the kernel's high-water mark,
FFT scratch included), each over the input's size.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft
import scipy.signal

import vumo

Array = npt.NDArray[Any]


@dataclass(frozen=True)
class Workload:
    label: str
    shape: tuple[int, ...]
    dtype: type[np.floating[Any]]
    fs: float
    kind: str
    cutoffs: tuple[float, ...]
    axis: int
    rounds: int

    def signal(self) -> Array:
        values = np.random.default_rng(0).standard_normal(self.shape, dtype=self.dtype)
        return values


WORKLOADS = {
    "A": Workload("1 x 2^22 float64, lowpass 1 kHz at 44.1 kHz", (2**22,), np.float64, 44_100.0, "lowpass", (1_000.0,), -1, 7),
    "B": Workload("1 x 26,460,001 float32 (awkward length), lowpass", (26_460_001,), np.float32, 44_100.0, "lowpass", (1_000.0,), -1, 3),
    "C": Workload("64 x 2^20 float32, bandpass 300-3400 Hz at 48 kHz", (64, 2**20), np.float32, 48_000.0, "bandpass", (300.0, 3_400.0), -1, 3),
    "D": Workload("(2^20, 8) float64 along axis 0, lowpass", (2**20, 8), np.float64, 48_000.0, "lowpass", (1_000.0,), 0, 7),
    "E": Workload("one call on 4,096 float64 samples, lowpass", (4_096,), np.float64, 44_100.0, "lowpass", (1_000.0,), -1, 15),
}  # fmt: skip

CASES = ("vumo", "hand NumPy", "hand scipy.fft", "sosfiltfilt")
BACKEND_CASE = "vumo, --backend"


def _hand_pipeline(fft: Any, workload: Workload, x: Array, **options: Any) -> Callable[[], Array]:
    """rfft, in-place multiply by vumo's template, irfft, cut back: as a user writes it."""
    axis = workload.axis % x.ndim
    n = x.shape[axis]
    n_fft = scipy.fft.next_fast_len(n, real=True)
    gains = vumo.gain(workload.kind, workload.fs, n_fft, *workload.cutoffs)  # type: ignore[arg-type]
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


def _with_backend(backend: str, case: Callable[[], object]) -> Callable[[], object]:
    module = importlib.import_module(backend)

    def run() -> object:
        with scipy.fft.set_backend(module, only=True):
            return case()

    return run


def make_case(
    name: str, workload: Workload, x: Array, backend: str | None = None
) -> Callable[[], object]:
    if name == BACKEND_CASE and backend is not None:
        return _with_backend(backend, make_case("vumo", workload, x))
    if name == "vumo":
        filters: dict[str, Callable[..., Array]] = {
            "lowpass": vumo.lowpass,
            "highpass": vumo.highpass,
            "bandpass": vumo.bandpass,
        }
        run = filters[workload.kind]
        return lambda: run(x, workload.fs, *workload.cutoffs, axis=workload.axis)
    if name == "hand NumPy":
        return _hand_pipeline(np.fft, workload, x)
    if name == "hand scipy.fft":
        return _hand_pipeline(scipy.fft, workload, x, workers=-1)
    return _sosfiltfilt(workload, x)


def medians(cases: dict[str, Callable[[], object]], rounds: int) -> dict[str, float]:
    """Median wall time per call of each case over ``rounds`` interleaved rounds."""
    numbers = {}
    for name, case in cases.items():
        start = time.perf_counter()
        case()  # warm-up, and the number of calls that makes a sample last about 20 ms
        numbers[name] = max(1, min(1000, int(20e-3 / max(time.perf_counter() - start, 1e-7))))
    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, case in cases.items():
            start = time.perf_counter()
            for _ in range(numbers[name]):
                case()
            times[name].append((time.perf_counter() - start) / numbers[name])
    return {name: statistics.median(samples) for name, samples in times.items()}


def _resident_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def measure_memory(workload_name: str, case_name: str) -> dict[str, float]:
    """Peak traced and resident memory that one repeated call adds, over the input's size."""
    workload = WORKLOADS[workload_name]
    x = workload.signal()
    case = make_case(case_name, workload, x)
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


def memory_in_fresh_process(workload: str, case: str) -> dict[str, float]:
    run = subprocess.run(
        [sys.executable, __file__, "--memory", workload, case],
        capture_output=True,
        text=True,
        check=True,
    )
    result: dict[str, float] = json.loads(run.stdout)
    return result


def machine() -> str:
    model = "unknown CPU"
    cpuinfo = Path("/proc/cpuinfo")
    if cpuinfo.exists():
        for line in cpuinfo.read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return (
        f"{model}, {cores} cores; Python {platform.python_version()}, NumPy {np.__version__}, "
        f"SciPy {scipy.__version__}"
    )


def _ratio(mine: float, theirs: float) -> str:
    # Small calls take their memory from the allocator's free lists: nothing resident to compare.
    return f"{mine / theirs:.2f}" if theirs > 0.01 else "-"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round each: a smoke run")
    parser.add_argument("--only", default="ABCDE", help="workloads to run, e.g. CD")
    parser.add_argument("--no-sosfiltfilt", action="store_true", help="skip the slow reference")
    parser.add_argument(
        "--backend",
        help="also time vumo with this scipy.fft backend module, e.g. "
        "mkl_fft.interfaces.scipy_fft, as a ratio to vumo with scipy.fft's own",
    )
    parser.add_argument("--memory", nargs=2, metavar=("WORKLOAD", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        print(json.dumps(measure_memory(*args.memory)))
        return
    cases_run = [c for c in CASES if not (args.no_sosfiltfilt and c == "sosfiltfilt")]
    if args.backend:
        cases_run.append(BACKEND_CASE)
    print(machine())
    print("time: vumo's median per call, and vumo's time over each peer's (below 1: vumo faster)")
    print("memory: peak a repeated call adds, over the input size, traced / resident\n")
    columns = {"hand NumPy": "/NumPy", "hand scipy.fft": "/scipy", "sosfiltfilt": "/sosff"}
    header = f"{'':2} {'vumo':>9}" + "".join(f" {columns[c]:>7}" for c in cases_run if c in columns)
    header += "   memory vumo | scipy.fft | ratio (traced, resident)"
    print(header)
    for name in args.only:
        workload = WORKLOADS[name]
        x = workload.signal()
        cases = {case: make_case(case, workload, x, args.backend) for case in cases_run}
        times = medians(cases, 1 if args.quick else workload.rounds)
        del cases, x
        memory = {case: memory_in_fresh_process(name, case) for case in ("vumo", "hand scipy.fft")}
        mine, theirs = memory["vumo"], memory["hand scipy.fft"]
        line = f"{name:2} {times['vumo'] * 1e3:7.2f}ms"
        for peer in cases_run[1:]:
            if peer != BACKEND_CASE:
                line += f" {times['vumo'] / times[peer]:7.2f}"
        line += (
            f"   {mine['traced']:.2f}/{mine['resident']:.2f} | "
            f"{theirs['traced']:.2f}/{theirs['resident']:.2f} | "
            f"{_ratio(mine['traced'], theirs['traced'])}, "
            f"{_ratio(mine['resident'], theirs['resident'])}"
        )
        if args.backend:
            line += f"   backend/own {times[BACKEND_CASE] / times['vumo']:.2f}"
        print(line, f" ({workload.label})", flush=True)


if __name__ == "__main__":
    main()
