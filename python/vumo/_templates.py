"""Gain templates from the core: the kinds and their cutoffs, the exponent searches, the grid,
and the templates built once per (filter, transform length, dtype) and shared.

Short signals filtered again and again (a stream of frames, a Dask array's blocks) would rebuild
the same template on every call; the cache keeps the last few, read-only so that no caller can
change what the next one gets, within a byte budget so that long transforms do not pile up.
"""

from __future__ import annotations

import math
import threading
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal, NamedTuple, Protocol, TypedDict

import numpy as np
import numpy.typing as npt

import _vumo_cpp
from vumo._checks import check_frequencies, check_length


class RollOff(NamedTuple):
    """The shape of a template's stop band: ``exp(-c * (distance + offset) ** d)``.

    ``distance`` is how far a bin lies past the cutoff, in the unit of ``fs``.

    Attributes
    ----------
    c : float
        Coefficient.
    offset : float
        Added to the distance.
    d : float
        Exponent.

    See Also
    --------
    design : the roll-off of a transition width and an attenuation.
    gain : the template of a roll-off.

    Notes
    -----
    The three values are the core's ``c``, ``offset`` and ``d``, in its order, so a roll-off
    goes wherever they do: ``_vumo_cpp.gain_lowpass(fs, n, fc, *roll_off)``, or
    ``vumo.lowpass(x, fs, fc, **roll_off._asdict())``.
    """

    c: float
    offset: float
    d: float


# The fields' own docstrings, which help() and the reference show beside the class's (a named
# tuple's field is otherwise "Alias for field number 0").
RollOff.c.__doc__ = "Coefficient: how fast the gain falls past the cutoff."
RollOff.offset.__doc__ = "Added to the distance past the cutoff."
RollOff.d.__doc__ = "Exponent of the distance: the larger, the steeper the fall."


Kind = Literal["lowpass", "highpass", "bandpass", "bandstop"]
KINDS: tuple[Kind, ...] = ("lowpass", "highpass", "bandpass", "bandstop")
CUTOFF_NAMES: dict[str, tuple[str, ...]] = {
    "lowpass": ("fc",),
    "highpass": ("fc",),
    "bandpass": ("fc_low", "fc_high"),
    "bandstop": ("fc_low", "fc_high"),
}
# The core's templates and searches; a bandstop is made of its lowpass and highpass ones.
TEMPLATES: dict[str, Callable[..., npt.NDArray[np.float64]]] = {
    "lowpass": _vumo_cpp.gain_lowpass,
    "highpass": _vumo_cpp.gain_highpass,
    "bandpass": _vumo_cpp.gain_bandpass,
}
SEARCHES: dict[str, Callable[..., float]] = {
    "lowpass": _vumo_cpp.auto_d_lowpass,
    "highpass": _vumo_cpp.auto_d_highpass,
    "bandpass": _vumo_cpp.auto_d_bandpass,
}


class SearchControls(TypedDict, total=False):
    """Controls of the exponent search, used when ``d="auto"``; see :func:`auto_d`.

    Every key is optional; a missing one takes its default.

    Attributes
    ----------
    initial_d : float
        The exponent the search starts from (default 10.0).
    d_increment : float
        What ``d`` grows by at each step (default 5.0).
    threshold : float
        The search stops once the gain step at the cutoff changes by no more than this
        between two steps (default 1e-4).
    max_iter : int
        The most steps taken (default 200); ``<= 0`` returns ``initial_d`` at once.
    max_d : float
        The search stops once ``d`` is beyond this (default 1e6).
    """

    initial_d: float
    d_increment: float
    threshold: float
    max_iter: int
    max_d: float


def core_gains(
    kind: Kind,
    fs: float,
    n: int,
    cutoffs: tuple[float, ...],
    roll_off: RollOff,
    high_roll_off: RollOff | None = None,
) -> npt.NDArray[np.float64]:
    """The float64 template of ``n`` bins' transform, from the core (cutoffs checked before).

    ``high_roll_off``: a band's high edge's roll-off where it differs from the low edge's
    ``roll_off``.
    """
    if kind == "bandstop":
        # 1.0 outside the stop band, and inside it the larger of the lowpass roll-off from
        # fc_low and the highpass roll-off from fc_high: both the core's values, unchanged.
        fc_low, fc_high = cutoffs
        below = TEMPLATES["lowpass"](fs, n, fc_low, *roll_off)
        above = TEMPLATES["highpass"](fs, n, fc_high, *(high_roll_off or roll_off))
        return np.maximum(below, above, out=below)
    if kind == "bandpass" and high_roll_off is not None:
        # The core's bandpass is the product of its highpass factor at fc_low and its lowpass
        # factor at fc_high; each edge's own factor, multiplied the same way, is the core's
        # formula with that edge's roll-off (a product by exactly 1.0 changes nothing).
        fc_low, fc_high = cutoffs
        upper = TEMPLATES["lowpass"](fs, n, fc_high, *high_roll_off)
        lower = TEMPLATES["highpass"](fs, n, fc_low, *roll_off)
        return np.multiply(upper, lower, out=upper)
    return TEMPLATES[kind](fs, n, *cutoffs, *roll_off)


