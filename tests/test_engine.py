"""The filtering engine: padding, threads, blocks, precision, memory order and shared templates."""

from __future__ import annotations

import ast
import contextlib
import os
import re
import signal as signals
import subprocess
import sys
import threading
import tracemalloc
from collections.abc import Iterator
from pathlib import Path
from typing import Any, ClassVar

import numpy as np
import pytest
import scipy.fft

import _vumo_cpp as core
import vumo
import vumo._checks
import vumo._engine
import vumo._filter
import vumo._plan

FS = 100.0
SOFT = {"c": 1.0, "offset": 0.0, "d": 1.5}  # a stop band of gains strictly between 0 and 1


def signal(shape: tuple[int, ...], dtype: Any = np.float64, seed: int = 0) -> Any:
    return (np.random.default_rng(seed).standard_normal(shape) * 100).astype(dtype)


def reference(x: Any, n_fft: int, axis: int = -1) -> Any:
    """NumPy's FFT padded to ``n_fft``, the core's spectrum multiply, cut back to the signal."""
    n = x.shape[axis]
    moved = np.moveaxis(np.asarray(x, dtype=np.float64), axis, -1)
    gains = core.gain_lowpass(FS, n_fft, 20.0, *SOFT.values())
    spectrum = core.apply_gain_rfft(np.fft.rfft(moved, n=n_fft), gains)
    return np.moveaxis(np.fft.irfft(spectrum, n=n_fft)[..., :n], -1, axis)


class NumpyFFT:
    """A scipy.fft backend that hands every transform to numpy.fft, and counts them."""

    __ua_domain__ = "numpy.scipy.fft"
    calls: ClassVar[list[str]] = []

    @classmethod
    def __ua_function__(cls, method: Any, args: Any, kwargs: dict[str, Any]) -> Any:
        kwargs = {k: v for k, v in kwargs.items() if k not in ("workers", "overwrite_x")}
        cls.calls.append(method.__name__)
        return getattr(np.fft, method.__name__)(*args, **kwargs)


@pytest.fixture
def numpy_fft() -> Iterator[list[str]]:
    NumpyFFT.calls = []
    with scipy.fft.set_backend(NumpyFFT, only=True):
        yield NumpyFFT.calls


@pytest.fixture
def tiny_blocks(monkeypatch: pytest.MonkeyPatch) -> None:
    """One lane per block: every multi-lane input goes through the block loop and threads."""
    monkeypatch.setattr(vumo._engine, "BLOCK_BYTES", 1)


LENGTHS = [2, 7, 63, 64, 999, 4096, 10007]


@pytest.mark.parametrize("n", LENGTHS)
def test_pad_none_through_numpy_fft_is_the_core_pipeline_bit_for_bit(
    numpy_fft: list[str], n: int
) -> None:
    # The same FFT as the reference, so template, spectrum multiply, length and cut are exact:
    # real and imaginary parts each scaled by the gain, as the core does.
    x = signal((3, n))
    y = vumo.lowpass(x, FS, 20.0, pad="none", **SOFT)
    np.testing.assert_array_equal(y, reference(x, n), strict=True)
    assert numpy_fft == ["rfft", "irfft"]  # the user's backend did the transforms


@pytest.mark.parametrize("n", LENGTHS)
def test_pad_none_with_scipy_fft_is_the_core_pipeline_within_a_few_ulp(n: int) -> None:
    # scipy.fft's and numpy.fft's transforms round differently at some lengths (4096 and
    # 10007 here): measured up to 1.2e-15 of the largest output sample.
    x = signal((3, n))
    expected = reference(x, n)
    y = vumo.lowpass(x, FS, 20.0, pad="none", **SOFT)
    np.testing.assert_allclose(
        y, expected, rtol=0, atol=8 * np.finfo(float).eps * abs(expected).max()
    )


