"""The kinds of filter in one table; the checks of a design's arguments that follow from it; a
filter's gain as a composition of its edges; and the templates built once per (filter,
transform length, dtype) and shared.

**The table.** Each kind is one :class:`KindRules` entry of :data:`KINDS`: the names of its
cutoffs (in increasing frequency) and what the command line says it does; its edges, the side
of each cutoff its stop band lies on (:data:`ABOVE`, :data:`BELOW`); and the core functions that
make its template and search its exponent, where the core has them. Everything else about a
kind is read from its edges: how their gains combine (a pass band between two edges is their
product, a stop band between them the larger of the two), which transitions fit (an edge that
stops above needs room up to ``fs / 2``, one that stops below room down to 0, two edges around
a stop band share it), how the automatic widths share a stop band, what a cutoff at or above
``fs / 2`` does, and where the plot draws each transition's end.

Adding a kind (a shelf, say) is one entry: its name in :data:`Kind`, a :class:`KindRules` in
:data:`KINDS` with its cutoffs, edges and command-line summary (and its core template and
search, or None to compose it from the lowpass and highpass edges), then the one-line public
filter beside the others in ``_filter.py`` and its name in ``__all__``. The command line gets
its subcommand from the table.

Each refusal names the arguments it is about apart from its text (``ArgumentError``), so that
the command line names its options in the same words.

**Responses.** A :class:`Response` is anything hashable that gives its float64 gains for a
transform of ``n`` samples (a new array, one gain per bin of :func:`rfft_frequencies`):

- :class:`Edge`: one cutoff, 1.0 on its pass side and the core's roll-off on the other;
- :class:`CoreTemplate`: a kind's whole template in one call of the core (one roll-off);
- :class:`Product`: factors multiplied in order (a bandpass's edges, notches);
- :class:`Larger`: the larger of parts at each bin (a bandstop's edges);
- :class:`Complement`: ``1 - G`` of another response (what it removes, kept).

:func:`kind_response` composes a kind from the table; a filter's design (``FilterSpec``), the
notches (``Notches``) and any composition of responses are responses themselves, so a new
filter is built by composing: ``Complement(spec)`` keeps what ``spec`` stops. The compositions
evaluate their parts' core templates and combine them with one exact NumPy operation each
(a product or maximum by exactly 1.0 changes nothing), so a composition of one edge is that
edge's template bit for bit.

**Templates.** :func:`template_of` turns a response's float64 gains into the read-only
:class:`Template` the engines multiply by, in their precision; the cache of the designs'
templates is ``_design.TEMPLATE_CACHE``.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final, Literal, NamedTuple, Protocol, TypedDict

import numpy as np
import numpy.typing as npt

import _vumo_cpp
from vumo._checks import (
    Argument,
    ArgumentError,
    ArgumentTypeError,
    Piece,
    check_frequencies,
    check_length,
    float_argument,
    integer_argument,
)

Kind = Literal["lowpass", "highpass", "bandpass", "bandstop"]
# The kinds of one edge and of two, for the signatures that differ by them.
OneEdgeKind = Literal["lowpass", "highpass"]
BandKind = Literal["bandpass", "bandstop"]
LOWPASS: Final = "lowpass"
HIGHPASS: Final = "highpass"
BANDPASS: Final = "bandpass"
BANDSTOP: Final = "bandstop"
# The notches, a filter of their own (a product of bandstops) rather than a kind of the table.
NOTCH: Final = "notch"
# What the command line's subcommands name: a kind, or the notches.
FilterName = Kind | Literal["notch"]

# The side of its cutoff an edge's stop band lies on: +1 above (a lowpass edge), -1 below (a
# highpass edge). The plot reads them as the direction in which a transition ends.
ABOVE = 1.0
BELOW = -1.0

# The core's template and exponent search of one edge, by the side it stops.
EDGE_TEMPLATES: dict[float, Callable[..., npt.NDArray[np.float64]]] = {
    ABOVE: _vumo_cpp.gain_lowpass,
    BELOW: _vumo_cpp.gain_highpass,
}
EDGE_SEARCHES: dict[float, Callable[..., float]] = {
    ABOVE: _vumo_cpp.auto_d_lowpass,
    BELOW: _vumo_cpp.auto_d_highpass,
}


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


@dataclass(frozen=True)
class KindRules:
    """What one kind of filter is.

    Attributes
    ----------
    name : str
        The kind's name, as ``design``, ``gain`` and the command line take it.
    cutoff_names : tuple of str
        Its cutoffs' argument names, in increasing frequency.
    stops : tuple of float
        For each cutoff, the side its stop band lies on: ``ABOVE`` or ``BELOW``.
    summary, example : str
        What the command line's subcommand does, and an example of its options.
    template, search : callable or None
        The core's template and exponent search of the whole kind, for one roll-off at every
        edge; None where the kind is composed of its edges (its exponent the larger of theirs).
    """

    name: Kind
    cutoff_names: tuple[str, ...]
    stops: tuple[float, ...]
    summary: str
    example: str
    template: Callable[..., npt.NDArray[np.float64]] | None
    search: Callable[..., float] | None

    @property
    def is_band(self) -> bool:
        """Two edges, which may take a width each."""
        return len(self.stops) == 2

    @property
    def stop_band_between(self) -> bool:
        """Whether the stop band lies between two edges, which share its width: their gains
        combine as the larger of the two, not as their product."""
        return self.stops == (ABOVE, BELOW)


KINDS: dict[str, KindRules] = {
    rules.name: rules
    for rules in (
        KindRules(
            LOWPASS, ("fc",), (ABOVE,),
            "keep frequencies up to --fc", "--fc 1k in.wav out.wav",
            _vumo_cpp.gain_lowpass, _vumo_cpp.auto_d_lowpass,
        ),
        KindRules(
            HIGHPASS, ("fc",), (BELOW,),
            "keep frequencies from --fc up", "--fc 0.5 --fs 100 in.npy out.npy",
            _vumo_cpp.gain_highpass, _vumo_cpp.auto_d_highpass,
        ),
        KindRules(
            BANDPASS, ("fc_low", "fc_high"), (BELOW, ABOVE),
            "keep frequencies from --fc-low to --fc-high",
            "--fc-low 300 --fc-high 3.4k -o filtered/ --plot png a.flac b.flac",
            _vumo_cpp.gain_bandpass, _vumo_cpp.auto_d_bandpass,
        ),
        KindRules(
            BANDSTOP, ("fc_low", "fc_high"), (ABOVE, BELOW),
            "remove frequencies from --fc-low to --fc-high",
            "--fc-low 45 --fc-high 55 --transition 2,5 hum.wav clean.wav",
            None, None,
        ),
    )
}  # fmt: skip

# The longest transform the core takes: its lengths are signed 64-bit integers.
LONGEST_TRANSFORM = (1 << 63) - 1
# With a transition, the attenuation reached at its end unless one is given: more than the
# range of 16-bit samples.
DEFAULT_ATTENUATION = 100.0
# The deepest attenuation a design takes, in dB. A float32 template keeps every bin beyond the
# transition at or below -attenuation dB only while 10 ** (-attenuation / 20) is a normal
# float32 (down to 1.18e-38, -758.6 dB): below, its rounding into the subnormals is no longer
# relative, and it was measured above -attenuation dB from 780 dB on (a float64 template
# holds to about -6000 dB). One limit for both precisions, below the float32 one.
MAX_ATTENUATION = 750.0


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


def rules_of(kind: object) -> KindRules:
    """The table's entry for ``kind``, refusing a name it does not hold."""
    rules = KINDS.get(kind) if isinstance(kind, str) else None
    if rules is None:
        names = [repr(name) for name in KINDS]
        known = f"{', '.join(names[:-1])} or {names[-1]}"
        raise ArgumentError(Argument("kind"), f" must be {known}, got {kind!r}")
    return rules


