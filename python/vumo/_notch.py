"""Notches: a line and its harmonics removed in one pass, the product of one bandstop per line.

Each notch is a designed bandstop around its frequency; their templates are multiplied into one,
so the signal goes through one forward and one inverse transform per frame whatever the number
of notches. Outside every notch's band each factor is exactly 1.0, and a product by exactly 1.0
is exact: there the gain is exactly 1.0, as one bandstop's is outside its band.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import ClassVar, Literal

import numpy as np
import numpy.typing as npt

from vumo._checks import (
    Argument,
    ArgumentError,
    NamesArguments,
    float_argument,
    is_quiet,
    number_text,
    positive_number,
    user_stacklevel,
    warn_if_quiet,
)
from vumo._design import (
    Composed,
    FilterSpec,
    Pad,
    attenuation_depth,
    filter_spec,
    ringing_widths,
)
from vumo._filter import FloatArray, apply_filter
from vumo._kinds import (
    BANDSTOP,
    DEFAULT_ATTENUATION,
    NOTCH,
    Product,
    cutoffs_named,
    transition_named,
)
from vumo._plan import Method

# A notch's default width, as a share of its frequency: 2%, so that a harmonic's notch widens
# with it, as a drifting line's harmonics drift. With the default transition (a quarter of the
# width on each side) the stop band at full depth spans +-0.5% of the frequency: +-0.25 Hz at
# 50 Hz, beyond the mains' usual drift.
WIDTH_SHARE = 1.0 / 50.0
# The default transition, as a share of each notch's width.
TRANSITION_SHARE = 1.0 / 4.0


@dataclass(frozen=True)
class Notches(Composed):
    """The design of several notches as one filter: the product of the bandstops ``bands``
    (one per notch, in increasing frequency), each designed with its own transition.

    It goes wherever a filter's design goes (the template cache, both engines,
    :class:`~vumo.BlockFilter`, the Dask tasks, the command line's messages and plot), and
    describes, warns and is drawn as the notches it is.

    Its ringing is the narrowest transition's, as deep as the attenuation and ``20 log10`` of
    the notches' count. Outside its band each factor is exactly 1.0, so the product is 1.0
    less the sum of the bands' complements, whose tails add up: each is allowed ``1 / count``
    of the bound. A band designed for ``A`` dB rings less beyond a reach than one designed
    for more, so at the reach of ``A + 20 log10(count)`` dB each tail is within its share.
    """

    freqs: tuple[float, ...] = ()
    widths: tuple[float, ...] = ()
    # The default transitions: padding capped at the signal's length, as any picked one's.
    automatic: bool = False
    removes_bands: ClassVar[bool] = True

    def __post_init__(self) -> None:
        super().__post_init__()
        narrowest = min(min(band.edge_transitions or (math.inf,)) for band in self.bands)
        depth = (self.attenuation or 0.0) + 20 * math.log10(len(self.bands))
        object.__setattr__(
            self, "ringing_samples", math.ceil(ringing_widths(depth) * self.fs / narrowest)
        )

    def at_rate(self, fs: float) -> Notches:
        """The same notches at the rate ``fs``, band by band."""
        bands = tuple(band.at_rate(fs) for band in self.bands)
        return Notches(
            Product(bands), fs, bands, self.name, self.freqs, self.widths, self.automatic
        )

    def labels(self) -> tuple[tuple[float, str], ...]:
        """Each notch's frequency, written over its middle."""
        return tuple((f, "center") for f in self.freqs)

    def warn_about_the_result(self, kept_db: float | None) -> None:
        """Warn when the call kept almost none of its input's energy (a signal that is nothing
        but the lines), naming the notches. No notch reaches ``fs / 2``: nothing else to say."""
        if not is_quiet(kept_db):
            return
        unit = " Hz" if self.fs >= 1000 else ""
        what = f"notch at {_numbers(self.freqs)}{unit} (fs = {number_text(self.fs)})"
        warn_if_quiet(kept_db, what, "freqs")

    def describe(self, shape: bool = True, n: int | None = None) -> str:
        """One line: "notch at 50, 100 Hz (fs = 1000), widths 1, 2, transitions 0.25, 0.5,
        attenuation 100 dB" (whatever the transform length ``n``)."""
        text = f"{NOTCH} at {_numbers(self.freqs)} Hz (fs = {number_text(self.fs)})"
        if not shape:
            return text
        transitions = tuple((band.edge_transitions or (0.0,))[0] for band in self.bands)
        return (
            f"{text}, widths {_numbers(self.widths)}, transitions {_numbers(transitions)}, "
            f"attenuation {number_text(self.attenuation or 0.0)} dB"
        )


