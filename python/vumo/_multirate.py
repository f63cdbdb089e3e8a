"""Narrow filters at a lower rate: what a filter changes, computed at the rate it needs.

A highpass at 0.5 Hz, notches at 50 to 200 Hz, a 1-40 Hz band at 1 kHz: each changes the
signal only in a band far below ``fs / 2``, yet its ringing (``5 / W`` for a transition ``W``)
makes the block engine's frames long at the full rate. Here the band that changes goes down in
rate, is filtered there in short, cheap frames, and comes back up:

- down: a frame of the signal is transformed, its low bins kept (all below the lower rate's
  ``fs / 2``) and multiplied by a designed lowpass, and transformed back at the lower length;
- the narrow part: the filter's own gains at the lower rate, or their complement ``1 - G``
  where the filter keeps everything but a narrow band (a highpass, a bandstop, notches);
- up: a frame of the lower rate is transformed, multiplied by the same lowpass and transformed
  back at the full length, its high bins zero;
- combined: the result itself where the filter keeps a narrow band (a lowpass, a bandpass),
  the signal less it where it removes one.

The lowpass passes exactly 1.0 up to the top of the band where the filter acts (the core's
template), and reaches its attenuation ``A + 20 log10 M + 20`` dB (``M`` the rate's divisor)
at the lower rate's ``fs / 2``: what it lets through beyond is dropped, and what it rings
beyond its reach stays below the block engine's bound. The rate is divided by powers of 2 in
one or more steps, so the lower rate's frequency grid is the full rate's, bin for bin: the
narrow part's gains at the lower rate are the core's template of the same design at ``fs /
M``, the values the full rate's template holds at those bins.

Every stage lies on a grid of frames from the start of the signal (after a lead of zeros that
the ringing of the down and up stages fits in), so a signal filtered whole or handed over in
chunks of any size computes the same frames and gives the same samples bit for bit.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass, field
from typing import Any, Protocol, cast

import scipy.fft

from vumo._design import Composed, Filter, FilterSpec, complement, filter_spec
from vumo._engine import FrameGeometry
from vumo._kinds import BANDPASS, LOWPASS

# Transform time of one forward and one inverse real FFT per sample, in ns, of lengths 2**10 to
# 2**25 (float64, batches of 4 M samples, one core, best of 3; this machine, December 2026):
# flat while a transform works in cache, then bound by memory.
TRANSFORM_NS = (
    8.3, 8.1, 8.0, 8.4, 9.1, 12.6, 13.0, 13.3, 14.9, 18.5, 27.3, 32.7, 49.1, 50.3, 61.1, 65.9
)  # fmt: skip
_SHORTEST_TIMED = 10
# Per sample of the full rate, beyond the transforms: the signal less the narrow part, the
# copies into the stages' frames: the measured time less the modelled transforms (6 ns on the
# 20 Hz and 100 Hz highpasses at 48 kHz; the block engine's own, about 2 ns, is FRAMES_NS).
COMBINE_NS = 6.0
FRAMES_NS = 2.0
# The lower rate is taken where its modelled cost is at most this many times the full rate's
# frames (see planned_design).
MULTIRATE_ALLOWANCE = 1.25
# Frames of the down and up stages are this many reaches long, fewer where a latency asks.
REACHES_PER_FRAME = (16, 8, 4, 3, 2.5)
# The narrow part's frames: at the lower rate transforms are cheap, and a short frame keeps the
# latency within a few ringing lengths.
NARROW_REACHES_PER_FRAME = (3, 2.5, 2.25)
# Bytes of the longer side (input or output) of the frames of one transform call.
MULTIRATE_BATCH_BYTES = 4 << 20
# Samples of a signal held whole that go into the stream at once, per lane.
MULTIRATE_CHUNK = 1 << 20
# Shortest frames of any stage: below, each frame's fixed costs show.
MIN_FRAME = 64
# The default latency of a stream on this path, in ringing lengths of the filter.
DEFAULT_LATENCY_RINGINGS = 4
# A stop band of the rate changes this much deeper than the filter's, beyond 20 log10 M: what
# the down stage leaves beyond its band folds onto the narrow band (M times), and the bins it
# drops beyond the lower rate's fs / 2 add up over a frame.
EXTRA_DEPTH_DB = 20.0


def transform_ns(length: int) -> float:
    """The measured time of a forward and an inverse transform per sample at ``length``."""
    step = math.log2(max(length, 2)) - _SHORTEST_TIMED
    if step <= 0:
        return TRANSFORM_NS[0]
    last = len(TRANSFORM_NS) - 1
    if step >= last:
        # Beyond the longest timed, the memory-bound cost grows with the passes, log2 n.
        return TRANSFORM_NS[last] * (step + _SHORTEST_TIMED) / (last + _SHORTEST_TIMED)
    low = int(step)
    share = step - low
    return TRANSFORM_NS[low] * (1 - share) + TRANSFORM_NS[low + 1] * share


def _fast(n: int) -> int:
    return int(scipy.fft.next_fast_len(n, real=True))


def frames_cost(length: int, hop: int) -> float:
    """ns per input sample of frames of ``length`` that give ``hop`` samples each."""
    return transform_ns(length) * length / hop


def narrow_band(spec: Filter) -> tuple[float, bool] | None:
    """The top of the band where ``spec`` acts, and whether the narrow part is its complement;
    None for a filter without a transition, or a composition other than the notches.

    A lowpass or bandpass keeps a band up to its high edge's transition (its gain is below its
    attenuation beyond); a highpass, bandstop or notches remove one up to their highest cutoff,
    beyond which the gain is exactly 1.0 and the complement exactly 0.
    """
    if spec.ringing_samples is None:
        return None
    if isinstance(spec, Composed):
        return (spec.cutoffs[-1], True) if spec.removes_bands else None
    if not isinstance(spec, FilterSpec):
        return None
    widths = spec.edge_transitions
    assert widths is not None
    if spec.kind in (LOWPASS, BANDPASS):
        return spec.cutoffs[-1] + widths[-1], False
    return spec.cutoffs[-1], True


class Narrowable(Filter, Protocol):
    """A design that :func:`narrow_band` knows, which the lower rate has too: a filter's own
    design, or the notches."""

    def at_rate(self, fs: float) -> Filter: ...


@dataclass(frozen=True)
class Stage(FrameGeometry):
    """One stage of frames on the block engine's geometry (in input samples), whose output
    rate is the input's times ``up`` over ``down`` (one of them 1). ``scale``: full-rate
    samples per input sample."""

    down: int = 1
    up: int = 1
    scale: int = 1

    @property
    def lag(self) -> int:
        """Full-rate samples of input beyond an output sample before it is given."""
        # Within the stage, the block engine's latency; a down stage gives whole output
        # samples only, up to one more input sample short of them.
        return (self.latency + self.down - 1) * self.scale

    @property
    def cost(self) -> float:
        """ns per full-rate sample: the forward transform at the input length, the inverse at
        the output's."""
        out_length = self.length * self.up // self.down
        per_frame = (
            transform_ns(self.length) * self.length + transform_ns(out_length) * out_length
        ) / 2
        return per_frame / self.hop / self.scale