def check_kind(kind: object) -> Kind:
    return rules_of(kind).name


def check_cutoff_count(kind: Kind, cutoffs: tuple[object, ...]) -> None:
    names = KINDS[kind].cutoff_names
    if len(cutoffs) != len(names):
        raise TypeError(
            f"{kind} takes {len(names)} cutoff(s) ({', '.join(names)}), got {len(cutoffs)}"
        )


def check_cutoff_values(kind: Kind, fs: float, cutoffs: tuple[float, ...]) -> None:
    """The core's tests of the cutoffs and of fs, in its order and with its messages, for every
    kind (the ones the core does not know refused in their own names). Each names its
    arguments: the command line says ``--fc-low 3000 must be below --fc-high 300``."""
    names = KINDS[kind].cutoff_names
    if len(cutoffs) == 1:
        if cutoffs[0] <= 0.0:
            raise ArgumentError(
                Argument(names[0]),
                f" must be > 0 for {kind}",
                spoken=(Argument(names[0], f"{cutoffs[0]:g}"), " must be > 0"),
            )
    else:
        low, high = (Argument(name, f"{value:g}") for name, value in zip(names, cutoffs))
        if cutoffs[0] <= 0.0 or cutoffs[1] <= 0.0:
            negative = low if cutoffs[0] <= 0.0 else high
            raise ArgumentError(
                f"cutoffs must be > 0 for {kind}", spoken=(negative, " must be > 0")
            )
        if cutoffs[0] >= cutoffs[1]:
            raise ArgumentError(
                Argument(names[0]),
                " must be < ",
                Argument(names[1]),
                f" for {kind}",
                spoken=(low, " must be below ", high, ": swap them?"),
            )
    if fs <= 0.0:
        raise ArgumentError(Argument("fs"), " must be > 0")


