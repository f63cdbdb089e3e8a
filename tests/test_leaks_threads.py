"""Leaks and threads: every call releases what it took, whether it returns or raises, and calls
from several threads at once give the results of the same calls made one after another."""

from __future__ import annotations

import ctypes
import gc
import os
import random
import sys
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any

import numpy as np
import pytest

import _vumo_cpp
import reference


class Number:
    """A plain object that converts to a double through __float__ and to an int through
    __index__, so that the converters hold references to something other than a float."""

    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return float(self.value)

    def __index__(self) -> int:
        return int(self.value)


def inputs() -> dict[str, Any]:
    """Fresh objects for one round of calls; arrays large enough that a leaked copy shows."""
    rng = np.random.default_rng(5)
    spectrum = rng.standard_normal((4, 129)) + 1j * rng.standard_normal((4, 129))
    return {
        "fs": Number(1024.0),
        "n": Number(256),
        "fc": Number(100.0),
        "fc_high": 300.5,
        "c": 0.75,
        "max_iter": Number(50),
        "X": spectrum,
        "X_cast": (spectrum.real * 1000).astype(np.int32).T.copy().T,  # cast and made contiguous
        "X_view": spectrum[:, ::-1],
        "gain": np.linspace(0.0, 1.0, 129),
        "gain_cast": np.arange(129, dtype=np.int16),
        "gain_2d": np.ones((1, 129)),
        "gain_short": np.ones(128),
        # Refused arguments are small: the TypeError message shows every argument's repr.
        "words": np.array(["re", "im", "gain"]),
        "small": np.ones(3),
        "too_big": 2**60,
        "beyond_int32": 2**31,
    }


def calls(v: dict[str, Any]) -> list[tuple[Callable[..., Any], tuple[Any, ...], type | None]]:
    """Each function on its success path and on every error path it has: (function,
    arguments, the exception expected or None)."""
    m = _vumo_cpp
    fs, n, fc, fc_high, c, max_iter = v["fs"], v["n"], v["fc"], v["fc_high"], v["c"], v["max_iter"]
    return [
        (m.gain_lowpass, (fs, n, fc, c), None),
        (m.gain_highpass, (fs, n, fc, c), None),
        (m.gain_bandpass, (fs, n, fc, fc_high, c), None),
        (m.auto_d_lowpass, (fs, n, fc, c, 1.0, 10.0, 5.0, 1e-4, max_iter), None),
        (m.auto_d_highpass, (fs, n, fc, c, 1.0, 10.0, 5.0, 1e-4, max_iter), None),
        (m.auto_d_bandpass, (fs, n, fc, fc_high, c, 1.0, 10.0, 5.0, 1e-4, max_iter), None),
        (m.apply_gain_rfft, (v["X"], v["gain"]), None),
        (m.apply_gain_rfft, (v["X_cast"], v["gain_cast"]), None),
        (m.apply_gain_rfft, (v["X_view"], v["gain"]), None),
        # Invalid values: ValueError from the checks, in each function.
        (m.gain_lowpass, (fs, n, -1.0), ValueError),
        (m.gain_highpass, (fs, n, 0.0), ValueError),
        (m.gain_bandpass, (fs, n, fc_high, fc), ValueError),
        (m.gain_bandpass, (fs, n, -1.0, fc), ValueError),
        (m.gain_lowpass, (-1.0, n, fc), ValueError),
        (m.gain_highpass, (fs, 1, fc), ValueError),
        (m.auto_d_lowpass, (fs, n, 0.0), ValueError),
        (m.auto_d_highpass, (0.0, n, fc), ValueError),
        (m.auto_d_bandpass, (fs, -5, fc, fc_high), ValueError),
        (m.apply_gain_rfft, (v["X"], v["gain_2d"]), ValueError),
        (m.apply_gain_rfft, (v["X_cast"][0, 0], v["gain"]), ValueError),
        (m.apply_gain_rfft, (v["X_cast"], v["gain_short"]), ValueError),
        # Results that cannot be allocated.
        (m.gain_lowpass, (fs, v["too_big"], fc), MemoryError),
        (m.gain_bandpass, (fs, 2**62, fc, fc_high), ValueError),
        # Arguments the converters refuse: TypeError before any of the core runs.
        (m.gain_lowpass, (fs, 256.0, fc), TypeError),
        (m.auto_d_lowpass, ("fs", n, fc), TypeError),
        (
            m.auto_d_bandpass,
            (fs, n, fc, fc_high, c, 1.0, 10.0, 5.0, 1e-4, v["beyond_int32"]),
            TypeError,
        ),
        (m.apply_gain_rfft, (v["words"], v["small"]), TypeError),
        (m.apply_gain_rfft, (v["small"], v["words"]), TypeError),
    ]