@pytest.mark.parametrize(
    ("n", "pad", "n_fft"),
    [(63, "fast", 64), (1001, "fast", 1024), (4096, "fast", 4096), (63, 63, 63), (63, 200, 200)],
)
def test_padded_filter_is_the_padded_pipeline(
    numpy_fft: list[str], n: int, pad: Any, n_fft: int
) -> None:
    x = signal((2, n))
    y = vumo.lowpass(x, FS, 20.0, pad=pad, **SOFT)
    np.testing.assert_array_equal(y, reference(x, n_fft), strict=True)
    if pad == "fast":
        # The default pads as "fast" does.
        np.testing.assert_array_equal(vumo.lowpass(x, FS, 20.0, **SOFT), y)


def test_auto_d_is_chosen_for_the_transform_length() -> None:
    x = signal((100,))
    d = core.auto_d_lowpass(FS, 128, 20.0)
    assert d != core.auto_d_lowpass(FS, 100, 20.0)
    np.testing.assert_array_equal(
        vumo.lowpass(x, FS, 20.0, d="auto", pad=128), vumo.lowpass(x, FS, 20.0, d=d, pad=128)
    )


@pytest.mark.parametrize(
    ("options", "error", "text"),
    [
        ({"pad": "slow"}, ValueError, "pad must be 'fast', 'none' or an integer >= 64, got 'slow'"),
        ({"pad": 63}, ValueError, "pad must be an integer >= the signal length 64, got 63"),
        ({"pad": 64.0}, TypeError, "pad must be 'fast', 'none' or an integer, got float"),
        ({"pad": True}, TypeError, "pad must be 'fast', 'none' or an integer, got True"),
        ({"workers": 0}, ValueError, "workers must not be 0"),
        ({"workers": -50}, ValueError, "workers value out of range; got -50, must not be less than -{cores}"),
        ({"workers": 2.0}, TypeError, "workers must be None or an integer, got float"),
        ({"workers": False}, TypeError, "workers must be None or an integer, got False"),
    ],
)  # fmt: skip
def test_bad_pad_and_workers(options: dict[str, Any], error: type[Exception], text: str) -> None:
    text = text.format(cores=vumo._checks.available_cores())
    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        vumo.lowpass(np.ones(64), FS, 20.0, **options)


@pytest.mark.skipif(
    os.cpu_count() != vumo._checks.available_cores(), reason="scipy.fft counts every core"
)
def test_workers_out_of_range_are_refused_as_scipy_fft_refuses_them() -> None:
    too_few = -vumo._checks.available_cores() - 1
    with pytest.raises(ValueError) as theirs:
        scipy.fft.rfft(np.ones(64), workers=too_few)
    with pytest.raises(ValueError) as ours:
        vumo.lowpass(np.ones(64), FS, 20.0, workers=too_few)
    assert str(ours.value) == str(theirs.value)
    # The last one in range counts back to one thread, as in scipy.fft.
    np.testing.assert_array_equal(
        vumo.lowpass(signal((64,)), FS, 20.0, workers=too_few + 1),
        vumo.lowpass(signal((64,)), FS, 20.0, workers=1),
    )


LAYOUTS = {
    "rows": ((5, 300), -1, "C", np.float64),
    "columns": ((300, 5), 0, "C", np.float64),
    "middle-axis": ((3, 200, 4), 1, "C", np.float32),
    "fortran-rows": ((5, 300), -1, "F", np.float32),
    "fortran-middle": ((3, 200, 4), 1, "F", np.float64),
    "int16-columns": ((300, 5), 0, "C", np.int16),
    # Long float32 lanes, where the FFT's 1-D form rounds differently from its lanes' form:
    # alone in a block, a lane must still take the lanes' form.
    "long-float32-rows": ((3, 70_000), -1, "C", np.float32),
    "long-float32-columns": ((65_536, 2), 0, "C", np.float32),
}