def check_search_controls(search: tuple[tuple[str, Any], ...]) -> tuple[tuple[str, float], ...]:
    known = SearchControls.__annotations__
    unknown = sorted({name for name, _ in search} - set(known))
    if unknown:
        raise TypeError(
            f"unknown search control(s) {', '.join(unknown)}; expected some of " + ", ".join(known)
        )
    checked: list[tuple[str, float]] = []
    for name, value in search:
        if name == "max_iter":
            checked.append((name, _iteration_count(value)))
        else:
            checked.append((name, float_argument(name, value)))
    return tuple(checked)


def _iteration_count(value: object) -> int:
    count = integer_argument(value, "max_iter", "must be an integer")
    # The core counts in a C int.
    if not -(1 << 31) <= count < 1 << 31:
        raise ArgumentError(
            Argument("max_iter"), f" must be within the range of a 32-bit integer, got {count}"
        )
    return count


def cutoffs_named(kind: Kind, cutoffs: tuple[float, ...]) -> tuple[Piece, ...]:
    """ "the lowpass at fc=1000", its cutoffs named as arguments."""
    named = [Argument(name, f"{value:g}") for name, value in zip(KINDS[kind].cutoff_names, cutoffs)]
    pieces: list[Piece] = [f"the {kind} at ", named[0]]
    for argument in named[1:]:
        pieces += [", ", argument]
    return tuple(pieces)


def transition_named(widths: tuple[float, ...]) -> Argument:
    if len(widths) == 1 or widths[0] == widths[1]:
        return Argument("transition", f"{widths[0]:g}")
    return Argument("transition", f"({widths[0]:g}, {widths[1]:g})")


