"""The block engine: the same filter as the whole-signal transform, frame grid, layouts, method,
memory, and Dask arrays filtered along time without joining their chunks."""

from __future__ import annotations

import pickle
import tracemalloc
import warnings
from collections.abc import Callable
from typing import Any, ClassVar

import numpy as np
import pytest
import scipy.fft

import vumo
import vumo._engine
import vumo._plan
from vumo._design import complement, filter_spec
from vumo._filter import apply_filter

FS = 48_000.0
# A wide transition rings for few samples (ceil(5 * 48000 / 2000) = 120), so signals of many
# frames (4096 samples each) stay small.
TRANSITION = 2_000.0
REACH = 120
FRAME = vumo._plan.frame_length(REACH)
HOP = FRAME - 2 * REACH
KINDS: dict[str, tuple[float, ...]] = {
    "lowpass": (6_000.0,),
    "highpass": (3_000.0,),
    "bandpass": (3_000.0, 9_000.0),
    "bandstop": (4_000.0, 10_000.0),
}


def bound(attenuation: float, dtype: Any = np.float64) -> float:
    """How far the two methods may differ, relative to the signal's peak: the stop band's
    depth less 20 dB, or, where that is deeper, the transforms' rounding (64 epsilons)."""
    return max(float(10 ** (-(attenuation - 20) / 20)), 64 * float(np.finfo(dtype).eps))


def run(kind: str, x: Any, **options: Any) -> Any:
    options.setdefault("transition", TRANSITION)
    filters: dict[str, Callable[..., Any]] = {
        "lowpass": vumo.lowpass,
        "highpass": vumo.highpass,
        "bandpass": vumo.bandpass,
        "bandstop": vumo.bandstop,
    }
    with warnings.catch_warnings():
        # Some test signals keep little of their energy in a band: that warning is not tested here.
        warnings.filterwarnings("ignore", ".* kept .* of the signal's energy")
        return filters[kind](x, FS, *KINDS[kind], **options)


def noise(shape: tuple[int, ...] | int, dtype: Any = np.float64, seed: int = 0) -> Any:
    return (np.random.default_rng(seed).standard_normal(shape) * 1000).astype(dtype)


def square(n: int) -> Any:
    return np.where(np.sin(2 * np.pi * np.arange(n) / 997.3) >= 0, 1.0, -1.0)


def impulses(n: int) -> Any:
    """Clicks at both ends and on and beside the frames' edges and their dropped reaches."""
    x = np.zeros(n)
    where = [0, 1, n - 2, n - 1]
    for edge in range(HOP, n, HOP):
        where += [edge - REACH - 1, edge - REACH, edge - 1, edge, edge + REACH, edge + REACH + 1]
    x[[i for i in where if 0 <= i < n]] = 1.0
    return x


SIGNALS: dict[str, Callable[[int], Any]] = {
    "noise": noise,
    "square": square,
    "impulses": impulses,
    "constant": lambda n: np.full(n, 3.0),
}
# Two samples; shorter than a frame's output; exactly one and just over one; a prime; several
# frames with a partial last one.
LENGTHS = [2, 1000, HOP, HOP + 1, 10_007, 5 * FRAME + 13]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("shape", SIGNALS)
@pytest.mark.parametrize("kind", KINDS)
def test_overlap_is_the_whole_signal_filter_within_the_bound(kind: str, shape: str, n: int) -> None:
    x = SIGNALS[shape](n)
    overlap = run(kind, x, method="overlap")
    whole = run(kind, x, method="whole")
    # The whole-signal filter padded beyond the ringing by an explicit, awkward length.
    padded = run(kind, x, method="whole", pad=n + REACH + 7)

    peak = np.max(np.abs(x))
    assert overlap.shape == x.shape
    assert np.max(np.abs(overlap - whole)) <= bound(100) * peak
    assert np.max(np.abs(overlap - padded)) <= bound(100) * peak


