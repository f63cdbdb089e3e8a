"""The energy a filter call keeps, tallied from the spectra the engine already holds, and the
warning when a call keeps almost none of it: most often fs and the cutoffs in different units.
"""

from __future__ import annotations

import math
import threading
import warnings
from typing import TYPE_CHECKING

from vumo._checks import user_stacklevel, warn_about_the_cutoffs
from vumo._design import number_text

if TYPE_CHECKING:
    from vumo._design import FilterSpec

# A call that keeps less than this share of its input's energy most likely missed its band.
QUIET_DB = -40.0


class Tally:
    """The energy of a call's spectra before and after the gain, summed over its blocks.

    A lane's energy is Parseval's sum over its half spectrum: every bin between DC and the
    Nyquist bin stands for two frequencies and counts twice. Blocks on several threads add at
    once. A lane scaled down by a power of two against overflow adds its energies with the
    exponent that undoes the scale: the sums are kept in units of ``2 ** exponent``, so that
    they stay finite whatever the signal's magnitude.
    """

    __slots__ = ("_before", "_exponent", "_kept", "_lock")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._before = 0.0
        self._kept = 0.0
        self._exponent = 0

    def add(self, before: float, kept: float, exponent: int = 0) -> None:
        """Add energies ``before`` and ``kept`` (the gain applied) times ``2 ** exponent``."""
        with self._lock:
            if exponent > self._exponent:
                self._before = math.ldexp(self._before, self._exponent - exponent)
                self._kept = math.ldexp(self._kept, self._exponent - exponent)
                self._exponent = exponent
            if exponent != self._exponent:
                before = math.ldexp(before, exponent - self._exponent)
                kept = math.ldexp(kept, exponent - self._exponent)
            self._before += before
            self._kept += kept

    def add_tally(self, other: Tally) -> None:
        """Add what ``other`` has tallied."""
        with other._lock:
            before, kept, exponent = other._before, other._kept, other._exponent
        self.add(before, kept, exponent)

    def kept_db(self) -> float | None:
        """The energy kept over the energy before, in dB; None for silent input, or where a
        lane gave no finite energy (non-finite samples filtered without the check)."""
        before, kept = self._before, self._kept
        if not (0 < before < math.inf and 0 <= kept < math.inf):
            return None
        if kept == 0:
            return -math.inf
        return 10 * math.log10(kept / before)


def warn_if_little_kept(tally: Tally, spec: FilterSpec) -> None:
    """Warn when the call kept less than ``QUIET_DB`` of its input's energy.

    The cutoffs are said in Hz where ``fs`` reads as a rate in Hz (1000 or more); a smaller
    ``fs`` may be in any unit, and the values are given bare.
    """
    kept = tally.kept_db()
    if kept is None or not kept < QUIET_DB:
        return
    unit = " Hz" if spec.fs >= 1000 else ""
    cutoffs = [number_text(value) for value in spec.cutoffs]
    if len(cutoffs) == 1:
        where, which = f"at {cutoffs[0]}{unit}", "fc"
    else:
        where, which = f"from {cutoffs[0]} to {cutoffs[-1]}{unit}", "the cutoffs"
    warnings.warn(
        f"{spec.kind} {where} (fs = {number_text(spec.fs)}) kept {kept:.1f} dB of the signal's "
        f"energy: are fs and {which} in the same unit?",
        UserWarning,
        stacklevel=user_stacklevel(),
    )


def warn_about_what_was_kept(tally: Tally | None, spec: FilterSpec) -> None:
    """The warnings of a call that has succeeded: a cutoff at or above the Nyquist frequency,
    or else a default highpass that keeps DC (no transition fits its edge) and, where the
    call was tallied, one that kept almost none of its input's energy."""
    names, cutoffs = spec.cutoff_names, spec.cutoffs
    if warn_about_the_cutoffs(spec.kind, spec.fs, names, cutoffs):
        return
    keeps_dc = spec.keeps_dc()
    if keeps_dc is not None:
        warnings.warn(keeps_dc, UserWarning, stacklevel=user_stacklevel())
    if tally is not None:
        warn_if_little_kept(tally, spec)
