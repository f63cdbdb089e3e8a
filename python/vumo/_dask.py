"""The filters on Dask arrays: one task per block, the filter axis whole in every block.

Imported only when a filter is handed a Dask array, so that ``import vumo`` never imports Dask.
Nothing here imports Dask at run time either: the array brings its own methods.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    # Dask is an optional extra: without it the annotations below fall back to Any.
    import dask.array  # type: ignore[import-not-found, unused-ignore]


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
    if not isinstance(array._meta, np.ndarray):
        block_type = type(array._meta)
        raise TypeError(
            "vumo filters Dask arrays of NumPy blocks, "
            f"not of {block_type.__module__}.{block_type.__qualname__}"
        )
    whole = array.rechunk({axis: -1})
    # With both dtype and meta given, Dask never calls filter_block to guess them.
    filtered: dask.array.Array = whole.map_blocks(
        filter_block,
        dtype=out_dtype,
        meta=np.empty((0,) * array.ndim, dtype=out_dtype),
        token="vumo-filter",
    )
    return filtered
