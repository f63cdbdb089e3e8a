"""The lean path: one short 1-D signal in one transform.

A signal of a few thousand samples is filtered in tens of microseconds, so that what the
engine does around the transforms (lanes, blocks, calls of helpers) is a visible share of the
call. Here the same transforms run on the same (1, n) lane with the same multiply and the same
checks as in the engine's block, so the results are the same bit for bit; only the
bookkeeping is skipped. A spectrum whose sum of squares is not finite (NaN or infinity in the
signal, or a transform that overflowed) is filtered again by the engine, which makes it safe.
"""

from __future__ import annotations

import functools
import math
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._checks import check_finite_samples
from vumo._energy import QUIET_DB, Tally
from vumo._engine import SPARE_FRACTION, add_energies, filter_lanes
from vumo._templates import Template

# A call that keeps at least this share of its energy is far from the warning's threshold,
# whatever the weights of the edge bins: its energies need not be tallied.
_CLEARLY_KEPT = 10 ** (QUIET_DB / 10) * 4


def filter_short(
    x: npt.NDArray[Any],
    template: Template,
    transform_length: int,
    workers: int,
    check_finite: bool,
) -> tuple[npt.NDArray[Any], Tally | None]:
    """``x`` (1-D, contiguous, in the template's dtype) filtered as the engine would, and the
    tally of its energies where the share it kept is near the warning's threshold (None
    where it is clearly above it). With ``check_finite``, NaN or infinity in ``x`` is refused
    as the engine refuses it."""
    interleaved = template.interleaved
    assert interleaved is not None
    n = x.shape[0]
    # The transforms are scipy.fft's, in the calling thread (see _fft). A length that is
    # the default (the signal's, and twice the bins less one for an even inverse) is not
    # passed: scipy.fft's check of it is a few per cent of a call here, the arithmetic the same.
    padded = None if transform_length == n else transform_length
    spectrum = scipy.fft.rfft(x.reshape(1, n), n=padded, axis=1, workers=workers)
    # The (1, bins) spectrum's real and imaginary parts in a row; vdot reads it flat.
    parts = spectrum.view(x.dtype)
    # The sum of squares is finite only if every bin is (see _engine): NumPy's dot product,
    # on the calling thread at this length.
    before = float(np.vdot(parts, parts))
    kept = math.nan
    # A NaN or an infinity is the one value that is not equal to itself less itself.
    if before - before == 0:
        # The edge bins, read before the gain changes them, for Parseval's weights: DC, and
        # Nyquist for an even length (an odd length's last bin stands for two).
        row = parts[0]
        edges = row[0], row[-2]
        np.multiply(row, interleaved, out=row)
        bins = template.kept_bins
        part = row[2 * bins.start : 2 * bins.stop]
        kept = float(np.vdot(part, part))
    if kept - kept != 0:
        # Non-finite samples show in the spectrum: the exact scan runs only then, for its
        # message.
        refuse = functools.partial(check_finite_samples, x) if check_finite else None
        guarded = Tally()
        filtered = filter_lanes(
            x, template, 0, transform_length, workers, x.dtype, tally=guarded,
            refuse_non_finite=refuse,
        )  # fmt: skip
        return filtered, guarded
    tally: Tally | None = None
    if not kept >= before * _CLEARLY_KEPT:
        tally = Tally()
        last = float(edges[1]) ** 2 if transform_length % 2 == 0 else 0.0
        add_energies(tally, template, before, kept, (float(edges[0]) ** 2, last))
    # The inverse allocates its own output; spectrum is a scratch array of ours.
    odd = None if transform_length % 2 == 0 else transform_length
    inverse: npt.NDArray[Any] = scipy.fft.irfft(
        spectrum, n=odd, axis=1, workers=workers, overwrite_x=True
    )
    filtered = inverse[0]
    if transform_length == n:
        return filtered, tally
    if (transform_length - n) * SPARE_FRACTION > n:
        # A copy: a view would keep the whole padded transform alive.
        return filtered[:n].copy(), tally
    return filtered[:n], tally
