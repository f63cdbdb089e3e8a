"""A filter's design as one value: its kind, rate and cutoffs, and its roll-off, given as the
core's ``c``, ``offset`` and ``d`` or as a transition width (one per edge of a band, or picked
by :func:`auto_transition`) and an attenuation.

The value is validated once and the transition turned into a roll-off once; with a transform
length and a dtype it is the key of the template cache, it travels in the Dask tasks, and it
describes the filter in one line for the command line.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import sys
import threading
import warnings
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, ClassVar, Final, Literal, Protocol, cast, overload

import numpy as np
import numpy.typing as npt

from vumo._checks import (
    Argument,
    ArgumentError,
    ArgumentTypeError,
    check_frequencies,
    check_length,
    float_argument,
    is_quiet,
    number_text,
    positive_number,
    refuse_non_real,
    user_stacklevel,
    warn_about_the_cutoffs,
    warn_if_quiet,
)
from vumo._kinds import (
    BELOW,
    DEFAULT_ATTENUATION,
    KINDS,
    LONGEST_TRANSFORM,
    MAX_ATTENUATION,
    BandKind,
    Complement,
    Kind,
    OneEdgeKind,
    Response,
    RollOff,
    SearchControls,
    Template,
    TemplateNotFinite,
    check_cutoff_count,
    check_cutoff_values,
    check_kind,
    check_search_controls,
    check_transition_fits,
    core_search,
    cutoffs_named,
    kind_response,
    refuse_search_controls,
    template_of,
    transition_named,
)

if TYPE_CHECKING:
    from typing_extensions import Unpack

# The explicit roll-off: what a filter takes with ``transition=None``, or where no automatic
# transition fits.
EXPLICIT_ROLL_OFF = RollOff(0.9, 1.0, 50.0)
# Its former name, which the tests of the public signatures read.
DEFAULT_ROLL_OFF = EXPLICIT_ROLL_OFF
# What a ``pad`` argument takes: 'fast', 'none' or a transform length.
Pad = Literal["fast", "none"] | int


class _DefaultTransition(str):
    """The ``transition`` a call gets when it names none: ``'auto'``, told apart from an
    ``'auto'`` the caller wrote (with which ``c``, ``offset`` and ``d`` are refused)."""

    __slots__ = ()


# The default of every ``transition`` argument. It equals and prints as 'auto'; only its
# identity says that the caller left the argument out.
AUTO: Final = cast(Literal["auto"], _DefaultTransition("auto"))
# What a ``transition`` argument takes: a width, a (low edge, high edge) pair of widths for a
# band, 'auto' or None (the core's explicit roll-off).
Transition = float | tuple[float, float] | Literal["auto"] | None
# The automatic transition at each edge is at most the sharper of two anchors: 5% of fs / 2,
# and a quarter of the edge frequency within the room to 0 and to Nyquist.
AUTO_SHARE_OF_NYQUIST = 0.05
AUTO_SHARE_OF_EDGE = 0.25
# The automatic transition gives way to the explicit roll-off where its ringing would be longer
# than this many samples (about 11.6 minutes at 48 kHz, 9.3 hours at 1 kHz): a highpass below
# about 6e-7 * fs. Such a filter's frames (16 ringing lengths) would not fit in memory, and its
# padding, capped at the signal's length, would cover little of the ringing anyway.
AUTO_RINGING_LIMIT = 1 << 25
# How far a designed roll-off's impulse response reaches, in transition widths (1 / W) from
# its centre: beyond it, the sum of its magnitudes is at most 10 ** (-(attenuation - 20) / 20)
# of its peak's scale, so that a signal filtered in blocks that overlap by it (or padded by it)
# differs from the whole-signal transform by at most that much of the signal's peak, whatever
# the signal (the worst is +-1 samples with the signs of the dropped tail), or by the
# transforms' rounding where that is larger: the bound is max(10 ** (-(A - 20) / 20), 64 * eps)
# of the peak. 5 / W up to 100 dB, longer for a deeper stop band, as (attenuation up to,
# widths), about a tenth above the reach benchmarks/design_ringing.py measures.
RINGING_WIDTHS_BY_ATTENUATION = (
    (100.0, 5),
    (110.0, 6),
    (120.0, 8),
    (130.0, 11),
    (140.0, 15),
    (150.0, 20),
    (160.0, 27),
    (170.0, 37),
    (180.0, 50),
    (190.0, 67),
    (200.0, 90),
    (220.0, 165),
    (240.0, 300),
    (260.0, 550),
)
# Beyond 260 dB the reach goes on growing as measured from 200 to 260 dB: about 1.85 times
# per 20 dB (the tail's sum falls as the reach's fourth power: the roll-off's fourth
# derivative jumps at the cutoff), up to the step of 320 dB, 3482 widths.
_RINGING_GROWTH_PER_20_DB = 1.85
# Past the deepest step the reach stops growing: there the transforms' rounding, up to 27
# float64 epsilons of the peak on the worst input, governs the bound (64 epsilons of the
# peak), not the tail. On the worst input at 750 dB (benchmarks/design_ringing.py --bound),
# the gap falls as the reach's fourth power, 8142 epsilons at 550 widths, 690 at 1018 and 64
# at 1882 (the 300 dB step: at the bound), to the rounding from the 320 dB step's 3482 on
# (11 to 18.5 epsilons; 12 to 18 at 6442). Growing on as before would ask for 2.6e9 widths
# at 750 dB.
_RINGING_DEEPEST_STEP = 320.0

# Margins on the roll-off's argument at the end of the transition, in nepers: relative, far
# above the ulp or two by which the core's pow and exp round, and absolute, 2**-22 (2e-6 dB),
# above the half ulp by which a float32 template rounds. No bin there is above -attenuation dB.
_RELATIVE_MARGIN = 1e-9
_FLOAT32_MARGIN = 2.0**-22


# The roll-off exponent ``d`` of every designed transition, whatever the attenuation. Measured
# (benchmarks/design_ringing.py) over lowpass, highpass, bandpass and bandstop designs at 40 to
# 160 dB, d = 4 rings least at 100 and 120 dB, and within 2 dB of the exponent that rings least
# at 60 dB (4.25) and at 160 dB (3.75): one exponent for all.
TRANSITION_EXPONENT = 4.0


def transition_roll_off(
    transition: float, attenuation: float, top_frequency: float, d: float, unit: int = 0
) -> RollOff:
    """The roll-off of exponent ``d`` that leaves 1.0 at the cutoff and is at -attenuation dB
    ``transition`` past it.

    ``top_frequency`` is the largest frequency the roll-off is evaluated at: a bin's distance
    from its cutoff is a difference of two doubles up to that size, rounded, so the attenuation
    is reached a few of their ulps early, which covers every bin at or beyond the transition.
    ``top_frequency`` and the roll-off are in the core's unit, ``2 ** unit`` of the user's
    (:func:`_core_unit`), ``transition`` in the user's.
    """
    # The attenuation in nepers: exp(-argument) is 10 ** (-attenuation / 20).
    argument = attenuation * math.log(10.0) / 20.0
    given = transition
    transition = math.ldexp(transition, -unit)
    rounding = 4.0 * np.finfo(np.float64).eps * (top_frequency + transition) / transition
    if not rounding < 0.5:
        raise ArgumentError(
            Argument("transition", repr(given)),
            f" is too narrow beside frequencies up to {math.ldexp(top_frequency, unit):g}: it "
            "is within the rounding of their differences",
        )
    reach = transition * (1.0 - rounding)
    power = math.pow(reach, d)
    if not (power > 0.0 and math.isfinite(power)):
        raise ArgumentError(
            Argument("transition", repr(given)),
            f" is out of the range of the roll-off: transition ** {d:g} is not a finite "
            "positive double",
        )
    wanted = argument * (1.0 + _RELATIVE_MARGIN) + _FLOAT32_MARGIN
    c = wanted / power
    # Rounded the other way, c may fall an ulp short of the attenuation: step it up until the
    # argument at the end of the transition, as the core computes it, is there.
    while math.isfinite(c) and c * power < wanted:
        c = math.nextafter(c, math.inf)
    if not (math.isfinite(c) and c > 0.0):
        raise ArgumentError(
            Argument("transition", repr(given)),
            " with ",
            Argument("attenuation", repr(attenuation)),
            " is out of the range of the roll-off: its coefficient is not a finite positive double",
        )
    return RollOff(c, 0.0, d)


@dataclass(frozen=True)
class FilterSpec:
    """One filter's design, validated: kind, rate, cutoffs and roll-off.

    With a transition, ``c``, ``offset`` and ``d`` are the ones derived from it: the low
    edge's where a band's two edges have widths of their own (``transition`` is then their
    pair, and ``high_c`` the high edge's coefficient). ``d`` may be ``"auto"``, then chosen
    per transform length by the core's search (with the ``search`` controls) and remembered.
    ``automatic`` marks a transition picked by :func:`auto_transition` (or, with no
    transition, that none fitted). Equal designs compare and hash equal, whatever the types
    the numbers were given in: every number is the double the core computes with.
    """

    kind: Kind
    fs: float
    cutoffs: tuple[float, ...]
    c: float
    offset: float
    d: float | Literal["auto"]
    search: tuple[tuple[str, float], ...] = ()
    transition: float | tuple[float, float] | None = None
    attenuation: float | None = None
    high_c: float | None = None
    automatic: bool = False
    # A designed roll-off's frequencies, as the core takes them, are the user's times
    # 2 ** -unit (exactly), and c is for those: see _core_unit.
    unit: int = 0
    # Where no transition fits a default highpass or bandpass, the gain the explicit roll-off
    # leaves at DC when it is above -100 dB: the filters warn of it (see keeps_dc).
    dc_gain: float | None = field(default=None, compare=False, repr=False)
    # Exponents the search chose, by transform length.
    _exponents: dict[int, float] = field(
        default_factory=dict, init=False, compare=False, repr=False
    )
    # The hash, computed once: the value is a cache key on every call.
    _hash: int = field(default=0, init=False, compare=False, repr=False)
    # The length of the filter's ringing: ceil(5 * fs / transition) samples up to 100 dB of
    # attenuation, more for a deeper stop band (ringing_widths), for the narrower edge's
    # transition; None without a transition. Beyond that many samples from its centre, the
    # sum of the impulse response's magnitudes is at most 10 ** (-(attenuation - 20) / 20) of
    # the peak's scale (past 320 dB, a few float64 epsilons), measured up to 750 dB (see
    # design). Computed once: the planner and the engines read it on every call.
    ringing_samples: int | None = field(default=None, init=False, compare=False, repr=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "_hash", hash(self._fields()))
        widths = self.edge_transitions
        if widths is not None and self.attenuation is not None:
            ringing = math.ceil(ringing_widths(self.attenuation) * (self.fs / min(widths)))
            object.__setattr__(self, "ringing_samples", ringing)

    def __hash__(self) -> int:
        return self._hash

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt where it lands: the hash of a str differs from one process to the next.
        return (FilterSpec, self._fields())

    def _fields(self) -> tuple[Any, ...]:
        return (
            self.kind, self.fs, self.cutoffs, self.c, self.offset, self.d, self.search,
            self.transition, self.attenuation, self.high_c, self.automatic, self.unit,
        )  # fmt: skip

    @property
    def cutoff_names(self) -> tuple[str, ...]:
        return KINDS[self.kind].cutoff_names

    @property
    def edge_transitions(self) -> tuple[float, ...] | None:
        """The transition at each cutoff, in their order; None without a transition."""
        if self.transition is None:
            return None
        if isinstance(self.transition, tuple):
            return self.transition
        return (self.transition,) * len(self.cutoffs)

    def roll_off(self, n: int | None = None) -> RollOff:
        """The roll-off for a transform of ``n`` samples (``d="auto"`` is searched for ``n``)."""
        if self.d != "auto":
            return RollOff(self.c, self.offset, self.d)
        if n is None:
            raise ValueError("d='auto' is chosen for a transform length: pass n")
        d = self._exponents.get(n)
        if d is None:
            controls: Any = dict(self.search)
            search: SearchControls = controls
            d = core_search(self.kind, self.fs, n, self.cutoffs, self.c, self.offset, search)
            self._exponents[n] = d
        return RollOff(self.c, self.offset, d)

    @property
    def high_roll_off(self) -> RollOff | None:
        """The high edge's roll-off where it differs from the low edge's (:meth:`roll_off`)."""
        if self.high_c is None:
            return None
        assert self.d != "auto"  # a designed transition's exponent is a number
        return RollOff(self.high_c, self.offset, self.d)

    def template(self, n: int, dtype: np.dtype[Any]) -> Template:
        """The read-only template for a transform of ``n`` samples in ``dtype``, shared.

        Raises ``ValueError`` when the gain holds NaN or infinity: c, offset and d whose
        roll-off overflows or takes a root of a negative number, whose output would be NaN.
        """
        try:
            return TEMPLATE_CACHE.get(self, n, dtype)
        except TemplateNotFinite:
            values = ", ".join(f"{v!r}" for v in (self.fs, *self.cutoffs, *self.roll_off(n)))
            raise ValueError(
                f"the {self.kind} gain is not finite for (fs, cutoffs, c, offset, d) = ({values})"
            ) from None

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        """A new float64 template for a transform of ``n`` samples, straight from the core."""
        return self.response(n).gains(n)

    def response(self, n: int | None = None) -> Response:
        """The gain as its edges compose it, with the roll-off for a transform of ``n``
        samples (needed only for ``d="auto"``)."""
        rules = KINDS[self.kind]
        fs, cutoffs = self.fs, self.cutoffs
        if self.unit:
            # The core's unit (see _core_unit): every frequency scaled by a power of two.
            fs, *scaled = (math.ldexp(value, -self.unit) for value in (fs, *cutoffs))
            cutoffs = tuple(scaled)
        return kind_response(rules, fs, cutoffs, self.roll_off(n), self.high_roll_off)

    def labels(self) -> tuple[tuple[float, str], ...]:
        """The cutoffs as the plot writes them at the top of the gain: a lower edge's to the
        left of its line and an upper edge's to the right, so that a narrow band's two do not
        run into each other."""
        sides = ("right", "left") if len(self.cutoffs) == 2 else ("left",)
        return tuple(zip(self.cutoffs, sides))

    @property
    def bands(self) -> tuple[FilterSpec, ...]:
        """The designs of one band or edge that this filter is made of: itself."""
        return (self,)

    @property
    def may_warn(self) -> bool:
        """Whether :meth:`warn_about_the_result` may warn of anything but a call that kept
        almost nothing (:func:`~vumo._checks.is_quiet`): a cutoff at or above the Nyquist
        frequency, or DC kept. Callers ask for the warnings only then, or for a quiet call."""
        return self.fs <= 2 * self.cutoffs[-1] or self.dc_gain is not None

    def warn_about_the_result(self, kept_db: float | None) -> None:
        """The warnings of a call that has succeeded: a cutoff at or above the Nyquist
        frequency, or else a default highpass or bandpass that keeps DC (no transition fits
        its edge: :meth:`keeps_dc`) and one that kept almost none of its input's energy
        (``kept_db``, None where the call was not tallied).

        The cutoffs are said in Hz where ``fs`` reads as a rate in Hz (1000 or more); a
        smaller ``fs`` may be in any unit, and the values are given bare.
        """
        rules = KINDS[self.kind]
        names, cutoffs = rules.cutoff_names, self.cutoffs
        if warn_about_the_cutoffs(self.kind, self.fs, names, cutoffs, rules.stops):
            return
        keeps_dc = self.keeps_dc()
        if keeps_dc is not None:
            warnings.warn(keeps_dc, UserWarning, stacklevel=user_stacklevel())
        if not is_quiet(kept_db):
            return
        unit = " Hz" if self.fs >= 1000 else ""
        shown = [number_text(value) for value in cutoffs]
        if len(shown) == 1:
            where, which = f"at {shown[0]}{unit}", names[0]
        else:
            where, which = f"from {shown[0]} to {shown[-1]}{unit}", "the cutoffs"
        warn_if_quiet(kept_db, f"{self.kind} {where} (fs = {number_text(self.fs)})", which)

    def keeps_dc(self) -> str | None:
        """What to say of a default highpass or bandpass whose explicit roll-off keeps DC above
        -100 dB (where no automatic transition fits its edge); None for any other filter."""
        if self.dc_gain is None:
            return None
        edge = number_text(self.cutoffs[0])
        narrowest = number_text(
            float(f"{ringing_widths(100.0) * self.fs / AUTO_RINGING_LIMIT:.3g}")
        )
        ringing = math.ceil(ringing_widths(100.0) * (self.fs / self.cutoffs[0]))
        return (
            f"{self.describe(shape=False)} keeps {20 * math.log10(self.dc_gain):.1f} dB of DC "
            f"(gain {self.dc_gain:.3g} at 0 Hz): no automatic transition fits an edge below "
            f"{narrowest}, and the explicit roll-off is shallow there; pass transition={edge} "
            f"to stop DC by 100 dB (it rings for {ringing} samples), or remove the mean first"
        )

    def at_rate(self, fs: float) -> FilterSpec:
        """The same design at the rate ``fs``: the same gain at every frequency, on ``fs``'s
        grid (a lower rate's where the multirate path filters a narrow band)."""
        return dataclasses.replace(self, fs=fs)

    def describe(self, shape: bool = True, n: int | None = None) -> str:
        """One line: kind, cutoffs and rate, then (``shape``) the transition or roll-off.

        "lowpass at 1000 Hz (fs = 48000), transition 100, attenuation 100 dB". With ``n``, the
        exponent that ``d="auto"`` chose for a transform of ``n`` samples, marked "(auto)".
        """
        if shape and n is not None and self.d == "auto":
            chosen = dataclasses.replace(self, d=self.roll_off(n).d, search=())
            return f"{chosen.describe()} (auto)"
        cutoffs = [number_text(value) for value in self.cutoffs]
        where = f"at {cutoffs[0]}" if len(cutoffs) == 1 else f"from {cutoffs[0]} to {cutoffs[1]}"
        text = f"{self.kind} {where} Hz (fs = {number_text(self.fs)})"
        if not shape:
            return text
        widths = self.edge_transitions
        if widths is not None and self.attenuation is not None:
            width = ", ".join(number_text(value) for value in sorted(set(widths), key=widths.index))
            picked = " (auto)" if self.automatic else ""
            return (
                f"{text}, transition {width}{picked}, "
                f"attenuation {number_text(self.attenuation)} dB"
            )
        d = self.d if self.d == "auto" else number_text(self.d)
        fallback = " (no automatic transition fits)" if self.automatic else ""
        return (
            f"{text}, c {number_text(self.c)}, offset {number_text(self.offset)}, d {d}{fallback}"
        )


class Filter(Protocol):
    """What the planner, the engines, :class:`~vumo.BlockFilter`, the Dask tasks and the
    command line take: a filter's design (:class:`FilterSpec`), the notches, or any other
    filter built as a composition of responses (see ``_kinds``).

    ``bands`` are the designs of one band or edge it is made of (the plot draws their
    transitions); ``automatic`` marks a transition that was picked, whose padding is capped
    at the signal's length.
    """

    @property
    def fs(self) -> float: ...

    @property
    def attenuation(self) -> float | None: ...

    @property
    def cutoffs(self) -> tuple[float, ...]: ...

    @property
    def automatic(self) -> bool: ...

    @property
    def ringing_samples(self) -> int | None: ...

    @property
    def bands(self) -> tuple[FilterSpec, ...]: ...

    def gains(self, n: int) -> npt.NDArray[np.float64]: ...

    def template(self, n: int, dtype: np.dtype[Any]) -> Template: ...

    def labels(self) -> tuple[tuple[float, str], ...]: ...

    def describe(self, shape: bool = True, n: int | None = None) -> str: ...

    @property
    def may_warn(self) -> bool: ...

    def warn_about_the_result(self, kept_db: float | None) -> None: ...

    def __hash__(self) -> int: ...


@dataclass(frozen=True)
class Composed:
    """A filter whose gain is any composition of responses (see ``_kinds``): it goes wherever
    a design goes (the template cache, both engines, :class:`~vumo.BlockFilter`, the Dask
    tasks, the command line's messages and plot).

    ``response`` is the gain at rate ``fs``; ``bands`` are the designs whose edges it is made
    of, which give its ringing (the longest of theirs) and the transitions the plot draws;
    ``name`` says what it is ("complement of the lowpass at 1000 Hz").
    """

    response: Response
    fs: float
    bands: tuple[FilterSpec, ...]
    name: str
    # The longest of the bands' ringing lengths; None where one has no transition.
    ringing_samples: int | None = field(default=None, init=False, compare=False, repr=False)
    # Its transitions are its bands': none was picked for it.
    automatic = False
    # Whether it removes bands below its highest cutoff and keeps every frequency above it
    # exactly (the notches), so that a lower rate may compute the complement of that band.
    removes_bands: ClassVar[bool] = False

    def __post_init__(self) -> None:
        lengths = [band.ringing_samples for band in self.bands]
        if None not in lengths:
            object.__setattr__(self, "ringing_samples", max(filter(None, lengths)))

    @property
    def attenuation(self) -> float | None:
        return self.bands[0].attenuation

    @property
    def cutoffs(self) -> tuple[float, ...]:
        return tuple(edge for band in self.bands for edge in band.cutoffs)

    def gains(self, n: int) -> npt.NDArray[np.float64]:
        return self.response.gains(n)

    def template(self, n: int, dtype: np.dtype[Any]) -> Template:
        return TEMPLATE_CACHE.get(self, n, dtype)

    def labels(self) -> tuple[tuple[float, str], ...]:
        return tuple(label for band in self.bands for label in band.labels())

    def describe(self, shape: bool = True, n: int | None = None) -> str:
        return f"{self.name} (fs = {number_text(self.fs)})"

    @property
    def may_warn(self) -> bool:
        """False: only a tallied call that kept almost nothing is warned of."""
        return False

    def warn_about_the_result(self, kept_db: float | None) -> None:
        if is_quiet(kept_db):
            warn_if_quiet(kept_db, self.describe(), "the cutoffs")


def complement(spec: Filter) -> Composed:
    """The filter that keeps what ``spec`` removes and removes what it keeps: ``1 - G``.

    Its gain is exactly 0.0 where ``spec``'s is exactly 1.0 (its pass band) and exactly 1.0
    where ``spec``'s is 0.0; its ringing is ``spec``'s, whose impulse response it subtracts
    from an impulse.
    """
    return Composed(Complement(spec), spec.fs, spec.bands, f"complement of the {_named(spec)}")


def _named(spec: Filter) -> str:
    # "lowpass at 1000 Hz", the rate said once by the composition.
    return spec.describe(shape=False).rsplit(" (fs = ", 1)[0]


# ---------------------------------------------------------------------------------------------
# The templates of designs, built once per (design, transform length, dtype) and shared. Short
# signals filtered again and again (a stream of frames, a Dask array's blocks) would rebuild the
# same template on every call; the cache keeps the last few, read-only so that no caller can
# change what the next one gets, within a byte budget so that long transforms do not pile up.

# The cache holds templates up to this many bytes in all, and at most one larger than a quarter
# of that: long signals at a few lengths would otherwise keep several of tens of MiB each. The
# one just built stays even when it is larger than the budget on its own, so that repeated
# calls on one long signal build it once; it is then the only one kept.
CACHE_BYTES = 64 << 20


class _TemplateCache:
    """The most recently used templates, up to ``budget`` bytes, safe across threads."""

    def __init__(self, budget: int) -> None:
        self.budget = budget
        self._entries: OrderedDict[tuple[Response, int, str], Template] = OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def get(self, spec: Response, n: int, dtype: np.dtype[Any]) -> Template:
        key = (spec, n, dtype.char)
        with self._lock:
            found = self._entries.get(key)
            if found is not None:
                self._entries.move_to_end(key)
                return found
        # Built outside the lock: another thread may build the same one meanwhile, and the
        # second to finish simply replaces the first.
        template = template_of(spec.gains(n), dtype)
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

    def _drop(self, key: tuple[Response, int, str]) -> None:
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


def _build(
    kind: str,
    fs: object,
    cutoffs: tuple[object, ...],
    c: object,
    offset: object,
    d: object,
    search: tuple[tuple[str, Any], ...],
    transition: object,
    attenuation: object,
    by_default: bool = False,
) -> FilterSpec:
    """The design; ``by_default``: the transition was not given (``'auto'`` unless ``c``,
    ``offset`` or ``d`` ask for the explicit roll-off)."""
    known = check_kind(kind)
    check_cutoff_count(known, cutoffs)
    names = KINDS[known].cutoff_names
    check_frequencies(fs, names, cutoffs)
    rate = float_argument("fs", fs)
    edges = tuple(float_argument(name, value) for name, value in zip(names, cutoffs))
    check_cutoff_values(known, rate, edges)
    given = [name for name, value in (("c", c), ("offset", offset), ("d", d)) if value is not None]
    if by_default and given:
        transition = None
    if transition is None:
        if attenuation is not None:
            raise ArgumentTypeError(Argument("attenuation"), " applies only with a transition")
        return FilterSpec(known, rate, edges, *_given_roll_off(c, offset, d, search))
    if given:
        raise TypeError(
            f"give either a transition (and attenuation) or the roll-off's c, offset and d, "
            f"not both: got transition and {', '.join(given)}"
        )
    refuse_search_controls(search)
    depth = attenuation_depth(attenuation)
    if isinstance(transition, str):
        if transition != "auto":
            raise ArgumentError(
                Argument("transition"),
                f" must be a width, a pair of widths, 'auto' or None, got {transition!r}",
            )
        picked = _auto_design(known, rate, edges, depth)
        if picked is None:
            if attenuation is not None:
                raise ArgumentTypeError(
                    Argument("attenuation"),
                    " applies only with a transition, and none fits ",
                    *cutoffs_named(known, edges),
                    " (auto_transition gives None): pass a transition",
                )
            return FilterSpec(
                known, rate, edges, *EXPLICIT_ROLL_OFF, automatic=True,
                dc_gain=_dc_kept(known, edges, depth),
            )  # fmt: skip
        return picked
    return _designed(known, rate, edges, edge_widths(known, transition), depth, automatic=False)


def _designed(
    kind: Kind,
    fs: float,
    cutoffs: tuple[float, ...],
    widths: tuple[float, float],
    attenuation: float,
    automatic: bool,
) -> FilterSpec:
    """The design of a transition ``widths`` wide at the low and the high edge."""
    check_transition_fits(kind, fs, cutoffs, widths)
    if not ringing_widths(attenuation) * (fs / min(widths)) <= LONGEST_TRANSFORM:
        raise ArgumentError(
            transition_named(widths),
            f" is too narrow for fs={fs!r}: its ringing would outlast any transform",
        )
    unit = _core_unit(fs)
    top = math.ldexp(max(fs / 2, cutoffs[-1]), -unit)
    d = TRANSITION_EXPONENT
    low, high = widths
    shape = transition_roll_off(low, attenuation, top, d, unit)
    if low == high:
        return FilterSpec(
            kind, fs, cutoffs, *shape, (), low, attenuation, automatic=automatic, unit=unit
        )
    high_shape = transition_roll_off(high, attenuation, top, d, unit)
    return FilterSpec(
        kind, fs, cutoffs, *shape, (), widths, attenuation, high_shape.c, automatic, unit
    )  # fmt: skip


# Rates from 2 ** -64 to 2 ** 64 are designed in their own unit: there a transition's
# coefficient (attenuation over the width to the fourth power) and every bin's distance to
# the fourth power are normal doubles whatever the width the ringing allows. Beyond, the
# frequencies are scaled by a power of two into the binade of 32768 to 65536 (48 kHz's).
_OWN_UNIT = 64
_CORE_BINADE = 16


def _core_unit(fs: float) -> int:
    """The power of two by which a designed roll-off's frequencies are divided for the core.

    A power of two scales the grid, the cutoffs, their differences and the fourth powers
    exactly (no rounding but the same one), so the gains are those of the same frequencies
    in any unit that differs by a power of two: 0 where the user's unit keeps every value a
    normal double, and the rate's own exponent, less 16, beyond.
    """
    exponent = math.frexp(fs)[1]
    if -_OWN_UNIT < exponent <= _OWN_UNIT:
        return 0
    return exponent - _CORE_BINADE


def _auto_design(
    kind: Kind, fs: float, cutoffs: tuple[float, ...], attenuation: float
) -> FilterSpec | None:
    """The design with the automatic transition, or None where none fits."""
    nyquist = fs / 2
    anchors = [
        min(AUTO_SHARE_OF_NYQUIST * fs / 2, AUTO_SHARE_OF_EDGE * edge, nyquist - edge)
        for edge in cutoffs
    ]
    low, high = anchors[0], anchors[-1]
    if KINDS[kind].stop_band_between:
        stop = cutoffs[1] - cutoffs[0]
        if low + high > stop:
            # The narrower edge keeps its anchor where it can, the other takes the rest of
            # the stop band.
            half = stop / 2
            if low <= half:
                high = stop - low
            elif high <= half:
                low = stop - high
            else:
                low = high = half
            while low + high > stop:
                if low > high:
                    low = math.nextafter(low, 0.0)
                else:
                    high = math.nextafter(high, 0.0)
    if not (min(low, high) > 0.0 and math.isfinite(max(low, high))):
        return None
    # An edge whose anchor rings too long takes the narrowest width that does not, where
    # there is room for it (a highpass near 0 Hz still stops DC): a ratio of fs.
    ringing = ringing_widths(attenuation)
    narrowest = ringing * (fs / AUTO_RINGING_LIMIT)
    while math.ceil(ringing * (fs / narrowest)) > AUTO_RINGING_LIMIT:
        narrowest = math.nextafter(narrowest, math.inf)
    low, high = max(low, narrowest), max(high, narrowest)
    try:
        return _designed(kind, fs, cutoffs, (low, high), attenuation, automatic=True)
    except ValueError:
        # Too narrow beside the frequencies' rounding: no transition fits there either.
        return None


def _dc_kept(kind: Kind, cutoffs: tuple[float, ...], attenuation: float) -> float | None:
    """The gain the explicit roll-off leaves at DC below a highpass or bandpass edge, where it
    is above ``-attenuation`` dB; None where it is not, or the kind passes DC."""
    if KINDS[kind].stops[0] != BELOW:
        return None
    c, offset, d = EXPLICIT_ROLL_OFF
    try:
        # The core's formula at 0 Hz: the distance is the edge itself.
        kept = math.exp(-c * math.pow(cutoffs[0] + offset, d))
    except OverflowError:  # pow beyond a double: the gain is 0
        return None
    if kept > 0.0 and 20.0 * math.log10(kept) > -attenuation:
        return kept
    return None


def _given_roll_off(
    c: object, offset: object, d: object, search: tuple[tuple[str, Any], ...]
) -> tuple[float, float, float | Literal["auto"], tuple[tuple[str, float], ...]]:
    """c, offset and d as given (None: the default), and the search controls for d='auto'."""
    controls = check_search_controls(search)
    coefficient = EXPLICIT_ROLL_OFF.c if c is None else float_argument("c", c)
    shift = EXPLICIT_ROLL_OFF.offset if offset is None else float_argument("offset", offset)
    if isinstance(d, str):
        if d != "auto":
            raise ArgumentError(Argument("d"), f" must be a number or 'auto', got {d!r}")
        return coefficient, shift, "auto", controls
    refuse_search_controls(controls)
    exponent = EXPLICIT_ROLL_OFF.d if d is None else float_argument("d", d)
    return coefficient, shift, exponent, controls


# Short signals filtered again and again validate the same arguments every call: the last few
# designs are kept, keyed by the arguments as given.
_cached_build = functools.lru_cache(maxsize=64)(_build)


def edge_widths(kind: Kind, transition: object) -> tuple[float, float]:
    """The low and the high edge's widths as given: one width for both, or a band's pair."""
    if isinstance(transition, (tuple, list)) or (
        isinstance(transition, np.ndarray) and transition.ndim > 0
    ):
        if not KINDS[kind].is_band:
            raise TypeError(
                f"a pair of transitions is for a band's two edges; a {kind} takes one width"
            )
        if len(transition) != 2:
            raise ArgumentError(
                Argument("transition"),
                f" takes one width or a (low edge, high edge) pair, got {len(transition)} values",
            )
        low, high = transition
        return positive_number("transition", low), positive_number("transition", high)
    width = positive_number("transition", transition)
    return width, width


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


def ringing_widths(attenuation: float) -> float:
    """How many ``1 / transition`` the impulse response of a design with ``attenuation`` dB
    reaches: beyond, the sum of its magnitudes is at most ``10 ** (-(attenuation - 20) /
    20)`` of the peak's scale. 5 up to 100 dB, measured in steps up to 260 dB, beyond that
    grown as from 200 to 260 dB up to the step of 320 dB, and no further: past it the
    transforms' rounding governs the overlap bound (up to ``MAX_ATTENUATION``, a design's
    deepest)."""
    if not attenuation <= MAX_ATTENUATION:
        raise ValueError(f"attenuation must be at most {MAX_ATTENUATION:g} dB, got {attenuation!r}")
    for deepest, widths in RINGING_WIDTHS_BY_ATTENUATION:
        if attenuation <= deepest:
            return widths
    deepest, widths = RINGING_WIDTHS_BY_ATTENUATION[-1]
    steps = math.ceil((min(attenuation, _RINGING_DEEPEST_STEP) - deepest) / 20)
    return widths * _RINGING_GROWTH_PER_20_DB**steps


# The types of arguments that are real numbers (or absent, or d's "auto") by their type alone.
_PLAIN_ARGUMENTS = frozenset({float, int, str, type(None)})


def _refuse_non_real_arguments(arguments: tuple[Any, ...]) -> None:
    """Refuse bools and complex numbers before the cache of designs is read: ``True == 1``
    and ``100 + 0j == 100.0``, with equal hashes, would find a design made of numbers."""
    kind, fs, cutoffs, c, offset, d, controls, transition, attenuation = arguments
    plain = _PLAIN_ARGUMENTS
    # The usual call, settled by the arguments' types alone: a short call's few microseconds.
    if (
        not controls
        and (transition is AUTO or type(transition) in plain)
        and plain.issuperset((type(fs), type(attenuation), type(c), type(offset), type(d)))
        and plain.issuperset(map(type, cutoffs))
    ):
        return
    names = KINDS[kind].cutoff_names if kind in KINDS else ()
    cutoff_names = (*names, *(f"cutoff {i}" for i in range(len(names), len(cutoffs))))
    pairs = zip(
        ("fs", *cutoff_names, "c", "offset", "d", "transition", "attenuation"),
        (fs, *cutoffs, c, offset, d, transition, attenuation),
    )
    # A band's pair of widths is checked width by width.
    widths = transition if isinstance(transition, (tuple, list)) else ()
    for name, value in (*pairs, *controls, *(("transition", width) for width in widths)):
        if value is not None and not isinstance(value, str):
            refuse_non_real(name, value)


def filter_spec(
    kind: str,
    fs: object,
    cutoffs: tuple[object, ...],
    c: object = None,
    offset: object = None,
    d: object = None,
    transition: object = AUTO,
    attenuation: object = None,
    search: SearchControls | None = None,
) -> FilterSpec:
    """The validated design of a filter from a call's arguments (None: not given, and for
    ``transition`` the default :data:`AUTO`)."""
    controls = tuple(search.items()) if search else ()
    # The default 'auto' and an 'auto' given are equal strings: the cache keys tell them apart
    # by the flag.
    by_default = transition is AUTO
    given = (kind, fs, cutoffs, c, offset, d, controls, transition, attenuation)
    _refuse_non_real_arguments(given)
    arguments = (*given, by_default)
    try:
        return _cached_build(*arguments)
    except TypeError:
        # An unhashable argument (a 0-d array) is validated without the cache; a TypeError of
        # the validation itself is raised again from there.
        return _build(*arguments)


def _gather_cutoffs(
    kind: Kind, positional: tuple[float, ...], by_name: dict[str, float | None]
) -> tuple[float, ...]:
    """The cutoffs given by position, by name or both (as Python binds arguments), checked."""
    names = KINDS[kind].cutoff_names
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
    check_cutoff_count(kind, cutoffs + extra)
    return cutoffs


def cutoffs_of(
    kind: str, positional: tuple[float, ...], by_name: dict[str, float | None]
) -> tuple[Kind, tuple[float, ...]]:
    known = check_kind(kind)
    return known, _gather_cutoffs(known, positional, by_name)


@overload
def design(
    kind: OneEdgeKind,
    fs: float,
    *cutoffs: float,
    fc: float | None = None,
    transition: float | Literal["auto"] | None = AUTO,
    attenuation: float | None = None,
) -> RollOff: ...


@overload
def design(
    kind: BandKind,
    fs: float,
    *cutoffs: float,
    fc_low: float | None = None,
    fc_high: float | None = None,
    transition: float | None,
    attenuation: float | None = None,
) -> RollOff: ...


@overload
def design(
    kind: BandKind,
    fs: float,
    *cutoffs: float,
    fc_low: float | None = None,
    fc_high: float | None = None,
    transition: tuple[float, float] | Literal["auto"] = AUTO,
    attenuation: float | None = None,
) -> tuple[RollOff, RollOff]: ...


def design(
    kind: Kind,
    fs: float,
    *cutoffs: float,
    fc: float | None = None,
    fc_low: float | None = None,
    fc_high: float | None = None,
    transition: Transition = AUTO,
    attenuation: float | None = None,
) -> RollOff | tuple[RollOff, RollOff]:
    """The roll-off of a transition ``transition`` wide down to ``-attenuation`` dB: by
    default the one :func:`auto_transition` picks.

    Parameters
    ----------
    kind : {'lowpass', 'highpass', 'bandpass', 'bandstop'}
        Shape of the filter.
    fs : float
        Sampling rate; cutoffs and transition are in the same unit.
    *cutoffs : float
        ``fc`` for a lowpass or highpass, ``fc_low, fc_high`` for a bandpass or bandstop.
    fc, fc_low, fc_high : float, optional
        The same cutoffs by name, as the filters take them.
    transition : float, (float, float), 'auto' or None, optional
        Width from each cutoff to where the gain has fallen to ``-attenuation`` dB, > 0; for a
        bandpass or bandstop, a ``(low edge, high edge)`` pair of widths. ``'auto'``
        (default): :func:`auto_transition`'s widths, or the explicit roll-off where none
        fits. None: the explicit roll-off, ``RollOff(0.9, 1.0, 50.0)``.
    attenuation : float, optional
        Depth reached at the end of the transition, in dB (default 100), > 0; only with a
        designed transition.

    Returns
    -------
    RollOff or (RollOff, RollOff)
        ``(c, offset, d)``: what ``transition`` and ``attenuation`` give the filters and
        :func:`gain`, and what the core's templates take. For a bandpass or bandstop given a
        pair of widths or the automatic transition, a ``(low edge, high edge)`` pair of
        roll-offs (the same one twice where the widths are equal).

    Raises
    ------
    TypeError
        For a cutoff missing, given twice or not of this kind.
    ValueError
        For an ``fs`` or cutoff that is not finite or not valid for ``kind``, a transition or
        attenuation that is not finite and > 0, an attenuation above 750 dB (where a float32
        template's rounding would no longer keep it), or a transition that does not fit: the roll-off
        below a highpass or bandpass edge needs ``fc - transition >= 0``, the one above a
        lowpass or bandpass edge ``fc + transition <= fs / 2``, and a bandstop ``fc_high -
        fc_low >= 2 * transition``.

    See Also
    --------
    lowpass : the filters take ``transition`` and ``attenuation`` themselves.
    auto_transition : the default widths.
    gain : the template of a design.

    Notes
    -----
    The gain is 1.0 up to the cutoff and ``exp(-c * distance ** d)`` beyond it
    (``offset = 0``), where ``distance`` is how far a bin lies past the cutoff. It leaves
    1.0 with zero slope and falls to ``-attenuation`` dB at ``transition``: ``c = attenuation
    * ln(10) / 20 / transition ** d``, rounded up so that no bin at or beyond the transition
    is above ``-attenuation`` dB however the bin's distance rounds.

    ``d`` sets how the transition rings, and ``d = 4`` is taken for every attenuation: it
    rings least at 100 dB (the default) and 120 dB. Measured on the impulse response (the
    inverse FFT of the template on a 2**20-point grid at ``fs = 48000``, lowpass, highpass,
    bandpass and bandstop designs near 1 kHz with transitions of 50 to 2000 Hz), its largest
    magnitude beyond ``5 / transition`` from its centre is, in dB of its peak, at most:

    ===========  =======  =======  =======  =======  =======
    attenuation  40 dB    60 dB    100 dB   120 dB   160 dB
    ===========  =======  =======  =======  =======  =======
    ``d = 4``    -85.1    -100.7   -101.3   -97.2    -92.6
    best ``d``   -85.1    -101.9   -101.3   -97.2    -94.5
    ===========  =======  =======  =======  =======  =======

    (the best of ``d`` = 3, 3.5, 3.75, 4, 4.25, 4.5 and 5 at 60 dB is 4.25, at 160 dB 3.75;
    the bound at 40 dB comes from the kink in the middle of the narrowest bandstop, whatever
    ``d``). The two edges of a narrow pass band ring together against its small peak: at 100
    dB a lowpass whose cutoff is below half the transition, or a bandpass narrower than two
    transitions, rings up to -92 dB of its peak there; at 60 dB every pass band measured stays
    below -103 dB. ``benchmarks/design_ringing.py`` prints these figures.

    Past 100 dB the ringing outlasts ``5 / transition``. The length vumo allows for it (in
    the blocks of ``method='overlap'``, the padding of ``pad='fast'`` and
    :class:`BlockFilter`) is where the sum of the impulse response's magnitudes beyond it
    falls to ``10 ** (-(attenuation - 20) / 20)`` of the peak's scale, so that the blocks
    differ from the whole-signal transform by at most that much of the signal's peak (and
    the transforms' rounding) even on the worst input (+-1 samples with the signs of the
    dropped tail), in multiples of ``1 / transition`` (about a tenth above the measured
    reach):

    ===========  ========  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===
    attenuation  <= 100    110  120  130  140  150  160  170  180  190  200  220  240  260
    ===========  ========  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===
    ringing      5         6    8    11   15   20   27   37   50   67   90   165  300  550
    ===========  ========  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===  ===

    and beyond 260 dB 1.85 times as long for every further 20 dB, as measured from 200 to
    260 dB, up to 3482 at 320 dB, which it stays at up to 750 dB. The blocks and the
    whole-signal transform then differ by at most::

        |overlap - whole| <= max(10 ** (-(attenuation - 20) / 20), 64 * eps) * max(|x|)

    at every sample, ``eps`` the epsilon of the dtype filtered in: past about 122 dB in
    float32 (``7.6e-6``) and 297 dB in float64 (``1.4e-14``) no reach can beat the
    transforms' own rounding, and the reach stops growing once its tail is a few float64
    epsilons. On the worst input of each kind, measured up to 750 dB, the gap reached 16
    epsilons in float32 and 27 in float64 where the rounding governs, and at most 0.67 of
    the bound elsewhere; at 750 dB the 300 dB step's reach (1882) would leave 64 epsilons
    (``benchmarks/design_ringing.py --bound``).

    Examples
    --------
    >>> import vumo
    >>> roll_off = vumo.design("lowpass", 48000.0, 1000.0, transition=100.0)
    >>> roll_off.offset, roll_off.d
    (0.0, 4.0)
    >>> gains = vumo.gain("lowpass", 48000.0, 48000, 1000.0, transition=100.0)
    >>> bool(gains[1000] == 1.0), bool(gains[1100] <= 1e-5)
    (True, True)
    """
    known, gathered = cutoffs_of(kind, cutoffs, {"fc": fc, "fc_low": fc_low, "fc_high": fc_high})
    spec = filter_spec(known, fs, gathered, None, None, None, transition, attenuation)
    roll_off = _in_users_unit(spec, spec.roll_off())
    per_edge = KINDS[known].is_band and (
        isinstance(transition, str) or not _is_one_width(transition)
    )
    if not per_edge:
        return roll_off
    high = spec.high_roll_off
    return roll_off, roll_off if high is None else _in_users_unit(spec, high)


def _in_users_unit(spec: FilterSpec, roll_off: RollOff) -> RollOff:
    """``roll_off`` for frequencies in the user's unit, where the design's are scaled."""
    if not spec.unit:
        return roll_off
    # c * distance ** d, with the distance 2 ** unit times larger: exact while c stays normal.
    exponent = -int(roll_off.d) * spec.unit
    try:
        c = math.ldexp(roll_off.c, exponent)
    except OverflowError:
        c = math.inf
    if not c >= sys.float_info.min or c == math.inf:
        raise ArgumentError(
            Argument("fs", number_text(spec.fs)),
            f": the roll-off's c in this unit is {roll_off.c!r} * 2 ** {exponent}, beyond a "
            "double (the filters and gain take this transition as it is); for c, give fs and "
            "the cutoffs in a unit that puts fs between 2 ** -64 and 2 ** 64",
        )
    return RollOff(c, roll_off.offset, roll_off.d)


def _is_one_width(transition: object) -> bool:
    return not (
        isinstance(transition, (tuple, list))
        or (isinstance(transition, np.ndarray) and transition.ndim > 0)
    )


def auto_transition(
    kind: Kind,
    fs: float,
    *cutoffs: float,
    fc: float | None = None,
    fc_low: float | None = None,
    fc_high: float | None = None,
    attenuation: float | None = None,
) -> float | tuple[float, float] | None:
    """The transition the filters take by default (``transition='auto'``).

    Parameters
    ----------
    kind : {'lowpass', 'highpass', 'bandpass', 'bandstop'}
        Shape of the filter.
    fs : float
        Sampling rate; cutoffs and the result are in the same unit.
    *cutoffs : float
        ``fc`` for a lowpass or highpass, ``fc_low, fc_high`` for a bandpass or bandstop.
    fc, fc_low, fc_high : float, optional
        The same cutoffs by name, as the filters take them.
    attenuation : float, optional
        Depth at the end of the transition in dB (default 100): it sets how long the
        transition rings, and so where it gives way to the explicit roll-off.

    Returns
    -------
    float or (float, float) or None
        The width for a lowpass or highpass; a ``(low edge, high edge)`` pair of widths for a
        bandpass or bandstop; None where no transition fits, and the filters then take the
        explicit roll-off (``c``, ``offset``, ``d``).

    Raises
    ------
    TypeError, ValueError
        As :func:`design`, for the filter's arguments.

    See Also
    --------
    design : the roll-off of a transition.
    lowpass : the filters, which take this transition by default.

    Notes
    -----
    At every edge the width is the sharper of two anchors: 5% of ``fs / 2``, and a quarter
    of the edge's frequency, within the room from the edge to 0 and to ``fs / 2``::

        W = min(0.05 * fs / 2, fc / 4, fs / 2 - fc)

    It depends on ``fs`` and the cutoffs only through their ratios, so a signal described in
    kHz gets the filter it gets in Hz. A bandstop's two widths add up to at most its stop
    band ``fc_high - fc_low``: where the anchors do not fit, the narrower keeps its anchor
    (at most half the stop band) and the other takes the rest.

    A transition may ring for at most ``2 ** 25`` samples (about 11.6 minutes at 48 kHz):
    where an anchor would ring longer, the width grows to the narrowest that does not
    (``5 * fs / 2 ** 25`` at 100 dB, 0.00715 Hz at 48 kHz) where the edge has room for it, so
    that a highpass near 0 Hz still stops DC by the attenuation. No transition fits, and None
    is returned, where an edge is at or beyond ``fs / 2`` (or a pass band's edge is so close
    to it that no width is left), or where the edge has no room for that width (at 100 dB, a
    highpass edge below ``1.5e-7 * fs``, 0.00715 Hz at 48 kHz: the filters then warn of the
    DC their explicit roll-off keeps). Computed in ratios of ``fs``, the widths are the same
    at every scale of ``fs`` and the cutoffs, from the smallest doubles to the largest. With the
    automatic transition, ``pad='fast'`` pads by at most the signal's own length: where the
    ringing is longer (a 0.05 Hz highpass of a 10 s signal at 48 kHz rings for 400 s), the
    ends wrap partly into each other, as the explicit roll-off's do.

    Widths picked (in Hz), beside the anchors:

    ================================  =============  ===========  ============
    filter (fs = 48 kHz)              this           5% of fs/2   a quarter
    ================================  =============  ===========  ============
    lowpass 1 kHz                     250            1200         250
    lowpass 20 kHz                    1200           1200         4000 (room)
    highpass 20 Hz                    5              1200         5
    highpass 0.05 Hz                  0.0125         1200         0.0125
    highpass 0.02 Hz                  0.00715        1200         0.005 (rings too long)
    bandpass 300-3400 Hz              75, 850        1200         75, 850
    bandpass 1-40 Hz                  0.25, 10       1200         0.25, 10
    bandstop 49-51 Hz                 1, 1           1200         12.25, 12.75
    bandstop 45-55 Hz                 5, 5           1200         11.25, 13.75
    ================================  =============  ===========  ============

    The widths of the two anchors are their documented rules applied to the same cutoffs
    (a quarter of the edge, without a floor in Hz); the filters are not the same: vumo's
    gain is exactly 1.0 up to the cutoff and at least ``attenuation`` dB down ``W`` past it.

    Examples
    --------
    >>> import vumo
    >>> vumo.auto_transition("lowpass", 48000.0, 1000.0)
    250.0
    >>> vumo.auto_transition("bandpass", 1000.0, 1.0, 40.0)
    (0.25, 10.0)
    >>> vumo.auto_transition("lowpass", 48000.0, 24000.0) is None
    True
    """
    known, gathered = cutoffs_of(kind, cutoffs, {"fc": fc, "fc_low": fc_low, "fc_high": fc_high})
    checked = filter_spec(known, fs, gathered, transition=None)
    depth = attenuation_depth(attenuation)
    spec = _auto_design(known, checked.fs, checked.cutoffs, depth)
    widths = None if spec is None else spec.edge_transitions
    if widths is None:
        return None
    if KINDS[known].is_band:
        return widths[0], widths[1]
    return widths[0]


def auto_d(
    kind: Kind,
    fs: float,
    n: int,
    *cutoffs: float,
    fc: float | None = None,
    fc_low: float | None = None,
    fc_high: float | None = None,
    c: float = EXPLICIT_ROLL_OFF.c,
    offset: float = EXPLICIT_ROLL_OFF.offset,
    **search: Unpack[SearchControls],
) -> float:
    """Choose the roll-off exponent ``d`` at which the edge slope stops changing.

    Starting at ``initial_d``, ``d`` grows by ``d_increment`` until the gain step at the
    cutoff changes by no more than ``threshold`` between two steps, or until ``max_iter``
    steps or ``max_d`` are reached.

    Parameters
    ----------
    kind : {'lowpass', 'highpass', 'bandpass', 'bandstop'}
        Shape of the template.
    fs : float
        Sampling rate; cutoffs are in the same unit.
    n : int
        Transform length (number of samples), at least 2.
    *cutoffs : float
        ``fc`` for a lowpass or highpass, ``fc_low, fc_high`` for a bandpass or bandstop.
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

    See Also
    --------
    gain : the template with the exponent chosen.

    Notes
    -----
    A bandpass searches one exponent for both of its edges. A bandstop, whose edges are a
    lowpass roll-off at ``fc_low`` and a highpass roll-off at ``fc_high``, takes the larger of
    the exponents the lowpass and highpass searches choose there: the steeper edge, at which
    both edges' steps have settled.

    Examples
    --------
    >>> import vumo
    >>> vumo.auto_d("lowpass", 8.0, 8, 2.0)
    15.0
    """
    known, gathered = cutoffs_of(kind, cutoffs, {"fc": fc, "fc_low": fc_low, "fc_high": fc_high})
    spec = filter_spec(known, fs, gathered, c, offset, "auto", None, None, search)
    return spec.roll_off(_transform_size(n)).d


def _transform_size(n: object) -> int:
    length = check_length(n)
    if length > LONGEST_TRANSFORM:
        raise ArgumentError(Argument("n"), f" must be at most 2**63 - 1, got {length}")
    return length


def gain(
    kind: Kind,
    fs: float,
    n: int,
    *cutoffs: float,
    fc: float | None = None,
    fc_low: float | None = None,
    fc_high: float | None = None,
    c: float | None = None,
    offset: float | None = None,
    d: float | Literal["auto"] | None = None,
    transition: Transition = AUTO,
    attenuation: float | None = None,
    **search: Unpack[SearchControls],
) -> npt.NDArray[np.float64]:
    """Gain template: one real gain per bin of a real FFT of ``n`` samples.

    The gain is exactly 1.0 in the pass band and ``exp(-c * (distance + offset) ** d)`` in
    the stop band, where ``distance`` is how far the bin lies past the cutoff.

    Parameters
    ----------
    kind : {'lowpass', 'highpass', 'bandpass', 'bandstop'}
        Shape of the template.
    fs : float
        Sampling rate; cutoffs are in the same unit.
    n : int
        Transform length (number of samples), at least 2.
    *cutoffs : float
        ``fc`` for a lowpass or highpass, ``fc_low, fc_high`` for a bandpass or bandstop.
    fc, fc_low, fc_high : float, optional
        The same cutoffs by name, as the filters take them (``fc=1000.0``).
    c, offset : float, optional
        Roll-off coefficient (0.9) and offset (1.0).
    d : float or 'auto', optional
        Roll-off exponent (50.0); ``'auto'`` chooses it with :func:`auto_d` first.
    transition : float, (float, float), 'auto' or None, optional
        The roll-off given as the width from each cutoff to where the gain has fallen to
        ``-attenuation`` dB (a band's two widths as a pair), instead of ``c``, ``offset`` and
        ``d``; see :func:`design`. ``'auto'`` (default) takes :func:`auto_transition`'s
        widths, None (or ``c``, ``offset`` or ``d`` given alone) the explicit roll-off.
    attenuation : float, optional
        Depth at the end of a designed transition in dB (default 100).
    **search
        Exponent search controls for ``d='auto'`` (see :func:`auto_d`).

    Returns
    -------
    numpy.ndarray
        float64 array of ``n // 2 + 1`` gains, one per frequency of
        :func:`rfft_frequencies`.

    Raises
    ------
    TypeError
        As :func:`auto_d`, and for a width or ``'auto'`` given with any of ``c``, ``offset``
        or ``d``, or an attenuation without a designed transition.
    ValueError
        As :func:`auto_d` and :func:`design`, and for a ``d`` that is neither a number nor
        ``'auto'``.

    See Also
    --------
    design : the roll-off of a transition.
    rfft_frequencies : the frequency of each gain.

    Notes
    -----
    A bandstop is 1.0 below ``fc_low`` and above ``fc_high``; between them it is the larger
    of the lowpass template at ``fc_low`` and the highpass template at ``fc_high``, each with
    its edge's roll-off. A bandpass with a width per edge is the product of the highpass
    template at ``fc_low`` and the lowpass template at ``fc_high``, each with its own: bit
    for bit the core's bandpass formula with each edge's roll-off.

    Examples
    --------
    >>> import vumo
    >>> vumo.gain("lowpass", 8.0, 8, 2.5, c=1.0, offset=0.0, d=1.0).round(3)
    array([1.   , 1.   , 1.   , 0.607, 0.223])
    >>> vumo.gain("bandstop", 8.0, 8, 0.5, 3.5, c=1.0, offset=0.0, d=1.0).round(3)
    array([1.   , 0.607, 0.223, 0.607, 1.   ])
    """
    known, gathered = cutoffs_of(kind, cutoffs, {"fc": fc, "fc_low": fc_low, "fc_high": fc_high})
    spec = filter_spec(known, fs, gathered, c, offset, d, transition, attenuation, search)
    return spec.gains(_transform_size(n))
