"""The benchmarks' shared timing (quartiles, per-round ratios, shuffled rounds, the load
arithmetic, the re-run on ordinary pages). Nothing here is timed; the benchmarks themselves run
outside the suite (CI runs the filter benchmark's published command once)."""

from __future__ import annotations

import importlib.util
import math
import os
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import pytest

BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"


@pytest.fixture(scope="module")
def timing() -> ModuleType:
    name = "benchmarks_timing"
    spec = importlib.util.spec_from_file_location(name, BENCHMARKS / "_timing.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    # Its dataclasses look their module up by name while they are made.
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    ("samples", "expected"),
    [
        ([5.0], (5.0, 5.0, 5.0)),
        ([3.0, 1.0, 2.0], (1.5, 2.0, 2.5)),
        ([float(v) for v in range(11, 0, -1)], (3.5, 6.0, 8.5)),
        # A wild round moves the median by one sample, not by its size.
        ([1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 50.0], (1.0, 1.0, 1.0)),
    ],
    ids=["one", "unsorted three", "eleven", "one wild round"],
)
def test_spread_is_median_and_inclusive_quartiles(
    timing: ModuleType, samples: list[float], expected: tuple[float, float, float]
) -> None:
    result = timing.spread(samples)
    assert (result.low, result.median, result.high) == pytest.approx(expected)


def test_ratios_pair_the_cases_round_by_round(timing: ModuleType) -> None:
    # The rounds' ratios are 2, 1 and 2: median 2, where the ratio of the medians is 4/3.
    times = {"mine": [2.0, 4.0, 6.0], "peer": [1.0, 4.0, 3.0]}
    assert timing.ratios(times, "mine", "peer").median == 2.0


def test_shuffled_rounds_permute_reproducibly(timing: ModuleType) -> None:
    names = ["vumo", "hand NumPy", "hand scipy.fft", "sosfiltfilt", "extra"]
    rounds = list(timing.shuffled_rounds(names, 11))
    assert len(rounds) == 11
    assert all(sorted(order) == sorted(names) for order in rounds)
    assert rounds == list(timing.shuffled_rounds(names, 11))
    assert len({order[0] for order in rounds}) > 1
    assert names == ["vumo", "hand NumPy", "hand scipy.fft", "sosfiltfilt", "extra"]


def test_interleaved_times_every_case_every_round(timing: ModuleType) -> None:
    calls = {"a": 0, "b": 0}

    def count(name: str) -> None:
        calls[name] += 1

    times = timing.interleaved(
        {"a": lambda: count("a"), "b": lambda: count("b")}, 3, sample_seconds=1e-4, most_calls=5
    )
    assert [len(times["a"]), len(times["b"])] == [3, 3]
    # One warm-up call each, then at most five calls per sample.
    assert all(4 <= n <= 16 for n in calls.values())
    assert all(t > 0 for samples in times.values() for t in samples)


def _snapshot(timing: ModuleType, **fields: float) -> object:
    values = {"wall": 0.0, "busy": 0.0, "stolen": 0.0, "total": 0.0, "own": 0.0}
    values.update(fields)
    return timing.CpuSnapshot(**values, load_average=1.0)


@pytest.mark.parametrize(
    ("end", "others", "stolen", "busy_at_a_tenth"),
    [
        ({"busy": 6.0, "own": 2.0, "stolen": 1.0, "total": 10.0}, 0.4, 0.1, True),
        ({"busy": 2.0, "own": 2.0, "stolen": 0.0, "total": 10.0}, 0.0, 0.0, False),
        # This process's own time is counted in whole ticks: never a negative share for others.
        ({"busy": 1.9, "own": 2.0, "stolen": 0.05, "total": 10.0}, 0.0, 0.005, False),
    ],
    ids=["others and the host", "only this process", "own time rounded up"],
)
def test_load_between_takes_this_process_out(
    timing: ModuleType, end: dict[str, float], others: float, stolen: float, busy_at_a_tenth: bool
) -> None:
    load = timing.load_between(_snapshot(timing), _snapshot(timing, **end))
    assert (load.others, load.stolen) == pytest.approx((others, stolen))
    assert load.busy(0.1) is busy_at_a_tenth


def test_load_between_without_cpu_counters_is_nan(timing: ModuleType) -> None:
    load = timing.load_between(_snapshot(timing), _snapshot(timing))
    assert math.isnan(load.others) and not load.busy(0.1)


@pytest.mark.parametrize(
    ("samples", "shown"),
    [
        ([1.12e-3, 0.98e-3, 1.26e-3], "1.12 ms [1.05-1.19]"),
        ([0.55, 0.53, 0.61], "550 ms [540-580]"),
        ([130e-6], "130 us [130-130]"),
        ([2.5, 2.0, 3.0], "2.50 s [2.25-2.75]"),
    ],
)
def test_duration_spread_keeps_one_unit_and_one_precision(
    timing: ModuleType, samples: list[float], shown: str
) -> None:
    assert timing.duration_spread(samples) == shown


def test_script_runs_again_on_ordinary_pages(tmp_path: Path) -> None:
    script = tmp_path / "pages.py"
    script.write_text(
        "import os, sys\n"
        f"sys.path.insert(0, {str(BENCHMARKS)!r})\n"
        "import _timing\n"
        "print('start', flush=True)\n"
        "_timing.settle_environment(False, EXTRA_SETTING='on')\n"
        "print(os.environ['NUMPY_MADVISE_HUGEPAGE'], os.environ['EXTRA_SETTING'])\n"
        "print(_timing.numpy_pages())\n"
    )
    settings = ("NUMPY_MADVISE_HUGEPAGE", "EXTRA_SETTING")
    environment = {k: v for k, v in os.environ.items() if k not in settings}
    run = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, check=True, env=environment
    )
    lines = run.stdout.splitlines()
    # Once as started, once again with the variables set, and no further.
    assert lines[:3] == ["start", "start", "0 on"]
    assert lines[3].startswith("ordinary pages (NUMPY_MADVISE_HUGEPAGE=0;")
