"""Notches: a line and its harmonics removed in one pass, the product of one bandstop per line.

Each notch is a designed bandstop around its frequency; their templates are multiplied into one,
so the signal goes through one forward and one inverse transform per frame whatever the number
of notches. Outside every notch's band each factor is exactly 1.0, and a product by exactly 1.0
is exact: there the gain is exactly 1.0, as one bandstop's is outside its band.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from vumo._checks import Argument, ArgumentError, float_argument, user_stacklevel
from vumo._design import FilterSpec, filter_spec, number_text, ringing_widths
from vumo._design_checks import DEFAULT_ATTENUATION, positive_number
from vumo._filter import FloatArray, apply_filter
from vumo._lengths import Pad
from vumo._overlap import Method

# A notch's default width, as a share of its frequency: 2%, so that a harmonic's notch widens
# with it, as a drifting line's harmonics drift. With the default transition (a quarter of the
# width on each side) the stop band at full depth spans +-0.5% of the frequency: +-0.25 Hz at
# 50 Hz, beyond the mains' usual drift.
WIDTH_SHARE = 1.0 / 50.0
# The default transition, as a share of each notch's width.
TRANSITION_SHARE = 1.0 / 4.0


@dataclass(frozen=True)
class NotchSpec(FilterSpec):
    """The design of several notches as one filter: the bandstops ``bands`` (one per notch, in
    increasing frequency), whose templates multiply into one.

    It goes wherever a filter's design goes (the template cache, both engines,
    :class:`~vumo.BlockFilter`, the Dask tasks): ``kind`` is ``"bandstop"``, ``cutoffs`` are
    every band's two edges in order, ``transition`` the narrowest band's, and its ringing the
    longest band's. ``c``, ``offset`` and ``d`` are the first band's; the template is the
    product of the bands' templates, not one roll-off.
    """

    freqs: tuple[float, ...] = ()
    widths: tuple[float, ...] = ()
    bands: tuple[FilterSpec, ...] = ()
    _notch_hash: int = field(default=0, init=False, compare=False, repr=False)

    def __post_init__(self) -> None:
        super().__post_init__()
        object.__setattr__(self, "_notch_hash", hash((self.fs, self.bands)))

    def __hash__(self) -> int:
        return self._notch_hash

    def __reduce__(self) -> tuple[Any, ...]:
        # The bands rebuild themselves where they land, as any design does.
        return (_from_bands, (self.fs, self.freqs, self.widths, self.bands, self.automatic))

    @property
    def cutoff_names(self) -> tuple[str, ...]:
        return tuple(
            name for f in self.freqs for name in (f"{number_text(f)} low", f"{number_text(f)} high")
        )

    @property
    def ringing_samples(self) -> int | None:
        """The ringing of the notches together: the narrowest transition's, as deep as the
        attenuation and ``20 log10`` of the notches' count.

        Outside its band each factor is exactly 1.0, so the product is 1.0 less the sum of
        the bands' complements, whose tails add up: each is allowed ``1 / count`` of the
        bound. A band designed for ``A`` dB rings less beyond a reach than one designed for
        more, so at the reach of ``A + 20 log10(count)`` dB each tail is within its share.
        """
        narrowest = min(min(band.edge_transitions or (math.inf,)) for band in self.bands)
        depth = (self.attenuation or 0.0) + 20 * math.log10(len(self.bands))
        return math.ceil(ringing_widths(depth) * self.fs / narrowest)

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        """The product of the bands' templates for a transform of ``n`` samples, in the bands'
        order, each factor the core's bandstop template."""
        product = self.bands[0].gains(n)
        for band in self.bands[1:]:
            np.multiply(product, band.gains(n), out=product)
        return product

    def at_rate(self, fs: float) -> NotchSpec:
        """The same notches at the rate ``fs``, band by band."""
        bands = tuple(band.at_rate(fs) for band in self.bands)
        return _from_bands(fs, self.freqs, self.widths, bands, self.automatic)

    def describe(self, shape: bool = True) -> str:
        """One line: "notch at 50, 100 Hz (fs = 1000), widths 1, 2, transitions 0.25, 0.5,
        attenuation 100 dB"."""
        text = f"notch at {_numbers(self.freqs)} Hz (fs = {number_text(self.fs)})"
        if not shape:
            return text
        transitions = tuple((band.edge_transitions or (0.0,))[0] for band in self.bands)
        return (
            f"{text}, widths {_numbers(self.widths)}, transitions {_numbers(transitions)}, "
            f"attenuation {number_text(self.attenuation or 0.0)} dB"
        )


