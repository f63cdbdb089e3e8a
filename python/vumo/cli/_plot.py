"""The --plot figure: the gain against frequency, and the spectra before and after."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from vumo._templates import rfft_frequencies

# More points than a figure has pixels across only slows the drawing down.
_MAX_POINTS = 4000
_FLOOR_DB = -160.0


def plot_format(target: Path) -> str:
    """The image format that ``target``'s suffix names; fails early, before any filtering,
    when matplotlib is missing or does not write that format."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise ImportError(
            "--plot needs matplotlib: pip install matplotlib (or 'vumo[plot]')"
        ) from None
    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = target.suffix[1:].lower()
    if suffix not in formats:
        raise ValueError(
            f"--plot {target}: the suffix names no image format matplotlib writes; "
            f"use one of .{', .'.join(sorted(formats))}"
        )
    return suffix


def _amplitude_db(signal: npt.NDArray[Any], axis: int) -> npt.NDArray[np.float64]:
    """Amplitude spectrum in dB, the power averaged over all signals along the other axes."""
    rows = np.moveaxis(np.asarray(signal, dtype=np.float64), axis, -1)
    n = rows.shape[-1]
    rows = rows.reshape(-1, n)
    power = np.zeros(n // 2 + 1)
    for row in rows:
        power += np.abs(np.fft.rfft(row)) ** 2
    # Scaled so that a full-scale sine on a bin reads 0 dB.
    amplitude = 2.0 * np.sqrt(power / max(len(rows), 1)) / n
    with np.errstate(divide="ignore"):
        decibels: npt.NDArray[np.float64] = np.maximum(20.0 * np.log10(amplitude), _FLOOR_DB)
    return decibels


def _points_per_pixel(bins: int) -> int:
    """How many neighbouring bins one plotted point stands for."""
    return -(-bins // _MAX_POINTS)


def _envelope(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The maximum of each run of neighbouring bins, so that narrow peaks stay visible."""
    step = _points_per_pixel(len(values))
    if step == 1:
        return values
    padded = np.concatenate([values, np.full(-len(values) % step, -np.inf)])
    return padded.reshape(-1, step).max(axis=1)


def plot_filter(
    target: IO[bytes],
    *,
    cutoffs: Sequence[float],
    fs: float,
    gain: npt.NDArray[np.float64],
    before: npt.NDArray[Any],
    after: npt.NDArray[Any],
    axis: int,
    title: str,
    unit: str,
    image_format: str,
) -> None:
    """Draw the gain curve with its cutoffs and both spectra into the open file ``target`` in
    ``image_format`` (a suffix matplotlib knows: png, svg, pdf...)."""
    from matplotlib.figure import Figure

    n = before.shape[axis]
    frequencies = rfft_frequencies(fs, n)[:: _points_per_pixel(len(gain))]
    figure = Figure(figsize=(8.0, 6.0), dpi=100, layout="constrained")
    gain_axes, spectrum_axes = figure.subplots(2, 1, sharex=True, height_ratios=[1, 1.6])

    gain_axes.plot(frequencies, _envelope(gain), color="tab:blue")
    gain_axes.set_ylabel("gain")
    gain_axes.set_ylim(-0.05, 1.1)
    gain_axes.set_title(title)

    for signal, color, label in ((before, "0.6", "input"), (after, "tab:blue", "filtered")):
        spectrum = _envelope(_amplitude_db(signal, axis))
        spectrum_axes.plot(frequencies, spectrum, color=color, linewidth=0.8, label=label)
    spectrum_axes.set_ylabel("amplitude (dB)")
    spectrum_axes.set_xlabel(f"frequency ({unit})" if unit else "frequency")
    spectrum_axes.set_ylim(bottom=_FLOOR_DB - 5)
    spectrum_axes.legend(loc="upper right")

    for axes in (gain_axes, spectrum_axes):
        axes.grid(True, alpha=0.3)
        axes.set_xlim(0.0, fs / 2)
        for cutoff in cutoffs:
            axes.axvline(cutoff, color="tab:red", linestyle="--", linewidth=1.0)
    for cutoff in cutoffs:
        gain_axes.annotate(
            f"{cutoff:g}",
            xy=(cutoff, 1.1),
            xytext=(3, -12),
            textcoords="offset points",
            color="tab:red",
        )
    figure.savefig(target, format=image_format)
