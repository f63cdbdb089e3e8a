"""Audio filtered block by block: read, filtered and written in memory that does not grow with it.

A filter with a transition rings for a known time, so :class:`vumo.BlockFilter` can filter a
recording a block at a time. The input is read with soundfile's block reading, into one buffer
reused for every block, and each filtered block is written at once: into the job's temporary,
or to standard output.

Standard input streams when its container can be read from a pipe (libsndfile reads WAV, AIFF,
AU, Wave64 and Ogg from one), and standard output when it is a file or its container can be
written to a pipe (AU and Ogg by libsndfile; WAV and AIFF of linear samples with the sizes
that say "unknown length", by :mod:`vumo.cli._unsized`). The others need seeking: such an
input is read whole before it is filtered block by block, and such an output is encoded whole
and written at the end.
"""

from __future__ import annotations

import contextlib
import errno
import io
import itertools
import math
import os
import queue
import select
import sys
import threading
from collections.abc import Callable, Iterator
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from vumo._stream import BlockFilter, copy_frames
from vumo.cli._commit import standard_output
from vumo.cli._errors import InputError, one_line, reason
from vumo.cli._files import (
    SIZE_LIMITS,
    STDIO,
    AudioFormat,
    ErrorKeepingFile,
    FullScale,
    codec_message,
    encoded_layout,
    size_refusal,
    soundfile_module,
    warn_if_cut_short,
)
from vumo.cli._signals import signals_held
from vumo.cli._unsized import frame_bytes, open_header, streams

# What starts a container that libsndfile reads from a pipe: WAV (RIFF, RIFX and RF64), AIFF
# (FORM), AU (.snd), Wave64 (its GUID starts "riff") and Ogg. Measured: FLAC from a pipe fails
# ("decoder lost sync") and CAF gives no frames at all.
_PIPE_READABLE = (b"RIFF", b"RIFX", b"RF64", b"FORM", b".snd", b"riff", b"OggS")
# Containers that libsndfile writes to a pipe; WAV, AIFF and the like seek back to their
# header at the end, and FLAC's header would not hold its length.
_PIPE_WRITABLE = frozenset({"AU", "OGG"})
_PEEK = 4
_NPY_MAGIC = b"\x93NUMPY"
_PIPE_STEP = 1 << 16
# Frames read at a time: a few of the filter's batches on each thread, a few MiB.
BLOCK_FRAMES = 1 << 20


class OutputClosed(BaseException):
    """Standard output's reader went away: the run ends at once, without a message."""


def _seekable(fd: int) -> bool:
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return False
    return True


def _read_exactly(fd: int, size: int) -> bytes:
    data = b""
    while len(data) < size:
        more = os.read(fd, size - len(data))
        if not more:
            break
        data += more
    return data


def _feed(head: bytes, source: int, sink: int) -> None:
    """Copy ``head`` and then ``source`` to ``sink`` until the end; stop if the reader went."""
    try:
        os.write(sink, head)
        while data := os.read(source, _PIPE_STEP):
            view = memoryview(data)
            while view:
                view = view[os.write(sink, view) :]
    except OSError:
        # The reader closed its end (an error, or the run stopped): nothing more to do.
        pass
    finally:
        os.close(sink)


@contextlib.contextmanager
def standard_input() -> Iterator[int | IO[bytes]]:
    """Standard input as soundfile can open it: a descriptor that libsndfile reads as it
    goes, or, for a container that it cannot read from a pipe, the bytes read whole.

    A pipe whose first bytes name a container readable from a pipe is handed on through a
    pipe of its own, those bytes first, from a thread that copies the rest as it comes.
    """
    if sys.stdin is None or sys.stdin.isatty():
        raise InputError("is a terminal: pipe a recording into it")
    fd = sys.stdin.fileno()
    if _seekable(fd):
        # A file given with '<': libsndfile seeks in it as in any file; a .npy array is read
        # whole, as NumPy reads it.
        if os.pread(fd, len(_NPY_MAGIC), os.lseek(fd, 0, os.SEEK_CUR)) == _NPY_MAGIC:
            yield io.BytesIO(sys.stdin.buffer.read())
        else:
            yield fd
        return
    head = _read_exactly(fd, _PEEK)
    if not head.startswith(_PIPE_READABLE):
        yield io.BytesIO(head + sys.stdin.buffer.read())
        return
    reader, writer = os.pipe()
    # Not waited for at the end: it may be blocked reading standard input, and it stops by
    # itself at its next write once the reader is closed.
    threading.Thread(target=_feed, args=(head, fd, writer), daemon=True).start()
    try:
        yield reader
    finally:
        os.close(reader)


