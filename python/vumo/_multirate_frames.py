"""The multirate path's frames: a stream of stages down in rate, the narrow part, and up again.

Each stage is overlap-save on its own grid of frames, from the start of its input (a reach of
zeros before it, as the block engine reads). The down and up stages change the rate inside the
frame's transform: the forward transform is scaled by ``1 / length`` (``norm="forward"``) and
the inverse is not, so the inverse at another length gives the signal at that length's rate
with no scaling of its own; the bins beyond the lower rate's ``fs / 2`` are dropped going down
and are zero coming up. The narrow stage is the block engine's step at the lower rate.
"""

from __future__ import annotations

import concurrent.futures
import itertools
import math
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._engine import Lanes, Tally, overflow_error
from vumo._multirate import MULTIRATE_BATCH_BYTES, MULTIRATE_CHUNK, MultirateDesign, Stage
from vumo._passes import hold_sixteen_bit, subtract_from_held

# The step of 16-bit samples read as floats: ``k * 2**-15`` is exact in either precision.
_SIXTEEN_BIT = 2.0**-15
# Blocks of at least this many samples are measured and held on a thread beside the stages:
# a fraction of a millisecond's work, well beyond the hand-over's cost.
_HELD_BESIDE_FROM = 1 << 16


class _StageRun:
    """One stage running over a stream of ``lanes`` lanes: the input not yet used up, from the
    start of the next frame (its reach of context first)."""

    def __init__(
        self, stage: Stage, gains: npt.NDArray[Any], lanes: int, dtype: np.dtype[Any], workers: int
    ) -> None:
        self.stage = stage
        self.gains = gains
        self.workers = workers
        self.pending = np.zeros((lanes, stage.reach), dtype=dtype)
        self.received = 0
        self.done = 0
        # Output samples given so far.
        self.given = 0
        # An up stage's spectra, zero beyond the lower rate's bins: see _filter. Kept between
        # calls until the input ends, where a stream that held back all of its signal gives
        # it in the memory of what it held and a piece.
        self._padded: npt.NDArray[Any] | None = None
        self._keeps_padded = True

    def push(self, block: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Take ``block`` (lanes, m); give the output of every frame whose input is in."""
        self._append(block)
        return self._complete_frames()

    def _append(self, block: npt.NDArray[Any]) -> None:
        self.received += block.shape[1]
        if block.shape[1]:
            self.pending = np.concatenate((self.pending, block), axis=1)

    def ended(self, pieces: Iterator[npt.NDArray[Any]], needed: int) -> Iterator[npt.NDArray[Any]]:
        """Take the last ``pieces`` of the input and end it: zeros after it, until the frames
        cover its ringing or the first ``needed`` output samples (from the stream's start),
        whichever is shorter. The output comes a transform call's frames at a time, as each
        piece comes in, without the samples beyond those ``needed``."""
        self._padded, self._keeps_padded = None, False
        for piece in pieces:
            self._append(piece)
            yield from self._wanted(needed)
        stage = self.stage
        # Frames from the stream's start that cover the input and a reach beyond it, or the
        # output needed: beyond, the signal's ringing is not wanted.
        covered = min(self.received + stage.reach, -(-needed * stage.down // stage.up))
        total = -(-covered // stage.hop)
        length = (total - self.done - 1) * stage.hop + stage.length
        missing = length - self.pending.shape[1]
        if missing > 0 and total > self.done:
            zeros = np.zeros((self.pending.shape[0], missing), dtype=self.pending.dtype)
            self.pending = np.concatenate((self.pending, zeros), axis=1)
        yield from self._wanted(needed)

    def _wanted(self, needed: int) -> Iterator[npt.NDArray[Any]]:
        """:meth:`batches`, each among the first ``needed`` output samples: beyond, the
        ringing after the signal's end."""
        for piece in self.batches():
            yield piece[:, : max(0, needed - (self.given - piece.shape[1]))]

    def _ready(self) -> int:
        """Frames whose input is in."""
        stage = self.stage
        filled = self.pending.shape[1]
        return (filled - stage.length) // stage.hop + 1 if filled >= stage.length else 0

    def _complete_frames(self) -> npt.NDArray[Any]:
        stage = self.stage
        out_hop = stage.hop * stage.up // stage.down
        out = np.empty((self.pending.shape[0], self._ready() * out_hop), dtype=self.pending.dtype)
        # Each batch's kept samples straight into their place.
        for _ in self.batches(out):
            pass
        return out

    def batches(self, out: npt.NDArray[Any] | None = None) -> Iterator[npt.NDArray[Any]]:
        """The output of every frame whose input is in, a transform call's frames at a time,
        :attr:`given` counting each piece once it is given; into ``out`` (lanes, all of it)
        where given, each piece then a view of it."""
        stage = self.stage
        count = self._ready()
        lanes = self.pending.shape[0]
        longer = max(stage.length, stage.length * stage.up // stage.down)
        per_call = max(1, MULTIRATE_BATCH_BYTES // (longer * self.pending.itemsize * lanes))
        out_hop = stage.hop * stage.up // stage.down
        for first in range(0, count, per_call):
            frames = min(per_call, count - first)
            start = first * stage.hop
            segment = self.pending[:, start : start + (frames - 1) * stage.hop + stage.length]
            place = None if out is None else out[:, first * out_hop : (first + frames) * out_hop]
            piece = self._filter(segment, frames, place)
            self.given += piece.shape[1]
            yield piece
        if count:
            self.pending = self.pending[:, count * stage.hop :].copy()
            self.done += count

    def _filter(
        self, segment: npt.NDArray[Any], count: int, out: npt.NDArray[Any] | None
    ) -> npt.NDArray[Any]:
        """The output of ``count`` consecutive frames of ``segment`` (lanes, span), per lane:
        into ``out`` (lanes, count times the output's hop) where given, else a new array."""
        stage = self.stage
        lanes = segment.shape[0]
        windows = np.lib.stride_tricks.sliding_window_view(segment, stage.length, axis=1)
        frames = windows[:, : (count - 1) * stage.hop + 1 : stage.hop].reshape(-1, stage.length)
        workers = self.workers
        out_length = stage.length * stage.up // stage.down
        spectrum = scipy.fft.rfft(frames, axis=-1, norm="forward", workers=workers)
        # The narrow stage's bins, each times its gain; a down or up stage's bins below the
        # lower rate's fs / 2, each times the lowpass: the rest is dropped going down and zero
        # coming up, from a buffer of zeros kept for the stage (padding them on each call
        # would write a whole higher rate's spectrum of zeros).
        bins = len(self.gains)
        if out_length // 2 + 1 > bins:
            low = self._zero_padded(frames.shape[0], out_length // 2 + 1, spectrum.dtype)
            np.multiply(spectrum[:, :bins], self.gains, out=low[:, :bins])
        else:
            low = spectrum[:, :bins]
            low *= self.gains
        filtered: npt.NDArray[Any] = scipy.fft.irfft(
            low, n=out_length, axis=-1, norm="forward", workers=workers
        )
        # Let go of before the output is made, which would hold all three at once.
        del spectrum, low
        reach = stage.reach * stage.up // stage.down
        hop = stage.hop * stage.up // stage.down
        kept = filtered.reshape(lanes, count, out_length)[:, :, reach : reach + hop]
        if out is None:
            return kept.reshape(lanes, count * hop)
        out.reshape(lanes, count, hop)[...] = kept
        return out

    def _zero_padded(self, rows: int, bins: int, dtype: np.dtype[Any]) -> npt.NDArray[Any]:
        """The stage's spectra buffer for ``rows`` frames of ``bins`` bins, zero beyond the
        lower rate's bins (which each call overwrites, and the inverse only reads)."""
        buffer = self._padded
        if buffer is None or buffer.shape[0] < rows or buffer.dtype != dtype:
            buffer = np.zeros((rows, bins), dtype=dtype)
            if self._keeps_padded:
                self._padded = buffer
        return buffer[:rows]


def _stage_gains(design: MultirateDesign, index: int, dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    """The gains a stage multiplies its frames' spectra by, from the core's templates."""
    stage = design.stages[index]
    count = len(design.steps)
    if index == count:
        return design.narrow.template(stage.length, dtype).gains
    if index < count:
        anti_alias, full = design.steps[index].anti_alias, stage.length
        kept = stage.length // stage.down // 2
    else:
        anti_alias = design.steps[len(design.stages) - 1 - index].anti_alias
        full, kept = stage.length * stage.up, stage.length // 2
    # The lowpass at the higher rate's length: its first bins are the lower rate's.
    return anti_alias.template(full, dtype).gains[:kept]


class MultirateStream:
    """The multirate path over a stream of ``lanes`` lanes (in rows) in ``dtype``: chunks in,
    the filtered samples out as the stages give them, all of them once :meth:`flush` is called.
    """

    def __init__(
        self,
        design: MultirateDesign,
        lanes: int,
        dtype: np.dtype[Any],
        workers: int = 1,
        compact: bool = False,
    ) -> None:
        self.design = design
        # Whether the signal held back is held as 16-bit integers while it is exactly such.
        self._compact = compact
        self.runs = [
            _StageRun(stage, _stage_gains(design, i, dtype), lanes, dtype, workers)
            for i, stage in enumerate(design.stages)
        ]
        self.dtype = dtype
        self.lanes = lanes
        # The lead of zeros goes in first; as many of the last stage's samples are dropped.
        self._skip = design.lead
        self._received = 0
        self._given = 0
        # The input not yet given back as output, for a filter that removes the narrow part.
        self._signal: list[npt.NDArray[Any]] = []
        self._narrow: list[npt.NDArray[Any]] = []
        self._narrow_count = 0
        self._peak = 0.0
        # The thread that measures long blocks and makes what is held of them, from the first.
        self._thread: concurrent.futures.ThreadPoolExecutor | None = None
        self._through(np.zeros((lanes, design.lead), dtype=dtype))

    def _through(self, block: npt.NDArray[Any]) -> None:
        for run in self.runs:
            block = run.push(block)
        self._keep(block)

    def _keep(self, block: npt.NDArray[Any]) -> None:
        skip = min(self._skip, block.shape[1])
        self._skip -= skip
        if block.shape[1] > skip:
            self._narrow.append(block[:, skip:])
            self._narrow_count += block.shape[1] - skip

    def process(self, block: npt.NDArray[Any], tally: Tally | None = None) -> npt.NDArray[Any]:
        """Take ``block`` (lanes, m) in the stream's dtype; give the output samples ready."""
        self._received += block.shape[1]
        # The pass that measures the block and makes what is held of it reads the block only,
        # as the stages do: a long block's runs on a thread of its own beside them (it lets go
        # of the interpreter), done before this call ends.
        holding = None
        if block.size >= _HELD_BESIDE_FROM:
            holding = self._beside().submit(self._held, block, tally)
        self._through(block)
        held = self._held(block, tally) if holding is None else holding.result()
        if self.design.removes:
            self._signal.append(held)
        ready = min(self._given + self._narrow_count, self._received)
        return self._give(ready - self._given, tally)

    def _beside(self) -> concurrent.futures.ThreadPoolExecutor:
        if self._thread is None:
            self._thread = concurrent.futures.ThreadPoolExecutor(1, "vumo multirate")
        return self._thread

    def _held(self, block: npt.NDArray[Any], tally: Tally | None) -> npt.NDArray[Any]:
        """``block`` as it is held until its output is given: as 16-bit integers where its
        samples come from such (``k * 2**-15``, as a 16-bit recording is read), which give
        them back bit for bit, in half or a quarter of the memory. A stream whose latency
        outlasts its signal (a highpass near 0 Hz) holds all of it. Its peak and energy are
        measured on the way (one pass over it)."""
        block = np.ascontiguousarray(block)
        compact = self._compact and self.design.removes and block.size > 0
        integers = np.empty(block.shape, np.int16) if compact else None
        peak, energy, exact = hold_sixteen_bit(block, integers)
        self._peak = max(self._peak, peak)
        if tally is not None:
            tally.add(energy, 0.0)
        if integers is not None and exact:
            return integers
        # Not a 16-bit source (-0.0 and a sample off the grid are held as they came): its
        # next blocks are not looked at.
        self._compact = self._compact and not compact
        return block

    def flush(self, tally: Tally | None = None) -> Iterator[npt.NDArray[Any]]:
        """End the stream: the output samples still to come, in the last stage's pieces (a
        transform call's frames each), so that a stream that held back all of its output gives
        it in the memory of the signal it held and a piece."""
        # The output each stage needs to give, from the last back: the last gives the lead
        # and the signal; each gives the input the next reads.
        needed = [self.design.lead + self._received]
        for run in reversed(self.runs[1:]):
            stage = run.stage
            needed.append(-(-needed[-1] * stage.down // stage.up) + stage.reach)
        # Each stage's output goes into the next as it comes: the last stages' whole output
        # is never in memory at once.
        pieces: Iterator[npt.NDArray[Any]] = iter(())
        for run, count in zip(self.runs, reversed(needed), strict=True):
            pieces = run.ended(pieces, count)
        for piece in pieces:
            self._keep(piece)
            ready = min(self._narrow_count, self._received - self._given)
            if ready:
                yield self._give(ready, tally)
        if self._received > self._given:
            yield self._give(self._received - self._given, tally)
        if self._thread is not None:
            self._thread.shutdown(wait=False)
            self._thread = None

    def _take(self, pieces: list[npt.NDArray[Any]], count: int) -> npt.NDArray[Any]:
        """The first ``count`` samples of ``pieces``, taken off them."""
        taken, wanted = [], count
        while wanted:
            piece = pieces[0]
            taken.append(piece[:, :wanted])
            if piece.shape[1] > wanted:
                pieces[0] = piece[:, wanted:]
                break
            wanted -= piece.shape[1]
            pieces.pop(0)
        if len(taken) == 1:
            return taken[0]
        if not taken:
            return np.empty((self.lanes, 0), dtype=self.dtype)
        return np.concatenate(taken, axis=1)

    def _give(self, count: int, tally: Tally | None) -> npt.NDArray[Any]:
        narrow = self._take(self._narrow, count)
        self._narrow_count -= count
        self._given += count
        if not self.design.removes:
            out = narrow if narrow.base is None else narrow.copy()
        else:
            # Into the narrow part's own samples (the stages' output, or its concatenation),
            # the signal piece by piece as it came: a stream's last call gives all it held
            # back at once, in no third copy.
            out, done = narrow, 0
            while done < count:
                piece = self._take(self._signal, min(count - done, self._signal[0].shape[1]))
                part = out[:, done : done + piece.shape[1]]
                if piece.dtype != np.int16:
                    np.subtract(piece, part, out=part)
                elif part.strides[1] == part.itemsize:
                    # Lane by lane, each in a run: the steps scaled and less the part at once.
                    for held_lane, lane in zip(piece, part, strict=True):
                        subtract_from_held(np.ascontiguousarray(held_lane), lane)
                else:
                    step = self.dtype.type(_SIXTEEN_BIT)
                    np.subtract(np.multiply(piece, step, dtype=self.dtype), part, out=part)
                done += piece.shape[1]
        energy = 0.0
        for lane in out:
            # Lane by lane: no copy of a strided view, nor a mask of every sample. A sum that
            # overflows is looked at below, not warned about.
            with np.errstate(over="ignore", invalid="ignore"):
                kept = float(np.dot(lane, lane))
            if not math.isfinite(kept) and not np.isfinite(lane).all():
                # Finite samples (checked before) so large that a transform overflowed.
                raise overflow_error(self._peak, self.dtype)
            energy += kept
        if tally is not None:
            tally.add(0.0, energy)
        return out


def filter_multirate(
    x: npt.NDArray[Any],
    design: MultirateDesign,
    axis: int,
    workers: int,
    out_dtype: np.dtype[Any],
    tally: Tally | None = None,
) -> npt.NDArray[Any]:
    """Filter ``x`` along ``axis`` on the multirate path, in ``out_dtype``: the stream of
    :class:`MultirateStream` fed the whole signal, so that it gives what a stream gives.

    The result has ``x``'s shape, Fortran-ordered for Fortran-ordered input and C-ordered
    otherwise.
    """
    lanes = Lanes(x, axis)
    samples = lanes.samples
    outer, n, inner = samples.shape
    output = np.empty((outer, n, inner), dtype=out_dtype)
    for o in range(outer):
        rows = samples[o].T
        stream = MultirateStream(design, inner, out_dtype, workers)
        parts = (
            np.asarray(rows[:, start : start + MULTIRATE_CHUNK], dtype=out_dtype)
            for start in range(0, n, MULTIRATE_CHUNK)
        )
        done = 0
        given = (stream.process(part, tally) for part in parts)
        for out in itertools.chain(given, stream.flush(tally)):
            output[o, done : done + out.shape[1]] = out.T
            done += out.shape[1]
    return lanes.shaped(output)
