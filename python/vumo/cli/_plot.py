"""The --plot figure: the gain in dB against frequency, and the spectra before and after.

The spectra are averaged periodograms, gathered block by block as the signal streams: windowed
segments of a fixed length, each transformed and its power added up, so that a plot costs a
few transforms per block and memory of one segment, whatever the recording's length.
"""

from __future__ import annotations

import math
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import scipy.fft

from vumo._checks import resolve_workers
from vumo._engine import Buffers
from vumo._kinds import KINDS, rfft_frequencies

if TYPE_CHECKING:
    from vumo._design import Filter, FilterSpec

# More points than a figure has pixels across only slows the drawing down.
_MAX_POINTS = 4000
_FLOOR_DB = -160.0
# The gain's floor without a transition, whose roll-off has no depth of its own to show.
_ROLL_OFF_FLOOR_DB = -120.0
# Below the depth of a transition, the part of the stop band still shown.
_BELOW_ATTENUATION_DB = 20.0
# On a logarithmic axis, how far below the lowest frequency of interest the axis starts.
_DECADES_BELOW = 1.5
# The curves above the cutoffs' and transitions' markers, which lie above the grid.
_MARKER_ZORDER = 1.0
_DATA_ZORDER = 3.0


# The segments' Kaiser window: its side lobes lie below -139 dB, under any designed stop band
# this plot's floor shows, so a notch's depth is not filled in by its neighbours' leakage;
# its main lobe is about 6 bins to each side.
_WINDOW_BETA = 18.0
# Bins across the narrowest feature (a transition, a band), beside that main lobe.
_BINS_PER_FEATURE = 16
# Segment lengths: at least a resolution a figure can show, at most 1 MiB of power per
# spectrum. A roll-off with no width of its own gets the middle.
_SHORTEST_SEGMENT = 1 << 10
_LONGEST_SEGMENT = 1 << 18
_ROLL_OFF_SEGMENT = 1 << 15
# Windowed segments transformed at a time, in doubles: a few MiB whatever the block.
_BATCH_SAMPLES = 1 << 20


def _transition_widths(spec: FilterSpec) -> tuple[float, ...]:
    """Each cutoff's transition width, in the order of the cutoffs; none without one."""
    if spec.transition is None:
        return ()
    widths = np.broadcast_to(np.asarray(spec.transition, dtype=np.float64), len(spec.cutoffs))
    return tuple(float(width) for width in widths)


def segment_length(spec: Filter, frames: int | None = None) -> int:
    """The length of the spectra's segments: fine enough to resolve the narrowest
    transition or band in a few window main lobes, as a power of two; at most ``frames``, the
    signal's length where it is known."""
    features: list[float] = []
    for band in spec.bands:
        features.extend(_transition_widths(band))
        if len(band.cutoffs) == 2:
            features.append(band.cutoffs[1] - band.cutoffs[0])
    narrowest = min(features, default=0.0)
    if narrowest > 0.0:
        wanted = _BINS_PER_FEATURE * spec.fs / narrowest
        exponent = math.ceil(math.log2(min(max(wanted, _SHORTEST_SEGMENT), _LONGEST_SEGMENT)))
        length = 1 << exponent
    else:
        length = _ROLL_OFF_SEGMENT
    if frames is not None:
        length = min(length, frames)
    return max(length, 2)


@dataclass(frozen=True)
class Spectrum:
    """An averaged power spectrum: ``power`` at ``frequencies``, the mean over segments and
    lanes of a windowed segment's squared transform, whose window sums to ``window_sum``."""

    frequencies: npt.NDArray[np.float64]
    power: npt.NDArray[np.float64]
    window_sum: float


def _periodic_kaiser(length: int) -> npt.NDArray[np.float64]:
    window: npt.NDArray[np.float64] = np.kaiser(length + 1, _WINDOW_BETA)[:-1]
    return window