def _numbers(values: tuple[float, ...]) -> str:
    return ", ".join(number_text(value) for value in values)


def _per_notch(name: str, value: object, count: int) -> tuple[float, ...]:
    """One positive finite value per notch: ``value`` for all, or one each."""
    values = np.atleast_1d(np.asarray(value, dtype=object))
    if values.ndim != 1 or len(values) not in (1, count):
        raise ArgumentError(
            Argument(name), f" must be one number or one per frequency ({count}), got {value!r}"
        )
    # Each converted first, then each checked: a value that is not a number is named first.
    numbers = [float_argument(name, item) for item in values]
    for number in numbers:
        positive_number(name, number)
    return tuple(numbers * count if len(numbers) == 1 else numbers)


def notch_spec(
    fs: object,
    freqs: object,
    widths: object = None,
    transition: object = "auto",
    attenuation: object = None,
) -> Notches:
    """The validated design of notches at ``freqs``, as :func:`notch` takes its arguments."""
    notches = _notches(positive_number("fs", fs), freqs, widths, transition, attenuation)
    assert notches is not None
    return notches


def check_notches(
    freqs: object, widths: object = None, transition: object = "auto", attenuation: object = None
) -> None:
    """The checks of :func:`notch_spec` that need no rate: the command line's, before any file
    (and its rate) is read. Its refusals cite no rate."""
    _notches(None, freqs, widths, transition, attenuation)


def _notches(
    rate: float | None, freqs: object, widths: object, transition: object, attenuation: object
) -> Notches | None:
    """The design of the notches at the rate ``rate``; with None, their checks that need no
    rate alone, and no design."""
    given = np.atleast_1d(np.asarray(freqs, dtype=object))
    if given.ndim != 1 or len(given) == 0:
        raise ArgumentError(
            Argument("freqs"), f" must be one frequency or a sequence of them, got {freqs!r}"
        )
    lines = [float_argument("freqs", value) for value in given]
    nyquist = math.inf if rate is None else rate / 2
    for line in lines:
        if not (math.isfinite(line) and 0 < line < nyquist):
            where = "above 0" if rate is None else f"between 0 and fs/2 = {nyquist:g}"
            raise ArgumentError(
                "each of ",
                Argument("freqs"),
                f" must lie {where}, got {line!r} (are fs and freqs in the same unit?)",
            )
    count = len(lines)
    if widths is None:
        spans = tuple(line * WIDTH_SHARE for line in lines)
    else:
        spans = _per_notch("widths", widths, count)
    if transition is None:
        raise ArgumentError(
            "notch needs a designed transition: ",
            Argument("transition", "'auto'"),
            " (a quarter of each width), a width, or one per frequency",
        )
    if isinstance(transition, str) and transition == "auto":
        transitions = tuple(span * TRANSITION_SHARE for span in spans)
    else:
        transitions = _per_notch("transition", transition, count)
    order = sorted(range(count), key=lambda i: lines[i])
    edges: list[tuple[float, float]] = []
    for i in order:
        line, span, width = lines[i], spans[i], transitions[i]
        low, high = line - span / 2, line + span / 2
        if not (low > 0 and high < nyquist):
            where = "above 0" if rate is None else f"between 0 and fs/2 = {nyquist:g}"
            raise ValueError(
                f"the notch at {line:g} of width {span:g} must lie {where}, from {low:g} to "
                f"{high:g}"
            )
        if edges and edges[-1][1] > low:
            raise ValueError(
                f"the notches at {lines[order[len(edges) - 1]]:g} and {line:g} overlap: "
                "give different frequencies or narrower widths"
            )
        try:
            attenuation_depth(attenuation)
        except NamesArguments as error:
            raise error.prefixed(f"the notch at {line:g}: ") from None
        if high - low < width + width:
            # The bandstop's own refusal, and on the command line the notch's words.
            raise ArgumentError(
                f"the notch at {line:g}: ",
                transition_named((width,)),
                " does not fit ",
                *cutoffs_named(BANDSTOP, (low, high)),
                ": its two roll-offs meet in the middle, so fc_high - fc_low must be >= 2 * "
                "transition",
                spoken=(
                    f"the notch at {line:g} of width {span:g}: ",
                    Argument("transition", f"{width:g}"),
                    f" does not fit: a notch's transition is at most half its width, {span / 2:g}",
                ),
            )
        edges.append((low, high))
    if rate is None:
        return None
    depth = DEFAULT_ATTENUATION if attenuation is None else attenuation
    bands: list[FilterSpec] = []
    for i, (low, high) in zip(order, edges):
        try:
            band = filter_spec(
                BANDSTOP, rate, (low, high), transition=transitions[i], attenuation=depth
            )
        except NamesArguments as error:
            raise error.prefixed(f"the notch at {lines[i]:g}: ") from None
        except ValueError as error:
            raise ValueError(f"the notch at {lines[i]:g}: {error}") from None
        bands.append(band)
    designs = tuple(bands)
    freqs = tuple(lines[i] for i in order)
    # The default transitions pad by at most the signal's length, as the other filters'
    # automatic transitions do (a notch at 1 Hz rings for 1000 s at 100 dB).
    automatic = isinstance(transition, str) and transition == "auto"
    spans_in_order = tuple(spans[i] for i in order)
    return Notches(Product(designs), rate, designs, NOTCH, freqs, spans_in_order, automatic)


