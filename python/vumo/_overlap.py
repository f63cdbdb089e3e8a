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

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._energy import Tally
from vumo._engine import Buffers, filter_block, spread_over_threads
from vumo._fft import Transforms
from vumo._templates import Template

if TYPE_CHECKING:
    from vumo._design import FilterSpec
    from vumo._lengths import Pad

Method = Literal["overlap", "whole"] | None

# A frame is this many reaches long, rounded up to a fast length: 2 of the 16 are dropped, and
# a frame stays short enough that its transform works in cache, where the whole-signal
# transform of a long signal is bound by memory.
REACHES_PER_FRAME = 16
# Short reaches still get frames long enough that each frame's fixed costs are lost in its
# transform.
MIN_FRAME = 4096
# Input bytes of the frames of one batch: enough frames that a call's overhead is lost, few
# enough that the batch's spectrum stays near the cache.
BATCH_BYTES = 4 << 20
# By default the block engine takes over from this many frame lengths on: below, the
# whole-signal transform is short enough to be as fast.
FRAMES_WORTH_IT = 4


def frame_length(reach: int) -> int:
    """The transform length of the frames for a filter that rings ``reach`` samples each way."""
    return int(scipy.fft.next_fast_len(max(REACHES_PER_FRAME * reach, MIN_FRAME), real=True))


def frames_allowed(spec: FilterSpec, method: Method, pad: Pad) -> bool:
    """Whether ``method`` lets the block engine filter, refusing what cannot be meant."""
    if method == "whole":
        return False
    if method is not None and method != "overlap":
        raise ValueError(f"method must be 'overlap', 'whole' or None, got {method!r}")
    fast_pad = isinstance(pad, str) and pad == "fast"
    if method == "overlap":
        if spec.ringing_samples is None:
            raise ValueError(
                "method='overlap' needs a filter designed with a transition: only then does "
                "its ringing end within a known time, which the blocks overlap by; pass "
                "transition=... or method='whole'"
            )
        if not fast_pad:
            raise ValueError(
                f"pad={pad!r} sets the whole-signal transform's length; method='overlap' "
                "filters in blocks of its own length: leave pad out or pass method='whole'"
            )
    return spec.ringing_samples is not None and fast_pad


def uses_frames(spec: FilterSpec, method: Method, pad: Pad, n: int) -> bool:
    """Whether ``n`` samples go through the block engine: as ``method`` says, and by default
    (None) with a transition once the signal is several frames long."""
    if not frames_allowed(spec, method, pad):
        return False
    reach = spec.ringing_samples
    assert reach is not None
    return method == "overlap" or n >= FRAMES_WORTH_IT * frame_length(reach)


def widening(spec: FilterSpec) -> int:
    """Samples of context each side of a piece of a signal filtered on its own, in the whole
    signal's frames: the frames' latency."""
    reach = spec.ringing_samples
    assert reach is not None
    return frame_length(reach) - reach - 1


def frame_grid(spec: FilterSpec, dtype: np.dtype[Any]) -> Frames:
    """The frames of a filter with a transition, their template in ``dtype``."""
    reach = spec.ringing_samples
    if reach is None:
        raise ValueError("blocks need a filter designed with a transition")
    length = frame_length(reach)
    return Frames(spec.template(length, dtype), length, reach)


@dataclass(frozen=True)
class Frames:
    """The frame grid of one filter: the template of the frame length, and the reach."""

    template: Template
    length: int
    reach: int

    @property
    def hop(self) -> int:
        """Output samples per frame: the frame less the reach dropped at each end."""
        return self.length - 2 * self.reach

    @property
    def latency(self) -> int:
        """Input samples that arrive before a stream's first output sample can be given.

        The first frame's last output sample, ``hop - 1``, needs the input up to ``hop - 1 +
        reach``; output comes in whole frames, and a stream holds back at most a frame's
        worth of computed samples so that exactly this many are always pending.
        """
        return self.hop + self.reach - 1

    def per_batch(self, itemsize: int) -> int:
        """Frames that go through one transform call together."""
        return max(1, BATCH_BYTES // (self.length * itemsize))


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
    after, the frames' span: ``(count - 1) * hop + length`` samples for ``count = ceil(m /
    hop)`` frames. All the lanes' frames go through one transform call. ``tally`` adds the
    frames' energies (each sample counts in every frame that holds it, before and after the
    gain alike). ``transforms`` are the call's, made in the caller's thread."""
    hop, reach = frames.hop, frames.reach
    lanes, m = out.shape
    count = -(-m // hop)
    windows = np.lib.stride_tricks.sliding_window_view(segment, frames.length, axis=1)
    # A view for one lane; several lanes' frames are gathered into one batch.
    batch = windows[:, : (count - 1) * hop + 1 : hop].reshape(lanes * count, frames.length, 1)
    filtered = filter_block(
        batch, frames.template, frames.length, fft_workers, tally=tally, transforms=transforms,
        buffers=buffers,
    )  # fmt: skip
    kept = filtered.reshape(lanes, count, frames.length)[:, :, reach : reach + hop]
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
    at the signal's sample ``origin`` and holds ``frames.latency`` samples of context on
    either side of its own part (zeros where that reaches beyond the signal). Its own part is
    then filtered on the whole signal's frame grid, bit for bit as the whole signal's; the
    context's places in the result hold zeros or filtered samples, for the caller to cut off.

    The result has ``x``'s shape, Fortran-ordered for Fortran-ordered input and C-ordered
    otherwise, as the whole-signal engine gives it.
    """
    if x.ndim > 1 and x.flags.f_contiguous and not x.flags.c_contiguous:
        flipped = filter_overlap(x.T, frames, x.ndim - 1 - axis, workers, out_dtype, origin, tally)
        return np.transpose(flipped)
    shape = x.shape
    n = shape[axis]
    outer = math.prod(shape[:axis])
    inner = math.prod(shape[axis + 1 :])
    samples = x.reshape(outer, n, inner)
    output = np.empty((outer, n, inner), dtype=out_dtype)
    hop, reach = frames.hop, frames.reach
    first, last = 0, n
    if origin is not None:
        # The frames that hold the block's own part, from the whole signal's grid: they read
        # at most a hop less one plus the reach, the latency, beyond that part.
        own_start, own_stop = origin + frames.latency, origin + n - frames.latency
        first = own_start // hop * hop - origin
        last = -(-own_stop // hop) * hop - origin
        output[:, :first] = 0
        output[:, last:] = 0
    step = frames.per_batch(out_dtype.itemsize) * hop
    transforms = Transforms()

    def run(batch: tuple[int, int, int], fft_workers: int, buffers: Buffers) -> None:
        o, i, start = batch
        stop = min(start + step, last)
        count = -(-(stop - start) // hop)
        span = (count - 1) * hop + frames.length
        # Made here, not up front: each thread holds only its own batch's padded copy.
        segment = _segment(samples[o, :, i], start - reach, span)
        target = output[None, o, start:stop, i]
        filter_segment(frames, segment[None], target, fft_workers, transforms, buffers, tally)

    batches = [
        (o, i, start)
        for o in range(outer)
        for i in range(inner)
        for start in range(first, last, step)
    ]
    spread_over_threads(batches, run, workers, transforms)
    return output.reshape(shape)
