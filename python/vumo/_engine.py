"""The filtering loop: real FFT, in-place gain, inverse FFT, lanes in blocks on a few threads.

A lane is the signal at one index of the other axes. Lanes go through the transforms in blocks of
about ``BLOCK_BYTES`` of spectrum, so that the memory beyond the output is a block's worth per
thread rather than the whole array's spectrum. The transforms are the public ``scipy.fft``
functions (a backend set with ``scipy.fft.set_backend`` takes them over); they and NumPy's
multiply release the interpreter lock, so blocks on separate threads run at the same time.
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._checks import integer_argument
from vumo._templates import Template

# Spectrum bytes per block, to the nearest whole lane: small beside the output, large enough
# that the per-block call overhead is lost in the transform time, and holding more than one long
# lane where it can (the FFT transforms several lanes at once in its vector registers).
BLOCK_BYTES = 8 << 20

# From this length on, one transform is worth spreading over several threads.
_LONG_LANE = 1 << 16

# Padding the result may carry beyond the signal when it is handed back as a view rather than
# copied into a new array: a fast length is at most a few per cent longer.
_SPARE_FRACTION = 16


def available_cores() -> int:
    """The number of cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def resolve_workers(workers: int | None) -> int:
    """The thread count for ``workers``: None for every core; negative counts back as scipy's."""
    if workers is None:
        return available_cores()
    count = integer_argument(workers, "workers must be None or an integer")
    if count == 0:
        raise ValueError("workers must not be 0")
    if count < 0:
        # As in scipy.fft: -1 is every core, -2 all but one.
        return max(1, available_cores() + 1 + count)
    return count


