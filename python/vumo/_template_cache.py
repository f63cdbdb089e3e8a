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
    interleaved: bool,
) -> npt.NDArray[np.floating[Any]]:
    if interleaved:
        template = np.repeat(_cached(kind, fs, n, cutoffs, c, offset, d, dtype, False), 2)
    elif dtype == "d":
        return _build(kind, fs, n, cutoffs, c, offset, d)
    else:
        # Narrower templates are the core's double-precision values rounded once.
        template = _cached(kind, fs, n, cutoffs, c, offset, d, "d", False).astype(dtype)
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
    try:
        key = (float(fs), tuple(float(value) for value in cutoffs), float(c), float(offset))
        d_value = float(d)
    except (TypeError, ValueError):
        # Not plain numbers: the core gives its own error for them, uncached.
        return Template(_build(kind, fs, n, cutoffs, c, offset, d).astype(dtype), None)
    fs_value, cutoff_values, c_value, offset_value = key
    parameters = (kind, fs_value, n, cutoff_values, c_value, offset_value, d_value, dtype.char)
    gains = _cached(*parameters, False)
    interleaved = _cached(*parameters, True) if len(gains) <= INTERLEAVED_MAX_BINS else None
    return Template(gains, interleaved)