@pytest.mark.parametrize(
    ("attenuation", "dtype"),
    [
        (60.0, np.float64),
        (100.0, np.float32),
        (40.0, np.float32),
        # Deeper stop bands ring for longer: the frames drop more of each end.
        (120.0, np.float64),
        (160.0, np.float64),
        (200.0, np.float64),
    ],
)
@pytest.mark.parametrize("kind", KINDS)
def test_the_bound_holds_for_other_attenuations_and_in_single_precision(
    kind: str, attenuation: float, dtype: Any
) -> None:
    x = (square(3 * FRAME + 5) + noise(3 * FRAME + 5) / 1000).astype(dtype)
    overlap = run(kind, x, attenuation=attenuation, method="overlap")
    whole = run(kind, x, attenuation=attenuation, method="whole")

    assert overlap.dtype == whole.dtype == dtype
    gap = np.max(np.abs(overlap.astype(np.float64) - whole)) / np.max(np.abs(x))
    assert gap <= bound(attenuation, dtype)


def worst_input(kind: str, attenuation: float) -> Any:
    """+-1 samples that make the first output sample of the second frame as wrong as any input
    can: the signs of the impulse response where the frame no longer reads, and the opposite
    signs where it reads the samples that wrap around in their place; of a prime length."""
    spec = filter_spec(kind, FS, KINDS[kind], transition=TRANSITION, attenuation=attenuation)
    frames = vumo._plan.frame_geometry(spec)
    reach, length = frames.reach, frames.length
    n = 3 * frames.hop + reach
    while any(n % p == 0 for p in range(2, int(n**0.5) + 1)):
        n += 1
    grid = scipy.fft.next_fast_len(2 * n + length, real=True)
    response = scipy.fft.irfft(spec.gains(grid), grid)
    at = frames.hop
    x = np.where(response[(at - np.arange(n)) % grid] < 0, -1.0, 1.0)
    dropped = np.arange(reach + 1, length - reach)
    x[at - dropped + length] = np.where(response[dropped] < 0, 1.0, -1.0)
    return x


@pytest.mark.parametrize(
    ("attenuation", "dtypes"),
    [
        (100.0, [np.float64]),
        (120.0, [np.float32]),
        # The plain bound falls below float32's rounding from about 140 dB on.
        (140.0, [np.float32]),
        (160.0, [np.float64]),
        (200.0, [np.float32, np.float64]),
        (240.0, [np.float64]),
        # Float64's rounding governs from about 297 dB; past 320 dB the reach stops growing.
        (300.0, [np.float64]),
        (750.0, [np.float32, np.float64]),
    ],
)
@pytest.mark.parametrize("kind", KINDS)
def test_the_bound_holds_on_the_worst_input(kind: str, attenuation: float, dtypes: Any) -> None:
    x = worst_input(kind, attenuation)
    for dtype in dtypes:
        overlap = run(kind, x.astype(dtype), attenuation=attenuation, method="overlap")
        whole = run(kind, x.astype(dtype), attenuation=attenuation, method="whole")

        gap = np.max(np.abs(overlap.astype(np.float64) - whole))
        assert gap <= bound(attenuation, dtype), dtype


def test_a_long_transition_rings_over_several_frames_of_a_longer_length() -> None:
    # 100 Hz at 48 kHz rings 2400 samples: frames of a fast length over 16 ringing lengths.
    spec = filter_spec("lowpass", FS, (1_000.0,), transition=100.0)
    frames = vumo._plan.frame_geometry(spec)
    assert frames.reach == 2_400
    assert frames.length >= 16 * frames.reach
    assert frames.length == scipy.fft.next_fast_len(frames.length, real=True)
    x = noise(3 * frames.length)
    x[-1] = 1e5  # a click at the very end, where the padding starts

    overlap = vumo.lowpass(x, FS, 1_000.0, transition=100.0, method="overlap")
    whole = vumo.lowpass(x, FS, 1_000.0, transition=100.0, method="whole")

    assert np.max(np.abs(overlap - whole)) <= bound(100) * np.max(np.abs(x))


def test_output_lines_up_with_the_input_sample_for_sample() -> None:
    # A slow sine passes a lowpass unchanged: any shift or stretch would show.
    n = 4 * FRAME + 77
    t = np.arange(n)
    x = np.sin(2 * np.pi * 100.0 * t / FS)

    y = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap")

    inner = slice(REACH * 4, -REACH * 4)  # away from the ends, where the padding ends the sine
    # A shift by one sample would be off by up to 2 pi 100 / 48000 = 0.013.
    np.testing.assert_allclose(y[inner], x[inner], rtol=0, atol=bound(100))