def write_all(stream: IO[bytes], data: memoryview) -> None:
    """Write every byte of ``data`` to standard output's ``stream``: an unbuffered stream may
    take part of it at a time, and a non-blocking one none until its reader catches up."""
    done = 0
    while done < len(data):
        written: int | None
        try:
            written = stream.write(data[done:])
        except BlockingIOError as error:
            written = error.characters_written or None
        if written is None:
            select.select([], [stream], [])
        elif written > 0:
            done += written
            _sent()
        else:
            raise OSError(errno.EIO, os.strerror(errno.EIO))


def _sent() -> None:
    output = standard_output()
    if output is not None:
        output.sent = True


def _closed_after(error: OSError) -> InputError | OutputClosed:
    if isinstance(error, BrokenPipeError):
        # Whatever is still buffered must not fail again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return OutputClosed()
    return InputError(f"cannot write standard output: {reason(error)}")


def send_stdout(data: memoryview, *, flush: bool = False) -> None:
    """Write all of ``data`` to standard output, and flush it where ``flush`` says so."""
    stream = sys.stdout.buffer
    try:
        write_all(stream, data)
        if flush:
            stream.flush()
    except OSError as error:
        raise _closed_after(error) from None


def write_stdout(encoded: io.BytesIO) -> None:
    """Write all of ``encoded`` to standard output."""
    # The view goes before anything else can hold it: a BytesIO freed while a view of it
    # lives crashes the interpreter.
    with encoded.getbuffer() as view:
        send_stdout(view, flush=True)


class _Drain:
    """A pipe for libsndfile to write a stream into, and a thread that passes what comes out
    of it to standard output, keeping the system's error (a full disk, the reader gone)."""

    def __init__(self) -> None:
        self._reader, self.writer = os.pipe()
        self.error: OSError | None = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        stream = sys.stdout.buffer
        with open(self._reader, "rb", buffering=0) as pipe:
            # After an error, the rest is read and dropped: the writer must never block.
            while data := pipe.read(_PIPE_STEP):
                if self.error is None:
                    try:
                        write_all(stream, memoryview(data))
                    except OSError as error:
                        self.error = error
        if self.error is None:
            try:
                stream.flush()
            except OSError as error:
                self.error = error

    def finish(self) -> None:
        """Wait for the last bytes to be out (the writer's end closed)."""
        self._thread.join()


