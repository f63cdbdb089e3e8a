"""The engines: the filtering loop (real FFT, in-place gain, inverse FFT, lanes in blocks),
the lean path of one short lane, and the block engine's overlapping frames; and the tally of
the energy a call keeps, from the spectra the loop already holds.

A lane is the signal at one index of the other axes. Lanes go through the transforms in blocks of
about ``BLOCK_BYTES`` of spectrum for each of the call's threads, so that the memory beyond the
output is a block's worth rather than the whole array's spectrum. The transforms are the public
``scipy.fft`` functions, issued from the calling thread so that any backend a user has set
does them; the FFT spreads each block's lanes over its ``workers`` threads.

Every transform is a call of ``scipy.fft.rfft`` or ``scipy.fft.irfft``, so that the FFT a user
has chosen does it: a backend installed with ``set_global_backend`` or ``register_backend`` in
every thread, and one set by a ``with scipy.fft.set_backend(...)`` block in the thread that
entered it. That block is local to its thread, and no public function tells which backend is
in play, so the engines issue every transform of a call from the calling thread: lanes and
frames batched, the call's thread count handed to the FFT as ``workers`` (SciPy's FFT spreads
a batch over its own threads). The one place a block is not seen is a Dask computation, whose
tasks run on Dask's threads: there a global or registered backend does the transforms, and a
``with set_backend`` block around ``compute()`` does not.

How it was chosen (4,096 float64 samples, one lane, medians of 15 interleaved rounds of 300
calls, 2-core AMD EPYC, NumPy 2.5.5, SciPy 1.18.1): ``scipy.fft.rfft`` 31.5 us and ``irfft``
35.4 us; SciPy's own FFT called through its private entry points 22.9 and 23.6 us; ducc0
0.42's public ``r2c``/``c2r`` 16.7 and 17.1 us; ``numpy.fft`` 34.1 and 37.7 us. ducc0 is
faster, but its results differ from SciPy's FFT in the last bits (up to 7e-14 of the spectrum's
scale at 4,096 samples, at every length tried), it cannot tell whether a user's backend should
have run instead, and it is GPL-licensed. Public ``scipy.fft`` keeps every result bit for bit
what SciPy's FFT gives, and leaves the choice of FFT to the user.

Each block's spectrum is checked while it is in cache, in the same compiled pass that applies
the gain (``vumo._passes``): the sum of its squares, taken in double precision, is at most the
dtype's largest value only if every bin is finite, which a NaN or an infinity among the
samples prevents (the DC bin sums them all), as does a transform that overflows on huge finite
samples. A sum within that bound also bounds the inverse transform, which then cannot overflow.
Only a block that fails goes through the guarded path.
"""

from __future__ import annotations

import functools
import math
import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._checks import QUIET_DB, Refusal, check_finite_samples
from vumo._kinds import Template
from vumo._passes import apply_gain_measured

# Spectrum bytes per block, to the nearest whole lane: small beside the output, large enough
# that the per-block call overhead is lost in the transform time, and holding more than one long
# lane where it can (the FFT transforms several lanes at once in its vector registers).
BLOCK_BYTES = 8 << 20

# The width of the vectors SciPy's FFT transforms lanes in, several at once.
VECTOR_BYTES = 16

# Input bytes of the frames of one batch: enough frames that a call's overhead is lost, few
# enough that the batch stays near the cache. Measured on one core on 2**23 float32 samples
# in frames of 38,400 (CPU time, best of 5): 78 ms a signal in batches of 12 to 24 frames
# (16 is this), 87 ms of 32, 91 ms of 4 and 175 ms of 2; float64 the same (157-166 ms) from 2
# to 16 frames.
BATCH_BYTES = 5 << 19
# From this length on, one transform is worth spreading over several threads.
LONG_LANE = 1 << 16

# Padding the result may carry beyond the signal when it is handed back as a view of the
# transform's output rather than copied: a fast length is at most a few per cent longer.
SPARE_FRACTION = 16