# Each layout against its lanes filtered one by one: the same frames, so bit for bit.
LAYOUTS: dict[str, tuple[tuple[int, ...], int, Any, str]] = {
    "channels-first": ((3, 2 * FRAME + 1), -1, np.float64, "C"),
    "frames-channels": ((2 * FRAME + 1, 2), 0, np.float32, "C"),
    "middle-axis": ((2, FRAME + 9, 3), 1, np.float64, "C"),
    "fortran": ((2 * FRAME + 1, 3), 0, np.float64, "F"),
    "int16": ((2, FRAME + 3), 1, np.int16, "C"),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_every_layout_gives_each_lane_its_own_filter_bit_for_bit(
    layout: tuple[tuple[int, ...], int, Any, str],
) -> None:
    shape, axis, dtype, order = layout
    x = np.asarray(noise(shape, dtype), order=order)

    y = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, axis=axis, method="overlap")

    lanes = np.moveaxis(x, axis, -1).reshape(-1, x.shape[axis])
    expected = [
        vumo.lowpass(lane, FS, 6_000.0, transition=TRANSITION, method="overlap") for lane in lanes
    ]
    out_dtype = np.float32 if dtype == np.float32 else np.float64
    assert y.dtype == out_dtype
    assert y.flags.f_contiguous if order == "F" else y.flags.c_contiguous
    got = np.moveaxis(y, axis, -1).reshape(-1, x.shape[axis])
    np.testing.assert_array_equal(got, np.array(expected), strict=True)