def check_transition_fits(
    kind: Kind, fs: float, cutoffs: tuple[float, ...], widths: tuple[float, float]
) -> None:
    """Refuse a transition that does not fit: ``widths`` are the low and the high edge's
    (the one edge of a lowpass or highpass both)."""
    rules = KINDS[kind]
    # The words of a refusal, made only for one.
    where = functools.partial(cutoffs_named, kind, cutoffs)
    given = functools.partial(transition_named, widths if rules.is_band else widths[:1])
    if rules.stop_band_between:
        low, high = widths
        if cutoffs[1] - cutoffs[0] < low + high:
            rule = (
                "fc_high - fc_low must be >= 2 * transition"
                if low == high
                else "the two widths must add up to at most fc_high - fc_low"
            )
            raise ArgumentError(
                given(),
                " does not fit ",
                *where(),
                f": its two roll-offs meet in the middle, so {rule}",
            )
        return
    # Each edge's own width (a lowpass's or highpass's one edge takes the first).
    for index, (name, side) in enumerate(zip(rules.cutoff_names, rules.stops)):
        fc, width = cutoffs[index], widths[index]
        if side == BELOW and fc - width < 0.0:
            raise ArgumentError(
                given(), " does not fit ", *where(),
                f": the roll-off below the cutoff needs {name} - transition >= 0",
            )  # fmt: skip
        if side == ABOVE and fc + width > fs / 2:
            raise ArgumentError(
                given(), " does not fit ", *where(),
                f": the roll-off above the cutoff needs {name} + transition <= fs/2 = {fs / 2:g}",
            )  # fmt: skip


def refuse_search_controls(search: tuple[tuple[str, Any], ...]) -> None:
    if search:
        names = ", ".join(name for name, _ in search)
        raise ArgumentTypeError(
            f"search controls ({names}) apply only with ", Argument("d", "'auto'")
        )


# ---------------------------------------------------------------------------------------------
# Responses: a filter's gain as a composition of edges


class Response(Protocol):
    """A gain as the template cache builds and keys it: hashable, and its float64 gains for a
    transform of ``n`` samples (one per bin of :func:`rfft_frequencies`), a new array that the
    caller may overwrite."""

    def gains(self, n: int) -> npt.NDArray[np.float64]: ...

    def __hash__(self) -> int: ...


@dataclass(frozen=True)
class Edge:
    """One edge: exactly 1.0 on its pass side of ``fc`` and the roll-off on the side it
    ``stops`` (``ABOVE``: a lowpass edge; ``BELOW``: a highpass edge), the core's template."""

    fs: float
    fc: float
    stops: float
    roll_off: RollOff

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        return EDGE_TEMPLATES[self.stops](self.fs, n, self.fc, *self.roll_off)


@dataclass(frozen=True)
class CoreTemplate:
    """A kind's whole template in one call of the core, with one roll-off at every edge: the
    same gains as its edges composed, in one pass."""

    rules: KindRules
    fs: float
    cutoffs: tuple[float, ...]
    roll_off: RollOff

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        assert self.rules.template is not None
        return self.rules.template(self.fs, n, *self.cutoffs, *self.roll_off)


@dataclass(frozen=True)
class Product:
    """The product of ``factors``' gains, in their order: a pass band between two edges, or
    notches one after the other. Outside a factor's stop band its gain is exactly 1.0, and a
    product by exactly 1.0 is exact."""

    factors: tuple[Response, ...]

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        return _folded(np.multiply, self.factors, n)


@dataclass(frozen=True)
class Larger:
    """The larger of ``parts``' gains at each bin: the stop band between two edges, which each
    pass the other's side (a lowpass edge below it, a highpass edge above it), both edges'
    values unchanged."""

    parts: tuple[Response, ...]

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        return _folded(np.maximum, self.parts, n)


def _folded(combine: np.ufunc, responses: tuple[Response, ...], n: int) -> npt.NDArray[np.float64]:
    """``responses``' gains combined by ``combine`` in their order, in the first one's array."""
    folded = responses[0].gains(n)
    for response in responses[1:]:
        combine(folded, response.gains(n), out=folded)
    return folded


@dataclass(frozen=True)
class Complement:
    """``1 - G``: what ``inner`` removes, kept, and what it keeps, removed. Exactly 0.0 where
    ``inner`` is exactly 1.0 (its pass band), and 1.0 where it is 0.0."""

    inner: Response

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        gains = self.inner.gains(n)
        return np.subtract(1.0, gains, out=gains)