class Tally:
    """The energy of a call's spectra before and after the gain, summed over its blocks.

    A lane's energy is Parseval's sum over its half spectrum: every bin between DC and the
    Nyquist bin stands for two frequencies and counts twice. Blocks on several threads add at
    once. A lane scaled down by a power of two against overflow adds its energies with the
    exponent that undoes the scale: the sums are kept in units of ``2 ** exponent``, so that
    they stay finite whatever the signal's magnitude.
    """

    __slots__ = ("_before", "_exponent", "_kept", "_lock")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._before = 0.0
        self._kept = 0.0
        self._exponent = 0

    def add(self, before: float, kept: float, exponent: int = 0) -> None:
        """Add energies ``before`` and ``kept`` (the gain applied) times ``2 ** exponent``."""
        with self._lock:
            if exponent > self._exponent:
                self._before = math.ldexp(self._before, self._exponent - exponent)
                self._kept = math.ldexp(self._kept, self._exponent - exponent)
                self._exponent = exponent
            if exponent != self._exponent:
                before = math.ldexp(before, exponent - self._exponent)
                kept = math.ldexp(kept, exponent - self._exponent)
            self._before += before
            self._kept += kept

    def add_tally(self, other: Tally) -> None:
        """Add what ``other`` has tallied."""
        with other._lock:
            before, kept, exponent = other._before, other._kept, other._exponent
        self.add(before, kept, exponent)

    def kept_db(self) -> float | None:
        """The energy kept over the energy before, in dB; None for silent input, or where a
        lane gave no finite energy (non-finite samples filtered without the check)."""
        before, kept = self._before, self._kept
        if not (0 < before < math.inf and 0 <= kept < math.inf):
            return None
        if kept == 0:
            return -math.inf
        return 10 * math.log10(kept / before)


# ---------------------------------------------------------------------------------------------
# Frames