def _stage(reach: int, reaches: float, down: int, up: int, scale: int) -> Stage:
    """Frames of about ``reaches`` reaches (at least ``MIN_FRAME``), of fast lengths whose
    reach, hop and length divide by ``down`` (the lower rate's length is then fast)."""
    if down > 1:
        reach = -(-reach // down) * down
        low = _fast(max(math.ceil(reaches * reach / down), MIN_FRAME, 2 * reach // down + 1))
        return Stage(reach, low * down, down, up, scale)
    length = _fast(max(math.ceil(reaches * reach), MIN_FRAME, 2 * reach + 1))
    return Stage(reach, length, down, up, scale)


@dataclass(frozen=True)
class Step:
    """One change of rate by ``factor`` (a power of 2): the lowpass ``anti_alias``, designed at
    the higher rate, which is ``scale`` times below the full rate."""

    anti_alias: FilterSpec
    factor: int
    scale: int


@dataclass(frozen=True)
class MultirateDesign:
    """A filter computed at a lower rate: the rate's steps down (and, mirrored, up), the narrow
    part at the lowest rate, and the frames of every stage."""

    spec: Narrowable
    steps: tuple[Step, ...]
    # Whether the filter removes the band (the narrow part is then its complement).
    removes: bool
    band: float
    stages: tuple[Stage, ...]
    _narrow: Any = field(compare=False, repr=False, default=None)

    @property
    def factor(self) -> int:
        return math.prod(step.factor for step in self.steps)

    @property
    def low_rate(self) -> float:
        return self.spec.fs / self.factor

    @property
    def narrow(self) -> Filter:
        """The narrow part's design at the lowest rate: its own, or its complement."""
        low = self.spec.at_rate(self.low_rate)
        return complement(low) if self.removes else low

    @property
    def latency(self) -> int:
        """Full-rate samples that go in before the first output sample is given."""
        return sum(stage.lag for stage in self.stages)

    @property
    def lead(self) -> int:
        """Zeros before the signal, a whole number of the lowest rate's samples, in which the
        down and up stages' ringing before the signal's start lies."""
        count = len(self.steps)
        down = sum(stage.reach * stage.scale for stage in self.stages[:count])
        up = sum(stage.reach * stage.scale for stage in self.stages[count + 1 :])
        factor = self.factor
        return -(-max(down, up) // factor) * factor

    @property
    def cost(self) -> float:
        """Modelled ns per full-rate sample and lane."""
        return sum(stage.cost for stage in self.stages) + COMBINE_NS

    def describe(self) -> str:
        rate = self.low_rate
        return f"at fs / {self.factor} = {rate:.6g} in {len(self.steps)} step(s)"


def _anti_alias(band: float, rate: float, factor: int, depth: float) -> FilterSpec | None:
    """The lowpass that passes exactly 1.0 up to ``band`` and reaches ``depth`` dB at the
    lower rate's ``fs / 2``; None where no such transition fits."""
    width = rate / factor / 2 - band
    if not width > band * 1e-3:
        return None
    return filter_spec("lowpass", rate, (band,), transition=width, attenuation=depth)


def _chain(spec: Filter, band: float, levels: int) -> tuple[Step, ...] | None:
    """The cheapest steps down by ``2 ** levels`` in all (each a power of 2), their frames of
    16 reaches; None where the lowest rate leaves no room above ``band``."""
    depth = (spec.attenuation or 0.0) + 20 * math.log10(2**levels) + EXTRA_DEPTH_DB
    fs = spec.fs
    # best[b]: the cheapest way down to fs / 2**b, as (cost, steps).
    best: list[tuple[float, tuple[Step, ...]] | None] = [None] * (levels + 1)
    best[0] = (0.0, ())
    for b in range(1, levels + 1):
        for a in range(b):
            before = best[a]
            if before is None:
                continue
            factor = 2 ** (b - a)
            anti_alias = _anti_alias(band, fs / 2**a, factor, depth)
            if anti_alias is None:
                continue
            step = Step(anti_alias, factor, 2**a)
            cost = before[0] + sum(stage.cost for stage in _step_stages(step, 16))
            found = best[b]
            if found is None or cost < found[0]:
                best[b] = (cost, (*before[1], step))
    found = best[levels]
    return None if found is None else found[1]


def _step_stages(step: Step, reaches: float) -> tuple[Stage, Stage]:
    """A step's down stage (at the higher rate) and up stage (at the lower)."""
    reach = step.anti_alias.ringing_samples
    assert reach is not None
    down = _stage(reach, reaches, step.factor, 1, step.scale)
    low_reach = -(-reach // step.factor)
    up = _stage(low_reach, reaches, 1, step.factor, step.scale * step.factor)
    return down, up


def _stages(
    steps: tuple[Step, ...], narrow_reach: int, scale: int, choice: tuple[int, ...]
) -> tuple[Stage, ...]:
    """Every stage in order: down, narrow, up; ``choice`` picks each step's frames in
    ``REACHES_PER_FRAME`` and the narrow part's in ``NARROW_REACHES_PER_FRAME``."""
    pairs = [_step_stages(step, REACHES_PER_FRAME[c]) for step, c in zip(steps, choice[:-1])]
    narrow = _stage(narrow_reach, NARROW_REACHES_PER_FRAME[choice[-1]], 1, 1, scale)
    return (*(p[0] for p in pairs), narrow, *(p[1] for p in reversed(pairs)))


def _design_at(
    spec: Narrowable, band: float, removes: bool, levels: int, latency: int | None
) -> MultirateDesign | None:
    steps = _chain(spec, band, levels)
    if steps is None:
        return None
    factor = 2**levels
    low = spec.at_rate(spec.fs / factor)
    narrow_reach = low.ringing_samples
    assert narrow_reach is not None
    reach = spec.ringing_samples
    assert reach is not None
    budget = DEFAULT_LATENCY_RINGINGS * reach if latency is None else latency
    choice = [0] * len(steps) + [0]
    limits = [len(REACHES_PER_FRAME) - 1] * len(steps) + [len(NARROW_REACHES_PER_FRAME) - 1]
    while True:
        stages = _stages(steps, narrow_reach, factor, tuple(choice))
        design = MultirateDesign(spec, steps, removes, band, stages)
        if design.latency <= budget:
            return design
        # Shorter frames where the lag is longest, until none can be shorter.
        order = sorted(range(len(choice)), key=lambda i: -_lag_of(stages, len(steps), i))
        for i in order:
            if choice[i] < limits[i]:
                choice[i] += 1
                break
        else:
            return design if latency is None or latency <= 0 else None


def _lag_of(stages: tuple[Stage, ...], count: int, i: int) -> int:
    """The lag of step ``i``'s two stages, or the narrow stage's for ``i == count``."""
    if i == count:
        return stages[count].lag
    return stages[i].lag + stages[len(stages) - 1 - i].lag


def multirate_design(spec: Filter, latency: int | None = None) -> MultirateDesign | None:
    """The cheapest lower-rate design of ``spec`` (within ``latency`` full-rate samples where
    given, by default ``DEFAULT_LATENCY_RINGINGS`` ringing lengths), None where no lower rate
    leaves room above the band the filter acts in."""
    designs = _designs(spec, latency)
    return min(designs, key=lambda design: design.cost) if designs else None


def _designs(spec: Filter, latency: int | None) -> list[MultirateDesign]:
    """The lower-rate designs of ``spec``, one per rate that leaves room above its band
    (the shortest frames of each where ``latency`` is 0)."""
    narrow = narrow_band(spec)
    if narrow is None:
        return []
    band, removes = narrow
    # narrow_band knows these two: a filter's design and the notches.
    narrowable = cast(Narrowable, spec)
    found = []
    levels = 1
    while spec.fs / 2 ** (levels + 1) > band:
        design = _design_at(narrowable, band, removes, levels, latency)
        if design is not None:
            found.append(design)
        levels += 1
    return found


def full_rate_cost(geometry: FrameGeometry) -> float:
    """Modelled ns per sample and lane of the block engine's frames at the full rate."""
    return frames_cost(geometry.length, geometry.hop) + FRAMES_NS


@functools.lru_cache(maxsize=64)
def _cheapest(spec: Filter, latency: int | None) -> MultirateDesign | None:
    return multirate_design(spec, latency)


def cheapest_design(spec: Filter, latency: int | None = None) -> MultirateDesign | None:
    """:func:`multirate_design`, remembered for the last designs asked for."""
    return _cheapest(spec, latency)


def planned_design(
    spec: Filter,
    method: str | None,
    n: int,
    geometry: FrameGeometry,
    in_frames: bool,
    whole_length: int,
) -> MultirateDesign | None:
    """The multirate design a call takes: the one asked for (``method="multirate"``, refused
    where no lower rate fits), or by default the one whose modelled cost beats the block
    engine's frames (``in_frames``) or the whole-signal transform of ``whole_length``."""
    if method not in (None, "multirate"):
        return None
    design = cheapest_design(spec)
    if method == "multirate":
        if design is None:
            raise ValueError(
                f"method='multirate' finds no lower rate for the {spec.describe(shape=False)}: "
                "the band it acts in reaches too near fs / 2; pass method='overlap'"
            )
        return design
    if design is None:
        return None
    if in_frames:
        # Taken up to a little beyond the full rate's modelled cost: its latency (streams) is
        # 4 ringing lengths, not 15, and its frames hold a few ringing lengths of the lower
        # rate rather than 16 of the full rate.
        return design if design.cost <= MULTIRATE_ALLOWANCE * full_rate_cost(geometry) else None
    # The whole signal's one transform against the stages, each at least one frame.
    whole = transform_ns(whole_length) * whole_length
    stages = sum(transform_ns(s.length) * s.length for s in design.stages)
    return design if design.cost * n + stages < whole else None


def frames_within(reach: int, latency: int) -> FrameGeometry | None:
    """The full rate's frames of the longest fast length whose latency is at most
    ``latency`` for a filter that rings ``reach`` samples; None below the shortest frame's (a
    hop of one sample or so)."""
    length = latency + reach + 1
    # The longest fast length at most ``length``: fast lengths are dense, a few per cent apart.
    while length > 2 * reach and _fast(length) != length:
        length -= 1
    if length <= 2 * reach:
        return None
    return FrameGeometry(reach, length)


def smallest_latency(spec: Filter, reach: int, method: str | None) -> int:
    """The smallest latency a stream of ``spec`` can give: the full rate's shortest frames
    (a hop of a sample or so) or the lower rate's shortest, as ``method`` allows."""
    lower = [design.latency for design in _designs(spec, 0)]
    if method == "multirate":
        return min(lower)
    return min([FrameGeometry(reach, _fast(2 * reach + 1)).latency, *lower])