class AudioSink:
    """Where a filtered stream goes: soundfile's writer on the job's temporary ``target``, or
    on standard output (None): an empty file as any file, a pipe as it goes for a container
    that needs no seeking, else into memory to be written at the end. A context: a run that
    fails closes it without finishing the output.

    A container whose sizes are 32-bit is refused before the block that would pass them."""

    def __init__(
        self,
        target: IO[bytes] | None,
        shown_target: str,
        output: AudioFormat,
        channels: int,
        fs: int,
    ) -> None:
        self._shown_target = shown_target
        self._output = output
        self._drain: _Drain | None = None
        self._encoded: io.BytesIO | None = None
        self._stdout_copy: IO[bytes] | None = None
        self._file: Any = None
        self._writer: Any = None
        # A streamed WAV's or AIFF's header, until it goes out with the first frames.
        self._header: bytes | None = None
        self._frames = 0
        self._closed = False
        writer_target: Any
        stdout = standard_output()
        if target is not None:
            writer_target = self._file = ErrorKeepingFile(target)
        elif stdout is not None and stdout.undoable is not None:
            # A new file given with '>': written as any file, truncated back if the run
            # fails. Closed in close(), after the writer.
            self._stdout_copy = open(os.dup(stdout.undoable), "wb")  # noqa: SIM115
            writer_target = self._file = ErrorKeepingFile(self._stdout_copy)
        elif output.container in _PIPE_WRITABLE:
            self._drain = _Drain()
            # libsndfile's own: it closes it when the writer closes, which ends the drain.
            writer_target = self._drain.writer
        elif streams(output) and not _seekable(sys.stdout.fileno()):
            # A pipe: a WAV or AIFF whose sizes say "unknown length", its header sent with
            # the first frames and its samples as they come.
            writer_target = None
            self._header = open_header(output, channels, fs)
        else:
            # FLAC and the like seek back to their header: encoded whole, as for a signal
            # filtered whole.
            self._encoded = io.BytesIO()
            writer_target = self._file = ErrorKeepingFile(self._encoded)
        try:
            with signals_held():
                if writer_target is not None:
                    self._writer = soundfile_module().SoundFile(
                        writer_target, "w", fs, channels, output.subtype, format=output.container
                    )
        except BaseException:
            if self._drain is not None:
                os.close(self._drain.writer)
            if self._stdout_copy is not None:
                self._stdout_copy.close()
            raise
        self._layout: tuple[float, float] | None = None
        if output.container in SIZE_LIMITS:
            self._layout = encoded_layout(output, channels, fs)

    def __enter__(self) -> AudioSink:  # noqa: PYI034 (never subclassed)
        return self

    def __exit__(self, *exc_info: object) -> None:
        if not self._closed:
            self._abandon()

    def _check_size(self, frames: int) -> None:
        if self._layout is None:
            return
        header, per_frame = self._layout
        size = math.ceil(header + (self._frames + frames) * per_frame)
        target = STDIO if self._shown_target == "standard output" else self._shown_target
        refusal = size_refusal(
            self._output.container,
            size,
            target,
            f"the output passes it after {self._frames} frames",
        )
        if refusal is not None:
            raise InputError(f"cannot write {self._shown_target}: {refusal}")

    def _send_header(self) -> None:
        if self._header is not None:
            header, self._header = self._header, None
            send_stdout(memoryview(header))

    def write(self, block: npt.NDArray[Any]) -> None:
        """Write the next frames: ``block`` as :class:`FullScale` encodes them."""
        self._check_size(len(block))
        if self._writer is None:
            self._send_header()
            send_stdout(frame_bytes(block, self._output))
            self._frames += len(block)
            return
        try:
            with signals_held():
                self._writer.write(block)
        except Exception as error:  # noqa: BLE001 (a codec's or the system's, as one line)
            # The system's error, kept by the file, says more than the codec's.
            self.check()
            raise InputError(f"cannot write {self._shown_target}: {codec_message(error)}") from None
        self._frames += len(block)
        self.check()

    def check(self) -> None:
        """Raise the error that a write met, if any."""
        error = self._drain.error if self._drain is not None else None
        if self._file is not None and self._file.error is not None:
            error = self._file.error
        if error is None:
            return
        if self._shown_target == "standard output" and isinstance(error, OSError):
            raise _closed_after(error)
        message = reason(error) if isinstance(error, OSError) else one_line(error)
        raise InputError(f"cannot write {self._shown_target}: {message}")

    def close(self) -> None:
        """Finish the output: the writer's last bytes out, then the whole of it where it was
        held in memory."""
        self._closed = True
        try:
            if self._writer is None:
                self._send_header()
                send_stdout(memoryview(b""), flush=True)
                return
            with signals_held():
                self._writer.close()
            if self._drain is not None:
                self._drain.finish()
            if self._file is not None:
                self._file.flush()
            self.check()
        except BaseException:
            self._abandon()
            raise
        if self._stdout_copy is not None:
            try:
                self._stdout_copy.close()
            except OSError as error:
                raise _closed_after(error) from None
        if self._encoded is not None:
            write_stdout(self._encoded)

    def _abandon(self) -> None:
        """Close what is open without finishing the output: the run has failed."""
        self._closed = True
        if self._file is not None:
            # Nothing more reaches the output; what the writer's close tries fails quietly.
            self._file.abandon()
        if self._writer is not None:
            with signals_held(), contextlib.suppress(Exception):
                self._writer.close()
        if self._stdout_copy is not None:
            with contextlib.suppress(OSError):
                self._stdout_copy.close()


def progress_bar(total: int | None, enabled: bool) -> Any:
    """A bar in frames on standard error for one long file, or None."""
    if not enabled:
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return None
    return tqdm(total=total, unit="frame", unit_scale=True, file=sys.stderr, leave=False)


# Blocks in flight: read ahead while one is filtered, and filtered ahead while one is written.
# One each: reading and writing a block take a fraction of filtering it, and each block more
# is 8 MiB of stereo float32 (two each took an hour's peak past 150 MiB).
_READ_AHEAD = 1
_WRITE_BEHIND = 1