def outcome(function: Callable[..., Any], arguments: tuple[Any, ...]) -> Any:
    """The result, or the exception's type and message; no traceback is kept alive."""
    try:
        return function(*arguments)
    except Exception as error:  # noqa: BLE001 - every exception is an outcome here
        return (type(error), str(error))


def test_every_path_is_exercised() -> None:
    for function, arguments, expected in calls(inputs()):
        result = outcome(function, arguments)
        if expected is None:
            assert not isinstance(result, tuple), (function.__name__, result)
        else:
            assert isinstance(result, tuple) and issubclass(result[0], expected), (
                function.__name__,
                result,
            )


def test_reference_counts_of_inputs_are_unchanged() -> None:
    values = inputs()
    for function, arguments, _ in calls(values):
        before = [sys.getrefcount(argument) for argument in arguments]
        for _ in range(20):
            outcome(function, arguments)
        after = [sys.getrefcount(argument) for argument in arguments]
        assert after == before, (function.__name__, arguments)


ON_LINUX = sys.platform.startswith("linux")


def asan_is_loaded() -> bool:
    if not ON_LINUX:  # the sanitizer run is Linux's
        return False
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


ASAN_IS_LOADED = asan_is_loaded()


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in [
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        ]
    ]


def glibc_mallinfo2() -> Any:
    """glibc's mallinfo2, or None where the C library has none (macOS, Windows, musl)."""
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None) if ON_LINUX else None
    if mallinfo2 is not None:
        mallinfo2.restype = MallInfo2
    return mallinfo2


MALLINFO2 = glibc_mallinfo2()
# AddressSanitizer's allocator stands in for malloc's, which then counts nothing.
MEASURES_THE_HEAP = MALLINFO2 is not None and not ASAN_IS_LOADED


def malloc_bytes_in_use() -> int:
    """Bytes that the C library's malloc has handed out and not had back."""
    info = MALLINFO2()
    return int(info.uordblks + info.hblkhd)


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat(function: Callable[..., Any], arguments: tuple[Any, ...], count: int) -> None:
    for _ in range(count):
        outcome(function, arguments)


def test_each_path_keeps_no_memory() -> None:
    # Path by path, so that a leak on one rare path is not averaged away: what the C library's
    # malloc holds (C++ objects, array data) and the interpreter's count of live object blocks
    # must not grow with the number of calls. Measured, malloc's stays flat to a few bytes and
    # the block count within a few hundred (bounded caches such as free lists); the bounds
    # allow 8 bytes and a quarter of a block per call.
    count = 2_000
    for function, arguments, _ in calls(inputs()):
        repeat(function, arguments, 200)
        gc.collect()
        heap = malloc_bytes_in_use() if MEASURES_THE_HEAP else 0
        blocks = sys.getallocatedblocks()
        repeat(function, arguments, count)
        gc.collect()
        if MEASURES_THE_HEAP:
            grown = malloc_bytes_in_use() - heap
            assert grown < 8 * count, (function.__name__, arguments, grown)
        grown = sys.getallocatedblocks() - blocks
        assert grown < count // 4, (function.__name__, arguments, grown)


@pytest.mark.skipif(not ON_LINUX, reason="reads the resident size from /proc, which only Linux has")
@pytest.mark.skipif(
    ASAN_IS_LOADED,
    reason="AddressSanitizer keeps freed memory in quarantine, so resident memory grows "
    "without a leak; the release build runs this test",
)
def test_resident_memory_is_flat_across_many_calls() -> None:
    mix = calls(inputs()) * 4
    random.Random(5).shuffle(mix)

    def run(count: int) -> None:
        for i in range(count):
            function, arguments, _ = mix[i % len(mix)]
            outcome(function, arguments)

    run(20_000)  # warm-up: allocator pools, NumPy's caches, pybind11's type caches
    gc.collect()
    start = resident_bytes()
    run(100_000)
    gc.collect()
    growth = resident_bytes() - start
    # A leak of the smallest result or copy here (a 129-bin template, about 1 KiB) on even a
    # tenth of the calls would add well over 10 MB.
    assert growth < 20 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MiB"


@contextmanager
def frequent_thread_switches() -> Iterator[None]:
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray):
        return (
            isinstance(b, np.ndarray)
            and a.dtype == b.dtype
            and a.shape == b.shape
            and a.tobytes() == b.tobytes()
        )
    if isinstance(a, float):
        return isinstance(b, float) and reference.same_double(a, b)
    return bool(a == b)


def test_threads_give_the_serial_results() -> None:
    work = calls(inputs()) * 25
    random.Random(7).shuffle(work)
    serial = [outcome(function, arguments) for function, arguments, _ in work]
    with frequent_thread_switches(), ThreadPoolExecutor(max_workers=8) as pool:
        threaded = list(pool.map(lambda call: outcome(call[0], call[1]), work))
    mismatched = [
        work[i][0].__name__ for i, (a, b) in enumerate(zip(serial, threaded)) if not same(a, b)
    ]
    assert mismatched == []
