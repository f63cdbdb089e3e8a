"""BlockFilter: a signal in chunks of any size gives the overlap filter of the whole, bit for bit,
each output frame as soon as its input is in; and clear refusals of what does not fit."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from itertools import cycle
from typing import Any

import numpy as np
import pytest

import vumo

FS = 48_000.0
# Rings 120 samples each way: frames of 4096, latency 3975 frames.
TRANSITION = 2_000.0
LATENCY = 4096 - 120 - 1


def noise(shape: tuple[int, ...], dtype: Any = np.float64, seed: int = 0) -> Any:
    return (np.random.default_rng(seed).standard_normal(shape) * 1000).astype(dtype)


def overlap(x: Any, kind: str = "lowpass", cutoffs: tuple[float, ...] = (6_000.0,)) -> Any:
    filters = {"lowpass": vumo.lowpass, "bandstop": vumo.bandstop}
    return filters[kind](x, FS, *cutoffs, transition=TRANSITION, axis=0, method="overlap")


def pieces(x: Any, sizes: list[int]) -> Iterator[Any]:
    start = 0
    for size in cycle(sizes):
        if start >= len(x):
            return
        yield x[start : start + size]
        start += size


def streamed(stream: vumo.BlockFilter, chunks: Iterator[Any]) -> Any:
    """Every output, checking after each chunk that exactly n - latency frames are out."""
    outputs, given, received = [], 0, 0
    for chunk in chunks:
        out = stream.process(chunk)
        received += len(chunk)
        given += len(out)
        assert given == max(0, received - stream.latency)
        outputs.append(out)
    outputs.append(stream.flush())
    return np.concatenate(outputs)


# Chunk sizes: one sample; primes; a frame's hop and its neighbours; larger than the signal;
# and a mix of empty and uneven pieces.
CHUNKS = {
    "one-sample": [1],
    "primes": [7, 13, 4099],
    "hop": [3856],
    "latency": [LATENCY, LATENCY + 1],
    "larger-than-signal": [1 << 20],
    "uneven": [0, 5000, 1, 0, 12_345, 3],
}


@pytest.mark.parametrize("sizes", CHUNKS.values(), ids=CHUNKS.keys())
@pytest.mark.parametrize(
    ("channels", "dtype"), [(1, np.float64), (2, np.float32), (3, np.int16)], ids=str
)
def test_any_chunk_sizes_give_the_overlap_filter_bit_for_bit(
    sizes: list[int], channels: int, dtype: Any
) -> None:
    shape = (30_011,) if channels == 1 else (30_011, channels)
    x = noise(shape, dtype)
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, channels=channels)

    y = streamed(stream, pieces(x, sizes))

    expected = overlap(x)
    assert stream.latency == LATENCY
    assert y.shape == x.shape
    np.testing.assert_array_equal(y, expected, strict=True)


@pytest.mark.parametrize("n", [1, 2, LATENCY, LATENCY + 1, 3856 * 3])
def test_signals_shorter_than_the_latency_come_out_whole_at_the_flush(n: int) -> None:
    x = noise((n, 2))
    stream = vumo.BlockFilter("bandstop", FS, 4_000.0, 10_000.0, transition=TRANSITION, channels=2)

    y = streamed(stream, pieces(x, [1000]))

    assert y.shape == (n, 2)
    if n >= 2:  # the filters need two samples; the stream takes one
        np.testing.assert_array_equal(y, overlap(x, "bandstop", (4_000.0, 10_000.0)))


def test_an_impulse_comes_out_in_place_after_the_latency() -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    click = np.zeros(LATENCY + 500)
    click[200] = 1.0

    out = stream.process(click)

    # The frames up to 500 are out; the peak is at the click's own index.
    assert len(out) == 500
    assert int(np.argmax(out)) == 200
    np.testing.assert_array_equal(out, overlap(click)[:500])


def test_nothing_in_nothing_out() -> None:
    for channels, shape in ((1, (0,)), (2, (0, 2))):
        stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, channels=channels)
        assert stream.process(np.empty(shape, np.float32)).shape == shape
        assert stream.flush().shape == shape
    assert vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION).flush().shape == (0,)


def test_memory_stays_bounded_whatever_the_length() -> None:
    # The held input is a fill of a few batches, reused: a long stream does not grow it.
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, channels=2)
    chunk = noise((10_000, 2), np.float32)
    stream.process(chunk)
    held = stream._pending.nbytes
    for _ in range(50):
        stream.process(chunk)
    assert stream._pending.nbytes == held
    assert sum(map(len, stream._held)) < 3856


@pytest.mark.parametrize(
    ("channels", "chunk", "error", "message"),
    [
        (2, np.zeros(10), ValueError, r"has 2 channel\(s\) and takes chunks of shape \(frames, 2\), got \(10,\)$"),
        (2, np.zeros((10, 3)), ValueError, r"got \(10, 3\)$"),
        (2, np.zeros((2, 10)), ValueError, r"got \(2, 10\): time runs along axis 0, as soundfile reads it; pass chunk\.T"),
        (1, np.zeros((10, 1)), ValueError, r"takes chunks of shape \(frames,\), got \(10, 1\): pass chunk\[:, 0\]"),
        (1, np.float64(1.0), ValueError, r"got \(\)"),
        (1, np.zeros(10, complex), TypeError, "complex input is not supported"),
        (1, np.array(["a", "b"]), TypeError, "must hold real numbers"),
        (1, np.ma.masked_array(np.zeros(4)), TypeError, "masked arrays are not supported"),
    ],
)  # fmt: skip
def test_a_chunk_that_does_not_fit_is_refused(
    channels: int, chunk: Any, error: type[Exception], message: str
) -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, channels=channels)
    with pytest.raises(error, match=message):
        stream.process(chunk)


def test_a_refused_chunk_leaves_the_stream_as_it_was() -> None:
    x = noise((9_000, 2))
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, channels=2)
    first = stream.process(x[:5_000])
    bad = x[5_000:].copy()
    bad[1234, 1] = np.nan

    with pytest.raises(
        ValueError,
        match=r"the chunk has 1 sample\(s\) that are not finite \(NaN or infinity\), the first "
        r"in its frame 1234 \(frame 6234 of the stream\): the filtered signal would be NaN",
    ):
        stream.process(bad)

    rest = stream.process(x[5_000:])
    np.testing.assert_array_equal(np.concatenate([first, rest, stream.flush()]), overlap(x))


@pytest.mark.parametrize("at", ["first", "later"])
def test_a_chunk_refused_for_overflow_leaves_the_stream_as_it_was(at: str) -> None:
    # A step of +-3.4e38 in float32: its frames' transforms overflow, found only as they run.
    x = noise((30_000, 2), np.float32)
    step = np.full((9_000, 2), 3.4e38, np.float32)
    step[4_500:] *= -1
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, channels=2)
    overflow = "the filtered signal would overflow float32"
    outputs = []
    if at == "first":
        with pytest.raises(ValueError, match=overflow):
            stream.process(step)
    outputs.append(stream.process(x[:20_000]))
    if at == "later":
        with pytest.raises(ValueError, match=overflow):
            stream.process(step)
    outputs.append(stream.process(x[20_000:]))
    outputs.append(stream.flush())
    np.testing.assert_array_equal(np.concatenate(outputs), overlap(x))


def test_a_refused_flush_can_be_called_again() -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    stream.process(np.full(100, 3.4e38, np.float32))
    for _ in range(2):
        with pytest.raises(ValueError, match="would overflow float32"):
            stream.flush()
    # Not flushed: the stream still takes chunks, and still refuses at its end.
    assert stream.process(np.zeros(10, np.float32)).shape == (0,)


class Reentering:
    """A chunk whose conversion to an array feeds the same stream again, as a second thread
    would in the middle of the call."""

    def __init__(self, stream: vumo.BlockFilter, call: str) -> None:
        self.stream, self.call = stream, call

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        if self.call == "flush":
            self.stream.flush()
        else:
            self.stream.process(np.zeros(10))
        return np.zeros(10)


@pytest.mark.parametrize("call", ["process", "flush"])
def test_a_call_entered_while_another_runs_is_refused(call: str) -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    with pytest.raises(
        RuntimeError,
        match=rf"^BlockFilter\.{call}\(\) was called while another call of this stream was "
        r"running: one thread feeds a stream, its chunks in order$",
    ):
        stream.process(Reentering(stream, call))
    # Neither call counted anything: the stream goes on as new.
    x = noise((20_000,))
    np.testing.assert_array_equal(np.concatenate([stream.process(x), stream.flush()]), overlap(x))


def test_threads_feeding_one_stream_lose_no_frame_silently() -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    start = threading.Barrier(4)
    taken, given, refused = [0] * 4, [0] * 4, [0] * 4

    def feed(index: int) -> None:
        start.wait()
        for _ in range(200):
            try:
                given[index] += len(stream.process(np.ones(500)))
            except RuntimeError:
                refused[index] += 1
            else:
                taken[index] += 500

    threads = [threading.Thread(target=feed, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Every chunk was either taken whole or refused whole, and every frame taken comes out.
    assert sum(taken) + 500 * sum(refused) == 4 * 200 * 500
    assert sum(given) + len(stream.flush()) == sum(taken)


def test_check_finite_false_lets_nan_through() -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION, check_finite=False)
    x = np.zeros(5_000)
    x[10] = np.nan
    out = np.concatenate([stream.process(x), stream.flush()])
    assert np.isnan(out).any()


def test_the_first_chunk_decides_the_precision() -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    assert stream.process(np.zeros(10, np.float32)).dtype == np.float32
    with pytest.raises(
        TypeError,
        match="this stream is filtered in float32 since its first chunk; a chunk of float64 "
        "would be filtered in float64: convert it first",
    ):
        stream.process(np.zeros(10))
    # Integers are filtered in float64, as float64 is.
    mixed = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    mixed.process(np.zeros(10, np.int16))
    assert mixed.process(np.zeros(LATENCY)).dtype == np.float64


def test_the_stream_ends_at_the_flush() -> None:
    stream = vumo.BlockFilter("lowpass", FS, 6_000.0, transition=TRANSITION)
    stream.process(np.zeros(100))
    stream.flush()
    with pytest.raises(RuntimeError, match="has been flushed: its signal has ended"):
        stream.process(np.zeros(100))
    with pytest.raises(RuntimeError, match="already been flushed"):
        stream.flush()


@pytest.mark.parametrize(
    ("arguments", "options", "error", "message"),
    [
        (("lowpass", FS, 6_000.0), {"transition": None}, ValueError, "BlockFilter needs a transition"),
        (("lowpass", FS, 24_000.0), {}, ValueError, r"BlockFilter needs a transition, and none fits the lowpass at 24000 Hz \(fs = 48000\) \(auto_transition gives None\): pass transition=W"),
        (("lowpass", FS, 6_000.0), {"transition": TRANSITION, "channels": 0}, ValueError, "channels must be >= 1, got 0"),
        (("lowpass", FS, 6_000.0), {"transition": TRANSITION, "channels": 2.0}, TypeError, "channels must be an integer, got float"),
        (("lowpass", FS, 23_000.0), {"transition": TRANSITION}, ValueError, "does not fit"),
        (("bandpass", FS, 6_000.0), {"transition": TRANSITION}, TypeError, "bandpass takes 2 cutoff"),
        (("notch", FS, 6_000.0), {"transition": TRANSITION}, ValueError, "kind must be"),
    ],
)  # fmt: skip
def test_a_filter_that_cannot_stream_is_refused(
    arguments: tuple[Any, ...], options: dict[str, Any], error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        vumo.BlockFilter(*arguments, **options)


def test_cutoffs_by_name_and_the_description() -> None:
    by_name = vumo.BlockFilter(
        "bandpass", FS, fc_low=3_000.0, fc_high=9_000.0, transition=TRANSITION, attenuation=60
    )
    by_position = vumo.BlockFilter("bandpass", FS, 3_000.0, 9_000.0, transition=2e3, attenuation=60)
    x = noise((20_000,))
    np.testing.assert_array_equal(
        np.concatenate([by_name.process(x), by_name.flush()]),
        np.concatenate([by_position.process(x), by_position.flush()]),
    )
    assert repr(by_name) == (
        "<BlockFilter bandpass from 3000 to 9000 Hz (fs = 48000), transition 2000, "
        f"attenuation 60 dB, 1 channel(s), latency {LATENCY} frames>"
    )
