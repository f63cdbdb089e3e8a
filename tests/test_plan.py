"""The planner: the engine, the transform length and the memory of a call, decided once and read
by the filters, the Dask paths and the command line; calls that cannot fit refused up front."""

from __future__ import annotations

import re
import tracemalloc
from typing import Any

import numpy as np
import pytest

import vumo
import vumo._design
import vumo._engine
import vumo._plan
from vumo._design import filter_spec
from vumo._plan import plan_filter

FS = 48_000.0


def spec(transition: float | None = None) -> Any:
    return filter_spec("lowpass", FS, (1_000.0,), transition=transition)


@pytest.mark.parametrize(
    ("shape", "axis", "dtype", "options", "engine", "length"),
    [
        ((4096,), 0, np.float64, {}, "lean", 4096),
        # A transition pads a short signal by its ringing: far past the lean path's length.
        ((1000,), 0, np.float64, {"transition": 0.005, "method": "whole"}, "whole", 48_600_000),
        # ...where the band it acts in, computed at fs / 16, takes far less.
        ((1000,), 0, np.float64, {"transition": 0.005}, "multirate", 8000),
        ((2_000,), 0, np.float64, {"transition": 0.5, "method": "multirate"}, "multirate", 8000),
        ((200_000, 2), 0, np.float32, {"transition": 0.5, "dask": True}, "dask-multirate", 8000),
        ((4096,), 0, np.int16, {}, "whole", 4096),
        ((2, 4096), 1, np.float32, {}, "whole", 4096),
        ((4096,), 0, np.float64, {"pad": "none"}, "lean", 4096),
        ((4097,), 0, np.float64, {"pad": 70_000}, "whole", 70_000),
        ((200_000, 2), 0, np.float32, {"transition": 2_000.0}, "frames", 4096),
        ((2_000,), 0, np.float64, {"transition": 2_000.0, "method": "overlap"}, "frames", 4096),
        ((200_000,), 0, np.float64, {"transition": 2_000.0, "method": "whole"}, "whole", 202_500),
        ((200_000, 2), 0, np.float32, {"transition": 2_000.0, "dask": True}, "dask-frames", 4096),
        ((2, 4096), 1, np.float64, {"dask": True}, "dask-whole", 4096),
    ],
)  # fmt: skip
def test_the_plan_names_the_engine_and_length(
    shape: tuple[int, ...],
    axis: int,
    dtype: Any,
    options: dict[str, Any],
    engine: str,
    length: int,
) -> None:
    design = spec(options.pop("transition", None))
    plan = plan_filter(design, shape, np.dtype(dtype), axis, **options)
    assert (plan.engine, plan.transform_length) == (engine, length)
    assert (plan.memory is None) == engine.startswith("dask")


# Layouts that reach every branch of the engines' allocation: one block and several, a padded
# output and a cut copy, conversion from integers, a Fortran-ordered signal, frames.
LAYOUTS = [
    ((1000,), 0, np.float64, {"transition": 0.02, "method": "whole"}),
    ((2, 1000), 1, np.float64, {"transition": 0.05, "method": "whole"}),
    ((1000,), 0, np.float64, {"transition": 0.02}),
    ((1_000_000, 2), 0, np.float32, {}),
    ((2, 1_000_003), 1, np.float64, {}),
    ((1_000_000,), 0, np.int16, {}),
    ((48, 40_000), 1, np.float64, {}),
    ((20_000, 8), 0, np.float64, {"order": "F"}),
    ((3, 1_000_000), 1, np.float32, {"transition": 200.0}),
]


@pytest.mark.parametrize(("shape", "axis", "dtype", "options"), LAYOUTS, ids=str)
def test_the_memory_counted_is_what_the_engines_allocate(
    shape: tuple[int, ...], axis: int, dtype: Any, options: dict[str, Any]
) -> None:
    # The explicit roll-off unless a transition is given, as spec() makes it.
    options = {"transition": None, **options}
    x = np.ones(shape, dtype)
    if options.pop("order", "C") == "F":
        x = np.asfortranarray(x)
    transition, method = options.get("transition"), options.get("method")
    plan = plan_filter(spec(transition), shape, np.dtype(dtype), axis, method, workers=2)
    vumo._design.TEMPLATE_CACHE.clear()
    tracemalloc.start()
    try:
        vumo.lowpass(x, FS, 1_000.0, axis=axis, workers=2, **options)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert plan.memory is not None
    # NumPy's arrays are traced, the FFT's own working memory (up to 1.5 transform lengths per
    # thread) is not: the plan counts both, so it is above the traced peak, but not far.
    assert 0.5 * plan.memory <= peak <= plan.memory, (peak, plan.memory)