def test_a_strided_view_is_filtered_as_its_copy() -> None:
    x = noise((4, 3 * FRAME))
    view = x[::2, ::3]

    y = vumo.lowpass(view, FS, 6_000.0, transition=TRANSITION, method="overlap")

    copy = np.ascontiguousarray(view)
    expected = vumo.lowpass(copy, FS, 6_000.0, transition=TRANSITION, method="overlap")
    np.testing.assert_array_equal(y, expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_threads_and_batches_do_not_change_a_bit(
    monkeypatch: pytest.MonkeyPatch, dtype: Any
) -> None:
    x = noise((2, 7 * FRAME + 3), dtype)
    one_thread = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap", workers=1)
    # One frame per batch: every frame goes through the FFT alone, on three threads.
    monkeypatch.setattr(vumo._engine, "BATCH_BYTES", 1)
    single_frames = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap", workers=3)

    np.testing.assert_array_equal(single_frames, one_thread, strict=True)


def test_a_long_frame_alone_rounds_as_in_a_batch() -> None:
    # Past 2**16 samples a lone float32 lane would take the 1-D transform, which rounds
    # differently; a frame must not, whatever batch it falls in.
    x = noise(300_000, np.float32)
    kwargs: dict[str, Any] = {"transition": 10.0, "method": "overlap"}
    assert vumo._plan.frame_length(4_800) > 1 << 16

    batched = vumo.lowpass(x, FS, 1_000.0, **kwargs)
    stream = vumo.BlockFilter("lowpass", FS, 1_000.0, transition=10.0, method="overlap")
    # Fed a sample past each frame's input: every frame is computed on its own.
    pieces = [stream.process(x[i : i + 5_000]) for i in range(0, len(x), 5_000)]

    np.testing.assert_array_equal(np.concatenate([*pieces, stream.flush()]), batched)


class NumpyFFT:
    """A scipy.fft backend that hands every transform to numpy.fft, and records its shape."""

    __ua_domain__ = "numpy.scipy.fft"
    calls: ClassVar[list[tuple[str, tuple[int, ...]]]] = []

    @classmethod
    def __ua_function__(cls, method: Any, args: Any, kwargs: dict[str, Any]) -> Any:
        kwargs = {k: v for k, v in kwargs.items() if k not in ("workers", "overwrite_x")}
        cls.calls.append((method.__name__, np.shape(args[0])))
        return getattr(np.fft, method.__name__)(*args, **kwargs)


def test_frames_go_through_the_public_fft_in_batches(monkeypatch: pytest.MonkeyPatch) -> None:
    n = 20 * FRAME
    x = noise(n)
    expected = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap")
    per_batch = 6  # whole vectors of two float64 lanes
    monkeypatch.setattr(vumo._engine, "BATCH_BYTES", (per_batch + 1) * FRAME * 8)
    NumpyFFT.calls = []

    with scipy.fft.set_backend(NumpyFFT, only=True):
        y = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap", workers=1)

    frames = -(-n // HOP)
    batches = -(-frames // per_batch)
    assert [name for name, _ in NumpyFFT.calls] == ["rfft", "irfft"] * batches
    assert NumpyFFT.calls[0][1] == (per_batch, FRAME, 1)
    np.testing.assert_allclose(y, expected, atol=1e-9 * np.max(np.abs(x)))


def test_memory_beyond_the_output_is_a_few_batches() -> None:
    x = noise(1 << 23)  # 64 MiB
    vumo.lowpass(x[:100_000], FS, 6_000.0, transition=TRANSITION, method="overlap")
    tracemalloc.start()
    try:
        y = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap", workers=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()

    beyond = peak - y.nbytes
    # Per thread a batch's spectrum and inverse transform, and the padded input of the first
    # and last batches: far from the signal's size.
    assert beyond <= 2 * 3 * vumo._engine.BATCH_BYTES + (1 << 20)
    assert beyond < x.nbytes / 3


@pytest.mark.parametrize(
    ("options", "n", "expected"),
    [
        ({"transition": TRANSITION}, vumo._plan.FRAMES_WORTH_IT * FRAME, "overlap"),
        ({"transition": TRANSITION}, vumo._plan.FRAMES_WORTH_IT * FRAME - 1, "whole"),
        ({"transition": TRANSITION, "pad": "none"}, 10 * FRAME, "whole"),
        ({"transition": None}, 10 * FRAME, "whole"),
        ({}, 10 * FRAME, "overlap"),
    ],
    ids=["long", "short", "explicit-pad", "no-transition", "default"],
)
def test_the_default_method_is_overlap_for_long_signals_with_a_transition(
    options: dict[str, Any], n: int, expected: str
) -> None:
    x = noise(n)
    chosen = vumo.lowpass(x, FS, 6_000.0, **options)
    np.testing.assert_array_equal(chosen, vumo.lowpass(x, FS, 6_000.0, method=expected, **options))


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (
            {"method": "overlap", "transition": None},
            (
                "method='overlap' needs a filter designed with a transition: only then does "
                "its ringing end within a known time, which the blocks overlap by; pass "
                "transition=... or method='whole'"
            ),
        ),
        (
            {"method": "overlap", "transition": TRANSITION, "pad": 50_000},
            (
                "pad=50000 sets the whole-signal transform's length; method='overlap' filters "
                "in blocks of its own length: leave pad out or pass method='whole'"
            ),
        ),
        (
            {"method": "blocks"},
            "method must be 'overlap', 'multirate', 'whole' or None, got 'blocks'",
        ),
        ({"method": "Overlap", "transition": TRANSITION}, "got 'Overlap'"),
    ],
)
def test_a_method_that_cannot_apply_is_refused(options: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(".", r"\.")):
        vumo.lowpass(noise(1000), FS, 6_000.0, **options)


@pytest.fixture
def da() -> Any:
    """dask.array, for the Dask arrays along time: their chunks are kept, each widened."""
    return pytest.importorskip("dask.array")


WIDENING = FRAME - REACH - 1  # context each chunk reads from its neighbours


@pytest.mark.parametrize(
    ("shape", "chunks", "axis", "dtype"),
    [
        ((5 * FRAME + 11,), (FRAME,), 0, np.float32),  # the last chunk short
        ((2, 30_000), (1, 7_001), 1, np.float64),
        ((20_000, 2), (5_000, 2), 0, np.int16),
        ((2, 20_000), (2, 1_000), 1, np.float32),  # every chunk shorter than the widening
    ],
)
def test_a_long_dask_array_keeps_its_chunks_and_the_numpy_result(
    da: Any, shape: tuple[int, ...], chunks: tuple[int, ...], axis: int, dtype: Any
) -> None:
    x = noise(shape, dtype)
    lazy = da.from_array(x, chunks=chunks)

    y = vumo.bandpass(lazy, FS, 3_000.0, 9_000.0, transition=TRANSITION, axis=axis)

    if min(lazy.chunks[axis]) >= WIDENING:
        assert y.chunks == lazy.chunks
    else:
        # Chunks shorter than the widening are merged with their neighbours, no further.
        assert len(y.chunks[axis]) > 1
        assert max(y.chunks[axis]) < WIDENING + max(lazy.chunks[axis])
    expected = vumo.bandpass(x, FS, 3_000.0, 9_000.0, transition=TRANSITION, axis=axis)
    np.testing.assert_array_equal(y.compute(scheduler="threads"), expected, strict=True)


def test_a_short_dask_array_takes_the_same_method_as_numpy(da: Any) -> None:
    x = noise((2, 3_000))
    lazy = da.from_array(x, chunks=(1, 1_000))
    for method in ("overlap", "whole", None):
        y = vumo.lowpass(lazy, FS, 6_000.0, transition=TRANSITION, method=method)
        expected = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method=method)
        assert y.chunks[1] == (3_000,)
        np.testing.assert_array_equal(y.compute(scheduler="sync"), expected)


