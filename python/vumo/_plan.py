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

from vumo._design import FilterSpec
from vumo._engine import LONG_LANE, check_memory, whole_signal_memory
from vumo._lengths import Pad
from vumo._overlap import FrameGeometry, Method, frame_length, uses_frames
from vumo._templates import INTERLEAVED_MAX_BINS

# Signals shorter than this, 1-D, contiguous and in float32 or float64, may take the lean path.
SHORT_SIGNAL = 1 << 16
FLOATS = (np.dtype(np.float32), np.dtype(np.float64))

Engine = Literal["lean", "whole", "frames", "dask-whole", "dask-frames"]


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
    """

    engine: Engine
    transform_length: int
    memory: int | None
    lanes: int
    n: int
    dtype: np.dtype[Any]

    @property
    def in_frames(self) -> bool:
        return self.engine in ("frames", "dask-frames")

    def describe(self) -> str:
        """The transform in words: "transform length N" or "in overlapping blocks of N
        samples"."""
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
    if uses_frames(spec, method, pad, n):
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
