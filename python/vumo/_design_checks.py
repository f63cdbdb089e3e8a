"""The checks of a design's arguments: the kind and its cutoffs, the transition's widths and
whether they fit, the attenuation and the search controls.

Each refusal names the arguments it is about apart from its text (``ArgumentError``), so that
the command line names its options in the same words.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from vumo._checks import (
    Argument,
    ArgumentError,
    Piece,
    float_argument,
    integer_argument,
)
from vumo._templates import CUTOFF_NAMES, KINDS, Kind, SearchControls

# With a transition, the attenuation reached at its end unless one is given: more than the
# range of 16-bit samples.
DEFAULT_ATTENUATION = 100.0
# The deepest attenuation a design takes, in dB. A float32 template keeps every bin beyond the
# transition at or below -attenuation dB only while 10 ** (-attenuation / 20) is a normal
# float32 (down to 1.18e-38, -758.6 dB): below, its rounding into the subnormals is no longer
# relative, and it was measured above -attenuation dB from 780 dB on (a float64 template
# holds to about -6000 dB). One limit for both precisions, below the float32 one.
MAX_ATTENUATION = 750.0


def check_kind(kind: str) -> Kind:
    for known in KINDS:
        if kind == known:
            return known
    raise ValueError(f"kind must be 'lowpass', 'highpass', 'bandpass' or 'bandstop', got {kind!r}")


def check_cutoff_count(kind: Kind, cutoffs: tuple[object, ...]) -> None:
    names = CUTOFF_NAMES[kind]
    if len(cutoffs) != len(names):
        raise TypeError(
            f"{kind} takes {len(names)} cutoff(s) ({', '.join(names)}), got {len(cutoffs)}"
        )


def check_cutoff_values(kind: Kind, fs: float, cutoffs: tuple[float, ...]) -> None:
    """The core's tests of the cutoffs and of fs, in its order and with its messages, for every
    kind: the bandstop, which the core does not know, is refused in its own name."""
    if kind in ("lowpass", "highpass"):
        if cutoffs[0] <= 0.0:
            raise ValueError(f"fc must be > 0 for {kind}")
    else:
        fc_low, fc_high = cutoffs
        if fc_low <= 0.0 or fc_high <= 0.0:
            raise ValueError(f"cutoffs must be > 0 for {kind}")
        if fc_low >= fc_high:
            raise ValueError(f"fc_low must be < fc_high for {kind}")
    if fs <= 0.0:
        raise ValueError("fs must be > 0")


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
        raise ValueError(f"max_iter must be within the range of a 32-bit integer, got {count}")
    return count


def cutoffs_named(kind: Kind, cutoffs: tuple[float, ...]) -> tuple[Piece, ...]:
    """ "the lowpass at fc=1000", its cutoffs named as arguments."""
    named = [Argument(name, f"{value:g}") for name, value in zip(CUTOFF_NAMES[kind], cutoffs)]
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
    where = cutoffs_named(kind, cutoffs)
    low, high = widths
    given = transition_named(widths if kind in ("bandpass", "bandstop") else (low,))
    if kind == "bandstop":
        if cutoffs[1] - cutoffs[0] < low + high:
            rule = (
                "fc_high - fc_low must be >= 2 * transition"
                if low == high
                else "the two widths must add up to at most fc_high - fc_low"
            )
            raise ArgumentError(
                given,
                " does not fit ",
                *where,
                f": its two roll-offs meet in the middle, so {rule}",
            )
        return
    if kind in ("highpass", "bandpass") and cutoffs[0] - low < 0.0:
        name = CUTOFF_NAMES[kind][0]
        raise ArgumentError(
            given, " does not fit ", *where,
            f": the roll-off below the cutoff needs {name} - transition >= 0",
        )  # fmt: skip
    if kind in ("lowpass", "bandpass") and cutoffs[-1] + high > fs / 2:
        name = CUTOFF_NAMES[kind][-1]
        raise ArgumentError(
            given, " does not fit ", *where,
            f": the roll-off above the cutoff needs {name} + transition <= fs/2 = {fs / 2:g}",
        )  # fmt: skip


def edge_widths(kind: Kind, transition: object) -> tuple[float, float]:
    """The low and the high edge's widths as given: one width for both, or a band's pair."""
    if isinstance(transition, (tuple, list)) or (
        isinstance(transition, np.ndarray) and transition.ndim > 0
    ):
        if kind not in ("bandpass", "bandstop"):
            raise TypeError(
                f"a pair of transitions is for a band's two edges; a {kind} takes one width"
            )
        if len(transition) != 2:
            raise ValueError(
                "transition takes one width or a (low edge, high edge) pair, "
                f"got {len(transition)} values"
            )
        low, high = transition
        return positive_number("transition", low), positive_number("transition", high)
    width = positive_number("transition", transition)
    return width, width


def positive_number(name: str, value: object) -> float:
    number = float_argument(name, value)
    if not (math.isfinite(number) and number > 0):
        raise ArgumentError(Argument(name), f" must be finite and > 0, got {number!r}")
    return number


def refuse_search_controls(search: tuple[tuple[str, Any], ...]) -> None:
    if search:
        names = ", ".join(name for name, _ in search)
        raise TypeError(f"search controls ({names}) apply only with d='auto'")


def attenuation_depth(attenuation: object) -> float:
    """The attenuation in dB, ``DEFAULT_ATTENUATION`` for None: finite, > 0 and at most
    ``MAX_ATTENUATION``."""
    if attenuation is None:
        return DEFAULT_ATTENUATION
    depth = positive_number("attenuation", attenuation)
    if depth > MAX_ATTENUATION:
        raise ArgumentError(
            Argument("attenuation", repr(depth)),
            f" is deeper than a design goes, {MAX_ATTENUATION:g} dB at most: beyond, a float32 "
            "template's smallest gains round above it",
        )
    return depth