@dataclass(frozen=True)
class FrameGeometry:
    """The frame grid of one filter, whatever its precision: frames of ``length`` samples, of
    which the ``reach`` at each end is context, one ``hop`` apart.

    Frame k reads the input samples ``[k * hop - reach, k * hop - reach + length)`` and gives
    the output samples ``[k * hop, (k + 1) * hop)``.

    ``hop``: output samples per frame, the frame less the reach dropped at each end.

    ``latency``: input samples that arrive before a stream's first output sample can be
    given. The first frame's last output sample, ``hop - 1``, needs the input up to ``hop - 1
    + reach``; output comes in whole frames, and a stream holds back at most a frame's worth
    of computed samples so that exactly this many are always pending.

    Both are computed once: the planner, the multirate cost model and the engines read them
    on every call.
    """

    reach: int
    length: int
    hop: int = field(init=False, compare=False, repr=False)
    latency: int = field(init=False, compare=False, repr=False)

    def __post_init__(self) -> None:
        hop = self.length - 2 * self.reach
        object.__setattr__(self, "hop", hop)
        object.__setattr__(self, "latency", hop + self.reach - 1)

    def count(self, m: int) -> int:
        """Frames that give ``m`` output samples: the last may give fewer than a hop."""
        return -(-m // self.hop)

    def span(self, count: int) -> int:
        """Input samples that ``count`` (>= 1) consecutive frames read."""
        return (count - 1) * self.hop + self.length

    def span_for(self, m: int) -> int:
        """Input samples, context included, that give ``m`` (>= 1) output samples."""
        return self.span(self.count(m))

    def complete(self, filled: int) -> int:
        """Consecutive frames whose whole input lies within ``filled`` samples."""
        return (filled - self.length) // self.hop + 1 if filled >= self.length else 0

    def per_batch(self, itemsize: int) -> int:
        """Frames that go through one transform call together: about ``BATCH_BYTES``, in
        whole vectors of lanes where that is more than one vector.

        SciPy's FFT transforms as many lanes at once as a vector holds (4 float32 or 2
        float64) and the lanes left over one by one, each as slow as a whole vector of them:
        in batches of 27 frames (3 left over), the signal above took 98 ms.
        """
        frames = BATCH_BYTES // (self.length * itemsize)
        vector = VECTOR_BYTES // itemsize
        return frames // vector * vector if frames >= vector else max(1, frames)


# ---------------------------------------------------------------------------------------------
# Scratch


class Buffers:
    """Scratch arrays reused from call to call: no fresh pages to fault in."""

    __slots__ = ("_arrays",)

    def __init__(self) -> None:
        self._arrays: dict[str, npt.NDArray[Any]] = {}

    def get(self, name: str, shape: tuple[int, ...], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
        size = math.prod(shape)
        array = self._arrays.get(name)
        if array is None or array.size < size or array.dtype != dtype:
            array = self._arrays[name] = np.empty(size, dtype=dtype)
        return array[:size].reshape(shape)


# ---------------------------------------------------------------------------------------------
# One block


def gain_pass(spectrum: npt.NDArray[Any], template: Template) -> tuple[float, float, float, float]:
    """Multiply ``spectrum`` (outer, bins, inner) by the template in place, in one pass that
    also sums the squares of its parts before and after the gain, and those of its first and
    last bins before it: ``(before, kept, first, last)``, in double precision."""
    twice = template.interleaved
    if twice is not None and spectrum.shape[2] == 1:
        return apply_gain_measured(spectrum, twice)
    return apply_gain_measured(spectrum, template.gains)


def _forward(
    samples: npt.NDArray[Any], transform_length: int, workers: int, lone: bool
) -> npt.NDArray[Any]:
    """The spectrum of the (outer, n, inner) lanes, (outer, bins, inner) and C-contiguous."""
    outer, _, inner = samples.shape
    spectrum: npt.NDArray[Any]
    if lone:
        # A long lone lane goes through the FFT as a 1-D array: only then does it spread one
        # transform over its workers (about 1.4x faster on two cores at 2^22 samples).
        spectrum = scipy.fft.rfft(samples.reshape(-1), n=transform_length, workers=workers)
        spectrum = spectrum.reshape(outer, transform_length // 2 + 1, inner)
    else:
        spectrum = scipy.fft.rfft(samples, n=transform_length, axis=1, workers=workers)
    if not spectrum.flags.c_contiguous:
        spectrum = np.ascontiguousarray(spectrum)
    return spectrum


def _inverse(
    spectrum: npt.NDArray[Any],
    transform_length: int,
    workers: int,
    lone: bool,
    out: npt.NDArray[Any] | None,
) -> npt.NDArray[Any]:
    """The samples of the (outer, bins, inner) ``spectrum``, which is overwritten: (outer,
    ``transform_length``, inner), copied into ``out`` where given."""
    lanes_shape = (spectrum.shape[0], transform_length, spectrum.shape[2])
    filtered: npt.NDArray[Any]
    if lone:
        flat = spectrum.reshape(-1)
        filtered = scipy.fft.irfft(flat, n=transform_length, workers=workers, overwrite_x=True)
        filtered = filtered.reshape(lanes_shape)
    else:
        filtered = scipy.fft.irfft(
            spectrum, n=transform_length, axis=1, workers=workers, overwrite_x=True
        )
    if out is None:
        return filtered
    out[...] = filtered
    return out


def filter_block(
    samples: npt.NDArray[Any],
    template: Template,
    transform_length: int,
    workers: int,
    *,
    out: npt.NDArray[Any] | None = None,
    tally: Tally | None = None,
    refuse_non_finite: Refusal | None = None,
    lone: bool = False,
) -> npt.NDArray[Any]:
    """(outer, n, inner) lanes filtered along axis 1: (outer, ``transform_length``, inner).

    The lanes are zero-padded to ``transform_length``, transformed, multiplied by the template
    and transformed back, in the template's dtype; ``out`` (that shape and dtype, any strides)
    receives the result when given. ``tally`` adds the block's energy before and after the
    gain. Lanes holding NaN or infinity call ``refuse_non_finite`` (which raises), or without
    it give NaN; finite lanes whose transform would overflow are scaled down by a power of two
    and back (exact), or refused with a ``ValueError`` when the result itself would overflow.
    ``lone`` sends one lane through the FFT as a 1-D array.
    """
    if samples.dtype != template.gains.dtype:
        samples = samples.astype(template.gains.dtype)
    spectrum = _forward(samples, transform_length, workers, lone)
    before, kept, first, last = gain_pass(spectrum, template)
    if not _is_safe_energy(before, kept, template.gains.dtype):
        return _guarded_block(
            samples, template, transform_length, workers, out, tally, refuse_non_finite, lone
        )
    if tally is not None:
        add_energies(tally, template, before, kept, (first, last), transform_length)
    return _inverse(spectrum, transform_length, workers, lone, out)


def add_energies(
    tally: Tally,
    template: Template,
    before: float,
    kept: float,
    edges: tuple[float, float],
    transform_length: int,
) -> None:
    """Add a block's energies to ``tally``: the sums of squares of its half spectra
    ``before`` and ``kept`` (after the gain), weighed as Parseval says with the powers of
    the ``edges`` (the first and last bins) read before the gain. The first bin, DC, stands
    for one frequency, and so does the last for an even ``transform_length`` (Nyquist); an
    odd length's last bin stands for two, as every other bin does."""
    first, last = edges
    if transform_length % 2:
        last = 0.0
    gains = template.gains
    tally.add(
        2 * before - first - last,
        2 * kept - float(gains[0]) ** 2 * first - float(gains[-1]) ** 2 * last,
    )


# The largest sums of squares of a block's spectra, before and after the gain, that keep its
# inverse transform finite, by dtype: the largest finite value of the dtype itself, where the
# transforms' own sums of squares would overflow.
_LARGEST_ENERGY = {"f": float(np.finfo(np.float32).max), "d": float(np.finfo(np.float64).max)}


def _is_safe_energy(before: float, kept: float, dtype: np.dtype[Any]) -> bool:
    """Whether a block's spectra, of sums of squares ``before`` and ``kept`` (after the gain;
    NaN or infinity where a sample was not finite), give a finite inverse."""
    largest = _LARGEST_ENERGY[dtype.char]
    return before <= largest and kept <= largest


# ---------------------------------------------------------------------------------------------
# The guarded path: non-finite samples, and transforms that would overflow


def _lane_energies(spectrum: npt.NDArray[Any], transform_length: int) -> npt.NDArray[Any]:
    """Each lane's energy (Parseval's weights), in double precision: (outer, 1, inner)."""
    power = np.square(spectrum.real, dtype=np.float64) + np.square(spectrum.imag, dtype=np.float64)
    energy = 2 * power.sum(axis=1, keepdims=True) - power[:, :1, :]
    if transform_length % 2 == 0:
        energy -= power[:, -1:, :]
    result: npt.NDArray[Any] = energy
    return result


def _energy_limit(dtype: np.dtype[Any], bins: int) -> float:
    """The largest lane energy that keeps every sum of the inverse transform finite.

    The inverse's sums are at most the sum of the magnitudes of the bins, which is at most
    sqrt(bins * energy) (Cauchy-Schwarz); a margin of 8 covers the transforms' rounding.
    """
    largest = float(np.finfo(dtype).max)
    if dtype.itemsize >= 8:
        return largest  # any finite double energy bounds the sums far below the largest
    return (largest / 8) ** 2 / bins


def overflow_error(peak: float, dtype: np.dtype[Any]) -> ValueError:
    return ValueError(
        f"x has samples up to {peak:.3g} in magnitude: the filtered signal would overflow "
        f"{dtype} (largest {float(np.finfo(dtype).max):.3g}); scale x down first"
    )


def _guarded_block(
    samples: npt.NDArray[Any],
    template: Template,
    transform_length: int,
    workers: int,
    out: npt.NDArray[Any] | None,
    tally: Tally | None,
    refuse_non_finite: Refusal | None,
    lone: bool,
) -> npt.NDArray[Any]:
    """The block again, each lane made safe on its own.

    A lane holding NaN or infinity is refused, or filtered as it is. A finite lane whose
    energy, before or after the gain, is not below the limit is scaled down by a power of two
    and back up: exact, so that it differs from an unscaled transform only where that one
    would have overflowed. Every other lane is filtered exactly as in any other block.
    """
    dtype = template.gains.dtype
    with np.errstate(invalid="ignore"):
        peaks = np.max(np.abs(samples), axis=1, keepdims=True)  # NaN where a sample is NaN
    finite = np.isfinite(peaks)
    if not finite.all() and refuse_non_finite is not None:
        refuse_non_finite()
    bins = transform_length // 2 + 1
    limit = _energy_limit(dtype, bins)

    def energies(scaled: npt.NDArray[Any]) -> tuple[Any, Any, Any]:
        spectrum = _forward(scaled, transform_length, workers, lone)
        with np.errstate(over="ignore", invalid="ignore"):
            before = _lane_energies(spectrum, transform_length)
            # Scaled as in any other block; its sums are of no use here.
            gain_pass(spectrum, template)
            kept = _lane_energies(spectrum, transform_length)
        return spectrum, before, kept

    spectrum, before, kept = energies(samples)
    with np.errstate(invalid="ignore"):
        unsafe = finite & ~((before <= limit) & (kept <= limit))
    exponents = np.zeros(peaks.shape, dtype=np.int64)
    if unsafe.any():
        largest_gain = max(1.0, float(np.max(template.gains)))
        n = samples.shape[1]
        # Samples at most this large give lane energies of at most a quarter of the limit:
        # every bin at most n times the peak and the gain, over 2 * bins bins.
        target = math.sqrt(min(limit, float(np.finfo(np.float64).max)) / (8 * bins))
        target /= n * largest_gain
        for index in zip(*np.nonzero(unsafe)):
            ratio = float(peaks[index]) / target
            if not math.isfinite(ratio):
                raise overflow_error(float(peaks[index]), dtype)
            exponents[index] = max(0, math.frexp(ratio)[1])
        spectrum, before, kept = energies(np.ldexp(samples, -exponents))
        with np.errstate(invalid="ignore"):
            still = unsafe & ~((before <= limit) & (kept <= limit))
        if still.any():
            raise overflow_error(float(np.max(peaks[still])), dtype)
    result = _inverse(spectrum, transform_length, workers, lone, out)
    if unsafe.any():
        with np.errstate(over="ignore"):
            np.ldexp(result, exponents, out=result)
        lanes = np.broadcast_to(unsafe, result.shape)
        if not np.isfinite(result[lanes]).all():
            raise overflow_error(float(np.max(peaks[unsafe])), dtype)
    if tally is not None:
        for index in zip(*np.nonzero(finite)):
            tally.add(float(before[index]), float(kept[index]), 2 * int(exponents[index]))
    return result


# ---------------------------------------------------------------------------------------------
# The whole signal


class Lanes:
    """A signal's lanes along ``axis``, as (outer, n, inner), and the result's way back.

    A view for C-ordered input; the transpose of a Fortran-ordered array is C-ordered, so its
    lanes are a view too, and the result comes back transposed, in the input's order. Other
    strided views may be copied once here.
    """

    __slots__ = ("_flipped", "_shape", "samples")

    def __init__(self, x: npt.NDArray[Any], axis: int) -> None:
        self._flipped = x.ndim > 1 and x.flags.f_contiguous and not x.flags.c_contiguous
        if self._flipped:
            x, axis = x.T, x.ndim - 1 - axis
        self._shape = x.shape
        n = x.shape[axis]
        outer, inner = math.prod(x.shape[:axis]), math.prod(x.shape[axis + 1 :])
        self.samples: npt.NDArray[Any] = x.reshape(outer, n, inner)

    def shaped(self, result: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """``result`` (outer, n, inner) in the signal's shape and order."""
        shaped = result.reshape(self._shape)
        return np.transpose(shaped) if self._flipped else shaped


def lanes_in_block(lane_bytes: int, itemsize: int) -> int:
    """Lanes per block: about ``BLOCK_BYTES`` of spectrum, or one lane where that is fewer
    lanes than one of the FFT's vectors holds.

    SciPy's FFT transforms several lanes at once, one in each slot of a vector (16 bytes: 4
    float32 or 2 float64 lanes). Fewer lanes than that leave slots empty, and cost more than
    the same lanes one by one: 64 x 2**20 float32 in blocks of 2 lanes took 1.18 times the
    hand scipy.fft pipeline, in blocks of 1 lane 1.06 times.
    """
    lanes = max(1, (BLOCK_BYTES + lane_bytes // 2) // lane_bytes)
    return lanes if lanes >= VECTOR_BYTES // itemsize else 1


def lane_blocks(outer: int, inner: int, lanes_per_block: int) -> list[tuple[slice, slice]]:
    """Slices of the (outer, inner) lane grid, each about ``lanes_per_block`` lanes."""
    if inner >= lanes_per_block:
        return [
            (slice(i, i + 1), slice(j, j + lanes_per_block))
            for i in range(outer)
            for j in range(0, inner, lanes_per_block)
        ]
    rows = max(1, lanes_per_block // max(inner, 1))
    return [(slice(i, i + rows), slice(None)) for i in range(0, outer, rows)]


def filter_lanes(
    x: npt.NDArray[Any],
    template: Template,
    axis: int,
    transform_length: int,
    workers: int,
    out_dtype: np.dtype[Any],
    *,
    tally: Tally | None = None,
    refuse_non_finite: Refusal | None = None,
    lanes_in_call: int | None = None,
) -> npt.NDArray[Any]:
    """Filter ``x`` along ``axis`` with ``template`` (``transform_length // 2 + 1`` bins).

    The signal is zero-padded to ``transform_length`` and cut back to its own length. The result
    has ``x``'s shape in ``out_dtype`` (the template's dtype), Fortran-ordered for
    Fortran-ordered input and C-ordered otherwise. ``tally`` and ``refuse_non_finite`` are as
    in :func:`filter_block`. ``lanes_in_call`` is the number of lanes of the whole call when
    ``x`` is one piece of it (a Dask block): every lane of a call goes through the same
    transforms, so that the results do not depend on how the call is cut.
    """
    lanes = Lanes(x, axis)
    samples = lanes.samples
    outer, n, inner = samples.shape
    if samples.size == 0:
        return lanes.shaped(np.empty(samples.shape, dtype=out_dtype))
    # The 1-D form rounds differently from the lanes' form at some lengths: only a call of one
    # lane takes it, so that every lane of a call is filtered alike.
    lone = (outer * inner if lanes_in_call is None else lanes_in_call) == 1
    lone = lone and transform_length >= LONG_LANE
    spare = transform_length - n
    lane_bytes = (transform_length // 2 + 1) * 2 * out_dtype.itemsize
    # Every block is transformed from this thread, the caller's, whose scipy.fft backends it
    # sees (see the module docstring); the FFT spreads a block's lanes over its workers: a
    # block holds a share for each of them.
    lanes_per_block = lanes_in_block(lane_bytes, out_dtype.itemsize) * workers
    options: dict[str, Any] = {"tally": tally, "refuse_non_finite": refuse_non_finite, "lone": lone}
    if outer * inner <= lanes_per_block:
        # The inverse allocates its own output, after the forward's padded copy is gone (an
        # output allocated first would be one more signal's worth at the peak).
        whole = filter_block(samples, template, transform_length, workers, **options)
        # With one outer index the lanes run contiguously along the filter axis, and a
        # result padded a few per cent beyond the signal is cut back by a view; otherwise
        # a copy, since a view would keep the whole padded transform alive.
        if spare > 0 and not (outer == 1 and spare * SPARE_FRACTION <= n):
            return lanes.shaped(whole[:, :n, :].copy())
        return lanes.shaped(whole[:, :n, :])

    output = np.empty((outer, n, inner), dtype=out_dtype)
    for outer_part, inner_part in lane_blocks(outer, inner, lanes_per_block):
        filtered = filter_block(
            samples[outer_part, :, inner_part], template, transform_length, workers, **options
        )
        output[outer_part, :, inner_part] = filtered[:, :n, :]
        # Let go of before the next block's inverse is made, which would hold two at once.
        del filtered
    return lanes.shaped(output)


# ---------------------------------------------------------------------------------------------
# The lean path: one short 1-D signal in one transform.
#
# A signal of a few thousand samples is filtered in tens of microseconds, so that what the
# engine does around the transforms (lanes, blocks, calls of helpers) is a visible share of the
# call. Here the same transforms run on the same (1, n) lane with the same multiply and the same
# checks as in the engine's block, so the results are the same bit for bit; only the
# bookkeeping is skipped. A spectrum whose sum of squares is not finite (NaN or infinity in the
# signal, or a transform that overflowed) is filtered again by the engine, which makes it safe.

# A call that keeps at least this share of its energy is far from the warning's threshold,
# whatever the weights of the edge bins: its energies need not be tallied.
_CLEARLY_KEPT = 10 ** (QUIET_DB / 10) * 4


def filter_short(
    x: npt.NDArray[Any],
    template: Template,
    transform_length: int,
    workers: int,
    check_finite: bool,
) -> tuple[npt.NDArray[Any], Tally | None]:
    """``x`` (1-D, contiguous, in the template's dtype) filtered as the engine would, and the
    tally of its energies where the share it kept is near the warning's threshold (None
    where it is clearly above it). With ``check_finite``, NaN or infinity in ``x`` is refused
    as the engine refuses it."""
    n = x.shape[0]
    # The transforms are scipy.fft's, in the calling thread (see the module's docstring). A
    # length that is the default (the signal's, and twice the bins less one for an even
    # inverse) is not passed: scipy.fft's check of it is a few per cent of a call here, the
    # arithmetic the same.
    padded = None if transform_length == n else transform_length
    spectrum = scipy.fft.rfft(x[None], n=padded, axis=1, workers=workers)
    # gain_pass and _is_safe_energy, written out: their two calls are about a per cent of a
    # call here (measured). A short transform's template has its gains twice (see Template).
    assert template.interleaved is not None
    before, kept, first, last = apply_gain_measured(spectrum, template.interleaved)
    largest = _LARGEST_ENERGY[x.dtype.char]
    if not (before <= largest and kept <= largest):
        # Non-finite samples show in the spectrum: the exact scan runs only then, for its
        # message.
        refuse = functools.partial(check_finite_samples, x) if check_finite else None
        guarded = Tally()
        filtered = filter_lanes(
            x, template, 0, transform_length, workers, x.dtype, tally=guarded,
            refuse_non_finite=refuse,
        )  # fmt: skip
        return filtered, guarded
    tally: Tally | None = None
    if not kept >= before * _CLEARLY_KEPT:
        tally = Tally()
        add_energies(tally, template, before, kept, (first, last), transform_length)
    # The inverse allocates its own output; spectrum is a scratch array of ours.
    odd = None if transform_length % 2 == 0 else transform_length
    inverse: npt.NDArray[Any] = scipy.fft.irfft(
        spectrum, n=odd, axis=1, workers=workers, overwrite_x=True
    )
    filtered = inverse[0]
    if transform_length == n:
        return filtered, tally
    if (transform_length - n) * SPARE_FRACTION > n:
        # A copy: a view would keep the whole padded transform alive.
        return filtered[:n].copy(), tally
    return filtered[:n], tally


# ---------------------------------------------------------------------------------------------
# The block engine: overlap-save.
#
# The block engine: overlap-save for filters whose ringing ends within a known reach.
#
# A filter designed with a transition rings for ``reach`` samples on each side of an impulse, and
# below its attenuation beyond. Output samples ``[s, s + hop)`` then depend only on the input
# samples ``[s - reach, s + hop + reach)``: one frame of ``length = hop + 2 * reach`` samples,
# filtered with the template of that length by the whole-signal engine's own step, gives them as
# the whole-signal transform does, up to the ringing beyond the reach. Its first and last
# ``reach`` samples wrap around and are dropped; the ``hop`` samples between line up with the input
# sample for sample (the filter has zero phase).
#
# The frames lie on one grid from the start of the signal: frame k reads from ``k * hop - reach``,
# with zeros before the start and after the end as the whole-signal transform pads. Each frame is
# transformed as one lane among lanes, whose rounding does not depend on how many lanes go
# together, so a signal filtered whole or handed over in pieces of any size computes the same
# frames and gives the same samples bit for bit. Frames go through the FFT in batches (one
# ``rfft`` and one ``irfft`` call each), which the FFT spreads over its threads.


@dataclass(frozen=True)
class Frames:
    """The frame grid of one filter and the template of its frame length, in one precision."""

    geometry: FrameGeometry
    template: Template


def filter_segment(
    frames: Frames,
    segment: npt.NDArray[Any],
    out: npt.NDArray[Any],
    workers: int,
    tally: Tally | None = None,
) -> None:
    """Filter ``m`` samples of each lane into ``out`` (lanes, m) from ``segment`` (lanes,
    span), which holds them with ``reach`` samples of context before and ``reach`` or more
    after: the frames' ``geometry.span_for(m)`` samples. All the lanes' frames go through one
    transform call, spread over ``workers`` threads by the FFT. ``tally`` adds the frames'
    energies (each sample counts in every frame that holds it, before and after the gain
    alike)."""
    geometry = frames.geometry
    hop, reach, length = geometry.hop, geometry.reach, geometry.length
    lanes, m = out.shape
    count = geometry.count(m)
    windows = np.lib.stride_tricks.sliding_window_view(segment, length, axis=1)
    # A view for one lane; several lanes' frames are gathered into one batch.
    batch = windows[:, : (count - 1) * hop + 1 : hop].reshape(lanes * count, length, 1)
    filtered = filter_block(batch, frames.template, length, workers, tally=tally)
    kept = filtered.reshape(lanes, count, length)[:, :, reach : reach + hop]
    if out.strides[0] >= out.strides[1]:
        _place_frames(kept, out, hop)
        return
    # Lanes interleaved in ``out`` (a stream's (samples, channels) block seen as (channels,
    # samples)) are placed one at a time: NumPy would otherwise loop over the lanes innermost,
    # a loop of a few elements per output sample (a fifth of a streamed stereo lowpass's time).
    for lane in range(lanes):
        _place_frames(kept[lane : lane + 1], out[lane : lane + 1], hop)


def _place_frames(kept: npt.NDArray[Any], out: npt.NDArray[Any], hop: int) -> None:
    """Copy the kept ``hop`` samples of each frame (lanes, count, hop) into ``out`` (lanes,
    m), one after the other."""
    m = out.shape[1]
    whole = m // hop
    # Splitting an axis in two is always a view, so these assignments write into out.
    out[:, : whole * hop].reshape(out.shape[0], whole, hop)[...] = kept[:, :whole]
    if whole < kept.shape[1]:
        out[:, whole * hop :] = kept[:, whole, : m - whole * hop]


def _segment(lane: npt.NDArray[Any], start: int, span: int) -> npt.NDArray[Any]:
    """``lane[start : start + span]``, with zeros where it reaches beyond the lane."""
    n = len(lane)
    if start >= 0 and start + span <= n:
        return lane[start : start + span]
    padded = np.zeros(span, dtype=lane.dtype)
    first, stop = max(start, 0), min(start + span, n)
    if first < stop:
        padded[first - start : stop - start] = lane[first:stop]
    return padded


def filter_overlap(
    x: npt.NDArray[Any],
    frames: Frames,
    axis: int,
    workers: int,
    out_dtype: np.dtype[Any],
    origin: int | None = None,
    tally: Tally | None = None,
) -> npt.NDArray[Any]:
    """Filter ``x`` along ``axis`` frame by frame, in ``out_dtype`` (the template's dtype).

    ``x`` is the whole signal (``origin`` None), or a widened block of it: a piece that starts
    at the signal's sample ``origin`` and holds ``frames.geometry.latency`` samples of context on
    either side of its own part (zeros where that reaches beyond the signal). Its own part is
    then filtered on the whole signal's frame grid, bit for bit as the whole signal's; the
    context's places in the result hold zeros or filtered samples, for the caller to cut off.

    The result has ``x``'s shape, Fortran-ordered for Fortran-ordered input and C-ordered
    otherwise, as the whole-signal engine gives it.
    """
    lanes = Lanes(x, axis)
    samples = lanes.samples
    outer, n, inner = samples.shape
    output = np.empty((outer, n, inner), dtype=out_dtype)
    geometry = frames.geometry
    hop, reach = geometry.hop, geometry.reach
    first, last = 0, n
    if origin is not None:
        # The frames that hold the block's own part, from the whole signal's grid: they read
        # at most a hop less one plus the reach, the latency, beyond that part.
        own_start, own_stop = origin + geometry.latency, origin + n - geometry.latency
        first = own_start // hop * hop - origin
        last = -(-own_stop // hop) * hop - origin
        output[:, :first] = 0
        output[:, last:] = 0
    # A batch for each of the FFT's threads in every transform call, made from this thread,
    # the caller's, whose scipy.fft backends it sees.
    step = geometry.per_batch(out_dtype.itemsize) * workers * hop
    for o in range(outer):
        for i in range(inner):
            for start in range(first, last, step):
                stop = min(start + step, last)
                # Made here, not up front: only one batch's padded copy at a time.
                span = geometry.span_for(stop - start)
                segment = _segment(samples[o, :, i], start - reach, span)
                target = output[None, o, start:stop, i]
                filter_segment(frames, segment[None], target, workers, tally)
    return lanes.shaped(output)
