"""The one planner: which engine filters a call, at which transform length, in how much memory.

Every caller reads it: the filters (NumPy and Dask), :class:`~vumo.BlockFilter`, and the command
line, which words its ``-v`` line and its up-front refusals from the same plan and adds nothing
of its own (it tells the planner what it holds: a recording read whole, a pipe's read-ahead).
The frames' geometry is decided here too, for the block engine, the streams and Dask's chunks.

Memory is counted here and nowhere else, for every path, from what the engines allocate
(transform lengths, not samples; padded copies, spectra, outputs, each thread's block or batch,
the template): the whole-signal transform, the lean path, the frames, each Dask task, and a
stream (one batch of frames per thread, the samples pending between calls, and what its caller
holds). With the machine's available memory it makes the one refusal, a ``MemoryError`` before
anything is allocated.
"""

from __future__ import annotations

import dataclasses
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import scipy.fft

from vumo._checks import Argument, ArgumentError, integer_argument, output_dtype
from vumo._engine import (
    LONG_LANE,
    SPARE_FRACTION,
    FrameGeometry,
    lanes_in_block,
)
from vumo._kinds import INTERLEAVED_MAX_BINS, LONGEST_TRANSFORM
from vumo._multirate import (
    MULTIRATE_BATCH_BYTES,
    MULTIRATE_CHUNK,
    MultirateDesign,
    cheapest_design,
    frames_within,
    planned_design,
    smallest_latency,
)

if TYPE_CHECKING:
    from vumo._design import Filter, Pad

# Signals shorter than this, 1-D, contiguous and in float32 or float64, may take the lean path.
SHORT_SIGNAL = 1 << 16
FLOATS = (np.dtype(np.float32), np.dtype(np.float64))

# The engines a plan names: the lean path (one short 1-D transform), the whole-signal transform,
# the block engine's overlapping frames, either of the latter two in Dask tasks, and a stream
# (BlockFilter: the frames, as the signal arrives).
Engine = Literal[
    "lean", "whole", "frames", "multirate", "dask-whole", "dask-frames", "dask-multirate", "stream"
]
_IN_FRAMES: frozenset[Engine] = frozenset(
    {"frames", "dask-frames", "multirate", "dask-multirate", "stream"}
)

Method = Literal["overlap", "whole", "multirate"] | None

# A frame is this many reaches long, rounded up to a fast length: 2 of the 16 are dropped, and
# a frame stays short enough that its transform works in cache, where the whole-signal
# transform of a long signal is bound by memory.
REACHES_PER_FRAME = 16
# Short reaches still get frames long enough that each frame's fixed costs are lost in its
# transform.
MIN_FRAME = 4096
# By default the block engine takes over from this many frame lengths on: below, the
# whole-signal transform is short enough to be as fast.
FRAMES_WORTH_IT = 4

# Calls whose buffers need less than this are not worth reading the free memory for.
_MEMORY_CHECK_FROM = 256 << 20


def frame_length(reach: int) -> int:
    """The transform length of the frames for a filter that rings ``reach`` samples each way."""
    return int(scipy.fft.next_fast_len(max(REACHES_PER_FRAME * reach, MIN_FRAME), real=True))


def frames_allowed(spec: Filter, method: Method, pad: Pad) -> bool:
    """Whether ``method`` lets the block engine filter, refusing what cannot be meant."""
    if method == "whole":
        return False
    if method is not None and method not in ("overlap", "multirate"):
        raise ArgumentError(
            Argument("method"),
            f" must be 'overlap', 'multirate', 'whole' or None, got {method!r}",
        )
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


def uses_frames(spec: Filter, method: Method, pad: Pad, n: int) -> bool:
    """Whether ``n`` samples go through the block engine: as ``method`` says, and by default
    (None) with a transition once the signal is several frames long."""
    if not frames_allowed(spec, method, pad):
        return False
    reach = spec.ringing_samples
    assert reach is not None
    return method is not None or n >= FRAMES_WORTH_IT * frame_length(reach)


