"""The multirate path: a narrow band filtered at a lower rate, against the exact linear filter."""

from __future__ import annotations

import re
import tracemalloc
from typing import Any

import numpy as np
import pytest
import scipy.fft

import vumo
from vumo._design import complement, filter_spec
from vumo._multirate import cheapest_design, narrow_band
from vumo._notch import notch_spec
from vumo._plan import plan_filter

# Narrow filters, each computed at a lower rate: (name, fs, design arguments).
NARROW: list[tuple[str, float, dict[str, Any]]] = [
    ("highpass", 8000.0, {"fc": 2.0}),
    ("lowpass", 8000.0, {"fc": 20.0}),
    ("bandpass", 1000.0, {"fc_low": 1.0, "fc_high": 40.0}),
    ("bandstop", 8000.0, {"fc_low": 45.0, "fc_high": 55.0, "transition": 2.0}),
    ("notch", 8000.0, {"freqs": [50.0, 100.0, 150.0, 200.0]}),
]


narrow_filters = pytest.mark.parametrize(
    ("name", "fs", "arguments"), NARROW, ids=[case[0] for case in NARROW]
)


def spec_of(name: str, fs: float, arguments: dict[str, Any]) -> Any:
    if name == "notch":
        return notch_spec(fs, arguments["freqs"])
    arguments = dict(arguments)
    cutoffs = tuple(arguments.pop(key) for key in ("fc", "fc_low", "fc_high") if key in arguments)
    return filter_spec(name, fs, cutoffs, **arguments)  # type: ignore[arg-type]


def apply(name: str, x: Any, fs: float, arguments: dict[str, Any], **options: Any) -> Any:
    if name == "notch":
        return vumo.notch(x, fs, arguments["freqs"], **options)
    return getattr(vumo, name)(x, fs, **arguments, **options)


def hostile(n: int, fs: float, seed: int = 0) -> Any:
    """A square wave at a line's frequency, with clicks: at random and at every multiple of
    1024 (the frames' edges fall on powers of two and their small multiples)."""
    t = np.arange(n) / fs
    x = np.sign(np.sin(2 * np.pi * 50.3 * t))
    x[np.random.default_rng(seed).integers(0, n, 8)] += 4.0
    x[::1024] -= 2.0
    return x


def bound(attenuation: float, dtype: Any) -> float:
    return max(10 ** (-(attenuation - 20) / 20), 64 * float(np.finfo(dtype).eps))


@narrow_filters
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_lower_rate_agrees_with_the_exact_filter_within_the_bound(
    name: str, fs: float, arguments: dict[str, Any], dtype: Any
) -> None:
    spec = spec_of(name, fs, arguments)
    n = 3 * spec.ringing_samples + 12_345
    x = hostile(n, fs)
    # The exact linear filter: the whole signal, padded past the ringing at both ends.
    exact = apply(name, x, fs, arguments, method="whole", pad=n + 2 * spec.ringing_samples)
    filtered = apply(name, x.astype(dtype), fs, arguments, method="multirate")
    assert filtered.dtype == dtype
    error = np.abs(filtered - exact).max() / np.abs(x).max()
    assert error <= bound(spec.attenuation, dtype), error


@pytest.mark.parametrize(("name", "fs", "arguments"), NARROW[:3], ids=[c[0] for c in NARROW[:3]])
def test_one_lane_alone_gives_what_it_gives_among_others(
    name: str, fs: float, arguments: dict[str, Any]
) -> None:
    rng = np.random.default_rng(1)
    x = rng.standard_normal((3, 50_000))
    together = apply(name, x, fs, arguments, method="multirate")
    for lane in range(3):
        alone = apply(name, x[lane], fs, arguments, method="multirate")
        np.testing.assert_array_equal(alone, together[lane])
    # Along the first axis of a Fortran-ordered copy: the same lanes.
    along = apply(name, np.asfortranarray(x.T), fs, arguments, method="multirate", axis=0)
    np.testing.assert_array_equal(along, together.T)


@pytest.mark.parametrize("chunk", [1_000_003, 4096, 7919, 1])
def test_a_stream_gives_the_whole_signal_bit_for_bit_however_it_is_cut(chunk: int) -> None:
    fs, freqs = 8000.0, [50.0, 100.0]
    x = hostile(60_000 if chunk > 1 else 6_000, fs).astype(np.float32)
    # Transitions of 10 Hz: a ringing of 4800 samples, shorter than the signal.
    stream = vumo.BlockFilter.notch(fs, freqs, widths=40.0, method="multirate")
    given = 0
    pieces = []
    for start in range(0, len(x), chunk):
        piece = stream.process(x[start : start + chunk])
        given += len(piece)
        assert given == max(0, min(start + chunk, len(x)) - stream.latency)
        pieces.append(piece)
    streamed = np.concatenate([*pieces, stream.flush()])
    whole = vumo.notch(x, fs, freqs, widths=40.0, method="multirate")
    np.testing.assert_array_equal(streamed, whole)


