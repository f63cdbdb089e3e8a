"""The --plot figure: the gain in dB against frequency, and the spectra before and after."""

from __future__ import annotations

from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from vumo._templates import rfft_frequencies

if TYPE_CHECKING:
    from vumo._design import FilterSpec

# More points than a figure has pixels across only slows the drawing down.
_MAX_POINTS = 4000
_FLOOR_DB = -160.0
# The gain's floor without a transition, whose roll-off has no depth of its own to show.
_ROLL_OFF_FLOOR_DB = -120.0
# Below the depth of a transition, the part of the stop band still shown.
_BELOW_ATTENUATION_DB = 20.0
# On a logarithmic axis, how far below the lowest frequency of interest the axis starts.
_DECADES_BELOW = 1.5
# Which side of each cutoff its stop band lies on, for the ends of the transitions.
_STOP_SIDES = {
    "lowpass": (1.0,),
    "highpass": (-1.0,),
    "bandpass": (-1.0, 1.0),
    "bandstop": (1.0, -1.0),
}


def _image_formats() -> dict[str, str]:
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise ImportError(
            "--plot needs matplotlib: pip install matplotlib (or 'vumo[plot]')"
        ) from None
    formats: dict[str, str] = FigureCanvasBase.get_supported_filetypes()
    return formats


def plot_target(text: str) -> tuple[str, Path | None]:
    """The image format and the file that ``--plot TEXT`` asks for: a file whose suffix names
    the format, or a format alone (``png``; file None), for a picture beside each output.

    Fails early, before any filtering, when matplotlib is missing or does not write that
    format.
    """
    formats = _image_formats()
    known = f".{', .'.join(sorted(formats))}"
    path = Path(text)
    if path.name == text and not path.suffix:
        name = text.lstrip(".").lower()
        if name in formats:
            return name, None
        raise ValueError(
            f"--plot {text}: give a FILE whose suffix names an image format, or the format "
            f"alone for a picture beside each output; one of {known}"
        )
    suffix = path.suffix[1:].lower()
    if suffix not in formats:
        raise ValueError(
            f"--plot {text}: the suffix names no image format matplotlib writes; use one of {known}"
        )
    return suffix, path


def log_scale_wanted(spec: FilterSpec, scale: str) -> bool:
    """Whether the frequency axis is logarithmic: as asked, or ``auto``: when the lowest cutoff
    lies below a tenth of the Nyquist frequency, where a linear axis crowds it to the left."""
    if scale != "auto":
        return scale == "log"
    return min(spec.cutoffs) < spec.fs / 2 / 10


def transition_ends(spec: FilterSpec) -> list[float]:
    """Where each transition reaches its attenuation; none without a transition."""
    widths = spec.edge_transitions
    if widths is None:
        return []
    return [
        fc + side * width for fc, side, width in zip(spec.cutoffs, _STOP_SIDES[spec.kind], widths)
    ]