class _Stage:
    """A thread that runs one stage of the stream (reading, or writing) beside the filter,
    keeping what it raised for the filter's thread to raise again."""

    def __init__(self, run: Callable[[_Stage], None]) -> None:
        self.error: BaseException | None = None
        self.stopping = threading.Event()
        self._run = run
        self._thread = threading.Thread(target=self._guarded, daemon=True)
        self._thread.start()

    def _guarded(self) -> None:
        try:
            self._run(self)
        except BaseException as error:  # noqa: BLE001 (raised again in the filter's thread)
            self.error = error

    def check(self) -> None:
        """Raise what the stage raised, if anything."""
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def put(self, into: queue.Queue[Any], item: Any) -> None:
        """Put ``item`` into the queue that the stage takes from, waiting while it is full,
        unless the stage failed meanwhile."""
        while True:
            self.check()
            try:
                into.put(item, timeout=0.1)
                return
            except queue.Full:
                continue

    def finish(self) -> None:
        """Wait for the stage to end by itself."""
        self._thread.join()
        self.check()

    def stop(self, waiting: queue.Queue[Any]) -> None:
        """Stop the stage and wait for it: the call it is in (a read, a write) ends first, and
        nothing it would take from ``waiting`` next."""
        self.stopping.set()
        with contextlib.suppress(queue.Full):
            waiting.put_nowait(None)
        self._thread.join()


# 16-bit samples as float32: k * 2**-15, exact. Read as integers and scaled by NumPy, the
# same values as libsndfile's conversion (every one of the 65,536, in each container that
# holds them), in a third of its time; the blocks read ahead are held as integers, in half
# the memory.
_SCALED = {("PCM_16", "float32"): ("int16", np.float32(2**-15))}


class _Reader:
    """How to read the blocks of ``audio`` in ``dtype``: :meth:`read` decodes the next block
    into a buffer of :attr:`stored` (the buffer or the start of it), and :meth:`samples`
    gives its samples in ``dtype``, valid until the next call."""

    def __init__(self, audio: Any, dtype: np.dtype[Any]) -> None:
        self._audio = audio
        self._dtype = dtype
        stored, scale = _SCALED.get((audio.subtype, dtype.name), (dtype.name, None))
        self.stored = np.dtype(stored)
        self._scale: np.float32 | None = scale
        self._samples: npt.NDArray[Any] | None = None

    @property
    def scales(self) -> bool:
        """Whether the samples are scaled into a buffer of their own."""
        return self._scale is not None

    def buffer(self) -> npt.NDArray[Any]:
        return np.empty((BLOCK_FRAMES, self._audio.channels), dtype=self.stored)

    def read(self, buffer: npt.NDArray[Any]) -> npt.NDArray[Any]:
        block: npt.NDArray[Any] = self._audio.read(
            len(buffer), dtype=self.stored.name, always_2d=True, out=buffer
        )
        return block

    def samples(self, block: npt.NDArray[Any]) -> npt.NDArray[Any]:
        if self._scale is None:
            return block
        if self._samples is None:
            self._samples = np.empty((BLOCK_FRAMES, self._audio.channels), dtype=self._dtype)
        scaled = self._samples[: len(block)]
        np.multiply(block, self._scale, out=scaled)
        return scaled


def read_ahead(
    audio: Any, dtype: np.dtype[Any], frames: int
) -> tuple[list[npt.NDArray[Any]], bool]:
    """The first blocks of ``audio`` in ``dtype``, each an array of its own, read until they
    hold at least ``frames`` frames or the audio ends; and whether it ended."""
    reader = _Reader(audio, dtype)
    buffer = reader.buffer()
    held: list[npt.NDArray[Any]] = []
    count = 0
    while count < frames:
        with signals_held():
            block = reader.read(buffer)
        if not len(block):
            return held, True
        held.append(reader.samples(block).copy())
        count += len(block)
    return held, False


@contextlib.contextmanager
def _blocks_read(audio: Any, dtype: np.dtype[Any]) -> Iterator[Iterator[npt.NDArray[Any]]]:
    """The blocks of ``audio`` in ``dtype`` as (frames, channels) arrays, each valid until the
    next is asked for. From a file, a thread reads and decodes the next blocks meanwhile
    (libsndfile releases the GIL); from a pipe, whose reads may wait for its writer however
    long, this thread reads, where a signal can stop the wait."""
    reader = _Reader(audio, dtype)
    if not audio.seekable():

        def in_this_thread() -> Iterator[npt.NDArray[Any]]:
            buffer = reader.buffer()
            while True:
                with signals_held():
                    block = reader.read(buffer)
                if not len(block):
                    return
                yield reader.samples(block)

        yield in_this_thread()
        return
    free: queue.Queue[npt.NDArray[Any] | None] = queue.Queue()
    # A block being filtered holds its read buffer, unless it was scaled out of it.
    for _ in range(_READ_AHEAD + (0 if reader.scales else 1)):
        free.put(reader.buffer())
    filled: queue.Queue[npt.NDArray[Any] | None] = queue.Queue()

    def read(stage: _Stage) -> None:
        try:
            while (buffer := free.get()) is not None and not stage.stopping.is_set():
                block = reader.read(buffer)
                if not len(block):
                    return
                filled.put(block)
        finally:
            filled.put(None)

    def in_turn() -> Iterator[npt.NDArray[Any]]:
        while (block := filled.get()) is not None:
            samples = reader.samples(block)
            if samples is not block:
                # Scaled into a buffer of their own: the read buffer is free at once.
                free.put(block if block.base is None else block.base)
            yield samples
            if samples is block:
                # Its buffer is free for the next read once the next block is asked for.
                free.put(block if block.base is None else block.base)
        reading.finish()

    reading = _Stage(read)
    try:
        yield in_turn()
    finally:
        reading.stop(free)