def test_dask_tasks_travel_pickled(da: Any) -> None:
    # To a cluster's workers the tasks go pickled, with the design and the chunks' starts.
    x = noise(4 * FRAME)
    lazy = da.from_array(x, chunks=FRAME + 5)

    y = pickle.loads(pickle.dumps(vumo.lowpass(lazy, FS, 6_000.0, transition=TRANSITION)))

    result = y.compute(scheduler="sync")
    expected = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="overlap")
    np.testing.assert_array_equal(result, expected, strict=True)


def test_a_dask_array_with_method_whole_joins_the_axis_as_before(da: Any) -> None:
    x = noise((2, 5 * FRAME))
    lazy = da.from_array(x, chunks=(1, FRAME))

    y = vumo.lowpass(lazy, FS, 6_000.0, transition=TRANSITION, method="whole")

    assert y.chunks == ((1, 1), (5 * FRAME,))
    whole = vumo.lowpass(x, FS, 6_000.0, transition=TRANSITION, method="whole")
    np.testing.assert_array_equal(y.compute(scheduler="sync"), whole)


def test_a_dask_chunk_with_nan_names_the_sample_in_the_whole_array(da: Any) -> None:
    x = noise((2, 5 * FRAME))
    x[1, 5_432] = np.nan
    y = vumo.lowpass(da.from_array(x, chunks=(2, 2_000)), FS, 6_000.0, transition=TRANSITION)

    with pytest.raises(ValueError, match=r"x\[0:2, 4000:6000\] has 1 sample.*index \(1, 5432\)"):
        y.compute(scheduler="sync")


@pytest.mark.parametrize("kind", KINDS)
def test_a_complement_is_filtered_on_every_path(kind: str) -> None:
    # 1 - G, one more composition: its template is 1 - G bit for bit (0.0 exactly where the
    # filter passes unchanged), the whole-signal transform keeps exactly what the filter
    # removes, the frames agree with it within the overlap bound, and a stream in pieces gives
    # the frames' samples bit for bit.
    design = filter_spec(kind, FS, KINDS[kind], transition=TRANSITION)
    keep = complement(design)
    n_fft = 10 * FRAME
    gains = design.template(n_fft, np.dtype(np.float64)).gains
    kept = keep.template(n_fft, np.dtype(np.float64)).gains
    assert kept.tolist() == [1.0 - gain for gain in gains.tolist()]
    assert (kept[gains == 1.0] == 0.0).all() and keep.ringing_samples == design.ringing_samples

    x = square(6 * FRAME) * 1000
    whole = apply_filter(keep, x, -1, "fast", 1, True, "whole")
    removed = apply_filter(design, x, -1, "fast", 1, True, "whole")
    np.testing.assert_allclose(whole + removed, x, rtol=0, atol=1e-9 * 1000)
    frames = apply_filter(keep, x, -1, "fast", 2, True, "overlap")
    assert np.abs(frames - whole).max() <= bound(100.0) * 1000
    stream = vumo.BlockFilter._of_design(keep)
    pieces = [stream.process(x[start : start + 5000]) for start in range(0, len(x), 5000)]
    assert np.array_equal(np.concatenate([*pieces, stream.flush()]), frames)
