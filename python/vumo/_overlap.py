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
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._checks import Argument, ArgumentError
from vumo._energy import Tally
from vumo._engine import VECTOR_BYTES, Buffers, Lanes, filter_block, spread_over_threads
from vumo._fft import Transforms
from vumo._templates import Template

if TYPE_CHECKING:
    from vumo._design import FilterSpec
    from vumo._lengths import Pad

Method = Literal["overlap", "whole", "multirate"] | None

# A frame is this many reaches long, rounded up to a fast length: 2 of the 16 are dropped, and
# a frame stays short enough that its transform works in cache, where the whole-signal
# transform of a long signal is bound by memory.
REACHES_PER_FRAME = 16
# Short reaches still get frames long enough that each frame's fixed costs are lost in its
# transform.
MIN_FRAME = 4096
# Input bytes of the frames of one batch: enough frames that a call's overhead is lost, few
# enough that the batch stays near the cache. Measured on one core on 2**23 float32 samples
# in frames of 38,400 (CPU time, best of 5): 78 ms a signal in batches of 12 to 24 frames
# (16 is this), 87 ms of 32, 91 ms of 4 and 175 ms of 2; float64 the same (157-166 ms) from 2
# to 16 frames.
BATCH_BYTES = 5 << 19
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
    if method is not None and method not in ("overlap", "multirate"):
        raise ValueError(f"method must be 'overlap', 'multirate', 'whole' or None, got {method!r}")
    fast_pad = isinstance(pad, str) and pad == "fast"
    if method is not None:
        if spec.ringing_samples is None:
            raise ArgumentError(
                f"method={method!r} needs a filter designed with a transition: only then does "
                "its ringing end within a known time, which the blocks overlap by; pass ",
                Argument("transition", "..."),
                " or method='whole'",
            )
        if not fast_pad:
            raise ArgumentError(
                Argument("pad", repr(pad)),
                f" sets the whole-signal transform's length; method={method!r} filters in "
                "blocks of its own length: leave pad out or pass method='whole'",
            )
    return spec.ringing_samples is not None and fast_pad


def uses_frames(spec: FilterSpec, method: Method, pad: Pad, n: int) -> bool:
    """Whether ``n`` samples go through the block engine: as ``method`` says, and by default
    (None) with a transition once the signal is several frames long."""
    if not frames_allowed(spec, method, pad):
        return False
    reach = spec.ringing_samples
    assert reach is not None
    return method is not None or n >= FRAMES_WORTH_IT * frame_length(reach)


def frame_geometry(spec: FilterSpec) -> FrameGeometry:
    """Where the frames of a filter with a transition lie."""
    reach = spec.ringing_samples
    if reach is None:
        raise ValueError("blocks need a filter designed with a transition")
    return FrameGeometry(reach, frame_length(reach))


def widening(spec: FilterSpec) -> int:
    """Samples of context each side of a piece of a signal filtered on its own, in the whole
    signal's frames: the frames' latency."""
    return frame_geometry(spec).latency


def frame_grid(spec: FilterSpec, dtype: np.dtype[Any]) -> Frames:
    """The frames of a filter with a transition, their template in ``dtype``."""
    geometry = frame_geometry(spec)
    return Frames(geometry, spec.template(geometry.length, dtype))


@dataclass(frozen=True)
class FrameGeometry:
    """The frame grid of one filter, whatever its precision: frames of ``length`` samples, of
    which the ``reach`` at each end is context, one ``hop`` apart.

    Frame k reads the input samples ``[k * hop - reach, k * hop - reach + length)`` and gives
    the output samples ``[k * hop, (k + 1) * hop)``.
    """

    reach: int
    length: int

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

    def count(self, m: int) -> int:
        """Frames that give ``m`` output samples: the last may give fewer than a hop."""
        return -(-m // self.hop)

    def span(self, count: int) -> int:
        """Input samples that ``count`` (>= 1) consecutive frames read."""
        return (count - 1) * self.hop + self.length

    def span_for(self, m: int) -> int:
        """Input samples, context included, that give ``m`` (>= 1) output samples."""
        return self.span(self.count(m))

    def complete(self, filled: int) -> int:
        """Consecutive frames whose whole input lies within ``filled`` samples."""
        return (filled - self.length) // self.hop + 1 if filled >= self.length else 0

    def per_batch(self, itemsize: int) -> int:
        """Frames that go through one transform call together: about ``BATCH_BYTES``, in
        whole vectors of lanes where that is more than one vector.

        SciPy's FFT transforms as many lanes at once as a vector holds (4 float32 or 2
        float64) and the lanes left over one by one, each as slow as a whole vector of them:
        in batches of 27 frames (3 left over), the signal above took 98 ms.
        """
        frames = BATCH_BYTES // (self.length * itemsize)
        vector = VECTOR_BYTES // itemsize
        return frames // vector * vector if frames >= vector else max(1, frames)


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
