"""The filters on Dask arrays: one task per block, the filter axis whole in every block, or,
for a filter whose ringing ends within a known reach, chunked along it, each chunk widened on
either side by the frames' latency (a frame less its reach), chunks shorter than that merged
with the next first.

Imported only when a filter is handed a Dask array, so that ``import vumo`` never imports Dask;
``dask.array`` itself is imported only to join the edges of an array chunked along time.

The tasks run on Dask's threads (or processes): a scipy.fft backend installed with
``set_global_backend`` or ``register_backend`` does their transforms, one set by a ``with
scipy.fft.set_backend(...)`` block around ``compute()`` does not (it holds in its own thread).
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from vumo._checks import check_finite_samples

if TYPE_CHECKING:
    # Dask is an optional extra: without it the annotations below fall back to Any.
    import dask.array  # type: ignore[import-not-found, unused-ignore]


def _check_numpy_blocks(array: Any) -> None:
    if not isinstance(array._meta, np.ndarray):
        block_type = type(array._meta)
        raise TypeError(
            "vumo filters Dask arrays of NumPy blocks, "
            f"not of {block_type.__module__}.{block_type.__qualname__}"
        )


def filter_dask_array(
    x: dask.array.Array,
    filter_block: Callable[[npt.NDArray[Any]], npt.NDArray[Any]],
    axis: int,
    out_dtype: np.dtype[Any],
) -> dask.array.Array:
    """Filter a Dask array lazily, block by block, along ``axis``.

    The transform spans the whole filter axis, so that axis is rechunked to a single chunk; the
    chunks of every other axis are kept. ``filter_block`` takes one NumPy block and returns the
    filtered block of the same shape in ``out_dtype``, the dtype the NumPy path gives (float32
    for float32, float64 for float64 and integers). Nothing is computed here; the result is a Dask array of
    ``x``'s shape.
    """
    # Dask's own annotations are partial: calls go through Any so the strict check stays clean.
    array: Any = x
    _check_numpy_blocks(array)
    whole = array.rechunk({axis: -1})
    # With both dtype and meta given, Dask never calls filter_block to guess them.
    filtered: dask.array.Array = whole.map_blocks(
        filter_block,
        dtype=out_dtype,
        meta=np.empty((0,) * array.ndim, dtype=out_dtype),
        token="vumo-filter",
    )
    return filtered


def _finite_only(
    block: npt.NDArray[Any], block_info: dict[Any, Any] | None = None
) -> npt.NDArray[Any]:
    """The block itself, once it is known to hold no NaN or infinity; the error names the
    sample's index in the whole array."""
    origin: tuple[int, ...] = ()
    if block_info is not None and 0 in block_info:
        origin = tuple(start for start, _ in block_info[0]["array-location"])
    check_finite_samples(block, origin)
    return block


def _at_least(depth: int, chunks: tuple[int, ...]) -> tuple[int, ...]:
    """``chunks`` with each shorter than ``depth`` merged into the next (the last into the one
    before): a widened block then reaches no further than its neighbours."""
    merged: list[int] = []
    pending = 0
    for chunk in chunks:
        pending += chunk
        if pending >= depth:
            merged.append(pending)
            pending = 0
    if pending:
        if merged:
            merged[-1] += pending
        else:
            merged.append(pending)
    return tuple(merged)


def _along(axis: int, ndim: int, part: slice) -> tuple[slice, ...]:
    return (slice(None),) * axis + (part,) + (slice(None),) * (ndim - axis - 1)


def _edge(block: npt.NDArray[Any], axis: int, depth: int, last: bool) -> npt.NDArray[Any]:
    """A copy of the first or last ``depth`` samples of ``block`` along ``axis``: a copy, so
    that the block itself can be freed once its own filter has run."""
    part = slice(-depth, None) if last else slice(0, depth)
    edge: npt.NDArray[Any] = block[_along(axis, block.ndim, part)].copy()
    return edge


