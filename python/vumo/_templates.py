"""Gain templates and the exponent search: kinds, cutoffs, the choice of ``d``, and the
templates built once per (kind, fs, transform length, cutoffs, roll-off, dtype) and shared.

Short signals filtered again and again (a stream of frames, a Dask array's blocks) would rebuild
the same template on every call; the cache keeps the last few, read-only so that no caller can
change what the next one gets.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, TypedDict

import numpy as np
import numpy.typing as npt

import _vumo_cpp
from vumo._checks import check_frequencies, check_length

if TYPE_CHECKING:
    from typing_extensions import Unpack

Kind = Literal["lowpass", "highpass", "bandpass"]
KINDS: tuple[Kind, ...] = ("lowpass", "highpass", "bandpass")
CUTOFF_NAMES: dict[str, tuple[str, ...]] = {
    "lowpass": ("fc",),
    "highpass": ("fc",),
    "bandpass": ("fc_low", "fc_high"),
}
TEMPLATES: dict[str, Callable[..., npt.NDArray[np.float64]]] = {
    "lowpass": _vumo_cpp.gain_lowpass,
    "highpass": _vumo_cpp.gain_highpass,
    "bandpass": _vumo_cpp.gain_bandpass,
}
_SEARCHES: dict[str, Callable[..., float]] = {
    "lowpass": _vumo_cpp.auto_d_lowpass,
    "highpass": _vumo_cpp.auto_d_highpass,
    "bandpass": _vumo_cpp.auto_d_bandpass,
}


class SearchControls(TypedDict, total=False):
    """Controls of the exponent search, used when ``d="auto"``; see :func:`auto_d`."""

    initial_d: float
    d_increment: float
    threshold: float
    max_iter: int
    max_d: float


def check_kind(kind: str) -> Kind:
    for known in KINDS:
        if kind == known:
            return known
    raise ValueError(f"kind must be 'lowpass', 'highpass' or 'bandpass', got {kind!r}")


def check_cutoffs(kind: Kind, cutoffs: tuple[float, ...]) -> None:
    names = CUTOFF_NAMES[kind]
    if len(cutoffs) != len(names):
        raise TypeError(
            f"{kind} takes {len(names)} cutoff(s) ({', '.join(names)}), got {len(cutoffs)}"
        )


def _gather_cutoffs(
    kind: Kind, positional: tuple[float, ...], by_name: dict[str, float | None]
) -> tuple[float, ...]:
    """The cutoffs given by position, by name or both (as Python binds arguments), checked."""
    names = CUTOFF_NAMES[kind]
    bound = dict(zip(names, positional))
    for name, value in by_name.items():
        if value is None:
            continue
        if name not in names:
            raise TypeError(f"{kind} has no cutoff {name}; its cutoffs are {', '.join(names)}")
        if name in bound:
            raise TypeError(f"{kind} got the cutoff {name} twice, by position and by name")
        bound[name] = value
    cutoffs = tuple(bound[name] for name in names if name in bound)
    extra = positional[len(names) :]
    check_cutoffs(kind, cutoffs + extra)
    return cutoffs


def _check_template_call(
    kind: str,
    fs: float,
    n: int,
    positional: tuple[float, ...],
    by_name: dict[str, float | None],
) -> tuple[Kind, int, tuple[float, ...]]:
    """Kind, length and cutoffs of a gain or auto_d call, refused with vumo's own messages."""
    known = check_kind(kind)
    cutoffs = _gather_cutoffs(known, positional, by_name)
    check_frequencies(fs, CUTOFF_NAMES[known], cutoffs)
    return known, check_length(n), cutoffs


def _check_search_controls(search: SearchControls) -> None:
    unknown = sorted(set(search) - set(SearchControls.__annotations__))
    if unknown:
        raise TypeError(
            f"unknown search control(s) {', '.join(unknown)}; expected some of "
            + ", ".join(SearchControls.__annotations__)
        )


def resolve_d(
    kind: Kind,
    fs: float,
    n: int,
    cutoffs: tuple[float, ...],
    c: float,
    offset: float,
    d: float | Literal["auto"],
    search: SearchControls,
) -> float:
    _check_search_controls(search)
    if isinstance(d, str):
        if d != "auto":
            raise ValueError(f"d must be a number or 'auto', got {d!r}")
        return _SEARCHES[kind](fs, n, *cutoffs, c, offset, **search)
    if search:
        raise TypeError(f"search controls ({', '.join(search)}) apply only with d='auto'")
    return d


def auto_d(
    kind: Kind,
    fs: float,
    n: int,
    *cutoffs: float,
    fc: float | None = None,
    fc_low: float | None = None,
    fc_high: float | None = None,
    c: float = 0.9,
    offset: float = 1.0,
    **search: Unpack[SearchControls],
) -> float:
    """Choose the roll-off exponent ``d`` at which the edge slope stops changing.

    Starting at ``initial_d``, ``d`` grows by ``d_increment`` until the gain step at the
    cutoff changes by no more than ``threshold`` between two steps, or until ``max_iter``
    steps or ``max_d`` are reached.

    Parameters
    ----------
    kind : {'lowpass', 'highpass', 'bandpass'}
        Shape of the template.
    fs : float
        Sampling rate; cutoffs are in the same unit.
    n : int
        Transform length (number of samples), at least 2.
    *cutoffs : float
        ``fc`` for a lowpass or highpass, ``fc_low, fc_high`` for a bandpass.
    fc, fc_low, fc_high : float, optional
        The same cutoffs by name, as the filters take them (``fc=1000.0``).
    c, offset : float
        Roll-off coefficient and offset of the template.
    **search
        ``initial_d`` (10.0), ``d_increment`` (5.0), ``threshold`` (1e-4), ``max_iter`` (200)
        and ``max_d`` (1e6).

    Returns
    -------
    float
        The exponent to pass as ``d``.

    Raises
    ------
    TypeError
        For a cutoff missing, given twice or not of this kind, or ``n`` not an integer.
    ValueError
        For ``fs`` or a cutoff that is not finite, non-positive cutoffs, ``fc_low >=
        fc_high``, ``fs <= 0`` or ``n < 2``.

    Examples
    --------
    >>> import vumo
    >>> vumo.auto_d("lowpass", 8.0, 8, 2.0)
    15.0
    """
    by_name = {"fc": fc, "fc_low": fc_low, "fc_high": fc_high}
    kind, n, cutoffs = _check_template_call(kind, fs, n, cutoffs, by_name)
    return resolve_d(kind, fs, n, cutoffs, c, offset, "auto", search)


