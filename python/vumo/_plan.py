"""The one planner: which engine filters a call, at which transform length, in how much memory.

Every caller reads it: the filters (NumPy and Dask), and the command line, which words its
``-v`` line and its up-front refusals from the same plan. The memory is counted from what the
engines allocate (transform lengths, not samples; padded copies, spectra, outputs, each
thread's block or batch, the template), so that a call that cannot fit is refused before
anything is allocated.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

from vumo._checks import Argument, ArgumentError, integer_argument
from vumo._design import FilterSpec
from vumo._engine import LONG_LANE, check_memory, whole_signal_memory
from vumo._lengths import Pad
from vumo._multirate import (
    MultirateDesign,
    cheapest_design,
    frames_within,
    planned_design,
    smallest_latency,
)
from vumo._overlap import (
    FrameGeometry,
    Method,
    frame_geometry,
    frame_length,
    frames_allowed,
    uses_frames,
)
from vumo._templates import INTERLEAVED_MAX_BINS

# Signals shorter than this, 1-D, contiguous and in float32 or float64, may take the lean path.
SHORT_SIGNAL = 1 << 16
FLOATS = (np.dtype(np.float32), np.dtype(np.float64))

Engine = Literal[
    "lean", "whole", "frames", "multirate", "dask-whole", "dask-frames", "dask-multirate"
]


def output_dtype(dtype: np.dtype[Any]) -> np.dtype[Any]:
    """The precision of the transforms and of the result: float32 stays float32, every other
    real type (integers, float64, float16) is float64."""
    if dtype.kind == "f" and dtype.itemsize == 4:
        return np.dtype(np.float32)
    if dtype.kind in "biuf":
        return np.dtype(np.float64)
    if dtype.kind == "c":
        raise TypeError(f"complex input is not supported: vumo filters real signals (got {dtype})")
    raise TypeError(f"x must hold real numbers, got dtype {dtype}")


def template_memory(transform_length: int, dtype: np.dtype[Any]) -> int:
    """Bytes of a template: the core's double gains, their rounded copy for float32, and the
    gains repeated for interleaved parts where it has them."""
    bins = transform_length // 2 + 1
    size = bins * 8
    if dtype.itemsize < 8:
        size += bins * dtype.itemsize
    if bins <= INTERLEAVED_MAX_BINS:
        size += 2 * bins * dtype.itemsize
    return size


def _lean_memory(n: int, transform_length: int, dtype: np.dtype[Any]) -> int:
    # The padded copy, the spectrum, the inverse's output and the result cut from it.
    size = dtype.itemsize
    return (2 * transform_length + 2 * (transform_length // 2 + 1) + n) * size


def _frames_memory(
    lanes: int,
    n: int,
    length: int,
    reach: int,
    dtype: np.dtype[Any],
    out_dtype: np.dtype[Any],
    workers: int,
) -> int:
    """Bytes the block engine allocates for ``lanes`` lanes of ``n`` samples in frames of
    ``length``: the result, and each thread's batch (its segment, the frames gathered and
    converted, their spectra and their inverse)."""
    size = out_dtype.itemsize
    geometry = FrameGeometry(reach, length)
    per_batch = geometry.per_batch(size)
    step = per_batch * geometry.hop
    batches = lanes * -(-n // step)
    span = geometry.span(per_batch)
    converted = per_batch * length * size if dtype != out_dtype else 0
    batch = (
        span * dtype.itemsize
        + per_batch * length * dtype.itemsize
        + converted
        + per_batch * (length // 2 + 1) * 2 * size
        + per_batch * length * size
    )
    return lanes * n * size + min(workers, batches) * batch


def multirate_memory(
    design: MultirateDesign, lanes: int, n: int, dtype: np.dtype[Any], out_dtype: np.dtype[Any]
) -> int:
    """Bytes the multirate path allocates for ``lanes`` lanes of ``n`` samples: the result, a
    chunk of each lane converted, and each stage's pending input, frames, spectra and output
    (the lanes of one index of the outer axes go through together)."""
    from vumo._multirate_frames import BATCH_BYTES, CHUNK

    size = out_dtype.itemsize
    chunk = lanes * min(n, CHUNK) * (size + (dtype.itemsize if dtype != out_dtype else 0))
    # Per stage: the pending input, the frames gathered, their spectra, their inverse, and
    # the template (its double gains, and their copy in float32).
    stages = sum(
        5 * stage.length * size * lanes + template_memory(stage.length, out_dtype)
        for stage in design.stages
    )
    return lanes * n * size + 2 * chunk + stages + 4 * BATCH_BYTES


@dataclass(frozen=True)
class Plan:
    """How one call is filtered.

    Attributes
    ----------
    engine : {'lean', 'whole', 'frames', 'dask-whole', 'dask-frames'}
        The lean path (one short 1-D transform), the whole-signal transform, the block engine's
        overlapping frames, or one of the latter two in Dask tasks.
    transform_length : int
        The whole-signal transform's length, or the frames' length.
    memory : int or None
        Bytes the call allocates at its peak, the input aside; None for Dask, whose tasks
        allocate on the workers.
    lanes, n : int
        The signals filtered (the other axes' indices), and their length.
    dtype : numpy.dtype
        The precision of the transforms and of the result.
    multirate : MultirateDesign or None
        The stages of the multirate path, where it is taken.
    """

    engine: Engine
    transform_length: int
    memory: int | None
    lanes: int
    n: int
    dtype: np.dtype[Any]
    multirate: MultirateDesign | None = None

    @property
    def in_frames(self) -> bool:
        """Whether the signal goes through frames (of the full rate or the lower rate's
        stages), so that a stream can filter it too."""
        return self.engine in ("frames", "dask-frames", "multirate", "dask-multirate")

    def describe(self) -> str:
        """The transform in words: "transform length N", "in overlapping blocks of N
        samples" or "at fs / 64 = 750 in 2 step(s)"."""
        if self.multirate is not None:
            return self.multirate.describe()
        if self.in_frames:
            return f"in overlapping blocks of {self.transform_length} samples"
        return f"transform length {self.transform_length}"

    def check_memory(self) -> None:
        """Refuse the call with a ``MemoryError`` when its memory is more than is available."""
        if self.memory is not None:
            what = f"{self.lanes} lane(s) of {self.n} samples ({self.describe()})"
            check_memory(self.memory, what)


def plan_filter(
    spec: FilterSpec,
    shape: tuple[int, ...],
    dtype: np.dtype[Any],
    axis: int,
    method: Method = None,
    pad: Pad = "fast",
    workers: int = 1,
    *,
    dask: bool = False,
    contiguous: bool = True,
) -> Plan:
    """The plan of a call filtering a signal of ``shape`` and ``dtype`` along ``axis`` (in
    range) as ``spec`` designs it, with ``method``, ``pad`` and ``workers`` threads.

    ``dask``: the signal is a Dask array; ``contiguous``: it is C- or Fortran-contiguous, so
    that its lanes are views rather than a copy. Refuses an unknown ``method``, ``'overlap'``
    without a transition or with a ``pad``, and a ``pad`` below the signal's length.
    """
    out_dtype = output_dtype(dtype)
    n = shape[axis]
    lanes = math.prod(size for i, size in enumerate(shape) if i != axis)
    in_frames = uses_frames(spec, method, pad, n)
    # The lower rate goes in frames of its own: it is for the default padding only.
    if in_frames or (method is None and frames_allowed(spec, method, pad)):
        whole_length = 0 if in_frames else spec.transform_length(n, pad)
        design = planned_design(spec, method, n, in_frames, whole_length)
        if design is not None:
            first = design.stages[0].length
            if dask:
                return Plan("dask-multirate", first, None, lanes, n, out_dtype, design)
            memory = multirate_memory(design, lanes, n, dtype, out_dtype)
            return Plan("multirate", first, memory, lanes, n, out_dtype, design)
    if in_frames:
        reach = spec.ringing_samples
        assert reach is not None  # frames are for a filter with a transition
        length = frame_length(reach)
        if dask:
            return Plan("dask-frames", length, None, lanes, n, out_dtype)
        memory = _frames_memory(lanes, n, length, reach, dtype, out_dtype, workers)
        memory += template_memory(length, out_dtype)
        return Plan("frames", length, memory, lanes, n, out_dtype)
    length = spec.transform_length(n, pad)
    if dask:
        return Plan("dask-whole", length, None, lanes, n, out_dtype)
    template = template_memory(length, out_dtype)
    lean = (
        method is None
        and len(shape) == 1
        and dtype in FLOATS
        and contiguous
        and n < SHORT_SIGNAL
        and length < LONG_LANE
        and length // 2 + 1 <= INTERLEAVED_MAX_BINS
    )
    if lean:
        return Plan("lean", length, _lean_memory(n, length, out_dtype) + template, 1, n, out_dtype)
    memory = whole_signal_memory(shape, axis, length, dtype, out_dtype, workers, contiguous)
    return Plan("whole", length, memory + template, lanes, n, out_dtype)


def stream_plan(
    spec: FilterSpec, method: Method, latency: int | None
) -> tuple[MultirateDesign | None, FrameGeometry]:
    """The path of a stream (:class:`~vumo.BlockFilter`, the command line's blocks): the
    multirate design where the planner takes it for a long signal (or ``method`` asks for
    it), and the full rate's frames otherwise, both within ``latency`` input samples where
    given; refuses a latency below the smallest either can give, naming it."""
    if method == "whole":
        raise ArgumentError(
            Argument("method", "'whole'"),
            " transforms a signal held whole; a stream goes in blocks: pass method='overlap' "
            "or 'multirate', or leave it out",
        )
    frames_allowed(spec, method, "fast")
    if latency is not None:
        latency = integer_argument(latency, "latency", "must be None or an integer")
    geometry = frame_geometry(spec)
    design = planned_design(spec, method, 1 << 62, True, 0)
    if latency is None:
        return design, geometry
    if design is not None:
        within = cheapest_design(spec, latency)
        if within is not None:
            return within, geometry
    fits = frames_within(spec, latency) if method != "multirate" else None
    if fits is None:
        smallest = smallest_latency(spec, method)
        raise ArgumentError(
            Argument("latency", str(latency)),
            f" is below the smallest the {spec.describe(shape=False)} can give: {smallest} frames",
        )
    return None, fits