def _blocks(outer: int, inner: int, lanes_per_block: int) -> list[tuple[slice, slice]]:
    """Slices of the (outer, inner) lane grid, each about ``lanes_per_block`` lanes."""
    if inner >= lanes_per_block:
        return [
            (slice(i, i + 1), slice(j, j + lanes_per_block))
            for i in range(outer)
            for j in range(0, inner, lanes_per_block)
        ]
    rows = max(1, lanes_per_block // max(inner, 1))
    return [(slice(i, i + rows), slice(None)) for i in range(0, outer, rows)]


def _filtered(
    samples: npt.NDArray[Any],
    template: Template,
    transform_length: int,
    workers: int,
    *,
    as_lanes: bool = False,
) -> npt.NDArray[Any]:
    """(outer, n, inner) lanes filtered along axis 1, ``transform_length`` long, in a new array.

    ``as_lanes`` keeps a lone lane on the lanes' path: the 1-D transform of a long float32 lane
    rounds differently, and the block engine's frames must round alike however many go together.
    """
    gain = template.gains
    if samples.dtype != gain.dtype:
        samples = samples.astype(gain.dtype)
    # The length only when it pads: checking it costs short signals a noticeable share.
    padded = transform_length if transform_length != samples.shape[1] else None
    # A long lone lane goes through the FFT as a 1-D array: only then does it spread one
    # transform over its workers (about 1.4x faster on two cores at 2^22 samples). Short ones
    # keep the lanes' path, which rounds no worse, whatever the number of workers.
    lone_lane = (
        not as_lanes and samples.shape[0] * samples.shape[2] == 1 and transform_length >= _LONG_LANE
    )
    lanes_shape = (samples.shape[0], -1, samples.shape[2])
    axis = -1 if lone_lane else 1
    signal = samples.reshape(-1) if lone_lane else samples
    spectrum = scipy.fft.rfft(signal, n=padded, axis=axis, workers=workers).reshape(lanes_shape)
    if not spectrum.flags.c_contiguous:
        spectrum = np.ascontiguousarray(spectrum)
    # Real and imaginary parts are each scaled by the gain, as the core's own spectrum multiply
    # does; a complex product would turn 0 * inf into NaN and lose the signs of zeros.
    if spectrum.shape[2] == 1 and template.interleaved is not None:
        # One lane across, short: each lane's parts in a row, times each gain twice.
        rows = spectrum.view(spectrum.real.dtype).reshape(spectrum.shape[0], -1)
        np.multiply(rows, template.interleaved, out=rows)
    elif spectrum.shape[2] == 1:
        # One lane across: the real and the imaginary parts, each a long strided run.
        lanes = spectrum[:, :, 0]
        for part in (lanes.real, lanes.imag):
            np.multiply(part, gain, out=part)
    else:
        # Lanes side by side: each bin's row of interleaved parts times its gain.
        parts = spectrum.view(spectrum.real.dtype)
        np.multiply(parts, gain[:, None], out=parts)
    bins = spectrum.reshape(-1) if lone_lane else spectrum
    filtered: npt.NDArray[Any] = scipy.fft.irfft(
        bins, n=transform_length, axis=axis, workers=workers, overwrite_x=True
    )
    return filtered.reshape(lanes_shape)


def filter_lanes(
    x: npt.NDArray[Any],
    template: Template,
    axis: int,
    transform_length: int,
    workers: int,
    out_dtype: np.dtype[Any],
) -> npt.NDArray[Any]:
    """Filter ``x`` along ``axis`` with ``template`` (``transform_length // 2 + 1`` bins).

    The signal is zero-padded to ``transform_length`` and cut back to its own length. The result
    has ``x``'s shape in ``out_dtype`` (the template's dtype), Fortran-ordered for
    Fortran-ordered input and C-ordered otherwise.
    """
    if x.ndim > 1 and x.flags.f_contiguous and not x.flags.c_contiguous:
        # The transpose of a Fortran-ordered array is C-ordered: no copy, and the result comes
        # back transposed, in the input's order.
        flipped = filter_lanes(
            x.T, template, x.ndim - 1 - axis, transform_length, workers, out_dtype
        )
        return np.transpose(flipped)
    shape = x.shape
    n = shape[axis]
    outer = math.prod(shape[:axis])
    inner = math.prod(shape[axis + 1 :])
    # A view for C-ordered input; other strided views may be copied once here.
    samples = x.reshape(outer, n, inner)
    if samples.size == 0:
        return np.empty(shape, dtype=out_dtype)
    lane_bytes = (transform_length // 2 + 1) * 2 * out_dtype.itemsize
    lanes_per_block = max(1, (BLOCK_BYTES + lane_bytes // 2) // lane_bytes)
    if outer * inner <= lanes_per_block:
        whole = _filtered(samples, template, transform_length, workers)
        spare = transform_length - n
        # The transform's own result is the output when it holds no more than the signal, or a
        # little padding at the end of one contiguous lane run: no copy.
        if whole.dtype == out_dtype and (
            spare == 0 or (outer == 1 and spare * _SPARE_FRACTION <= n)
        ):
            return whole[:, :n, :].reshape(shape)
        return np.ascontiguousarray(whole[:, :n, :], dtype=out_dtype).reshape(shape)

    blocks = _blocks(outer, inner, lanes_per_block)
    threads = min(workers, len(blocks))
    # Threads each take whole blocks; a single thread hands its workers to the FFT instead.
    fft_workers = 1 if threads > 1 else workers
    output = np.empty((outer, n, inner), dtype=out_dtype)

    def fill_from(shared: Iterator[tuple[slice, slice]]) -> None:
        # The threads share one iterator: the GIL makes each next() atomic, and a thread held
        # up by the machine's load simply takes fewer blocks.
        for outer_part, inner_part in shared:
            block = samples[outer_part, :, inner_part]
            filtered = _filtered(block, template, transform_length, fft_workers)
            output[outer_part, :, inner_part] = filtered[:, :n, :]
            # Dropped now, not when the next block's result replaces it: one block per thread.
            del filtered

    if threads == 1:
        fill_from(iter(blocks))
    else:
        shared = iter(blocks)
        with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="vumo") as pool:
            for done in [pool.submit(fill_from, shared) for _ in range(threads)]:
                done.result()
    return output.reshape(shape)