@pytest.mark.parametrize(
    ("shape", "transition", "text"),
    [
        ((2, 1000), 0.003, "filtering 2 lane(s) of 1000 samples (transform length 80621568) needs about 3.6 GiB"),
        ((1000,), 0.005, "filtering 1 lane(s) of 1000 samples (transform length 48600000) needs about 1.4 GiB"),
    ],
)  # fmt: skip
def test_a_short_signal_padded_beyond_the_memory_is_refused_before_allocating(
    monkeypatch: pytest.MonkeyPatch, shape: tuple[int, ...], transition: float, text: str
) -> None:
    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: 2**30)
    x = np.ones(shape)
    tracemalloc.start()
    try:
        with pytest.raises(MemoryError, match="^" + re.escape(text)):
            vumo.lowpass(x, FS, 1_000.0, transition=transition, method="whole")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


@pytest.mark.parametrize(
    ("channels", "dtype", "transition"),
    [(1, np.float64, 200.0), (2, np.float32, 50.0), (3, np.float64, 5.0)],
)
def test_a_stream_s_memory_is_what_it_holds_whatever_its_length(
    channels: int, dtype: Any, transition: float
) -> None:
    design = spec(transition)
    plan = vumo._plan.plan_stream(design, channels, np.dtype(dtype), 2)
    geometry = vumo._plan.frame_geometry(design)
    # Chunks long enough to fill every thread's batch of frames: the most a stream holds.
    length = geometry.span(geometry.per_batch(np.dtype(dtype).itemsize) * 2)
    chunk = np.ones((length, channels), dtype)
    if channels == 1:
        chunk = chunk[:, 0]
    block_filter = vumo.BlockFilter._of_design(design, channels, workers=2)
    vumo._design.TEMPLATE_CACHE.clear()
    tracemalloc.start()
    try:
        # Its buffers and its template, and each call's output, many calls long.
        for _ in range(4):
            block_filter.process(chunk)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert plan.engine == "stream" and plan.memory is not None
    output = chunk.nbytes * 2  # the call's result, the caller's
    assert 0.5 * plan.memory <= peak <= plan.memory + output, (peak, plan.memory)


def test_a_stream_that_cannot_fit_is_refused_before_its_buffers(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # A 0.05 Hz highpass of the default transition, streamed at 8 kHz in stereo at the full
    # rate: frames of minutes, gigabytes held (at a lower rate, the default, it fits).
    design = filter_spec("highpass", 8000.0, (0.05,))
    plan = vumo._plan.plan_stream(design, 2, np.dtype(np.float64), 1)
    assert plan.memory is not None and plan.memory > 2 << 30
    monkeypatch.setattr(vumo._plan, "_available_memory", lambda: 1 << 30)
    block_filter = vumo.BlockFilter(
        "highpass", 8000.0, 0.05, channels=2, workers=1, method="overlap"
    )
    tracemalloc.start()
    try:
        with pytest.raises(MemoryError, match=r"^filtering a stream of 2 channel\(s\) \(in "):
            block_filter.process(np.zeros((16, 2)))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


@pytest.mark.parametrize("method", ["whole", "overlap"])
def test_a_dask_task_s_memory_is_counted_for_its_largest_chunk(method: str) -> None:
    da = pytest.importorskip("dask.array")
    x = da.ones((3, 400_000), chunks=(1, 100_000))
    design = spec(200.0)
    plan = plan_filter(
        design, x.shape, np.dtype(np.float64), 1, method, dask=True, chunk_shape=(1, 100_000)
    )
    assert plan.memory is None and plan.task_memory is not None
    # One lane of the whole axis (or a widened chunk), on one thread: far below the array's.
    whole = plan_filter(design, x.shape, np.dtype(np.float64), 1, method, workers=1)
    assert whole.memory is not None
    assert plan.task_memory < whole.memory
    single = plan_filter(design, (1, 400_000), np.dtype(np.float64), 1, method, workers=1)
    if method == "whole":
        assert plan.task_memory == single.memory