@pytest.mark.parametrize(("shape", "axis", "order", "dtype"), LAYOUTS.values(), ids=LAYOUTS)
def test_blocks_and_threads_do_not_change_a_bit(
    monkeypatch: pytest.MonkeyPatch, shape: tuple[int, ...], axis: int, order: str, dtype: Any
) -> None:
    x = np.asarray(signal(shape, dtype), order=order)  # type: ignore[call-overload]
    whole = vumo.bandpass(x, FS, 5.0, 30.0, axis=axis, workers=1)
    monkeypatch.setattr(vumo._engine, "BLOCK_BYTES", 1)
    for workers in (1, 2, 3, -1):
        y = vumo.bandpass(x, FS, 5.0, 30.0, axis=axis, workers=workers)
        np.testing.assert_array_equal(y, whole, strict=True)
        assert (y.flags.c_contiguous, y.flags.f_contiguous) == (order == "C", order == "F")


@pytest.mark.parametrize("blocks", ["whole", "tiny"])
@pytest.mark.parametrize(
    ("x", "axis", "order"),
    [
        (signal((6, 8, 50)), 2, "C"),
        (np.asfortranarray(signal((6, 8, 50))), 0, "F"),
        (signal((6, 8, 50))[:, ::2, :], 1, "C"),  # a strided view: a C-ordered result
        (signal((64,)), 0, "C"),
        (signal((63,)), 0, "C"),  # padded: the output is a view cut from the transform
    ],
    ids=["C", "F", "strided", "1d", "1d-padded"],
)
def test_output_keeps_the_input_order(
    monkeypatch: pytest.MonkeyPatch, blocks: str, x: Any, axis: int, order: str
) -> None:
    if blocks == "tiny":
        monkeypatch.setattr(vumo._engine, "BLOCK_BYTES", 1)
    y = vumo.highpass(x, FS, 10.0, axis=axis)
    assert y.flags.c_contiguous if order == "C" else y.flags.f_contiguous
    assert y.flags.writeable
    assert not np.shares_memory(y, x)
    np.testing.assert_allclose(
        y, vumo.highpass(np.ascontiguousarray(x), FS, 10.0, axis=axis), rtol=0, atol=1e-12
    )


@pytest.mark.parametrize(("shape", "axis"), [((4096, 64), 0), ((64, 4096), -1)])
def test_memory_beyond_the_output_is_a_few_blocks(
    tiny_blocks: None, shape: tuple[int, int], axis: int
) -> None:
    # Frames x channels along the frames: no transposed copy of the input and no spectrum of
    # the whole array, only the output and a block or two per thread.
    x = signal(shape)
    lane = 4096 * 8
    assert _traced_beyond_the_output(x, axis) < 8 * lane < x.nbytes / 2


def _traced_beyond_the_output(x: Any, axis: int) -> int:
    """The traced peak of a whole-signal lowpass on two workers, less its output's size."""
    wall = {"transition": None}  # the whole-signal engine at the signal's own length
    vumo.lowpass(x, FS, 20.0, axis=axis, workers=2, **wall)  # the template is cached from here on
    tracemalloc.start()
    try:
        y = vumo.lowpass(x, FS, 20.0, axis=axis, workers=2, **wall)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return int(peak - y.nbytes)


@pytest.mark.parametrize(("shape", "axis"), [((4096, 64), 0), ((64, 4096), -1)])
def test_one_block_at_a_time_is_held_beside_the_output(
    tiny_blocks: None, shape: tuple[int, int], axis: int
) -> None:
    # Two lanes a block on two workers: the block's spectrum and its inverse, four lanes'
    # worth. The last block's inverse, still held while the next one's is made, was two more.
    lane = 4096 * 8
    assert 4 * lane <= _traced_beyond_the_output(signal(shape), axis) < 5 * lane


