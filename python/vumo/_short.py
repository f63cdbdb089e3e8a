"""The lean path: one short 1-D signal in one transform.

A signal of a few thousand samples is filtered in tens of microseconds, so that what the
engine does around the transforms (lanes, blocks, threads) is a visible share of the call.
Here the same transforms run on the same (1, n) lane with the same multiply and the same
checks as in the engine's block, so the results are the same bit for bit; only the
bookkeeping is skipped. A spectrum whose sum of squares is not finite (NaN or infinity in the
signal, or a transform that overflowed) is filtered again by the engine, which makes it safe.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from vumo._checks import Refusal
from vumo._engine import (
    SPARE_FRACTION,
    Tally,
    add_energies,
    dot_with_itself,
    filter_lanes,
)
from vumo._fft import Transforms
from vumo._kinds import Template


def filter_short(
    x: npt.NDArray[Any],
    template: Template,
    transform_length: int,
    workers: int,
    *,
    tally: Tally,
    refuse_non_finite: Refusal | None,
) -> npt.NDArray[Any]:
    """``x`` (1-D, contiguous, in the template's dtype) filtered as the engine would."""
    assert template.interleaved is not None
    n = x.shape[0]
    transforms = Transforms()
    spectrum = transforms.forward(x.reshape(1, n), transform_length, 1, workers)
    parts = spectrum.view(spectrum.real.dtype).reshape(-1)
    before = dot_with_itself(parts)
    kept = math.nan
    if math.isfinite(before):
        # The edge bins' powers, read before the gain changes them, for Parseval's weights:
        # what the engine's _edge_powers gives for one lane, read here straight from the flat
        # parts (its general form costs about 1.3 us, 2% of a call on 4,096 samples).
        last = float(parts[-2]) ** 2 if transform_length % 2 == 0 else 0.0
        edges = (float(parts[0]) ** 2, last)
        np.multiply(parts, template.interleaved, out=parts)
        kept_bins = template.kept_bins
        kept = dot_with_itself(parts[2 * kept_bins.start : 2 * kept_bins.stop])
    if not math.isfinite(kept):
        return filter_lanes(
            x, template, 0, transform_length, workers, x.dtype, tally=tally,
            refuse_non_finite=refuse_non_finite,
        )  # fmt: skip
    add_energies(tally, template, before, kept, edges)
    # The inverse allocates its own output: under a backend, one written into an output of
    # ours would be a copy of it.
    filtered: npt.NDArray[Any] = transforms.inverse(spectrum, transform_length, 1, workers)[0]
    if (transform_length - n) * SPARE_FRACTION <= n:
        # The padding stays a few per cent of the result: handed back as a view.
        view: npt.NDArray[Any] = filtered[:n]
        return view
    # A copy: a view would keep the whole padded transform alive.
    result: npt.NDArray[Any] = filtered[:n].copy()
    return result