def kind_response(
    rules: KindRules,
    fs: float,
    cutoffs: tuple[float, ...],
    roll_off: RollOff,
    high_roll_off: RollOff | None = None,
) -> Response:
    """A kind's gain as its edges compose it: ``roll_off`` at every edge, or at the low edge
    with ``high_roll_off`` at the high one. The core's template of the whole kind where it has
    one and one roll-off serves both edges: the same values, one pass."""
    if rules.template is not None and high_roll_off is None:
        return CoreTemplate(rules, fs, cutoffs, roll_off)
    roll_offs = (roll_off, high_roll_off or roll_off)
    edges = tuple(
        Edge(fs, fc, side, edge_roll_off)
        for fc, side, edge_roll_off in zip(cutoffs, rules.stops, roll_offs)
    )
    if len(edges) == 1:
        return edges[0]
    return Larger(edges) if rules.stop_band_between else Product(edges)


def core_search(
    kind: Kind,
    fs: float,
    n: int,
    cutoffs: tuple[float, ...],
    c: float,
    offset: float,
    search: SearchControls,
) -> float:
    """The core's exponent search; for a kind composed of its edges, the larger of the
    exponents its edges' searches choose."""
    rules = KINDS[kind]
    if rules.search is not None:
        return rules.search(fs, n, *cutoffs, c, offset, **search)
    exponents = [
        EDGE_SEARCHES[side](fs, n, fc, c, offset, **search)
        for fc, side in zip(cutoffs, rules.stops)
    ]
    # NaN from either edge (a NaN control) is the answer, whichever edge it comes from.
    return math.nan if any(map(math.isnan, exponents)) else max(exponents)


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
        raise ArgumentError(Argument("fs"), " must be > 0")
    if n < 2:
        raise ArgumentError(Argument("n"), " must be >= 2")
    # One step times k, not k * fs / n: the templates build their grid this way.
    return np.arange(n // 2 + 1, dtype=np.float64) * (fs / n)


class TemplateNotFinite(ValueError):
    """The core's template holds NaN or infinity for these parameters."""


@dataclass(frozen=True)
class Template:
    """A template in one dtype: one gain per bin, and for short transforms each gain twice."""

    gains: npt.NDArray[np.floating[Any]]
    # Each gain beside itself, for the real and imaginary parts of a spectrum viewed as reals:
    # the pass over the spectra multiplies them in one contiguous run instead of shuffling
    # each gain to both parts (measured: about half the time of that pass). Kept only up to
    # INTERLEAVED_MAX_BINS, where that saving is a visible share of the call; longer spectra
    # are bound by memory either way.
    interleaved: npt.NDArray[np.floating[Any]] | None

    @property
    def nbytes(self) -> int:
        extra = 0 if self.interleaved is None else self.interleaved.nbytes
        return self.gains.nbytes + extra


INTERLEAVED_MAX_BINS = 1 << 16


def _read_only(array: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.floating[Any]]:
    array.flags.writeable = False
    return array


def template_of(double: npt.NDArray[np.float64], dtype: np.dtype[Any]) -> Template:
    """The read-only template in ``dtype`` of a response's float64 gains ``double`` (which it
    may take over).

    Raises :class:`TemplateNotFinite` when the gain holds NaN or infinity.
    """
    # NaN fs or cutoffs, or c, offset and d whose roll-off overflows or takes a root of a
    # negative number: every output sample would be NaN, so the caller says why instead.
    if not np.isfinite(double).all():
        raise TemplateNotFinite()
    # Narrower templates are the core's double-precision values rounded once; the double ones
    # are not kept for them.
    gains = _read_only(double if dtype == double.dtype else double.astype(dtype))
    del double
    interleaved = None
    if len(gains) <= INTERLEAVED_MAX_BINS:
        interleaved = _read_only(np.repeat(gains, 2))
    return Template(gains, interleaved)