def _numbers(values: tuple[float, ...]) -> str:
    return ", ".join(number_text(value) for value in values)


def _from_bands(
    fs: float,
    freqs: tuple[float, ...],
    widths: tuple[float, ...],
    bands: tuple[FilterSpec, ...],
    automatic: bool = False,
) -> NotchSpec:
    first = bands[0]
    narrowest = min(bands, key=lambda band: band.transition or math.inf)
    return NotchSpec(
        kind="bandstop",
        fs=fs,
        cutoffs=tuple(edge for band in bands for edge in band.cutoffs),
        c=first.c,
        offset=first.offset,
        d=first.d,
        transition=narrowest.transition,
        attenuation=first.attenuation,
        automatic=automatic,
        freqs=freqs,
        widths=widths,
        bands=bands,
    )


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
) -> NotchSpec:
    """The validated design of notches at ``freqs``, as :func:`notch` takes its arguments."""
    rate = positive_number("fs", fs)
    given = np.atleast_1d(np.asarray(freqs, dtype=object))
    if given.ndim != 1 or len(given) == 0:
        raise ValueError(f"freqs must be one frequency or a sequence of them, got {freqs!r}")
    lines = [float_argument("freqs", value) for value in given]
    for line in lines:
        if not (math.isfinite(line) and 0 < line < rate / 2):
            raise ArgumentError(
                "each of ",
                Argument("freqs"),
                f" must lie between 0 and fs/2 = {rate / 2:g}, got {line!r} (are fs and freqs "
                "in the same unit?)",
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
    depth = DEFAULT_ATTENUATION if attenuation is None else attenuation
    order = sorted(range(count), key=lambda i: lines[i])
    bands: list[FilterSpec] = []
    for i in order:
        line, span = lines[i], spans[i]
        low, high = line - span / 2, line + span / 2
        if not (low > 0 and high < rate / 2):
            raise ValueError(
                f"the notch at {line:g} of width {span:g} must lie between 0 and fs/2 = "
                f"{rate / 2:g}, from {low:g} to {high:g}"
            )
        if bands and bands[-1].cutoffs[1] > low:
            raise ValueError(
                f"the notches at {lines[order[len(bands) - 1]]:g} and {line:g} overlap: "
                "give different frequencies or narrower widths"
            )
        try:
            band = filter_spec(
                "bandstop", rate, (low, high), transition=transitions[i], attenuation=depth
            )
        except ValueError as error:
            raise ValueError(f"the notch at {line:g}: {error}") from None
        bands.append(band)
    # The default transitions pad by at most the signal's length, as the other filters'
    # automatic transitions do (a notch at 1 Hz rings for 1000 s at 100 dB).
    automatic = isinstance(transition, str) and transition == "auto"
    return _from_bands(
        rate,
        tuple(lines[i] for i in order),
        tuple(spans[i] for i in order),
        tuple(bands),
        automatic,
    )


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


def warn_if_shorter_than_a_notch(spec: NotchSpec, n: object) -> None:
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
                f"the notch at {number_text(line)} Hz rings for {seconds:.4g} s, longer than "
                f"the signal's {n / spec.fs:.4g} s: it removes its line only in part; it fits "
                f"a signal of at least {seconds:.4g} s",
                UserWarning,
                stacklevel=user_stacklevel(),
            )
            return
