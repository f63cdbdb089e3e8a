"""Filtering a signal that arrives in pieces: a file read block by block, a sound card, a socket.

The stream computes the block engine's frames on their grid as soon as their input is in, so
that however the signal is cut into chunks, the output is the one ``method="overlap"`` gives
for the whole signal, bit for bit.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Iterator
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from vumo._checks import (
    Argument,
    ArgumentError,
    integer_argument,
    is_dask_array,
    output_dtype,
    resolve_workers,
    signal_array,
)
from vumo._design import AUTO, Filter, Transition, cutoffs_of, filter_spec
from vumo._engine import Frames, Tally, filter_segment
from vumo._filter import FloatArray
from vumo._kinds import Kind
from vumo._multirate_frames import MultirateStream
from vumo._plan import Method, plan_stream, stream_plan


def copy_frames(piece: npt.NDArray[Any], into: npt.NDArray[Any]) -> None:
    """Copy ``piece`` (frames, channels) into ``into``, of its shape. A lower rate's output,
    its channels in rows, goes channel by channel, where NumPy would loop over the channels
    innermost, a few elements at a time."""
    if piece.strides[0] >= piece.strides[1]:
        into[...] = piece
        return
    for channel in range(piece.shape[1]):
        into[:, channel] = piece[:, channel]


class BlockFilter:
    """Filter a signal that arrives in pieces: a file read block by block, a sound card, a socket.

    The filter is designed with a transition, so that its ringing ends within a known time;
    it looks ahead by that much and hands back each output frame once the input it needs is
    in. All the outputs of :meth:`process` and :meth:`flush` together are the filtered signal,
    as many frames as went in and aligned with them frame for frame: bit for bit what
    ``method="overlap"`` gives for the whole signal at once, however it was cut into chunks.

    Parameters
    ----------
    kind, fs, *cutoffs, fc, fc_low, fc_high, transition, attenuation
        The filter, as :func:`design` takes it: a designed transition is needed, by default
        the one :func:`auto_transition` picks (a pair of widths for a band's two edges
        works too); ``transition=None``, the explicit roll-off, cannot stream.
    channels : int, optional
        Channels of the signal (default 1). Chunks are laid out as soundfile reads them:
        ``(frames,)`` for one channel, ``(frames, channels)`` otherwise.
    workers : int, optional
        Threads to filter on, as in :func:`lowpass` (default: every core).
    check_finite : bool, optional
        Refuse a chunk holding NaN or infinity (default), which would make the output NaN
        from there on.
    method : {'overlap', 'multirate'} or None, optional
        ``'overlap'``: the block engine's frames at the signal's rate, bit for bit
        ``method="overlap"`` on the whole signal. ``'multirate'``: the band the filter acts in
        at a lower rate (a highpass near 0 Hz, notches, a narrow band; see :func:`lowpass`),
        bit for bit ``method="multirate"``. None (default): the one the filters take for a
        long signal, the cheaper on this machine.
    latency : int, optional
        The most frames that may go in before the first comes out (default: the path's own,
        at most 4 ringing lengths at a lower rate). Shorter frames keep it, at the cost of
        more transforms; the output then differs from the default's within twice the
        filters' bound. Below the smallest the filter can give, a ``ValueError`` names it.

    Attributes
    ----------
    latency : int
        Frames that go in before the first frame comes out.
    channels : int
        The channel count of the chunks.

    Raises
    ------
    TypeError, ValueError
        For the filter's arguments, as :func:`lowpass`, ``transition=None`` or an
        automatic transition that finds none (a cutoff at or next to ``fs / 2``), a
        ``channels`` that is not an integer >= 1, ``method='whole'``, ``'multirate'`` where
        no lower rate fits, or a ``latency`` that is not an integer or below the smallest.

    See Also
    --------
    lowpass : ``method="overlap"`` is the same filter on a signal held whole.

    Notes
    -----
    The first chunk decides the precision: float32 chunks are filtered in float32, any other
    real type in float64, and later chunks must agree. A chunk's samples are copied in, so
    the caller may reuse its buffer (``soundfile.SoundFile.read(out=...)``). The memory held
    is a few blocks whatever the signal's length, and a chunk's worth of output. On the lower
    rate, a filter that removes a narrow band (a highpass, notches) also holds the input of
    its latency, to subtract from: as 16-bit integers while its samples are exactly such
    (``k * 2**-15``, as a 16-bit recording is read), in half or a quarter of the memory.

    One thread feeds a stream: its chunks are one signal, in order. A :meth:`process` or
    :meth:`flush` called while another is running (from another thread) raises
    ``RuntimeError``; a lock would only let the chunks in in any order. Every refusal leaves
    the stream exactly as it was, so it can go on with the next chunk.

    Examples
    --------
    >>> import numpy as np
    >>> import vumo
    >>> x = np.random.default_rng(0).standard_normal((100_000, 2)).astype(np.float32)
    >>> f = vumo.BlockFilter("lowpass", 48000.0, 1000.0, transition=500.0, channels=2)
    >>> pieces = [f.process(x[i : i + 4096]) for i in range(0, len(x), 4096)]
    >>> y = np.concatenate([*pieces, f.flush()])
    >>> y.shape, y.dtype
    ((100000, 2), dtype('float32'))
    >>> whole = vumo.lowpass(x, 48000.0, 1000.0, transition=500.0, axis=0, method="overlap")
    >>> bool(np.array_equal(y, whole))
    True
    """

    def __init__(
        self,
        kind: Kind,
        fs: float,
        *cutoffs: float,
        fc: float | None = None,
        fc_low: float | None = None,
        fc_high: float | None = None,
        transition: Transition = AUTO,
        attenuation: float | None = None,
        channels: int = 1,
        workers: int | None = None,
        check_finite: bool = True,
        method: Method = None,
        latency: int | None = None,
    ) -> None:
        by_name = {"fc": fc, "fc_low": fc_low, "fc_high": fc_high}
        known, gathered = cutoffs_of(kind, cutoffs, by_name)
        if transition is None:
            raise ValueError(
                "BlockFilter needs a transition: only then does the filter's ringing end "
                "within a known time, which it looks ahead by"
            )
        spec = filter_spec(known, fs, gathered, transition=transition, attenuation=attenuation)
        self._set_up(spec, channels, workers, check_finite, method, latency)

    @classmethod
    def _of_design(
        cls,
        spec: Filter,
        channels: int = 1,
        workers: int | None = None,
        check_finite: bool = True,
        method: Method = None,
        latency: int | None = None,
    ) -> BlockFilter:
        """The filter of a design already made (a filter's or the notches'), as the command
        line streams it."""
        block_filter = cls.__new__(cls)
        block_filter._set_up(spec, channels, workers, check_finite, method, latency)
        return block_filter

    @classmethod
    def notch(
        cls,
        fs: float,
        freqs: float | npt.ArrayLike,
        *,
        widths: float | npt.ArrayLike | None = None,
        transition: float | npt.ArrayLike | Literal["auto"] = "auto",
        attenuation: float | None = None,
        channels: int = 1,
        workers: int | None = None,
        check_finite: bool = True,
        method: Method = None,
        latency: int | None = None,
    ) -> BlockFilter:
        """The notches of :func:`notch` on a signal that arrives in pieces: bit for bit what
        ``notch(..., method=method)`` gives for the whole signal at once (the method the
        notch takes for a long signal by default).

        Parameters are :func:`notch`'s design and this class's ``channels``, ``workers``,
        ``check_finite``, ``method`` and ``latency``.

        Examples
        --------
        >>> import numpy as np
        >>> import vumo
        >>> x = np.random.default_rng(0).standard_normal(50_000)
        >>> f = vumo.BlockFilter.notch(1000.0, [50, 100], widths=4.0)
        >>> y = np.concatenate([f.process(x[:20_000]), f.process(x[20_000:]), f.flush()])
        >>> whole = vumo.notch(x, 1000.0, [50, 100], widths=4.0, method="overlap")  # the default
        >>> bool(np.array_equal(y, whole))
        True
        """
        from vumo._notch import notch_spec

        spec = notch_spec(fs, freqs, widths, transition, attenuation)
        return cls._of_design(spec, channels, workers, check_finite, method, latency)

    def _set_up(
        self,
        spec: Filter,
        channels: int,
        workers: int | None,
        check_finite: bool,
        method: Method,
        latency: int | None,
    ) -> None:
        if spec.ringing_samples is None:
            raise ValueError(
                f"BlockFilter needs a transition, and none fits the {spec.describe(shape=False)} "
                "(auto_transition gives None): pass transition=W"
            )
        count = integer_argument(channels, "channels", "must be an integer")
        if count < 1:
            raise ArgumentError(Argument("channels"), f" must be >= 1, got {count}")
        self._spec = spec
        self._multirate, self._geometry = stream_plan(spec, method, latency)
        self._stream: MultirateStream | None = None
        self._channels = count
        self._workers = resolve_workers(workers)
        self._check_finite = check_finite
        # Set by the first chunk: the frames' template is in its precision.
        self._frames: Frames | None = None
        self._dtype: np.dtype[Any] | None = None
        # The input from where the next frame starts (its reach of context first), channels in
        # rows, and how much of it is filled.
        self._pending = np.empty((0, 0))
        self._filled = 0
        # Output computed but held back, so that exactly ``latency`` input frames are pending:
        # less than a frame's hop, in the pieces it was computed in.
        self._held: list[npt.NDArray[Any]] = []
        self._received = 0
        self._computed = 0
        self._given = 0
        self._flushed = False
        # The energy in and kept, for the warning a filter gives when it keeps almost none.
        self._tally = Tally()
        # Held while a call runs: another one entered meanwhile is refused, not queued.
        self._running = threading.Lock()

    @property
    def latency(self) -> int:
        """Frames that go in before the first frame comes out.

        After ``n`` frames in total, the outputs so far hold exactly ``max(0, n - latency)``
        frames. At the signal's rate it is one block of the block engine less the filter's
        ringing length (``ceil(5 * fs / transition)`` up to 100 dB of attenuation, longer
        beyond: see :func:`design`), once and less one frame: about 15 ringing lengths (0.75 s
        at a transition of 100 Hz and 100 dB). At a lower rate, the stages' lags added up: at
        most 4 ringing lengths. With ``latency=N``, at most ``N``.
        """
        if self._multirate is not None:
            return self._multirate.latency
        return self._geometry.latency

    @property
    def channels(self) -> int:
        """The channel count of the chunks."""
        return self._channels

    def __repr__(self) -> str:
        return (
            f"<BlockFilter {self._spec.describe()}, {self.channels} channel(s), "
            f"latency {self.latency} frames>"
        )

    def _start(self, dtype: np.dtype[Any]) -> None:
        # The planner's count of what the stream holds, refused before anything is allocated.
        plan = plan_stream(self._spec, self.channels, dtype, self._workers, 0, self._multirate)
        plan.check_memory()
        if self._multirate is not None:
            self._dtype = dtype
            # A stream may hold back minutes of its signal: compactly where it can.
            self._stream = MultirateStream(
                self._multirate, self.channels, dtype, self._workers, compact=True
            )
            return
        template = self._spec.template(self._geometry.length, dtype)
        self._frames, self._dtype = Frames(self._geometry, template), dtype
        # Room for a batch of frames per thread: a long chunk goes through in such fills.
        per_fill = self._geometry.per_batch(dtype.itemsize) * self._workers
        self._pending = np.zeros((self.channels, self._geometry.span(per_fill)), dtype=dtype)
        # The first frame reads a reach of zeros before the signal, as the whole-signal padding.
        self._filled = self._geometry.reach

    def _samples(self, chunk: npt.ArrayLike) -> npt.NDArray[Any]:
        """The chunk as (frames, channels), its layout, dtype and samples checked."""
        if is_dask_array(chunk):
            raise TypeError(
                "BlockFilter takes NumPy chunks; filter a Dask array with the filters "
                "(vumo.lowpass...), which keep its chunks along time"
            )
        array: npt.NDArray[Any] = signal_array(chunk)
        dtype = output_dtype(np.dtype(array.dtype))
        shape = array.shape
        if array.ndim == 0 or shape[1:] != (() if self.channels == 1 else (self.channels,)):
            expected = "(frames,)" if self.channels == 1 else f"(frames, {self.channels})"
            hint = ""
            if self.channels == 1 and shape[1:] == (1,):
                hint = ": pass chunk[:, 0]"
            elif len(shape) == 2 and shape[0] == self.channels:
                hint = ": time runs along axis 0, as soundfile reads it; pass chunk.T"
            raise ValueError(
                f"this BlockFilter has {self.channels} channel(s) and takes chunks of shape "
                f"{expected}, got {shape}{hint}"
            )
        if self._dtype is not None and dtype != self._dtype:
            raise TypeError(
                f"this stream is filtered in {self._dtype} since its first chunk; a chunk of "
                f"{array.dtype} would be filtered in {dtype}: convert it first"
            )
        if self._check_finite and array.dtype.kind == "f":
            finite = np.isfinite(array)
            if not finite.all():
                first = int(np.argmin(finite.reshape(len(array), -1).all(axis=1)))
                raise ValueError(
                    f"the chunk has {int(np.count_nonzero(~finite))} sample(s) that are not "
                    f"finite (NaN or infinity), the first in its frame {first} (frame "
                    f"{self._received + first} of the stream): the filtered signal would be NaN"
                )
        if self._dtype is None:
            self._start(dtype)
        return array.reshape(len(array), self.channels)

    @contextlib.contextmanager
    def _one_call(self, name: str) -> Iterator[None]:
        """Run a call alone: refuse one entered while another runs."""
        if not self._running.acquire(blocking=False):
            raise RuntimeError(
                f"BlockFilter.{name}() was called while another call of this stream was "
                "running: one thread feeds a stream, its chunks in order"
            )
        try:
            yield
        finally:
            self._running.release()

    def _run(self, segment: npt.NDArray[Any], out: npt.NDArray[Any], tally: Tally) -> None:
        """Filter ``out``'s frames of each channel from ``segment`` (channels in rows)."""
        frames = self._frames
        assert frames is not None and self._dtype is not None
        # The channels' frames side by side in each batch: a frame or two of a few channels,
        # what a stream of short chunks has ready at a time, is one transform call.
        geometry = self._geometry
        per_batch = max(1, geometry.per_batch(self._dtype.itemsize) // self.channels)
        # A batch for each of the FFT's threads in every transform call, made from this
        # thread, the caller's, whose scipy.fft backends it sees (see _engine).
        step = per_batch * self._workers * geometry.hop
        for start in range(0, len(out), step):
            stop = min(start + step, len(out))
            lanes = segment[:, start : start + geometry.span_for(stop - start)]
            filter_segment(frames, lanes, out[start:stop].T, self._workers, tally)

    def _ready_frames(self, tally: Tally) -> None:
        """Filter every frame whose input is in; the pending input moves up to the next one."""
        complete = self._geometry.complete(self._filled)
        if not complete:
            return
        used = complete * self._geometry.hop
        out = np.empty((used, self.channels), dtype=self._dtype)
        self._run(self._pending, out, tally)
        keep = self._filled - used
        self._pending[:, :keep] = self._pending[:, used : self._filled]
        self._filled = keep
        self._computed += used
        self._held.append(out)

    def _give(self, count: int) -> FloatArray:
        """The next ``count`` frames of the held output."""
        assert self._dtype is not None
        pieces = self._give_pieces(count)
        if len(pieces) == 1:
            # Its own frames of a newly computed array: handed over without a copy.
            given = pieces[0]
        else:
            # Copied piece by piece, each let go of once copied: a stream that held back
            # minutes of output (its latency) gives them in about their own memory.
            given = np.empty((count, self.channels), self._dtype)
            done = 0
            while pieces:
                piece = pieces.pop(0)
                take = len(piece)
                copy_frames(piece, given[done : done + take])
                del piece
                done += take
        return given if self.channels > 1 else given[:, 0]

    def _give_pieces(self, count: int) -> list[FloatArray]:
        """The next ``count`` frames of the held output, (frames, channels), as views of the
        held arrays they lie in: one, unless they span several (an empty one for 0)."""
        assert self._dtype is not None
        self._given += count
        pieces: list[FloatArray] = []
        done = 0
        while done < count:
            held = self._held[0]
            take = min(len(held), count - done)
            pieces.append(held[:take])
            if take < len(held):
                self._held[0] = held[take:]
            else:
                self._held.pop(0)
            done += take
        if self._held and not len(self._held[0]):
            self._held.pop(0)
        return pieces or [np.empty((0, self.channels), self._dtype)]

    def process(self, chunk: npt.ArrayLike) -> FloatArray:
        """Take the next ``chunk`` of the signal; return the output frames that are ready.

        Parameters
        ----------
        chunk : array_like
            The next frames, ``(frames,)`` for one channel or ``(frames, channels)``, of any
            length (zero included) and any real dtype.

        Returns
        -------
        numpy.ndarray
            The next output frames, in the chunks' layout: as many as bring the total given
            so far to ``max(0, n - latency)`` for ``n`` frames in so far. float32 for float32
            chunks, float64 otherwise.

        Raises
        ------
        ValueError
            For a chunk of the wrong layout or channel count, or holding NaN or infinity
            (unless ``check_finite=False``). The chunk is then refused whole, and the stream
            can go on with the next one.
        TypeError
            For a complex or non-numeric chunk, or one whose precision differs from the first
            chunk's.
        RuntimeError
            After :meth:`flush`, or while another call of this stream runs.
        MemoryError
            On the first chunk, where what the stream holds (a batch of frames per thread,
            its pending samples and its template, as the planner counts them) needs more
            memory than is available; nothing is allocated then.
        """
        with self._one_call("process"):
            return self._give(self._taken(chunk))

    def _process_pieces(self, chunk: npt.ArrayLike) -> list[FloatArray]:
        """:meth:`process`, its output as the views of the held arrays it lies in, in order:
        for a caller that hands them on one by one, without their copy into one array."""
        with self._one_call("process"):
            pieces = self._give_pieces(self._taken(chunk))
        return pieces if self.channels > 1 else [piece[:, 0] for piece in pieces]

    def _taken(self, chunk: npt.ArrayLike) -> int:
        """Take ``chunk`` in; the count of output frames now ready to give."""
        if self._flushed:
            raise RuntimeError(
                "this BlockFilter has been flushed: its signal has ended; make a new one "
                "for the next signal"
            )
        # What a refusal while filtering (a chunk whose frames would overflow) puts back:
        # the pending input, at most a frame, and the counts.
        state = self._state()
        try:
            samples = self._samples(chunk)
            tally = Tally()
            self._take(samples, tally)
        except BaseException:
            self._restore(state)
            raise
        self._tally.add_tally(tally)
        return max(0, self._received - self.latency) - self._given

    def _take(self, samples: npt.NDArray[Any], tally: Tally) -> None:
        """Move ``samples`` into the pending input, filtering each frame as its input is in."""
        if self._stream is not None:
            # Channels in rows, each contiguous: every pass over a lane (its energy, the copies
            # into each stage) reads it in a run, not every other sample. Always a copy: the
            # stream may hold it for minutes, and the caller may reuse its chunk's memory.
            rows = np.array(samples.T, dtype=self._dtype, order="C", copy=True)
            out = self._stream.process(rows, tally)
            self._received += len(samples)
            self._computed += out.shape[1]
            self._held.append(out.T)
            return
        position, capacity = 0, self._pending.shape[1]
        while position < len(samples):
            take = min(len(samples) - position, capacity - self._filled)
            piece = samples[position : position + take]
            self._pending[:, self._filled : self._filled + take] = piece.T
            self._filled += take
            self._received += take
            position += take
            self._ready_frames(tally)

    def _state(self) -> tuple[Any, ...]:
        pending = self._pending[:, : self._filled].copy()
        counts = (self._filled, self._received, self._computed, len(self._held))
        return self._frames, self._dtype, self._pending, pending, counts

    def _restore(self, state: tuple[Any, ...]) -> None:
        self._frames, self._dtype, self._pending, pending, counts = state
        self._filled, self._received, self._computed, held = counts
        self._pending[:, : self._filled] = pending
        del self._held[held:]

    def flush(self) -> FloatArray:
        """End the signal: return the output frames still to come.

        The frames after the signal's end are taken as zeros, as the whole-signal filter pads.
        After this, the filter takes no more chunks.

        Returns
        -------
        numpy.ndarray
            The last output frames, in the chunks' layout: all the outputs together are as
            many frames as went in. Empty (float64) if no chunk came.

        Raises
        ------
        RuntimeError
            When called a second time, or while another call of this stream runs.
        ValueError
            When the last frames would overflow the precision; the stream is then as it was.

        Warns
        -----
        UserWarning
            As :func:`lowpass` does for the whole signal: a cutoff at or above ``fs / 2``, or
            a stream that kept less than -40 dB of its energy (a unit slip, most often).
        """
        with self._one_call("flush"):
            count = self._received - self._given
            given: FloatArray | None = None
            done = 0
            for piece in self._ending():
                if given is None:
                    # All of it in one piece, its own array, is handed over without a copy.
                    whole = len(piece) == count
                    given = piece if whole else np.empty((count, *piece.shape[1:]), piece.dtype)
                if given is not piece:
                    given[done : done + len(piece)] = piece
                done += len(piece)
            if given is None:
                given = np.empty((0,) if self.channels == 1 else (0, self.channels), self._dtype)
        self._warn_at_the_end()
        return given

    def _warn_at_the_end(self) -> None:
        """The warnings of the filters, now that the signal has ended (at the caller's line)."""
        if self._dtype is not None:
            self._spec.warn_about_the_result(self._tally.kept_db())

    def _flush_pieces(self) -> Iterator[FloatArray]:
        """:meth:`flush` in pieces, as they are computed: a stream that held back minutes of
        output (a highpass near 0 Hz whose latency outlasts the signal) gives it in the memory
        of what it held and a piece, not of all of it twice. A refusal after the first piece
        leaves the stream flushed."""
        with self._one_call("flush"):
            yield from self._ending()
        self._warn_at_the_end()

    def _ending(self) -> Iterator[FloatArray]:
        """End the signal (refused at once where flushed, or for an overflow of the full
        rate's last frames, the stream then as it was); the output still to come, in pieces."""
        if self._flushed:
            raise RuntimeError("this BlockFilter has already been flushed")
        tally = Tally()
        pieces: Iterator[npt.NDArray[Any]] = iter(())
        rest = self._received - self._computed
        if self._stream is not None:
            pieces = self._stream.flush(tally)
        elif self._dtype is not None and rest > 0:
            span = self._geometry.span_for(rest)
            segment = np.zeros((self.channels, span), dtype=self._dtype)
            # The pending input, then zeros after the end, as the whole-signal padding.
            segment[:, : self._filled] = self._pending[:, : self._filled]
            out = np.empty((rest, self.channels), dtype=self._dtype)
            # Refused (an overflow), the stream stays as it was.
            self._run(segment, out, tally)
            self._held.append(out)
        self._flushed = True
        return self._given_pieces(pieces, tally)

    def _given_pieces(
        self, pieces: Iterator[npt.NDArray[Any]], tally: Tally
    ) -> Iterator[FloatArray]:
        """What was held back, then each of the lower rate's ``pieces`` (lanes in rows)."""
        for piece in pieces:
            self._held.append(piece.T)
            self._computed += piece.shape[1]
            yield self._give(self._computed - self._given)
        if self._received > self._given:
            yield self._give(self._received - self._given)
        self._pending = np.empty((0, 0))
        self._tally.add_tally(tally)