def frame_geometry(spec: Filter) -> FrameGeometry:
    """Where the frames of a filter with a transition lie."""
    reach = spec.ringing_samples
    if reach is None:
        raise ValueError("blocks need a filter designed with a transition")
    return FrameGeometry(reach, frame_length(reach))


def widening(spec: Filter) -> int:
    """Samples of context each side of a piece of a signal filtered on its own, in the whole
    signal's frames: the frames' latency."""
    return frame_geometry(spec).latency


def _available_memory() -> int | None:
    """Bytes this process may still allocate: free and reclaimable memory and free swap
    (Linux), the free pages elsewhere where the system says; None where unknown."""
    try:
        fields = {}
        for line in Path("/proc/meminfo").read_text().splitlines():
            name, _, value = line.partition(":")
            fields[name] = int(value.split()[0]) * 1024
        return fields["MemAvailable"] + fields.get("SwapFree", 0)
    except (OSError, KeyError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def gib(size: float) -> str:
    return f"{size / 2**30:.1f} GiB"


def short_of_memory(needed: int) -> int | None:
    """The bytes of memory available when ``needed`` is more than that, else None (also
    where the system does not say). Calls needing less than 256 MiB are not worth asking."""
    if needed < _MEMORY_CHECK_FROM:
        return None
    available = _available_memory()
    if available is not None and needed > available:
        return available
    return None


def check_memory(needed: int, what: str) -> None:
    """Refuse, before anything is allocated, a call that needs ``needed`` bytes beyond its
    input when less is available. ``what`` names the call in the message: "filtering
    {what} needs about ..."."""
    available = short_of_memory(needed)
    if available is not None:
        raise MemoryError(
            f"filtering {what} needs about {gib(needed)} (padded copies, spectra, result and "
            f"gain template), more than the {gib(available)} of memory available"
        )


def fft_working_memory(transform_length: int, itemsize: int) -> int:
    """The FFT's own working copy and tables while one of its threads transforms a lane:
    measured at about 1.5 times a lane of the transform length (float64; about 1.0 for
    float32)."""
    return transform_length * itemsize * 3 // 2


def whole_signal_memory(
    shape: tuple[int, ...],
    axis: int,
    transform_length: int,
    dtype: np.dtype[Any],
    out_dtype: np.dtype[Any],
    workers: int,
    contiguous: bool = True,
) -> int:
    """Bytes :func:`filter_lanes` allocates at its peak for a signal of ``shape`` and
    ``dtype`` (the template aside), as it lays the lanes out: in one block, the forward's
    padded copy and spectrum, then the spectrum and the inverse's output, then the result cut
    from it; in several blocks, the result and one block of a share of lanes for each of the
    ``workers`` (its samples converted to ``out_dtype``, padded copy, spectrum and inverse)."""
    n = shape[axis]
    outer = math.prod(shape[:axis])
    inner = math.prod(shape[axis + 1 :])
    lanes = outer * inner
    size = out_dtype.itemsize
    padded = transform_length * size
    spectrum = (transform_length // 2 + 1) * 2 * size
    # A lane in another dtype is converted first; a signal neither C- nor Fortran-ordered is
    # gathered into lanes once.
    converted = n * size if dtype != out_dtype else 0
    gathered = lanes * n * dtype.itemsize if not contiguous else 0
    spare = transform_length - n
    padded_output = spare > 0 and outer == 1 and spare * SPARE_FRACTION <= n
    per_block = lanes_in_block(spectrum, size) * workers
    copy = padded if spare > 0 else 0
    working = fft_working_memory(transform_length, size)
    if lanes <= per_block:
        forward = lanes * (converted + copy + spectrum)
        inverse = lanes * (converted + spectrum + padded)
        cut = lanes * (padded + n * size) if spare > 0 and not padded_output else 0
        return gathered + max(forward + working, inverse + working, cut)
    output = lanes * n * size
    # The inverse's own output, copied into the result.
    scratch = padded
    block_lanes = min(per_block, lanes)
    # The padded copy is gone before the inverse writes its scratch.
    block = block_lanes * (converted + spectrum + max(copy, scratch))
    return gathered + output + block + min(workers, block_lanes) * working


def transform_length(n: int, pad: Pad = "fast") -> int:
    """The FFT length that filters ``n`` samples with the padding ``pad``.

    ``"fast"`` is the smallest length >= n that the FFT factors well (awkward lengths, such
    as a prime, fall back to far slower algorithms); ``"none"`` is n itself, the circular
    filter over the signal alone; an integer is taken as given and must be >= n.
    """
    if isinstance(pad, str):
        if pad == "fast":
            return int(scipy.fft.next_fast_len(n, real=True))
        if pad == "none":
            return n
        raise ArgumentError(
            Argument("pad"), f" must be 'fast', 'none' or an integer >= {n}, got {pad!r}"
        )
    length = integer_argument(pad, "pad", "must be 'fast', 'none' or an integer")
    if length < n:
        raise ArgumentError(
            Argument("pad"), f" must be an integer >= the signal length {n}, got {length}"
        )
    return length


def padded_length(spec: Filter, n: int, pad: Pad) -> int:
    """The transform length that filters ``n`` samples with the padding ``pad``.

    As :func:`transform_length`, except that with a transition ``"fast"`` pads by the ringing
    length before rounding up to a fast length: the end of the signal then does not wrap
    around into its start, and beyond the signal is zero at both ends. An automatic
    transition pads by at most ``n`` (its ringing may last minutes where a highpass is near
    0): no longer than twice the signal, and where the padding is shorter than the ringing,
    the ends wrap partly into each other.
    """
    ringing = spec.ringing_samples
    if ringing is not None and isinstance(pad, str) and pad == "fast":
        if spec.automatic:
            ringing = min(ringing, n)
        return int(scipy.fft.next_fast_len(n + ringing, real=True))
    length = transform_length(n, pad)
    if length > LONGEST_TRANSFORM:
        raise ArgumentError(
            Argument("pad"),
            f" must be at most 2**63 - 1, the longest transform vumo takes, got {length}",
        )
    return length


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
    ``length``: the result, and the batch of each transform call, a share for each of the
    ``workers`` (its segment, the frames gathered and converted, their spectra and their
    inverse), with the FFT's working memory on each thread."""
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
    threads = min(workers, batches)
    return lanes * n * size + threads * (batch + fft_working_memory(length, size))


def multirate_memory(
    design: MultirateDesign, lanes: int, n: int, dtype: np.dtype[Any], out_dtype: np.dtype[Any]
) -> int:
    """Bytes the multirate path allocates for ``lanes`` lanes of ``n`` samples: the result, a
    chunk of each lane converted, and each stage's pending input, frames, spectra and output
    (the lanes of one index of the outer axes go through together)."""
    size = out_dtype.itemsize
    chunk = lanes * min(n, MULTIRATE_CHUNK) * (size + (dtype.itemsize if dtype != out_dtype else 0))
    # Per stage: the pending input, the frames gathered, their spectra, their inverse, and
    # the template (its double gains, and their copy in float32).
    stages = sum(
        5 * stage.length * size * lanes + template_memory(stage.length, out_dtype)
        for stage in design.stages
    )
    return lanes * n * size + 2 * chunk + stages + 4 * MULTIRATE_BATCH_BYTES


@dataclass(frozen=True)
class Plan:
    """How one call is filtered.

    Attributes
    ----------
    engine : {'lean', 'whole', 'frames', 'dask-whole', 'dask-frames', 'stream'}
        The lean path (one short 1-D transform), the whole-signal transform, the block engine's
        overlapping frames, one of the latter two in Dask tasks, or a stream's frames.
    transform_length : int
        The whole-signal transform's length, or the frames' length.
    memory : int or None
        Bytes the call allocates at its peak, the input aside unless its caller holds it (then
        counted); None for Dask, whose tasks allocate on the workers.
    lanes, n : int
        The signals filtered (the other axes' indices, a stream's channels), and their length
        (a stream's: the samples it holds pending).
    dtype : numpy.dtype
        The precision of the transforms and of the result.
    task_memory : int or None
        For Dask, the bytes its largest task allocates on its worker, its block aside; None
        where the chunks' sizes are unknown, and for the other engines.
    multirate : MultirateDesign or None
        The stages of the multirate path, where it is taken.
    """

    engine: Engine
    transform_length: int
    memory: int | None
    lanes: int
    n: int
    dtype: np.dtype[Any]
    task_memory: int | None = None
    multirate: MultirateDesign | None = None

    @property
    def in_frames(self) -> bool:
        """Whether the signal goes through frames (of the full rate or the lower rate's
        stages), so that a stream can filter it too."""
        return self.engine in _IN_FRAMES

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
        if self.memory is None:
            return
        if self.engine == "stream":
            what = f"a stream of {self.lanes} channel(s) ({self.describe()})"
        else:
            what = f"{self.lanes} lane(s) of {self.n} samples ({self.describe()})"
        check_memory(self.memory, what)

    def short_of_memory(self) -> int | None:
        """The bytes of memory available where the call needs more than that, else None."""
        return None if self.memory is None else short_of_memory(self.memory)


def plan_filter(
    spec: Filter,
    shape: tuple[int, ...],
    dtype: np.dtype[Any],
    axis: int,
    method: Method = None,
    pad: Pad = "fast",
    workers: int = 1,
    *,
    dask: bool = False,
    chunk_shape: tuple[int, ...] | None = None,
    contiguous: bool = True,
    holds_input: bool = False,
    refuse: bool = False,
    out_dtype: np.dtype[Any] | None = None,
) -> Plan:
    """The plan of a call filtering a signal of ``shape`` and ``dtype`` along ``axis`` (in
    range) as ``spec`` designs it, with ``method``, ``pad`` and ``workers`` threads.

    ``dask``: the signal is a Dask array, whose largest chunk has ``chunk_shape`` (None where
    its chunks' sizes are unknown); ``contiguous``: it is C- or Fortran-contiguous, so that
    its lanes are views rather than a copy; ``holds_input``: the caller holds the signal, in
    the precision of the transforms, while it is filtered (the command line's recording, read
    whole), and its memory counts. Refuses an unknown ``method``, ``'overlap'`` without a
    transition or with a ``pad``, and a ``pad`` below the signal's length; with ``refuse``, a
    call whose memory is more than is available (:meth:`Plan.check_memory`). ``out_dtype``:
    the precision of the transforms where the caller has already checked ``dtype`` for it
    (:func:`~vumo._checks.output_dtype`), which is otherwise done here.
    """
    if out_dtype is None:
        out_dtype = output_dtype(dtype)
    plan = _plan(
        spec, shape, dtype, out_dtype, axis, method, pad, workers, dask, chunk_shape, contiguous
    )
    if holds_input and plan.memory is not None:
        held = plan.lanes * plan.n * plan.dtype.itemsize
        plan = dataclasses.replace(plan, memory=plan.memory + held)
    if refuse:
        plan.check_memory()
    return plan


def _plan(
    spec: Filter,
    shape: tuple[int, ...],
    dtype: np.dtype[Any],
    out_dtype: np.dtype[Any],
    axis: int,
    method: Method,
    pad: Pad,
    workers: int,
    dask: bool,
    chunk_shape: tuple[int, ...] | None,
    contiguous: bool,
) -> Plan:
    """:func:`plan_filter`'s plan, the memory its caller holds aside."""
    n = shape[axis]
    lanes = math.prod(size for i, size in enumerate(shape) if i != axis)
    in_frames = uses_frames(spec, method, pad, n)
    # The lower rate goes in frames of its own: it is for the default padding only.
    if in_frames or (method is None and frames_allowed(spec, method, pad)):
        whole_length = 0 if in_frames else padded_length(spec, n, pad)
        design = planned_design(spec, method, n, frame_geometry(spec), in_frames, whole_length)
        if design is not None:
            first = design.stages[0].length
            if dask:
                return Plan("dask-multirate", first, None, lanes, n, out_dtype, None, design)
            memory = multirate_memory(design, lanes, n, dtype, out_dtype)
            return Plan("multirate", first, memory, lanes, n, out_dtype, None, design)
    if in_frames:
        reach = spec.ringing_samples
        assert reach is not None  # frames are for a filter with a transition
        length = frame_length(reach)
        template = template_memory(length, out_dtype)
        if dask:
            task = None
            if chunk_shape is not None:
                # A task filters its chunk widened by the frames' latency on either side.
                latency = FrameGeometry(reach, length).latency
                chunk_lanes = math.prod(s for i, s in enumerate(chunk_shape) if i != axis)
                widened = chunk_shape[axis] + 2 * latency
                task = _frames_memory(chunk_lanes, widened, length, reach, dtype, out_dtype, 1)
                task += template
            return Plan("dask-frames", length, None, lanes, n, out_dtype, task)
        memory = _frames_memory(lanes, n, length, reach, dtype, out_dtype, workers)
        return Plan("frames", length, memory + template, lanes, n, out_dtype)
    length = padded_length(spec, n, pad)
    template = template_memory(length, out_dtype)
    if dask:
        task = None
        if chunk_shape is not None:
            # A task filters a block that spans the whole axis, on one thread.
            block = tuple(n if i == axis else size for i, size in enumerate(chunk_shape))
            task = whole_signal_memory(block, axis, length, dtype, out_dtype, 1) + template
        return Plan("dask-whole", length, None, lanes, n, out_dtype, task)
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
        memory = _lean_memory(n, length, out_dtype) + template
        return Plan("lean", length, memory, 1, n, out_dtype)
    memory = whole_signal_memory(shape, axis, length, dtype, out_dtype, workers, contiguous)
    return Plan("whole", length, memory + template, lanes, n, out_dtype)


def plan_stream(
    spec: Filter,
    channels: int,
    dtype: np.dtype[Any],
    workers: int,
    ahead: int = 0,
    multirate: MultirateDesign | None = None,
) -> Plan:
    """The plan of a stream of ``channels`` channels in ``dtype`` filtered as ``spec`` designs
    it (:class:`~vumo.BlockFilter`, the command line's pipes and long files), on ``workers``
    threads: the block engine's frames, whatever the signal's length.

    Its memory is what does not grow with the signal: the samples pending between calls (a
    batch of frames per thread, context included), the batch of a transform call (a share for
    each thread: its frames gathered, their spectra and their inverse) with the FFT's working
    memory on each thread, the template, and ``ahead`` frames of every channel that the
    caller reads ahead and holds. The output of each call is the caller's.
    """
    out_dtype = output_dtype(dtype)
    if multirate is not None:
        # The stages, and what the stream holds back: its latency's worth of input (the
        # signal that the narrow part is taken from) and of output.
        held = 2 * multirate.latency + ahead
        memory = multirate_memory(multirate, channels, held, dtype, out_dtype)
        first = multirate.stages[0].length
        return Plan("stream", first, memory, channels, held, out_dtype, None, multirate)
    geometry = frame_geometry(spec)
    length, size = geometry.length, out_dtype.itemsize
    per_batch = geometry.per_batch(size)
    pending = geometry.span(per_batch * workers)
    # The channels' frames side by side in each batch.
    frames = max(1, per_batch // channels) * channels
    batch = frames * (2 * length * size + (length // 2 + 1) * 2 * size)
    threads = min(workers, channels * per_batch)
    memory = (
        channels * (pending + ahead) * size
        + threads * (batch + fft_working_memory(length, size))
        + template_memory(length, out_dtype)
    )
    return Plan("stream", length, memory, channels, pending, out_dtype)


def stream_plan(
    spec: Filter, method: Method, latency: int | None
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
    design = planned_design(spec, method, 1 << 62, geometry, True, 0)
    if latency is None:
        return design, geometry
    if design is not None:
        within = cheapest_design(spec, latency)
        if within is not None:
            return within, geometry
    fits = frames_within(geometry.reach, latency) if method != "multirate" else None
    if fits is None:
        smallest = smallest_latency(spec, geometry.reach, method)
        raise ArgumentError(
            Argument("latency", str(latency)),
            f" is below the smallest the {spec.describe(shape=False)} can give: {smallest} frames",
        )
    return None, fits
