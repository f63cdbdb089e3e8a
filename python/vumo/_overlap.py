"""The block engine: overlap-save for filters whose ringing ends within a known reach.

A filter designed with a transition rings for ``reach`` samples on each side of an impulse, and
below its attenuation beyond. Output samples ``[s, s + hop)`` then depend only on the input
samples ``[s - reach, s + hop + reach)``: one frame of ``length = hop + 2 * reach`` samples,
filtered with the template of that length by the whole-signal engine's own step, gives them as
the whole-signal transform does, up to the ringing beyond the reach. Its first and last
``reach`` samples wrap around and are dropped; the ``hop`` samples between line up with the input
sample for sample (the filter has zero phase).

The frames lie on one grid from the start of the signal: frame k reads from ``k * hop - reach``,
with zeros before the start and after the end as the whole-signal transform pads. Each frame is
transformed as one lane among lanes, whose rounding does not depend on how many lanes go
together, so a signal filtered whole or handed over in pieces of any size computes the same
frames and gives the same samples bit for bit. Frames go through the FFT in batches (one
``rfft`` and one ``irfft`` call each), the batches spread over threads.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from vumo._engine import (
    Buffers,
    FrameGeometry,
    Lanes,
    Tally,
    filter_block,
    spread_over_threads,
)
from vumo._fft import Transforms
from vumo._kinds import Template


@dataclass(frozen=True)
class Frames:
    """The frame grid of one filter and the template of its frame length, in one precision."""

    geometry: FrameGeometry
    template: Template


def filter_segment(
    frames: Frames,
    segment: npt.NDArray[Any],
    out: npt.NDArray[Any],
    fft_workers: int,
    transforms: Transforms,
    buffers: Buffers | None = None,
    tally: Tally | None = None,
) -> None:
    """Filter ``m`` samples of each lane into ``out`` (lanes, m) from ``segment`` (lanes,
    span), which holds them with ``reach`` samples of context before and ``reach`` or more
    after: the frames' ``geometry.span_for(m)`` samples. All the lanes' frames go through one transform call. ``tally`` adds the
    frames' energies (each sample counts in every frame that holds it, before and after the
    gain alike). ``transforms`` are the call's, made in the caller's thread."""
    geometry = frames.geometry
    hop, reach, length = geometry.hop, geometry.reach, geometry.length
    lanes, m = out.shape
    count = geometry.count(m)
    windows = np.lib.stride_tricks.sliding_window_view(segment, length, axis=1)
    # A view for one lane; several lanes' frames are gathered into one batch.
    batch = windows[:, : (count - 1) * hop + 1 : hop].reshape(lanes * count, length, 1)
    # The frames' inverse into the thread's buffer, reused from batch to batch (no fresh pages
    # to fault in), where the transform writes into an output (SciPy's own FFT).
    inverse = None
    if buffers is not None and transforms.direct:
        inverse = buffers.get("frames", (lanes * count, length, 1), frames.template.gains.dtype)
    filtered = filter_block(
        batch, frames.template, length, fft_workers, out=inverse, tally=tally,
        transforms=transforms, buffers=buffers,
    )  # fmt: skip
    kept = filtered.reshape(lanes, count, length)[:, :, reach : reach + hop]
    whole = m // hop
    # Splitting an axis in two is always a view, so these assignments write into out.
    out[:, : whole * hop].reshape(lanes, whole, hop)[...] = kept[:, :whole]
    if whole < count:
        out[:, whole * hop :] = kept[:, whole, : m - whole * hop]


def _segment(lane: npt.NDArray[Any], start: int, span: int) -> npt.NDArray[Any]:
    """``lane[start : start + span]``, with zeros where it reaches beyond the lane."""
    n = len(lane)
    if start >= 0 and start + span <= n:
        return lane[start : start + span]
    padded = np.zeros(span, dtype=lane.dtype)
    first, stop = max(start, 0), min(start + span, n)
    if first < stop:
        padded[first - start : stop - start] = lane[first:stop]
    return padded


def filter_overlap(
    x: npt.NDArray[Any],
    frames: Frames,
    axis: int,
    workers: int,
    out_dtype: np.dtype[Any],
    origin: int | None = None,
    tally: Tally | None = None,
) -> npt.NDArray[Any]:
    """Filter ``x`` along ``axis`` frame by frame, in ``out_dtype`` (the template's dtype).

    ``x`` is the whole signal (``origin`` None), or a widened block of it: a piece that starts
    at the signal's sample ``origin`` and holds ``frames.geometry.latency`` samples of context on
    either side of its own part (zeros where that reaches beyond the signal). Its own part is
    then filtered on the whole signal's frame grid, bit for bit as the whole signal's; the
    context's places in the result hold zeros or filtered samples, for the caller to cut off.

    The result has ``x``'s shape, Fortran-ordered for Fortran-ordered input and C-ordered
    otherwise, as the whole-signal engine gives it.
    """
    lanes = Lanes(x, axis)
    samples = lanes.samples
    outer, n, inner = samples.shape
    output = np.empty((outer, n, inner), dtype=out_dtype)
    geometry = frames.geometry
    hop, reach = geometry.hop, geometry.reach
    first, last = 0, n
    if origin is not None:
        # The frames that hold the block's own part, from the whole signal's grid: they read
        # at most a hop less one plus the reach, the latency, beyond that part.
        own_start, own_stop = origin + geometry.latency, origin + n - geometry.latency
        first = own_start // hop * hop - origin
        last = -(-own_stop // hop) * hop - origin
        output[:, :first] = 0
        output[:, last:] = 0
    step = geometry.per_batch(out_dtype.itemsize) * hop
    transforms = Transforms()

    def run(batch: tuple[int, int, int], fft_workers: int, buffers: Buffers) -> None:
        o, i, start = batch
        stop = min(start + step, last)
        # Made here, not up front: each thread holds only its own batch's padded copy.
        segment = _segment(samples[o, :, i], start - reach, geometry.span_for(stop - start))
        target = output[None, o, start:stop, i]
        filter_segment(frames, segment[None], target, fft_workers, transforms, buffers, tally)

    batches = [
        (o, i, start)
        for o in range(outer)
        for i in range(inner)
        for start in range(first, last, step)
    ]
    spread_over_threads(batches, run, workers, transforms)
    return lanes.shaped(output)
