"""Filtering a signal that arrives in pieces: a file read block by block, a sound card, a socket.

The stream computes the block engine's frames on their grid as soon as their input is in, so
that however the signal is cut into chunks, the output is the one ``method="overlap"`` gives
for the whole signal, bit for bit.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from vumo import _checks
from vumo._engine import resolve_workers
from vumo._overlap import Frames, filter_segment, run_batches

FloatArray = npt.NDArray[np.floating[Any]]


def _working_dtype(dtype: np.dtype[Any]) -> np.dtype[Any]:
    """float32 stays float32; every other real type is filtered in float64."""
    if dtype.kind == "f" and dtype.itemsize == 4:
        return np.dtype(np.float32)
    if dtype.kind in "biuf":
        return np.dtype(np.float64)
    if dtype.kind == "c":
        raise TypeError(f"complex chunks are not supported: vumo filters real signals (got {dtype})")
    raise TypeError(f"a chunk must hold real numbers, got dtype {dtype}")


class FrameStream:
    """The state of one stream: the input not yet used up and the output not yet given.

    ``frames_for(dtype)`` gives the frame grid with its template in the working dtype, which
    the first chunk decides; the reach and frame length do not depend on it.
    """

    def __init__(
        self,
        frames_for: Callable[[np.dtype[Any]], Frames],
        length: int,
        reach: int,
        channels: int,
        workers: int | None,
        check_finite: bool,
    ) -> None:
        self._frames_for = frames_for
        self._length = length
        self._reach = reach
        self._hop = length - 2 * reach
        self.channels = channels
        self._workers = resolve_workers(workers)
        self._check_finite = check_finite
        self.latency = self._hop + reach - 1
        self._frames: Frames | None = None
        self._dtype: np.dtype[Any] | None = None
        # Input from where the next frame starts (its reach of context first), channels in rows.
        self._pending = np.empty((0, 0))
        self._filled = 0
        # Output computed but held back, so that exactly ``latency`` input frames are pending.
        self._held = np.empty((0, channels))
        self._received = 0
        self._computed = 0
        self._given = 0
        self._flushed = False

    def _start(self, dtype: np.dtype[Any]) -> None:
        frames = self._frames_for(dtype)
        self._frames, self._dtype = frames, dtype
        per_fill = frames.per_batch(dtype.itemsize) * max(1, self._workers)
        capacity = (per_fill - 1) * self._hop + self._length
        self._pending = np.zeros((self.channels, capacity), dtype=dtype)
        # The frames before the signal's start read zeros there, as the whole-signal padding.
        self._filled = self._reach
        self._held = np.empty((0, self.channels), dtype=dtype)

    def _layout(self, chunk: Any) -> npt.NDArray[Any]:
        """The chunk as (frames, channels), after checking its layout and dtype."""
        if _checks.is_dask_array(chunk):
            raise TypeError("BlockFilter takes NumPy chunks; filter a Dask array with vumo.lowpass etc.")
        array = _checks.signal_array(chunk)
        dtype = _working_dtype(np.dtype(array.dtype))
        expected = "(frames,)" if self.channels == 1 else f"(frames, {self.channels})"
        fits = (
            array.ndim == 1
            if self.channels == 1
            else array.ndim == 2 and array.shape[1] == self.channels
        )
        if not fits:
            hint = ""
            if array.ndim == 2 and array.shape[0] == self.channels:
                hint = ": time runs along axis 0 (soundfile's layout); pass chunk.T"
            elif self.channels == 1 and array.ndim == 2 and array.shape[1] == 1:
                hint = ": pass chunk[:, 0]"
            raise ValueError(
                f"this BlockFilter has {self.channels} channel(s) and takes chunks of shape "
                f"{expected}, got {array.shape}{hint}"
            )
        if self._dtype is None:
            self._start(dtype)
        elif dtype != self._dtype:
            raise TypeError(
                f"this stream is filtered in {self._dtype} since its first chunk; got a chunk "
                f"of {array.dtype}, which is filtered in {dtype}"
            )
        if self._check_finite and array.dtype.kind == "f":
            finite = np.isfinite(array)
            if not finite.all():
                bad = ~finite.reshape(len(array), -1).all(axis=1)
                first = int(np.argmax(bad))
                raise ValueError(
                    f"the chunk has {int(np.count_nonzero(~finite))} sample(s) that are not "
                    f"finite (NaN or infinity), the first in its frame {first} (frame "
                    f"{self._received + first} of the stream): the filtered signal would be NaN"
                )
        return array.reshape(len(array), self.channels)

    def _run(self, segment: npt.NDArray[Any], out: npt.NDArray[Any]) -> None:
        """Filter ``out``'s frames of each channel from ``segment`` (channels in rows)."""
        frames = self._frames
        assert frames is not None and self._dtype is not None
        step = frames.per_batch(self._dtype.itemsize) * self._hop

        def batch(channel: int, start: int) -> Callable[[int], None]:
            def run(fft_workers: int) -> None:
                stop = min(start + step, len(out))
                count = -(-(stop - start) // self._hop)
                span = (count - 1) * self._hop + self._length
                lane = segment[channel, start : start + span]
                filter_segment(frames, lane, out[start:stop, channel], fft_workers)

            return run

        run_batches(
            [batch(c, s) for c in range(self.channels) for s in range(0, len(out), step)],
            self._workers,
        )

    def _ready_frames(self) -> npt.NDArray[Any]:
        """Filter every frame whose input is in; the pending input moves up to the next one."""
        if self._filled < self._length:
            return self._held[:0]
        count = (self._filled - self._length) // self._hop + 1
        out = np.empty((count * self._hop, self.channels), dtype=self._dtype)
        self._run(self._pending, out)
        used = count * self._hop
        keep = self._filled - used
        self._pending[:, :keep] = self._pending[:, used : self._filled]
        self._filled = keep
        self._computed += used
        return out

    def _give(self, parts: list[npt.NDArray[Any]], count: int) -> FloatArray:
        """``count`` frames from the held output and ``parts``; the rest is held."""
        joined = np.concatenate([self._held, *parts]) if parts else self._held
        given, self._held = joined[:count], joined[count:]
        self._given += count
        return given if self.channels > 1 else given[:, 0]

    def process(self, chunk: npt.ArrayLike) -> FloatArray:
        if self._flushed:
            raise RuntimeError(
                "this BlockFilter has been flushed: its signal has ended; make a new one for "
                "the next signal"
            )
        samples = self._layout(chunk)
        parts = []
        position = 0
        capacity = self._pending.shape[1]
        while position < len(samples):
            take = min(len(samples) - position, capacity - self._filled)
            self._pending[:, self._filled : self._filled + take] = samples[
                position : position + take
            ].T
            self._filled += take
            self._received += take
            position += take
            parts.append(self._ready_frames())
        return self._give(parts, max(0, self._received - self.latency) - self._given)

    def flush(self) -> FloatArray:
        if self._flushed:
            raise RuntimeError("this BlockFilter has already been flushed")
        self._flushed = True
        if self._dtype is None:
            shape = (0,) if self.channels == 1 else (0, self.channels)
            return np.empty(shape)
        rest = self._received - self._computed
        parts = []
        if rest > 0:
            count = -(-rest // self._hop)
            segment = np.zeros(
                (self.channels, (count - 1) * self._hop + self._length), dtype=self._dtype
            )
            # The pending input, then zeros after the end, as the whole-signal padding.
            segment[:, : self._filled] = self._pending[:, : self._filled]
            out = np.empty((rest, self.channels), dtype=self._dtype)
            self._run(segment, out)
            parts.append(out)
        given = self._give(parts, self._received - self._given)
        self._pending = np.empty((0, 0))
        return given