def test_a_long_narrow_filter_takes_the_lower_rate_by_default_everywhere() -> None:
    fs = 8000.0
    x = hostile(400_000, fs)
    spec = filter_spec("highpass", fs, (2.0,))
    plan = plan_filter(spec, x.shape, x.dtype, 0)
    assert plan.engine == "multirate"
    assert plan.describe().startswith("at fs / ")
    default = vumo.highpass(x, fs, 2.0)
    np.testing.assert_array_equal(default, vumo.highpass(x, fs, 2.0, method="multirate"))
    stream = vumo.BlockFilter("highpass", fs, 2.0)
    streamed = np.concatenate([stream.process(x), stream.flush()])
    np.testing.assert_array_equal(streamed, default)
    # The full rate's frames on request differ within the bound.
    overlap = vumo.highpass(x, fs, 2.0, method="overlap")
    assert np.abs(overlap - default).max() <= bound(100.0, np.float64) * np.abs(x).max()


@pytest.fixture(params=NARROW, ids=[case[0] for case in NARROW])
def designed(request: pytest.FixtureRequest) -> tuple[Any, Any]:
    """A narrow filter's design, and its design at a lower rate."""
    spec = spec_of(*request.param)
    design = cheapest_design(spec)
    assert design is not None
    return spec, design


def test_the_default_latency_is_at_most_four_ringing_lengths(designed: tuple[Any, Any]) -> None:
    spec, design = designed
    assert design.latency <= 4 * spec.ringing_samples


def test_a_latency_asked_for_is_kept_and_agrees_within_twice_the_bound() -> None:
    fs = 1000.0
    x = hostile(200_000, fs)
    default = vumo.BlockFilter("bandpass", fs, 1.0, 40.0)
    assert default.latency <= 4 * 20_000
    short = vumo.BlockFilter("bandpass", fs, 1.0, 40.0, latency=30_000)
    assert short.latency <= 30_000
    outputs = []
    for stream in (default, short):
        pieces = [stream.process(x[i : i + 10_000]) for i in range(0, len(x), 10_000)]
        outputs.append(np.concatenate([*pieces, stream.flush()]))
    error = np.abs(outputs[0] - outputs[1]).max() / np.abs(x).max()
    assert error <= 2 * bound(100.0, np.float64)


@pytest.mark.parametrize(
    ("arguments", "text"),
    [
        (
            {"latency": 100},
            (
                "latency=100 is below the smallest the bandpass from 1 to 40 Hz (fs = 1000) can "
                "give: 20499 frames"
            ),
        ),
        ({"latency": 2.5}, "latency must be None or an integer"),
        (
            {"method": "whole"},
            "method='whole' transforms a signal held whole; a stream goes in blocks",
        ),
    ],
)
def test_a_latency_or_method_a_stream_cannot_keep_is_refused(
    arguments: dict[str, Any], text: str
) -> None:
    with pytest.raises((ValueError, TypeError), match="^" + re.escape(text)):
        vumo.BlockFilter("bandpass", 1000.0, 1.0, 40.0, **arguments)


def test_the_multirate_method_is_refused_where_no_lower_rate_fits() -> None:
    text = (
        "method='multirate' finds no lower rate for the lowpass at 15000 Hz (fs = 48000): the "
        "band it acts in reaches too near fs / 2; pass method='overlap'"
    )
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        vumo.lowpass(np.ones(10_000), 48000.0, 15000.0, method="multirate")


def test_the_lower_rates_gains_are_the_full_rates_on_the_same_bins(
    designed: tuple[Any, Any],
) -> None:
    spec, design = designed
    length = int(scipy.fft.next_fast_len(6000, real=True))
    low = spec.at_rate(design.low_rate).gains(length)
    full = spec.gains(length * design.factor)
    np.testing.assert_array_equal(low, full[: len(low)])
    band, removes = narrow_band(spec) or (0.0, False)
    if removes:
        # Beyond the band, the complement is exactly zero: the signal passes as it is.
        frequencies = np.arange(len(low)) * (design.low_rate / length)
        beyond = complement(spec.at_rate(design.low_rate)).gains(length)[frequencies > band]
        assert beyond.size and not beyond.any()


def test_dask_takes_the_lower_rate_as_numpy_does() -> None:
    da = pytest.importorskip("dask.array")
    fs = 8000.0
    x = np.stack([hostile(300_000, fs), hostile(300_000, fs, seed=1)])
    lazy = vumo.highpass(da.from_array(x, chunks=(1, 70_000)), fs, 2.0, method="multirate")
    np.testing.assert_array_equal(lazy.compute(), vumo.highpass(x, fs, 2.0, method="multirate"))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_samples_so_large_that_the_transforms_overflow_are_refused(dtype: Any) -> None:
    x = np.full(50_000, np.finfo(dtype).max / 2, dtype=dtype)
    x[::2] *= -1
    with pytest.raises(ValueError, match="the filtered signal would overflow"):
        vumo.highpass(x, 8000.0, 2.0, method="multirate")