def gain(
    kind: Kind,
    fs: float,
    n: int,
    *cutoffs: float,
    fc: float | None = None,
    fc_low: float | None = None,
    fc_high: float | None = None,
    c: float = 0.9,
    offset: float = 1.0,
    d: float | Literal["auto"] = 50.0,
    **search: Unpack[SearchControls],
) -> npt.NDArray[np.float64]:
    """Gain template: one real gain per bin of a real FFT of ``n`` samples.

    The gain is exactly 1.0 in the pass band and ``exp(-c * (distance + offset) ** d)`` in
    the stop band, where ``distance`` is how far the bin lies past the cutoff.

    Parameters
    ----------
    kind : {'lowpass', 'highpass', 'bandpass'}
        Shape of the template.
    fs : float
        Sampling rate; cutoffs are in the same unit.
    n : int
        Transform length (number of samples), at least 2.
    *cutoffs : float
        ``fc`` for a lowpass or highpass, ``fc_low, fc_high`` for a bandpass.
    fc, fc_low, fc_high : float, optional
        The same cutoffs by name, as the filters take them (``fc=1000.0``).
    c, offset : float
        Roll-off coefficient and offset.
    d : float or 'auto'
        Roll-off exponent; ``'auto'`` chooses it with :func:`auto_d` first.
    **search
        Exponent search controls for ``d='auto'`` (see :func:`auto_d`).

    Returns
    -------
    numpy.ndarray
        float64 array of ``n // 2 + 1`` gains, one per frequency of
        :func:`rfft_frequencies`.

    Raises
    ------
    TypeError, ValueError
        As :func:`auto_d`, and for a ``d`` that is neither a number nor ``'auto'``.

    Examples
    --------
    >>> import vumo
    >>> vumo.gain("lowpass", 8.0, 8, 2.5, c=1.0, offset=0.0, d=1.0).round(3)
    array([1.   , 1.   , 1.   , 0.607, 0.223])
    """
    by_name = {"fc": fc, "fc_low": fc_low, "fc_high": fc_high}
    kind, n, cutoffs = _check_template_call(kind, fs, n, cutoffs, by_name)
    d_value = resolve_d(kind, fs, n, cutoffs, c, offset, d, search)
    return TEMPLATES[kind](fs, n, *cutoffs, c, offset, d_value)


def rfft_frequencies(fs: float, n: int) -> npt.NDArray[np.float64]:
    """Frequencies of the ``n // 2 + 1`` bins of a real FFT, on the grid of the templates.

    Parameters
    ----------
    fs : float
        Sampling rate.
    n : int
        Transform length, at least 2.

    Returns
    -------
    numpy.ndarray
        float64 array whose entry ``k`` is ``k * (fs / n)``, bit for bit the frequency at
        which the templates evaluate bin ``k``.

    Raises
    ------
    TypeError
        If ``n`` is not an integer.
    ValueError
        If ``fs`` is not finite, ``fs <= 0`` or ``n < 2``.

    Examples
    --------
    >>> import vumo
    >>> vumo.rfft_frequencies(8.0, 8)
    array([0., 1., 2., 3., 4.])
    """
    check_frequencies(fs, (), ())
    n = check_length(n)
    fs = float(fs)
    # Same tests, order and messages as the templates, so the two never disagree.
    if not fs > 0:
        raise ValueError("fs must be > 0")
    if n < 2:
        raise ValueError("n must be >= 2")
    # One step times k, not k * fs / n: the templates build their grid this way.
    return np.arange(n // 2 + 1, dtype=np.float64) * (fs / n)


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
    # The bins from the first to the last gain that is not zero: what a filter keeps of a
    # spectrum lies there, the rest is multiplied away.
    kept_bins: slice
    # Each gain beside itself, for the real and imaginary parts of a spectrum viewed as reals:
    # one contiguous multiply instead of two strided ones. Kept only up to INTERLEAVED_MAX_BINS,
    # where that saving is a visible share of the call; longer spectra are bound by memory
    # either way.
    interleaved: npt.NDArray[np.floating[Any]] | None


INTERLEAVED_MAX_BINS = 1 << 16


def _kept_bins(gains: npt.NDArray[np.floating[Any]]) -> slice:
    nonzero = np.flatnonzero(gains)
    if nonzero.size == 0:
        return slice(0, 0)
    return slice(int(nonzero[0]), int(nonzero[-1]) + 1)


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
    return Template(gains, _kept_bins(gains), interleaved)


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
        gains = _build(kind, fs, n, cutoffs, c, offset, d).astype(dtype)
        return Template(gains, _kept_bins(gains), None)
