"""Gain templates built once per (kind, fs, transform length, cutoffs, roll-off, dtype) and shared.

Short signals filtered again and again (a stream of frames, a Dask array's blocks) would rebuild
the same template on every call; this keeps the last few, read-only so that no caller can change
what the next one gets.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from vumo._templates import TEMPLATES, Kind

# A few templates of long signals are tens of MiB each; more than this rarely repeats.
CACHE_SIZE = 8


class TemplateNotFinite(ValueError):
    """The core's template holds NaN or infinity for these parameters."""


def _build(
    kind: Kind, fs: float, n: int, cutoffs: tuple[float, ...], c: float, offset: float, d: float
) -> npt.NDArray[np.float64]:
    template = TEMPLATES[kind](fs, n, *cutoffs, c, offset, d)
    # NaN fs or cutoffs, or c, offset and d whose roll-off overflows or takes a root of a
    # negative number: every output sample would be NaN, so the caller says why instead.
    if not np.isfinite(template).all():
        raise TemplateNotFinite(kind)
    template.flags.writeable = False
    return template


@dataclass(frozen=True)
class Template:
    """A template in one dtype: one gain per bin, and for short transforms each gain twice."""

    gains: npt.NDArray[np.floating[Any]]
    # Each gain beside itself, for the real and imaginary parts of a spectrum viewed as reals:
    # one contiguous multiply instead of two strided ones. Kept only up to INTERLEAVED_MAX_BINS,
    # where that saving is a visible share of the call; longer spectra are bound by memory
    # either way.
    interleaved: npt.NDArray[np.floating[Any]] | None


INTERLEAVED_MAX_BINS = 1 << 16


def _read_only(array: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.floating[Any]]:
    array.flags.writeable = False
    return array


@functools.lru_cache(maxsize=CACHE_SIZE)
def _cached(
    kind: Kind,
    fs: float,
    n: int,
    cutoffs: tuple[float, ...],
    c: float,
    offset: float,
    d: float,
    dtype: str,
) -> Template:
    gains: npt.NDArray[np.floating[Any]]
    if dtype == "d":
        gains = _build(kind, fs, n, cutoffs, c, offset, d)
    else:
        # Narrower templates are the core's double-precision values rounded once.
        gains = _read_only(_cached(kind, fs, n, cutoffs, c, offset, d, "d").gains.astype(dtype))
    interleaved = None
    if len(gains) <= INTERLEAVED_MAX_BINS:
        interleaved = _read_only(np.repeat(gains, 2))
    return Template(gains, interleaved)


def shared_template(
    kind: Kind,
    fs: float,
    n: int,
    cutoffs: tuple[float, ...],
    c: float,
    offset: float,
    d: float,
    dtype: np.dtype[Any],
) -> Template:
    """The read-only template of ``n`` (the transform length) in ``dtype`` (float32 or float64).

    Raises :class:`TemplateNotFinite` when the gain holds NaN or infinity.
    """
    # Keyed by the values as given: numbers equal as doubles (5 and 5.0) hash alike and share a
    # template, as the core would build the same one for both.
    try:
        return _cached(kind, fs, n, cutoffs, c, offset, d, dtype.char)
    except TypeError:
        # Unhashable parameters (a 0-d array): uncached, or the core's own error for them.
        return Template(_build(kind, fs, n, cutoffs, c, offset, d).astype(dtype), None)