def full_scale_square(n: int) -> Any:
    return np.where((np.arange(n) // 50) % 2 == 0, 1.0, -1.0).astype(np.float32)


def binary_noise(n: int) -> Any:
    return np.where(np.random.default_rng(n).random(n) < 0.5, 1.0, -1.0).astype(np.float32)


@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass"])
@pytest.mark.parametrize(
    ("n", "make"),
    [
        (64, binary_noise),
        (999, full_scale_square),
        (4096, binary_noise),
        (2**18 + 3, full_scale_square),
        (2**20 + 1, binary_noise),
    ],
)
def test_float32_is_computed_in_float32_within_its_bound(kind: str, n: int, make: Any) -> None:
    # The bound, measured on full-scale square waves, binary noise, impulses and chirps up to
    # 2**25 samples (benchmarks/precision_float32.py): at most 3.2e-7 * sqrt(log2(length)) of
    # the largest input magnitude, the growth of a float32 FFT pair's rounding; the worst seen
    # was 1.55e-6 at 10,000,019 samples.
    cutoffs = {"lowpass": (1000.0,), "highpass": (5000.0,), "bandpass": (300.0, 3400.0)}[kind]
    x = make(n)
    filters = {"lowpass": vumo.lowpass, "highpass": vumo.highpass, "bandpass": vumo.bandpass}
    y32 = filters[kind](x, 44100.0, *cutoffs)
    y64 = filters[kind](x.astype(np.float64), 44100.0, *cutoffs)
    assert y32.dtype == np.float32
    error = np.abs(y32 - y64).max()
    n_fft = scipy.fft.next_fast_len(n, real=True)
    assert error <= 3.5e-7 * np.sqrt(np.log2(n_fft)) * np.abs(x).max()
    # Computed in float32, not in float64 and rounded at the end.
    assert error > np.finfo(np.float32).eps / 4 * np.abs(y64).max()


PATHS = {
    "whole": ((4, 1000), -1, "C", "fast"),
    "padded-lone-lane": ((70_001,), -1, "C", "fast"),
    "lone-lane": ((2**17,), -1, "C", "none"),
    "padded-output": ((1000, 5), 0, "C", 1024),
    "padded-copy": ((3, 1000), -1, "C", 4000),
    "fortran": ((300, 6), 0, "F", "fast"),
}


@pytest.mark.parametrize("blocks", ["whole", "tiny"])
@pytest.mark.parametrize(("shape", "axis", "order", "pad"), PATHS.values(), ids=PATHS)
def test_a_backend_handing_on_to_scipys_fft_gives_the_same_bits_as_none(
    monkeypatch: pytest.MonkeyPatch, blocks: str, shape: Any, axis: int, order: str, pad: Any
) -> None:
    # Every path's transforms reach the backend, which does what SciPy's own FFT does alone.
    if blocks == "tiny":
        monkeypatch.setattr(vumo._engine, "BLOCK_BYTES", 1)
    for dtype in (np.float64, np.float32):
        x = np.asarray(signal(shape, dtype), order=order)  # type: ignore[call-overload]
        alone = vumo.bandpass(x, FS, 5.0, 30.0, axis=axis, pad=pad, workers=2)
        backend = CountingFFT()
        with scipy.fft.set_backend(backend):
            handed_on = vumo.bandpass(x, FS, 5.0, 30.0, axis=axis, pad=pad, workers=2)
        assert backend.calls >= 2
        np.testing.assert_array_equal(alone, handed_on, strict=True)


def test_a_backend_set_in_the_callers_thread_does_every_blocks_transforms(
    numpy_fft: list[str], tiny_blocks: None
) -> None:
    # set_backend holds only in the thread that enters it: every block's transforms are
    # issued from it, a block of a lane for each of the 3 workers.
    x = signal((6, 64))
    y = vumo.lowpass(x, FS, 20.0, pad="none", workers=3, **SOFT)
    assert numpy_fft == ["rfft", "irfft"] * 2
    np.testing.assert_array_equal(y, reference(x, 64), strict=True)


class CountingFFT:
    """A scipy.fft backend that counts the transforms it is handed and has SciPy's own FFT
    do them, as a logging or checking backend does: it sets SciPy's backend, alone, for the
    call it hands on."""

    __ua_domain__ = "numpy.scipy.fft"

    def __init__(self) -> None:
        self.calls = 0
        self.lock = threading.Lock()

    def __ua_function__(self, method: Any, args: Any, kwargs: dict[str, Any]) -> Any:
        with self.lock:
            self.calls += 1
        with scipy.fft.set_backend("scipy", only=True):
            return method(*args, **kwargs)


class Registered:
    """The one backend this suite registers (a registration lasts as long as the process):
    it hands every transform to ``target`` while one is set, and declines it otherwise."""

    __ua_domain__ = "numpy.scipy.fft"
    target: Any = None

    @classmethod
    def __ua_function__(cls, method: Any, args: Any, kwargs: dict[str, Any]) -> Any:
        if cls.target is None:
            return NotImplemented
        return cls.target.__ua_function__(method, args, kwargs)


scipy.fft.register_backend(Registered)


@contextlib.contextmanager
def installed(backend: Any, how: str) -> Iterator[None]:
    """``backend`` for scipy.fft in this thread (``set_backend``) or in every thread."""
    if how == "set_backend":
        with scipy.fft.set_backend(backend):
            yield
        return
    if how == "register_backend":
        Registered.target = backend
    else:
        scipy.fft.set_global_backend(backend)
    try:
        yield
    finally:
        Registered.target = None
        # SciPy's own, tried after the registered backends, as SciPy sets it up.
        scipy.fft.set_global_backend("scipy", try_last=True)


def through_block_filter(x: Any) -> Any:
    stream = vumo.BlockFilter("lowpass", FS, 20.0, transition=2.0, workers=2)
    return np.concatenate([stream.process(x[:30_000]), stream.process(x[30_000:]), stream.flush()])


def through_dask(x: Any) -> Any:
    da = pytest.importorskip("dask.array")
    lazy = vumo.lowpass(da.from_array(x, chunks=20_000), FS, 20.0, transition=2.0)
    return lazy.compute(scheduler="threads", num_workers=2)


# Each engine on enough jobs for two threads: frames in several batches, lanes in blocks.
ENGINES = {
    "whole": lambda x: vumo.lowpass(np.stack([x] * 4), FS, 20.0, workers=2),
    "overlap": lambda x: vumo.lowpass(x, FS, 20.0, transition=2.0, method="overlap", workers=2),
    "BlockFilter": through_block_filter,
    "dask, threads": through_dask,
}


@pytest.mark.parametrize("how", ["set_backend", "set_global_backend", "register_backend"])
@pytest.mark.parametrize("engine", ENGINES.values(), ids=ENGINES)
def test_the_callers_backend_does_every_transform(
    monkeypatch: pytest.MonkeyPatch, tiny_blocks: None, engine: Any, how: str
) -> None:
    monkeypatch.setattr(vumo._engine, "BATCH_BYTES", 1)  # a frame per batch
    x = signal((100_000,))
    expected = engine(x)
    transforms = []
    for name in ("rfft", "irfft"):
        original = getattr(scipy.fft, name)

        def counted(*args: Any, original: Any = original, name: str = name, **kwargs: Any) -> Any:
            transforms.append(name)
            return original(*args, **kwargs)

        monkeypatch.setattr(scipy.fft, name, counted)
    backend = CountingFFT()
    with installed(backend, how):
        y = engine(x)
    assert len(transforms) >= 4
    if engine is through_dask and how == "set_backend":
        # A with-block holds in its own thread, and Dask's tasks run on Dask's threads: they
        # take SciPy's own FFT (as documented), and the result is the same.
        assert backend.calls == 0
    else:
        assert backend.calls == len(transforms)
    np.testing.assert_array_equal(y, expected, strict=True)


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize(("shape", "pad"), [((10_000,), 80_000), ((3, 10_000), 80_000)])
def test_a_padded_result_holds_little_beyond_itself(
    monkeypatch: pytest.MonkeyPatch, shape: tuple[int, ...], pad: int, workers: int
) -> None:
    for block_bytes in (vumo._engine.BLOCK_BYTES, 1):
        monkeypatch.setattr(vumo._engine, "BLOCK_BYTES", block_bytes)
        y = vumo.lowpass(signal(shape), FS, 20.0, pad=pad, workers=workers)
        owner = y if y.base is None else y.base
        assert owner.nbytes <= y.nbytes * (1 + 1 / 16)
    # A fast length a few per cent longer is kept as a view, without a copy.
    y = vumo.lowpass(signal((1000,)), FS, 20.0, pad=1024)
    assert y.base is not None and y.base.nbytes == 1024 * 8


def test_single_lane_results_do_not_depend_on_workers() -> None:
    # One lane alone in the call: the 1-D form, which spreads one transform over the workers.
    x = signal((2**17 + 5,), np.float32)
    y = vumo.lowpass(x, FS, 20.0, workers=1)
    for workers in (2, 3):
        np.testing.assert_array_equal(vumo.lowpass(x, FS, 20.0, workers=workers), y)


class BlockCounter:
    """Wraps the engine's block step: counts the blocks started and, at block ``at``, raises
    ``error`` or delivers SIGINT in the thread that runs it."""

    def __init__(self, at: int, error: BaseException | None) -> None:
        self.at, self.error = at, error
        self.started = 0
        self.started_at_the_fault: int | None = None
        self.lock = threading.Lock()
        self.filter_block = vumo._engine.filter_block

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        with self.lock:
            self.started += 1
            fault = self.started == self.at
            if fault:
                self.started_at_the_fault = self.started
        if fault and self.error is not None:
            raise self.error
        if fault:
            # Raised in the main thread, SIGINT's handler runs on the spot; in a helper thread
            # the main thread runs it at its next check.
            signals.raise_signal(signals.SIGINT)
        return self.filter_block(*args, **kwargs)


# Each engine's jobs of one lane, each long enough that its transforms let the other thread
# run: blocks, or batches of one frame.
STOPPING = {
    "whole": (
        vumo._engine,
        lambda: vumo.lowpass(signal((64, 2**16)), FS, 20.0, transition=None, workers=2),
    ),
    "overlap": (
        vumo._engine,
        lambda: vumo.lowpass(
            signal((2**21,)), FS, 20.0, transition=0.1, method="overlap", workers=2
        ),
    ),
}


@pytest.mark.parametrize(
    "error", [None, RuntimeError("a block failed")], ids=["ctrl-c", "exception"]
)
@pytest.mark.parametrize(("module", "call"), STOPPING.values(), ids=STOPPING)
def test_an_interrupted_or_failing_call_stops_taking_blocks(
    monkeypatch: pytest.MonkeyPatch,
    tiny_blocks: None,
    module: Any,
    call: Any,
    error: BaseException | None,
) -> None:
    monkeypatch.setattr(vumo._engine, "BATCH_BYTES", 1)
    counter = BlockCounter(at=3, error=error)
    monkeypatch.setattr(module, "filter_block", counter)
    expected = KeyboardInterrupt if error is None else RuntimeError
    with pytest.raises(expected):
        call()
    assert counter.started_at_the_fault == 3
    # Besides the faulty one, only the blocks already running when the flag went up: one per
    # other thread, and a few more that a loaded machine lets the other thread start while
    # the faulty one waits for a core between its count and the flag (of 30 and 64 jobs).
    assert counter.started - 3 <= 4


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    ("n", "pad"),
    [(2, "fast"), (4096, "fast"), (999, 4000), (1001, "none"), (10, 15), (65_535, "fast")],
)
def test_a_short_signal_takes_the_lean_path_to_the_same_result(
    monkeypatch: pytest.MonkeyPatch, n: int, pad: Any, dtype: Any
) -> None:
    x = signal((n,), dtype)
    by_the_full_path = vumo.lowpass(x[None, :], FS, 20.0, pad=pad)[0]

    def not_called(x: Any) -> Any:
        raise AssertionError("the lean path converts nothing")

    monkeypatch.setattr(vumo._filter, "signal_array", not_called)
    for workers in (None, 1, 2):
        y = vumo.lowpass(x, FS, 20.0, pad=pad, workers=workers)
        np.testing.assert_array_equal(y, by_the_full_path, strict=True)


@pytest.mark.parametrize(
    ("options", "error", "text"),
    [
        ({"pad": 64.0}, TypeError, "pad must be 'fast', 'none' or an integer, got float"),
        ({"axis": 0.0}, TypeError, "axis must be an integer, got float"),
    ],
)
def test_a_short_calls_plan_found_again_refuses_what_it_refused(
    options: dict[str, Any], error: type[Exception], text: str
) -> None:
    # 64.0 == 64 and 0.0 == 0 hash alike: the plan of pad 64 on axis 0 must not take them.
    x = signal((64,))
    vumo.lowpass(x, FS, 20.0, pad=64, axis=0)
    with pytest.raises(error, match=re.escape(text)):
        vumo.lowpass(x, FS, 20.0, **{"pad": 64, "axis": 0, **options})


# The sequence that crashed the interpreter when the backends' state was carried into the
# engine's threads: a backend that hands each transform on to SciPy's own, around threaded
# calls, a Dask computation on the threaded scheduler and a notch, twice over. In a process
# of its own: a double free or a segmentation fault would take the test run with it.
HANDED_ON_REPRO = """
import numpy as np, scipy.fft, dask.array as da, vumo

class HandOn:
    __ua_domain__ = "numpy.scipy.fft"
    calls = 0

    @classmethod
    def __ua_function__(cls, method, args, kwargs):
        cls.calls += 1
        with scipy.fft.set_backend("scipy", only=True):
            return method(*args, **kwargs)

x = np.random.default_rng(0).standard_normal((4, 200_000))
alone = vumo.lowpass(x, 48000.0, 1000.0, workers=2)
for _ in range(2):
    with scipy.fft.set_backend(HandOn):
        threaded = vumo.lowpass(x, 48000.0, 1000.0, workers=2)
        lazy = vumo.lowpass(da.from_array(x, chunks=(1, 50_000)), 48000.0, 1000.0)
        computed = lazy.compute(scheduler="threads", num_workers=2)
        notched = vumo.notch(x, 48000.0, 50.0, workers=2)
    assert np.array_equal(threaded, alone) and np.array_equal(computed, alone)
    assert np.array_equal(notched, vumo.notch(x, 48000.0, 50.0, workers=2))
assert HandOn.calls > 0
print("ok")
"""


@pytest.mark.parametrize("run", range(6))
def test_a_backend_handing_on_to_scipys_fft_never_crashes(run: int) -> None:
    pytest.importorskip("dask.array")
    command = [sys.executable, "-c", HANDED_ON_REPRO]
    result = subprocess.run(command, check=False, capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr[-2000:]


def test_the_package_imports_no_private_module_of_another_library() -> None:
    # SciPy's or uarray's underscore modules may move in any release.
    dotted = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)+")
    private = []
    for source in Path(vumo.__file__).parent.rglob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            names: list[str] = []
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [f"{node.module}.{alias.name}" for alias in node.names]
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                names = [node.value] if dotted.fullmatch(node.value) else []  # for importlib
            for name in names:
                parts = name.split(".")
                if parts[0] in ("vumo", "_vumo_cpp", "__future__"):
                    continue
                if any(part.startswith("_") and not part.endswith("__") for part in parts):
                    private.append(f"{source.name}: {name}")
    assert private == []