def sixteen_bit(n: int, seed: int = 0) -> Any:
    """Stereo samples as a 16-bit recording is read: ``k * 2**-15``."""
    return np.round(hostile(2 * n, 1000.0, seed).reshape(n, 2) * 4000) / 32768


def signed_zeros(n: int) -> Any:
    x = np.zeros((n, 2))
    x[::3] = -0.0
    return x


def off_the_grid_from_the_middle(n: int) -> Any:
    x = sixteen_bit(n)
    x[n // 2 :] += 2**-20
    return x


# Signals a stream that holds back all of its signal holds as 16-bit integers, and ones whose
# bits (a -0.0 among them) it must hold as they came.
HELD = {
    "16-bit": sixteen_bit,
    "signed zeros": signed_zeros,
    "off the grid from the middle": off_the_grid_from_the_middle,
    "noise": lambda n: np.random.default_rng(2).standard_normal((n, 2)),
}


@pytest.mark.parametrize("held", HELD)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("in_pieces", [False, True])
def test_a_stream_whose_latency_outlasts_its_signal_gives_it_bit_for_bit_at_the_flush(
    held: str, dtype: Any, in_pieces: bool
) -> None:
    fs, n = 1000.0, 150_000
    x = HELD[held](n).astype(dtype)
    stream = vumo.BlockFilter("highpass", fs, 0.05, channels=2, method="multirate")
    assert stream.latency > n
    for start in range(0, n, 7919):
        assert stream.process(x[start : start + 7919]).shape == (0, 2)
    pieces = list(stream._flush_pieces()) if in_pieces else [stream.flush()]
    if in_pieces:
        assert len(pieces) > 1
    streamed = np.concatenate(pieces)
    whole = vumo.highpass(x, fs, 0.05, axis=0, method="multirate")
    bits = np.dtype(f"i{np.dtype(dtype).itemsize}")
    np.testing.assert_array_equal(streamed.view(bits), whole.view(bits))


def test_a_stream_that_holds_back_a_16_bit_signal_ends_in_about_half_its_memory() -> None:
    # A highpass at 0.02 Hz rings for 35 minutes at 1 kHz: the stream holds all of the signal
    # until its flush, as 16-bit integers, and gives it in pieces. Held as floats, or flushed
    # in one array beside them, it would take 1.7 and 2.3 times the signal.
    n = 2_000_000
    x = sixteen_bit(n).astype(np.float32)
    stream = vumo.BlockFilter("highpass", 1000.0, 0.02, channels=2)
    tracemalloc.start()
    try:
        for start in range(0, n, 100_000):
            stream.process(x[start : start + 100_000])
        given = sum(len(piece) for piece in stream._flush_pieces())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert given == n
    assert peak < 1.5 * x.nbytes, peak / x.nbytes


@narrow_filters
def test_the_band_a_lower_rate_computes_and_whether_it_is_removed(
    name: str, fs: float, arguments: dict[str, Any]
) -> None:
    spec = spec_of(name, fs, arguments)
    found = narrow_band(spec)
    assert found is not None
    band, removes = found
    # The lowpass and bandpass keep their band; the others remove theirs.
    assert removes is (name not in ("lowpass", "bandpass"))
    assert spec.cutoffs[-1] <= band < fs / 4
    # The complement of any of them is a composition that no lower rate computes.
    assert narrow_band(complement(spec)) is None


@pytest.mark.parametrize("channels", [1, 2])
def test_a_stream_fed_from_one_reused_buffer_keeps_what_it_holds(channels: int) -> None:
    # A highpass at 2 Hz at 8 kHz holds back seconds of its input: a caller that reads each
    # chunk into the same buffer (as a file reader does) must not change what it holds.
    x = np.random.default_rng(7).standard_normal((300_000, channels)).astype(np.float32)
    expected = vumo.highpass(x, 8000.0, 2.0, axis=0, method="multirate")
    stream = vumo.BlockFilter("highpass", 8000.0, 2.0, channels=channels)
    buffer = np.empty((50_000, channels), np.float32)
    pieces = []
    for start in range(0, len(x), len(buffer)):
        buffer[...] = x[start : start + len(buffer)]
        chunk = buffer if channels > 1 else buffer[:, 0]
        pieces.append(stream.process(chunk).reshape(-1, channels))
    pieces.append(stream.flush().reshape(-1, channels))
    np.testing.assert_array_equal(np.concatenate(pieces), expected, strict=True)