def notch(
    x: npt.ArrayLike,
    fs: float,
    freqs: float | npt.ArrayLike,
    *,
    widths: float | npt.ArrayLike | None = None,
    transition: float | npt.ArrayLike | Literal["auto"] = "auto",
    attenuation: float | None = None,
    axis: int = -1,
    check_finite: bool = True,
    pad: Pad = "fast",
    method: Method = None,
    workers: int | None = None,
) -> FloatArray:
    """Remove narrow bands around ``freqs``: a line and its harmonics, in one pass.

    Each notch is a bandstop from ``f - width / 2`` to ``f + width / 2`` with a designed
    transition on either side; the spectrum is multiplied once by the product of their
    templates, so the signal is transformed once forward and once back (per block of the
    block engine) whatever the number of notches.

    Parameters
    ----------
    x : array_like
        Real signal, as :func:`lowpass` takes it (a Dask array too).
    fs : float
        Sampling rate; frequencies, widths and transitions are in the same unit.
    freqs : float or array_like
        The frequencies to remove, each between 0 and ``fs / 2``, in any order.
    widths : float or array_like, optional
        Each notch's width, from the edge where its gain leaves 1.0 to the other: one for all
        or one per frequency. Default: 2% of each frequency (1 Hz at 50 Hz, 4 Hz at 200 Hz),
        so that harmonics, which drift as many times as their line, get as many times the
        room. Notches may touch but not overlap.
    transition : 'auto', float or array_like, optional
        Width of each side's roll-off, from 1.0 to ``-attenuation`` dB: one for all or one
        per frequency, at most half of its notch's width. ``'auto'`` (default): a quarter of
        each notch's width, so that the middle half of each notch is at full depth.
    attenuation : float, optional
        Depth in dB at the end of each transition and between them, > 0 (default 100).
    axis, check_finite, pad, method, workers
        As in :func:`lowpass`. The ringing, and so the padding and the blocks of
        ``method='overlap'``, is the narrowest transition's, for a depth of ``attenuation +
        20 log10(count)`` dB (see Notes). With the default transitions, ``pad='fast'`` pads
        by at most the signal's own length, as the other filters' automatic transitions do;
        given transitions pad by the full ringing. ``method='multirate'`` (taken by default
        where it is the cheaper, as for mains hum at 48 kHz) removes the band up to the
        highest notch at a lower rate.

    Returns
    -------
    numpy.ndarray
        The filtered signal, as :func:`lowpass` returns it.

    Raises
    ------
    TypeError
        For the signal, ``pad`` or ``workers``, as :func:`lowpass`, or a frequency, width or
        transition that is not a number.
    ValueError
        For the signal and the options, as :func:`lowpass`; no frequencies, a frequency not
        between 0 and ``fs / 2``, a notch reaching 0 or ``fs / 2``, notches that overlap, a
        width or transition not finite and > 0 (or not one per frequency), a transition
        wider than half its notch, or ``transition=None`` (a notch is always designed).

    Warns
    -----
    UserWarning
        As :func:`lowpass`: the axis, and a call that keeps almost none of the signal's
        energy (a signal that is nothing but the lines). And when the signal is shorter than
        a notch's ringing (``5 / transition`` at 100 dB: 1000 s for the default notch at
        1 Hz) with the default transitions and ``pad``: the padding, at most the signal's
        length, does not cover it, and the line is removed only in part; the warning names
        the notch and the shortest signal it fits.

    See Also
    --------
    bandstop : one band, with a transition per edge.
    BlockFilter.notch : the same notches on a signal that arrives in pieces.

    Notes
    -----
    The gain is the product of the notches' bandstop templates (each as :func:`gain` gives
    ``gain("bandstop", fs, n, f - width / 2, f + width / 2, transition=t)``), in increasing
    frequency: exactly 1.0 outside every notch, since a product by exactly 1.0 is exact, and
    at most ``-attenuation`` dB from ``f - width / 2 + t`` to ``f + width / 2 - t``.

    Outside its band each factor is exactly 1.0, so the product is 1.0 less the sum of the
    bands' complements, and their tails beyond the ringing add up. The ringing allowed for is
    therefore that of ``attenuation + 20 log10(count)`` dB (one notch: 5 / t at 100 dB; four:
    8 / t; 400: 27 / t): each tail within ``1 / count`` of the bound, so that
    ``method='overlap'``, ``'multirate'`` and ``'whole'`` agree within ``max(10 **
    (-(attenuation - 20) / 20), 64 * eps)`` of the signal's peak for any number of notches.

    Examples
    --------
    >>> import numpy as np
    >>> import vumo
    >>> fs = 1000.0
    >>> t = np.arange(20_000) / fs
    >>> tone = np.sin(2 * np.pi * 7 * t)
    >>> hum = sum(0.3 * np.sin(2 * np.pi * f * t) for f in (50, 100, 150, 200))
    >>> y = vumo.notch(tone + hum, fs, [50, 100, 150, 200], widths=4.0)  # transitions of 1
    >>> middle = slice(5_000, -5_000)  # 5 / 1 s from either end: past the edges' ringing
    >>> bool(np.abs(y - tone)[middle].max() < 1e-5)
    True
    """
    spec = notch_spec(fs, freqs, widths, transition, attenuation)
    filtered = apply_filter(spec, x, axis, pad, workers, check_finite, method)
    if spec.automatic and isinstance(pad, str) and pad == "fast":
        warn_if_shorter_than_a_notch(spec, filtered.shape[axis])
    return filtered


def warn_if_shorter_than_a_notch(spec: Notches, n: object) -> None:
    """Warn where the signal is shorter than a notch's ringing, which the default padding
    then does not cover: its ends wrap into each other, and the line is removed only in
    part."""
    if not isinstance(n, int):
        return  # a Dask array whose length is not known yet
    for line, band in zip(spec.freqs, spec.bands, strict=True):
        ringing = band.ringing_samples
        if ringing is not None and n < ringing:
            seconds = ringing / spec.fs
            warnings.warn(
                f"the notch at {number_text(line)} Hz rings for {seconds:.6g} s, longer than "
                f"the signal's {n / spec.fs:.6g} s: it removes its line only in part; it fits "
                f"a signal of at least {seconds:.6g} s",
                UserWarning,
                stacklevel=user_stacklevel(),
            )
            return