class SpectrumAccumulator:
    """The averaged periodogram of a signal handed over in blocks along ``axis``, any other
    axes its lanes (channels), the lanes' powers averaged.

    Segments of ``segment`` samples follow one another from the signal's first sample on, as
    ``scipy.signal.welch(x, window=("kaiser", 18), nperseg=segment, noverlap=0)`` takes them:
    overlapping segments would cost a transform more per sample for each overlap, and a
    long recording has segments enough to average without. Only the samples of the segment
    under way are kept between blocks. A signal shorter than one segment gives one segment
    of its own length at the end. Float32 samples are transformed in float32; each batch's
    powers are summed in the transform's precision and the batches' sums in float64.
    """

    def __init__(self, fs: float, segment: int, workers: int | None = None) -> None:
        if segment < 2:
            raise ValueError(f"segment must be >= 2, got {segment}")
        self._fs = fs
        self._segment = segment
        self._workers = workers
        self._window = _periodic_kaiser(segment)
        self._power = np.zeros(segment // 2 + 1)
        self._count = 0
        # The windowed segments, reused from batch to batch.
        self._buffers = Buffers()
        # The samples of the segment under way, time last.
        self._pending: npt.NDArray[Any] | None = None

    def add(self, block: npt.ArrayLike, axis: int = 0) -> None:
        """Take the next ``block`` of the signal; its buffer may be reused once this returns."""
        samples = np.moveaxis(np.asarray(block), axis, -1)
        if self._pending is not None and self._pending.shape[-1]:
            missing = self._segment - self._pending.shape[-1]
            self._pending = np.concatenate([self._pending, samples[..., :missing]], axis=-1)
            samples = samples[..., missing:]
            if self._pending.shape[-1] < self._segment:
                return
            self._transform(self._pending[..., np.newaxis, :])
        whole = samples.shape[-1] // self._segment
        if whole:
            cut = whole * self._segment
            self._transform(samples[..., :cut].reshape(*samples.shape[:-1], whole, -1))
        # A copy: the block's buffer is the caller's.
        self._pending = samples[..., whole * self._segment :].copy()

    def _transform(self, segments: npt.NDArray[Any]) -> None:
        """Add the powers of ``segments`` (lanes..., segment, sample)."""
        count = segments.shape[-2]
        lanes = math.prod(segments.shape[:-2])
        dtype = np.float32 if segments.dtype == np.float32 else np.float64
        window = self._window.astype(dtype, copy=False)
        per_batch = max(_BATCH_SAMPLES // max(lanes * self._segment, 1), 1)
        bins = self._segment // 2 + 1
        # One thread unless told otherwise, as scipy.fft: the filter has the cores meanwhile.
        workers = 1 if self._workers is None else resolve_workers(self._workers)
        for start in range(0, count, per_batch):
            batch = segments[..., start : start + per_batch, :]
            windowed = self._buffers.get("windowed", batch.shape, np.dtype(dtype))
            np.multiply(batch, window, out=windowed)
            spectra = scipy.fft.rfft(windowed, n=self._segment, workers=workers)
            # Each part squared in place and the pairs added: |X|**2 without hypot's square root.
            parts = np.ascontiguousarray(spectra).view(dtype).reshape(-1, bins, 2)
            np.square(parts, out=parts)
            powers = parts.sum(axis=0).astype(np.float64)
            self._power += powers[:, 0]
            self._power += powers[:, 1]
        self._count += lanes * count

    def spectrum(self) -> Spectrum:
        """The spectrum so far: of whole segments, or of what came in when it is shorter than
        one segment (at least 2 samples)."""
        if self._count:
            return Spectrum(
                rfft_frequencies(self._fs, self._segment),
                self._power / self._count,
                float(self._window.sum()),
            )
        n = 0 if self._pending is None else self._pending.shape[-1]
        if n < 2:
            raise ValueError(f"a spectrum needs at least 2 samples, got {n}")
        assert self._pending is not None
        short = SpectrumAccumulator(self._fs, n, self._workers)
        short.add(self._pending, axis=-1)
        return short.spectrum()


def _image_formats() -> dict[str, str]:
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise ImportError(
            "--plot needs matplotlib: pip install matplotlib (or 'vumo[plot]')"
        ) from None
    formats: dict[str, str] = FigureCanvasBase.get_supported_filetypes()
    return formats


def load_drawing() -> None:
    """Import what a drawing needs (matplotlib's figure, its ticks and the Agg canvas): about a
    second, which a stream's plot thread spends while the first blocks are filtered instead of
    after the last. A failure is left for the drawing to report."""
    try:
        import matplotlib.backends.backend_agg
        import matplotlib.figure
        import matplotlib.ticker  # noqa: F401
    except ImportError:
        pass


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


def log_scale_wanted(spec: Filter, scale: str) -> bool:
    """Whether the frequency axis is logarithmic: as asked, or ``auto``: when the lowest cutoff
    lies below a tenth of the Nyquist frequency, where a linear axis crowds it to the left."""
    if scale != "auto":
        return scale == "log"
    return min(spec.cutoffs) < spec.fs / 2 / 10


def transition_ends(spec: Filter) -> list[float]:
    """Where each transition reaches its attenuation, in the order of the cutoffs; none
    without a transition."""
    return [
        fc + side * width
        for band in spec.bands
        for fc, side, width in zip(band.cutoffs, KINDS[band.kind].stops, _transition_widths(band))
    ]


def _amplitude_db(spectrum: Spectrum) -> npt.NDArray[np.float64]:
    # Scaled so that a full-scale sine on a bin reads 0 dB.
    amplitude = 2.0 * np.sqrt(spectrum.power) / spectrum.window_sum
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


def _first_in_runs(
    hits: npt.NDArray[np.bool_], starts: npt.NDArray[np.intp]
) -> npt.NDArray[np.intp]:
    """The index of the first true value of each run (each run holds one)."""
    found = np.flatnonzero(hits)
    runs = np.searchsorted(starts, found, side="right") - 1
    first: npt.NDArray[np.intp] = found[np.unique(runs, return_index=True)[1]]
    return first


def _envelope(
    frequencies: npt.NDArray[np.float64], values: npt.NDArray[Any], log: bool, low: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The bins that hold the minimum and the maximum of each run of neighbouring bins, in
    order: narrow peaks and narrow notches both keep their true height and depth, each drawn
    at its own bin's frequency."""
    values = np.asarray(values, dtype=np.float64)
    starts = _starts(frequencies, log, low)
    # Bins below the first run (a logarithmic axis's start) are not drawn.
    first = int(starts[0])
    runs = starts - first
    part = values[first:]
    lengths = np.diff(np.append(runs, len(part)))
    lows = np.repeat(np.minimum.reduceat(part, runs), lengths)
    highs = np.repeat(np.maximum.reduceat(part, runs), lengths)
    kept = first + np.union1d(
        _first_in_runs(part == lows, runs), _first_in_runs(part == highs, runs)
    )
    return frequencies[kept], values[kept]


def _frequency_label(value: float, position: object = None) -> str:
    """A tick's frequency as the options take it: 100, 2.5k, 0.1."""
    return f"{value / 1000:g}k" if value >= 1000 else f"{value:g}"


def _gain_db(gains: npt.NDArray[Any], floor: float) -> npt.NDArray[np.float64]:
    with np.errstate(divide="ignore"):
        decibels = 20.0 * np.log10(np.asarray(gains, dtype=np.float64))
    # Zero gain (minus infinity) drawn just below the axis rather than not at all.
    clipped: npt.NDArray[np.float64] = np.maximum(decibels, floor - 10.0)
    return clipped


# How far a label sits from its line, in points, by the side its text lies on.
_LABEL_SHIFTS = {"right": -3, "left": 3, "center": 0}
# Characters of the title on one line, as wide as the figure.
_TITLE_WIDTH = 95


def plot_filter(
    target: IO[bytes],
    *,
    spec: Filter,
    title: str,
    gains: npt.NDArray[Any],
    transform_length: int,
    before: Spectrum,
    after: Spectrum,
    signals: str,
    unit: str,
    scale: str,
    image_format: str,
) -> None:
    """Draw the gain in dB with its cutoffs and transitions, and both spectra, into the open
    file ``target`` in ``image_format`` (a suffix matplotlib knows: png, svg, pdf...).

    ``gains`` is the template the filter applied, on the grid of ``transform_length``;
    ``before`` and ``after`` are the input's and the output's spectra; ``signals`` says whose
    they are ("the mean power of 2 channels").
    """
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, NullFormatter

    fs = spec.fs
    nyquist = fs / 2
    ends = transition_ends(spec)
    attenuation = spec.attenuation if spec.ringing_samples is not None else None
    floor = _ROLL_OFF_FLOOR_DB if attenuation is None else -attenuation - _BELOW_ATTENUATION_DB
    gain_frequencies = rfft_frequencies(fs, transform_length)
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
        zorder=_DATA_ZORDER,
    )
    gain_axes.set_ylabel("gain (dB)")
    gain_axes.set_ylim(floor, 5.0)
    # A notch's long line goes on two.
    gain_axes.set_title(textwrap.fill(title, _TITLE_WIDTH), fontsize="medium")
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

    for spectrum, color, label in ((before, "0.6", "input"), (after, "tab:blue", "filtered")):
        spectrum_axes.plot(
            *_envelope(spectrum.frequencies, _amplitude_db(spectrum), log, low),
            color=color,
            linewidth=0.8,
            label=label,
            zorder=_DATA_ZORDER,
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
        # Behind the curves, and each transition a pale band rather than a line at its end;
        # the spectra get no cutoff lines, which a narrow band's would draw on the very pixels
        # of a line the filter removed (hum at the middle of a bandstop or a notch).
        for cutoff in spec.cutoffs if axes is gain_axes else ():
            axes.axvline(
                cutoff, color="tab:red", linestyle="--", linewidth=1.0, zorder=_MARKER_ZORDER
            )
        for cutoff, end in zip(spec.cutoffs, ends):
            axes.axvspan(
                min(cutoff, end),
                max(cutoff, end),
                color="tab:red",
                alpha=0.12,
                linewidth=0.0,
                zorder=_MARKER_ZORDER,
            )
    for index, (value, side) in enumerate(spec.labels()):
        # Centred labels (a notch's) take turns at two heights, so that neighbours' do not
        # run into each other.
        drop = -24 if side == "center" and index % 2 else -12
        gain_axes.annotate(
            f"{value:g}",
            xy=(value, 5.0),
            xytext=(_LABEL_SHIFTS[side], drop),
            textcoords="offset points",
            horizontalalignment=side,
            color="tab:red",
        )
    figure.savefig(target, format=image_format)