def core_search(
    kind: Kind,
    fs: float,
    n: int,
    cutoffs: tuple[float, ...],
    c: float,
    offset: float,
    search: SearchControls,
) -> float:
    """The core's exponent search; for a bandstop, the larger of its two edges' exponents."""
    if kind == "bandstop":
        fc_low, fc_high = cutoffs
        lower = SEARCHES["lowpass"](fs, n, fc_low, c, offset, **search)
        upper = SEARCHES["highpass"](fs, n, fc_high, c, offset, **search)
        # NaN from either edge (a NaN control) is the answer, whichever edge it comes from.
        return math.nan if math.isnan(lower) or math.isnan(upper) else max(lower, upper)
    return SEARCHES[kind](fs, n, *cutoffs, c, offset, **search)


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

    See Also
    --------
    gain : the template on this grid, one gain per frequency.
    scipy.fft.rfftfreq : the same grid as ``k / (n * d)``, which may round differently.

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


class TemplateNotFinite(ValueError):
    """The core's template holds NaN or infinity for these parameters."""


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

    @property
    def nbytes(self) -> int:
        extra = 0 if self.interleaved is None else self.interleaved.nbytes
        return self.gains.nbytes + extra


INTERLEAVED_MAX_BINS = 1 << 16

# The cache holds templates up to this many bytes in all, and at most one larger than a quarter
# of that: long signals at a few lengths would otherwise keep several of tens of MiB each. The
# one just built stays even when it is larger than the budget on its own, so that repeated
# calls on one long signal build it once; it is then the only one kept.
CACHE_BYTES = 64 << 20


def _kept_bins(gains: npt.NDArray[np.floating[Any]]) -> slice:
    # A byte per bin rather than the int64 indices of every non-zero gain.
    nonzero = gains != 0
    first = int(np.argmax(nonzero))
    if not nonzero[first]:
        return slice(0, 0)
    return slice(first, len(gains) - int(np.argmax(nonzero[::-1])))


def _read_only(array: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.floating[Any]]:
    array.flags.writeable = False
    return array


class TemplateSource(Protocol):
    """What the cache builds a template from and keys it by: a hashable design (a filter's, or
    a notch's bands) that gives its float64 gains for a transform length."""

    @property
    def kind(self) -> str: ...

    def gains(self, n: int) -> npt.NDArray[np.float64]: ...

    def __hash__(self) -> int: ...


def build_template(spec: TemplateSource, n: int, dtype: np.dtype[Any]) -> Template:
    """The template of ``spec`` for a transform of ``n`` samples in ``dtype``, read-only.

    Raises :class:`TemplateNotFinite` when the gain holds NaN or infinity.
    """
    # The design's own gains: the core's template, or a product of several (notches).
    double = spec.gains(n)
    # NaN fs or cutoffs, or c, offset and d whose roll-off overflows or takes a root of a
    # negative number: every output sample would be NaN, so the caller says why instead.
    if not np.isfinite(double).all():
        raise TemplateNotFinite(spec.kind)
    # Narrower templates are the core's double-precision values rounded once; the double ones
    # are not kept for them.
    gains = _read_only(double if dtype == double.dtype else double.astype(dtype))
    del double
    interleaved = None
    if len(gains) <= INTERLEAVED_MAX_BINS:
        interleaved = _read_only(np.repeat(gains, 2))
    return Template(gains, _kept_bins(gains), interleaved)


class _TemplateCache:
    """The most recently used templates, up to ``budget`` bytes, safe across threads."""

    def __init__(self, budget: int) -> None:
        self.budget = budget
        self._entries: OrderedDict[tuple[TemplateSource, int, str], Template] = OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def get(self, spec: TemplateSource, n: int, dtype: np.dtype[Any]) -> Template:
        key = (spec, n, dtype.char)
        with self._lock:
            found = self._entries.get(key)
            if found is not None:
                self._entries.move_to_end(key)
                return found
        # Built outside the lock: another thread may build the same one meanwhile, and the
        # second to finish simply replaces the first.
        template = build_template(spec, n, dtype)
        with self._lock:
            self._drop(key)
            large = self.budget // 4
            if template.nbytes > large:
                # At most one large template: the new one replaces any other.
                for other in [k for k, kept in self._entries.items() if kept.nbytes > large]:
                    self._drop(other)
            while self._entries and self._bytes + template.nbytes > self.budget:
                self._drop(next(iter(self._entries)))
            self._entries[key] = template
            self._bytes += template.nbytes
        return template

    def _drop(self, key: tuple[TemplateSource, int, str]) -> None:
        dropped = self._entries.pop(key, None)
        if dropped is not None:
            self._bytes -= dropped.nbytes

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._bytes = 0

    @property
    def nbytes(self) -> int:
        return self._bytes

    def __len__(self) -> int:
        return len(self._entries)


TEMPLATE_CACHE = _TemplateCache(CACHE_BYTES)