class _WidenedBlocks:
    """A task of the blocks along time: widens its block by its neighbours' edges, hands the
    block filter the widened block and where it starts, and keeps the block's own part."""

    def __init__(
        self,
        filter_block: Callable[..., npt.NDArray[Any]],
        starts: tuple[int, ...],
        depth: int,
        axis: int,
    ) -> None:
        self.filter_block = filter_block
        self.starts = starts
        self.depth = depth
        self.axis = axis

    def __call__(
        self,
        block: npt.NDArray[Any],
        before: npt.NDArray[Any],
        after: npt.NDArray[Any],
        block_info: dict[Any, Any] | None = None,
    ) -> npt.NDArray[Any]:
        assert block_info is not None
        index = block_info[None]["chunk-location"][self.axis]
        widened = np.concatenate([before, block, after], axis=self.axis)
        filtered = self.filter_block(widened, origin=self.starts[index] - self.depth)
        own = slice(self.depth, self.depth + block.shape[self.axis])
        # A view: the widened result is the block and two edges, a few per cent more.
        result: npt.NDArray[Any] = filtered[_along(self.axis, block.ndim, own)]
        return result


def filter_dask_array_in_pieces(
    x: dask.array.Array,
    filter_block: Callable[..., npt.NDArray[Any]],
    axis: int,
    depth: int,
    out_dtype: np.dtype[Any],
    check_finite: bool,
) -> dask.array.Array:
    """Filter a Dask array lazily along ``axis`` without joining that axis's chunks.

    Every chunk is filtered widened by ``depth`` samples of its neighbours on each side (zeros
    beyond the array's ends, as the whole-signal transform pads), which are then cut off
    again. ``filter_block(block, origin=...)`` filters one widened block that starts at the
    array's sample ``origin`` (negative for the first) and returns it in ``out_dtype``, its
    part beyond the widening as the whole array's. Chunks shorter than ``depth`` are first
    merged with their neighbours. With ``check_finite``, each chunk is first checked for
    non-finite samples on its own, so that the error names the sample's index in ``x``.
    """
    # Dask's own annotations are partial: calls go through Any so the strict check stays clean.
    array: Any = x
    _check_numpy_blocks(array)
    if check_finite:
        array = array.map_blocks(
            _finite_only, dtype=array.dtype, meta=array._meta, token="vumo-check"
        )
    chunks = array.chunks[axis]
    if min(chunks) < depth:
        # First, so that the starts below are of the chunks the tasks see.
        array = array.rechunk({axis: _at_least(depth, chunks)})
        chunks = array.chunks[axis]
    meta = np.empty((0,) * array.ndim, dtype=out_dtype)
    if len(chunks) == 1:
        # One piece: it is the whole signal, and nothing needs widening.
        whole: dask.array.Array = array.map_blocks(
            functools.partial(filter_block, origin=None),
            dtype=out_dtype,
            meta=meta,
            token="vumo-filter",
        )
        return whole
    starts = tuple(int(start) for start in np.cumsum((0, *chunks[:-1])))
    # Each block is widened by copies of its neighbours' edges rather than by map_overlap,
    # whose edges are views that keep whole neighbouring blocks alive in a worker: a block is
    # freed once its own filter and its two edges have run.
    da: Any = importlib.import_module("dask.array")  # the array's own library

    edge_chunks = tuple(
        (depth,) * len(chunks) if i == axis else c for i, c in enumerate(array.chunks)
    )
    zeros_chunks = tuple((depth,) if i == axis else c for i, c in enumerate(array.chunks))
    zeros_shape = tuple(sum(c) for c in zeros_chunks)
    zeros = da.zeros(zeros_shape, chunks=zeros_chunks, dtype=array.dtype)
    edges = {
        last: array.map_blocks(
            _edge,
            axis=axis,
            depth=depth,
            last=last,
            chunks=edge_chunks,
            dtype=array.dtype,
            meta=array._meta,
            token="vumo-edge",
        )
        for last in (True, False)
    }
    before = da.concatenate(
        [zeros, edges[True].blocks[_along(axis, array.ndim, slice(None, -1))]], axis=axis
    )
    after = da.concatenate(
        [edges[False].blocks[_along(axis, array.ndim, slice(1, None))], zeros], axis=axis
    )
    filtered: dask.array.Array = array.map_blocks(
        _WidenedBlocks(filter_block, starts, depth, axis),
        before,
        after,
        chunks=array.chunks,
        dtype=out_dtype,
        meta=meta,
        token="vumo-filter-pieces",
    )
    return filtered
