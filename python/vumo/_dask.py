"""The filters on Dask arrays: one task per block, the filter axis whole in every block, or,
for a filter whose ringing ends within a known reach, chunked along it and widened by the reach.

Imported only when a filter is handed a Dask array, so that ``import vumo`` never imports Dask.
Nothing here imports Dask at run time either: the array brings its own methods.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from vumo._checks import FiniteBlocksOnly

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


def _unchanged(block: npt.NDArray[Any]) -> npt.NDArray[Any]:
    return block


def filter_dask_array_in_pieces(
    x: dask.array.Array,
    filter_block: Callable[[npt.NDArray[Any]], npt.NDArray[Any]],
    axis: int,
    depth: int,
    out_dtype: np.dtype[Any],
    check_finite: bool,
) -> dask.array.Array:
    """Filter a Dask array lazily along ``axis`` without joining that axis's chunks.

    For a filter that rings ``depth`` samples each way: every chunk is filtered with ``depth``
    samples of its neighbours on each side (zeros beyond the array's ends, as the whole-signal
    transform pads), which are then cut off again. ``filter_block`` filters one such widened
    block as a signal of its own; the samples more than ``depth`` from its ends come out as
    the whole signal's. With ``check_finite``, each chunk is first checked for non-finite
    samples on its own, so that the error names the sample's index in ``x``.
    """
    array: Any = x
    _check_numpy_blocks(array)
    if check_finite:
        array = array.map_blocks(
            FiniteBlocksOnly(_unchanged), dtype=array.dtype, meta=array._meta, token="vumo-check"
        )
    filtered: dask.array.Array = array.map_overlap(
        filter_block,
        depth={axis: depth},
        boundary=0,
        trim=True,
        dtype=out_dtype,
        meta=np.empty((0,) * array.ndim, dtype=out_dtype),
        token="vumo-filter-overlap",
    )
    return filtered