def _drained(blocks: list[npt.NDArray[Any]]) -> Iterator[npt.NDArray[Any]]:
    """The blocks in turn, each taken out of the list as it is given: the list holds no
    block once it has been filtered (a frame of minutes may be gigabytes)."""
    while blocks:
        yield blocks.pop(0)


def _frames_in_a_row(block: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """``block`` (frames, channels) C-ordered (a lower rate's output has its channels in
    rows), so that the passes that round it and the writer read it in a run."""
    if block.ndim == 1 or block.flags.c_contiguous:
        return block
    frames = np.empty(block.shape, block.dtype)
    copy_frames(block, frames)
    return frames


def filter_blocks(
    audio: Any,
    block_filter: BlockFilter,
    dtype: np.dtype[Any],
    write: Callable[[npt.NDArray[Any]], None],
    full_scale: FullScale,
    bar: Any,
    watch: Callable[[npt.NDArray[Any], npt.NDArray[Any]], None] | None = None,
    first: list[npt.NDArray[Any]] | None = None,
) -> int:
    """Read ``audio`` in blocks, filter each, bring it to ``full_scale`` and write it; return
    the frames read.
    ``first``: blocks read from it already, taken (and let go of) before the rest.

    Reading and decoding the next blocks, filtering and encoding this one, and writing the
    ones before run at the same time: the filter in this thread, the reads (from a file)
    and the writes each in a thread of their own. The blocks are the same, filtered and
    written in the same order, as in one thread. ``watch``, if given, sees each block read
    and the block written after it (the filter's output lags its input), before the read
    buffer is reused, and no block with each further piece written for it (the filter's
    output for a block may lie in two of its arrays, each written as it lies); last, no
    block and each piece of what the filter flushed (a block at most: a highpass near 0 Hz
    flushes all of the signal).
    """
    channels = audio.channels
    pending: queue.Queue[npt.NDArray[Any] | None] = queue.Queue(maxsize=_WRITE_BEHIND)

    def write_each(stage: _Stage) -> None:
        # Encoded here, in turn (the dither is numbered from the signal's start): the filter's
        # thread has the most to do.
        while (filtered := pending.get()) is not None and not stage.stopping.is_set():
            write(full_scale.encode(_frames_in_a_row(filtered)))

    writer = _Stage(write_each)

    def send(block: npt.NDArray[Any], filtered: npt.NDArray[Any]) -> None:
        full_scale(filtered)
        if watch is not None:
            watch(block, filtered)
        # Waits while the writer is behind, so that few blocks are ever in memory.
        writer.put(pending, filtered)

    frames = 0
    nothing = np.empty((0, channels), dtype)
    try:
        with _blocks_read(audio, dtype) as blocks:
            for block in itertools.chain(_drained(first or []), blocks):
                frames += len(block)
                # The output as the pieces it lies in the filter's memory, each written as
                # it is: no copy of a block's worth of output into one array.
                pieces = block_filter._process_pieces(block if channels > 1 else block[:, 0])
                send(block, pieces[0])
                for piece in pieces[1:]:
                    send(nothing, piece)
                if bar is not None:
                    bar.update(len(block))
        # What the filter held back (all of the signal, for a highpass near 0 Hz whose
        # ringing outlasts it) in pieces of a block at most, each written as it comes.
        for piece in block_filter._flush_pieces():
            for start in range(0, len(piece), BLOCK_FRAMES):
                send(nothing, piece[start : start + BLOCK_FRAMES])
        writer.put(pending, None)
        writer.finish()
    finally:
        writer.stop(pending)
    warn_if_cut_short(audio, frames)
    return frames