def _power_spectrum(signal: npt.NDArray[Any], axis: int) -> npt.NDArray[np.float64]:
    """The power spectrum, averaged over all signals along the other axes."""
    rows = np.moveaxis(np.asarray(signal), axis, -1)
    n = rows.shape[-1]
    rows = rows.reshape(-1, n)
    power = np.zeros(n // 2 + 1)
    for row in rows:
        power += np.abs(np.fft.rfft(row.astype(np.float64))) ** 2
    result: npt.NDArray[np.float64] = power / max(len(rows), 1)
    return result


def _amplitude_db(power: npt.NDArray[np.float64], n: int) -> npt.NDArray[np.float64]:
    # Scaled so that a full-scale sine on a bin reads 0 dB.
    amplitude = 2.0 * np.sqrt(power) / n
    with np.errstate(divide="ignore"):
        decibels: npt.NDArray[np.float64] = np.maximum(20.0 * np.log10(amplitude), _FLOOR_DB)
    return decibels


def _starts(frequencies: npt.NDArray[np.float64], log: bool, low: float) -> npt.NDArray[np.intp]:
    """The first bin of each plotted point's run of neighbouring bins: runs of equal width on
    a linear axis, of equal ratio from ``low`` up on a logarithmic one."""
    if log:
        edges = np.geomspace(low, frequencies[-1], _MAX_POINTS)
        starts = np.searchsorted(frequencies, edges)
    else:
        starts = np.arange(0, len(frequencies), -(-len(frequencies) // _MAX_POINTS))
    unique: npt.NDArray[np.intp] = np.unique(starts[starts < len(frequencies)])
    return unique


def _envelope(
    frequencies: npt.NDArray[np.float64], values: npt.NDArray[Any], log: bool, low: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The maximum of each run of neighbouring bins, so that narrow peaks stay visible."""
    starts = _starts(frequencies, log, low)
    peaks: npt.NDArray[np.float64] = np.maximum.reduceat(
        np.asarray(values, dtype=np.float64), starts
    )
    return frequencies[starts], peaks


def _frequency_label(value: float, position: object = None) -> str:
    """A tick's frequency as the options take it: 100, 2.5k, 0.1."""
    return f"{value / 1000:g}k" if value >= 1000 else f"{value:g}"


def _gain_db(gains: npt.NDArray[Any], floor: float) -> npt.NDArray[np.float64]:
    with np.errstate(divide="ignore"):
        decibels = 20.0 * np.log10(np.asarray(gains, dtype=np.float64))
    # Zero gain (minus infinity) drawn just below the axis rather than not at all.
    clipped: npt.NDArray[np.float64] = np.maximum(decibels, floor - 10.0)
    return clipped


def plot_filter(
    target: IO[bytes],
    *,
    spec: FilterSpec,
    title: str,
    gains: npt.NDArray[Any],
    transform_length: int,
    before: npt.NDArray[Any],
    after: npt.NDArray[Any],
    axis: int,
    signals: str,
    unit: str,
    scale: str,
    image_format: str,
) -> None:
    """Draw the gain in dB with its cutoffs and transitions, and both spectra, into the open
    file ``target`` in ``image_format`` (a suffix matplotlib knows: png, svg, pdf...).

    ``gains`` is the template the filter applied, on the grid of ``transform_length``;
    ``signals`` says whose spectra are drawn ("the mean power of 2 channels").
    """
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, NullFormatter

    fs = spec.fs
    nyquist = fs / 2
    ends = transition_ends(spec)
    attenuation = spec.attenuation if spec.transition is not None else None
    floor = _ROLL_OFF_FLOOR_DB if attenuation is None else -attenuation - _BELOW_ATTENUATION_DB
    gain_frequencies = rfft_frequencies(fs, transform_length)
    n = before.shape[axis]
    spectrum_frequencies = rfft_frequencies(fs, n)
    interesting = [f for f in (*spec.cutoffs, *ends) if 0 < f < nyquist]
    low = max(gain_frequencies[1], min(interesting, default=nyquist) / 10**_DECADES_BELOW)
    log = log_scale_wanted(spec, scale) and low < nyquist

    figure = Figure(figsize=(8.0, 6.0), dpi=100, layout="constrained")
    gain_axes, spectrum_axes = figure.subplots(2, 1, sharex=True, height_ratios=[1, 1.4])

    # In steps: where the bins are coarse (a cutoff near DC), each bin's gain as it is, not a
    # slope drawn between two of them.
    gain_axes.plot(
        *_envelope(gain_frequencies, _gain_db(gains, floor), log, low),
        color="tab:blue",
        drawstyle="steps-mid",
    )
    gain_axes.set_ylabel("gain (dB)")
    gain_axes.set_ylim(floor, 5.0)
    gain_axes.set_title(title, fontsize="medium")
    if attenuation is not None:
        gain_axes.axhline(-attenuation, color="0.4", linestyle=":", linewidth=1.0)
        gain_axes.annotate(
            f"-{attenuation:g} dB",
            xy=(0.0, -attenuation),
            xycoords=("axes fraction", "data"),
            xytext=(3, 3),
            textcoords="offset points",
            color="0.3",
        )

    for signal, color, label in ((before, "0.6", "input"), (after, "tab:blue", "filtered")):
        decibels = _amplitude_db(_power_spectrum(signal, axis), n)
        spectrum_axes.plot(
            *_envelope(spectrum_frequencies, decibels, log, low),
            color=color,
            linewidth=0.8,
            label=label,
        )
    spectrum_axes.set_ylabel("amplitude (dB)")
    spectrum_axes.set_title(f"spectra: {signals}", fontsize="medium")
    spectrum_axes.set_xlabel(f"frequency ({unit})" if unit else "frequency")
    spectrum_axes.set_ylim(bottom=_FLOOR_DB - 5)
    spectrum_axes.legend(loc="upper right")

    for axes in (gain_axes, spectrum_axes):
        axes.grid(True, alpha=0.3)
        if log:
            axes.set_xscale("log")
            axes.set_xlim(low, nyquist)
            # Plain numbers rather than powers of ten: quicker to read, and to draw.
            axes.xaxis.set_major_formatter(FuncFormatter(_frequency_label))
            axes.xaxis.set_minor_formatter(NullFormatter())
        else:
            axes.set_xlim(0.0, nyquist)
        for cutoff in spec.cutoffs:
            axes.axvline(cutoff, color="tab:red", linestyle="--", linewidth=1.0)
        for end in ends:
            axes.axvline(end, color="tab:red", linestyle=":", linewidth=1.0)
    # A lower edge's value to the left of its line and an upper edge's to the right, so that
    # a narrow band's two do not run into each other.
    sides = ("right", "left") if len(spec.cutoffs) == 2 else ("left",)
    for cutoff, side in zip(spec.cutoffs, sides):
        gain_axes.annotate(
            f"{cutoff:g}",
            xy=(cutoff, 5.0),
            xytext=(-3 if side == "right" else 3, -12),
            textcoords="offset points",
            horizontalalignment=side,
            color="tab:red",
        )
    figure.savefig(target, format=image_format)
