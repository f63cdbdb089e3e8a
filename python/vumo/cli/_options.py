"""The command line's options: the parser, and what every file of a run shares."""

from __future__ import annotations

import argparse
import decimal
import math
import re
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal, NoReturn

from vumo import __version__
from vumo._checks import Argument, NamesArguments, resolve_workers
from vumo._design import EXPLICIT_ROLL_OFF, Filter, Pad, filter_spec
from vumo._kinds import DEFAULT_ATTENUATION, KINDS, NOTCH, FilterName, Kind
from vumo._notch import check_notches, notch_spec
from vumo._plan import Method
from vumo.cli._errors import InputError, one_line
from vumo.cli._files import container_option, subtype_option

# A frequency as a decimal number, then an optional unit: 1000, 1e3, 1k, 1.5kHz, 300 Hz.
_FREQUENCY = re.compile(
    # A minus sign too, so that a negative value is told it must be > 0.
    r"\s*(?P<number>-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:e[+-]?[0-9]+)?)\s*(?P<unit>k|khz|hz)?\s*",
    re.IGNORECASE,
)
_DECIBELS = re.compile(r"\s*(?P<number>[^\s]+?)\s*(?:db)?\s*", re.IGNORECASE)
PLOT_SCALES = ("auto", "linear", "log")
# The library's arguments that the command line takes as options of the same name.
_OPTION_ARGUMENTS = frozenset(
    ("transition", "attenuation", "fc", "fc_low", "fc_high", "freqs", "widths")
    + ("fs", "axis", "pad", "method", "workers", "c", "offset", "d")
)
# The roll-off given as the core's three values, as options, and what a transition replaces.
_ROLL_OFF_OPTIONS = (("c", "--c"), ("offset", "--offset"), ("d", "--d"))


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line instead of the usage block: the same shape as every other error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _as_option(argument: Argument) -> str:
    if argument.name not in _OPTION_ARGUMENTS:
        return str(argument)
    option = "--" + argument.name.replace("_", "-")
    return option if argument.value is None else f"{option} {argument.value}"


def in_options_words(problem: BaseException | str) -> str:
    """A library error or warning (or its message) on one line, the arguments it names as the
    command line's options (``transition=100`` as ``--transition 100``)."""
    if isinstance(problem, str):
        return one_line(Warning(problem))
    if isinstance(problem, NamesArguments):
        return one_line(problem, problem.spelled(_as_option))
    return one_line(problem)


def frequency(text: str) -> float:
    """A frequency in Hz, > 0 and finite: ``1000``, ``1e3``, ``1k``, ``1.5kHz``, ``300 Hz``.

    ``k`` scales the decimal digits themselves, so ``1.1k`` is the double nearest 1100, the
    very value ``1100`` gives.
    """
    match = _FREQUENCY.fullmatch(text)
    if match is None:
        raise argparse.ArgumentTypeError(
            f"expected a frequency in Hz such as 1000, 1k, 1.5kHz or 300Hz, got {text!r}"
        )
    sign, digits, exponent = decimal.Decimal(match["number"]).as_tuple()
    assert isinstance(exponent, int)  # a finite decimal, as the pattern has it
    if (match["unit"] or "").lower().startswith("k"):
        exponent += 3
    value = float(decimal.Decimal((sign, digits, exponent)))
    if not value > 0.0:
        raise argparse.ArgumentTypeError(f"expected a frequency > 0, got {text!r}")
    if not value < math.inf:
        raise argparse.ArgumentTypeError(f"expected a finite frequency, got {text!r}")
    return value


def frequencies(text: str) -> tuple[float, ...]:
    """Frequencies separated by commas, each as :func:`frequency` reads it: ``50,100,150``."""
    return tuple(frequency(part) for part in text.split(","))


def widths_or_auto(text: str) -> tuple[float, ...] | Literal["auto"]:
    """``auto``, or widths separated by commas: one for every notch or one each."""
    return "auto" if text.strip().lower() == "auto" else frequencies(text)


def attenuation(text: str) -> float:
    """A depth in dB, > 0 and finite: ``100`` or ``100dB``."""
    match = _DECIBELS.fullmatch(text)
    try:
        value = float(match["number"] if match else text)
    except ValueError:
        value = math.nan
    if value < 0 and math.isfinite(value):
        raise argparse.ArgumentTypeError(
            f"the attenuation is a depth in dB, > 0: {-value:g} for {value:g} dB, got {text!r}"
        )
    if not (0.0 < value < math.inf):
        raise argparse.ArgumentTypeError(
            f"expected an attenuation in dB > 0 such as 100 or 100dB, got {text!r}"
        )
    return value


def finite(text: str) -> float:
    """A finite number: NaN or infinity would fail every file of a run, one by one."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


TransitionOption = float | tuple[float, float] | Literal["auto", "none"]


def transition_option(text: str, pairs: bool = False) -> TransitionOption:
    """``auto``, ``none``, a width ``W``, or with ``pairs`` a band's two widths ``W1,W2`` (low
    edge, high edge), each a frequency as :func:`frequency` reads it."""
    word = text.strip().lower()
    if word in ("auto", "none"):
        return "auto" if word == "auto" else "none"
    parts = text.split(",")
    if not pairs or len(parts) == 1:
        return frequency(text)
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(
            f"expected one width or a band's two (low edge, high edge) such as 1,10, got {text!r}"
        )
    return frequency(parts[0]), frequency(parts[1])


def band_transition_option(text: str) -> TransitionOption:
    """:func:`transition_option` for a band: one width or a pair."""
    return transition_option(text, pairs=True)


def exponent(text: str) -> float | Literal["auto"]:
    if text == "auto":
        return "auto"
    try:
        return finite(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"expected a finite number or 'auto', got {text!r}"
        ) from None


def padding(text: str) -> Pad:
    """``fast``, ``none`` or a transform length of at least 2 samples."""
    if text in ("fast", "none"):
        return "fast" if text == "fast" else "none"
    if re.fullmatch(r"[0-9]+", text.strip()) and int(text) >= 2:
        return int(text)
    raise argparse.ArgumentTypeError(
        f"expected 'fast', 'none' or a transform length (an integer >= 2), got {text!r}"
    )


def workers(text: str) -> int:
    """A thread count: positive, or negative to count back from every core as scipy.fft does."""
    try:
        count = int(text)
        resolve_workers(count)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a thread count, an integer other than 0 (-1: every core), got {text!r}"
        ) from None
    return count


def _add_filter_options(parser: argparse.ArgumentParser, kind: str) -> None:
    design = parser.add_argument_group(
        "the filter",
        "Frequencies are in Hz (for .npy input, in the unit of --fs) and take a k or kHz or "
        "Hz suffix: 1000, 1k, 1.5kHz, 300Hz.",
    )
    rules = KINDS[kind]
    if rules.is_band:
        edge = "stop" if rules.stop_band_between else "pass"
        design.add_argument(
            "--fc-low", type=frequency, required=True, metavar="F", help=f"lower {edge} edge"
        )
        design.add_argument(
            "--fc-high", type=frequency, required=True, metavar="F", help=f"upper {edge} edge"
        )
    else:
        design.add_argument(
            "--fc", type=frequency, required=True, metavar="F", help="cutoff frequency"
        )
    band = rules.is_band
    pair = ", or W1,W2 for the low and the high edge" if band else ""
    design.add_argument(
        "--transition",
        type=band_transition_option if band else transition_option,
        metavar="W",
        help="width of each roll-off, from the cutoff to where the gain is down by "
        f"--attenuation: a smooth edge that rings for about 5/W seconds{pair}; 'auto' "
        "(default) picks it per edge: the sharper of 5%% of fs/2 and a quarter of the edge "
        "(250 for a lowpass at 1k), or the explicit roll-off where none fits; 'none' takes "
        "the explicit roll-off of --c, --offset and --d",
    )
    design.add_argument(
        "--attenuation",
        type=attenuation,
        metavar="A",
        help=f"depth in dB at the end of the transition (default: {DEFAULT_ATTENUATION:g}); "
        "deeper rings longer (8/W at 120 dB)",
    )
    design.add_argument(
        "--c",
        type=finite,
        help="coefficient of the explicit roll-off; any of --c, --offset and --d means "
        f"--transition none (default: {EXPLICIT_ROLL_OFF.c:g})",
    )
    design.add_argument(
        "--offset",
        type=finite,
        help=f"offset of the explicit roll-off (default: {EXPLICIT_ROLL_OFF.offset:g})",
    )
    design.add_argument(
        "--d",
        type=exponent,
        metavar="D",
        help="exponent of the explicit roll-off, or 'auto' to search for it "
        f"(default: {EXPLICIT_ROLL_OFF.d:g}: a wall narrower than 1 Hz that rings for long and "
        "cannot stream)",
    )


def _add_notch_options(parser: argparse.ArgumentParser) -> None:
    design = parser.add_argument_group(
        "the notches",
        "Frequencies are in Hz (for .npy input, in the unit of --fs) and take a k or kHz or "
        "Hz suffix: 50, 1k, 300Hz.",
    )
    design.add_argument(
        "--freqs",
        type=frequencies,
        required=True,
        metavar="F,F,...",
        help="the frequencies to remove: a line and its harmonics (50,100,150,200)",
    )
    design.add_argument(
        "--widths",
        type=frequencies,
        metavar="W[,W...]",
        help="width of each notch, one for all or one per frequency (default: 2%% of each "
        "frequency, 1 Hz at 50 Hz)",
    )
    design.add_argument(
        "--transition",
        type=widths_or_auto,
        default="auto",
        metavar="W[,W...]",
        help="width of each notch's roll-offs, one for all or one per frequency, at most half "
        "its width (default: auto, a quarter of each width)",
    )
    design.add_argument(
        "--attenuation",
        type=attenuation,
        metavar="A",
        help=f"depth in dB of each notch (default: {DEFAULT_ATTENUATION:g})",
    )


def _add_common_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "paths",
        nargs="+",
        metavar="PATH",
        help="INPUT OUTPUT ('-' for standard input or output); with -o DIR, one or more inputs",
    )
    arrays = parser.add_argument_group(".npy input")
    arrays.add_argument("--fs", type=frequency, help="sampling rate of .npy input (48k works)")
    arrays.add_argument("--axis", type=int, help="axis of .npy input to filter (default: -1)")

    outputs = parser.add_argument_group("outputs")
    outputs.add_argument(
        "-o",
        "--output-dir",
        type=Path,
        metavar="DIR",
        help="write each input to DIR under its own name (DIR is created if needed)",
    )
    outputs.add_argument(
        "--format",
        metavar="FORMAT",
        help="audio container of the output (wav, flac, ogg...): by default the output's "
        "suffix, or the input's format when writing to standard output",
    )
    outputs.add_argument(
        "--subtype",
        metavar="SUBTYPE",
        help="sample format of the audio output (PCM_16, PCM_24, FLOAT...): by default the "
        "input's where the container holds it; FLOAT keeps what would clip",
    )
    outputs.add_argument(
        "--dither",
        action="store_true",
        help="add TPDF dither (at most a step either way) before rounding to an integer "
        "sample format, drawn from each sample's place in the signal: the same bytes on every "
        "run. Off by default, where sox dithers by default: without it, samples the filter "
        "leaves as they were are kept exactly, and the error is the rounding's, at most half "
        "a step, below the dither's. Dither a 16-bit output of a quiet, smooth signal",
    )
    outputs.add_argument("--overwrite", action="store_true", help="replace existing outputs")

    plots = parser.add_argument_group("plot")
    plots.add_argument(
        "--plot",
        metavar="FILE|FORMAT",
        help="draw the gain in dB and the spectra before and after (needs matplotlib): to "
        "FILE, in the image format of its suffix (.png, .svg, .pdf...); or, given a format "
        "alone (png), beside each output file, named after it (out.wav.png): one per output",
    )
    plots.add_argument(
        "--plot-scale",
        choices=PLOT_SCALES,
        default="auto",
        help="frequency axis of the plot (default: auto, logarithmic when the lowest cutoff "
        "is below a tenth of fs/2)",
    )

    run = parser.add_argument_group("the run")
    run.add_argument(
        "--pad",
        type=padding,
        default="fast",
        metavar="PAD",
        help="transform length: 'fast' pads to a length the FFT does fast (with a "
        "transition, by its ringing first, and a long signal goes in overlapping blocks); "
        "'none' filters the signal as one period; an integer is the length itself "
        "(default: fast)",
    )
    run.add_argument(
        "--method",
        choices=("overlap", "multirate", "whole"),
        help="how a filter with a transition goes: 'overlap' in blocks at the file's rate, "
        "'multirate' the band it acts in at a lower rate, 'whole' the file at once (default: "
        "the cheapest)",
    )
    run.add_argument(
        "--workers",
        type=workers,
        metavar="N",
        help="threads to filter on (default: every core; -2: all but one)",
    )
    run.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    run.add_argument(
        "-v", "--verbose", action="store_true", help="one line per file on what was done"
    )


def build_parser() -> Parser:
    parser = Parser(
        prog="vumo",
        description="Filter audio files (any format libsndfile reads) or .npy arrays "
        "in the frequency domain. Frequencies are in Hz, for .npy input in the unit of --fs "
        "(1k, 1.5kHz and 300Hz work).",
    )
    parser.add_argument("--version", action="version", version=f"vumo {__version__}")
    kinds = parser.add_subparsers(dest="kind", required=True, metavar="KIND")
    subcommands: list[tuple[FilterName, str, str]] = [
        (rules.name, rules.summary, rules.example) for rules in KINDS.values()
    ]
    subcommands.append(
        (
            NOTCH,
            "remove narrow bands around --freqs: a line and its harmonics, in one pass",
            "--freqs 50,100,150,200 hum.wav clean.wav",
        )
    )
    for kind, summary, example in subcommands:
        sub = kinds.add_parser(
            kind,
            help=summary,
            description=f"{summary.capitalize()}. Frequencies are in Hz (for .npy input, in the "
            "unit of --fs).",
            epilog=f"example: vumo {kind} {example}",
        )
        if kind == NOTCH:
            _add_notch_options(sub)
        else:
            _add_filter_options(sub, kind)
        _add_common_options(sub)
    return parser


@dataclass(frozen=True)
class PlotRequest:
    """Where the pictures go: one file, or one beside each output in an image format."""

    image_format: str
    file: Path | None
    scale: str

    def target(self, output: str) -> Path:
        """The picture of the output ``output`` (a path): the one file, or OUTPUT.FORMAT."""
        if self.file is not None:
            return self.file
        return Path(f"{output}.{self.image_format}")


@dataclass(frozen=True)
class Options:
    """What every file of a run shares, checked once before the first file is read."""

    # A filter's kind, or the notches', whose cutoffs are their frequencies.
    kind: FilterName
    cutoffs: tuple[float, ...]
    args: argparse.Namespace
    container: str | None
    plot: PlotRequest | None
    # The filter's design as keyword arguments of the filters and of ``filter_spec``: the one
    # place a run's filter is made from its options.
    design: dict[str, Any]
    pad: Pad
    workers: int | None
    subtype: str | None
    method: Method = None

    def spec(self, fs: float) -> Filter:
        """The filter's design for a signal sampled at ``fs``."""
        if self.kind == NOTCH:
            return notch_spec(fs, self.cutoffs, **self.design)
        return filter_spec(self.kind, fs, self.cutoffs, **self.design)

    @property
    def explicit_roll_off(self) -> bool:
        """Whether the filter is the explicit roll-off whatever the rate: none of a transition
        given or automatic, which finds none only at some rates."""
        return "transition" in self.design and self.design["transition"] is None

    @property
    def filter_keywords(self) -> dict[str, Any]:
        """The keyword arguments of the filter call, besides the signal, fs, cutoffs and axis."""
        return {**self.design, "pad": self.pad, "method": self.method, "workers": self.workers}


def _design(args: argparse.Namespace) -> dict[str, Any]:
    """The design keywords the options give, refused in the options' own words where a
    transition and the explicit roll-off are mixed. Without --transition, and without --c,
    --offset or --d, the keywords leave the transition out: the filters' default."""
    given = [option for name, option in _ROLL_OFF_OPTIONS if getattr(args, name) is not None]
    transition = args.transition
    if transition == "none" or (transition is None and given):
        if args.attenuation is not None:
            raise InputError(
                "--attenuation applies only with a transition, not with the explicit "
                "roll-off of --transition none, --c, --offset or --d"
            )
        roll_off = {name: getattr(args, name) for name, _ in _ROLL_OFF_OPTIONS}
        return {"transition": None, **roll_off}
    if given:
        named = " and ".join([", ".join(given[:-1]), given[-1]] if len(given) > 1 else given)
        raise InputError(
            f"--transition sets the roll-off that {named} would: give one or the other"
        )
    if transition is None:
        return {"attenuation": args.attenuation}
    return {"transition": transition, "attenuation": args.attenuation}


def _widest(design: dict[str, Any]) -> float:
    """The widest transition given, 0 for none or the automatic one."""
    transition = design.get("transition")
    widths = transition if isinstance(transition, tuple) else (transition,)
    return max((float(width) for width in widths if isinstance(width, float)), default=0.0)


def _check_design(
    kind: Kind, cutoffs: tuple[float, ...], design: dict[str, Any], fs: float | None
) -> None:
    """Refuse, before any file is read, a design that no rate could make valid; with --fs,
    one that this rate does not."""
    if fs is None:
        # Audio carries its own rate. One far above every frequency given checks the rest
        # alone: the cutoffs' order, a bandstop's or highpass's room for its transition.
        # (Clamped below infinity, which no rate is.)
        fs = min(4.0 * (max(cutoffs) + _widest(design)), sys.float_info.max)
    filter_spec(kind, fs, cutoffs, **design)


def _plot_request(args: argparse.Namespace) -> PlotRequest | None:
    if args.plot is None:
        return None
    from vumo.cli._plot import plot_target

    image_format, file = plot_target(args.plot)
    return PlotRequest(image_format, file, args.plot_scale)


def _notch_design(args: argparse.Namespace) -> dict[str, Any]:
    """The notches' keywords, checked at --fs or, without it, as far as they can be without a
    rate: a refusal cites the file's rate once it is read, never one made up."""
    design = {"widths": args.widths, "transition": args.transition}
    design["attenuation"] = args.attenuation
    if args.fs is None:
        check_notches(args.freqs, **design)
    else:
        notch_spec(args.fs, args.freqs, **design)
    return design


def run_options(args: argparse.Namespace) -> Options:
    kind: FilterName = args.kind
    if kind == NOTCH:
        cutoffs, design = args.freqs, _notch_design(args)
    else:
        cutoffs = tuple(getattr(args, name) for name in KINDS[kind].cutoff_names)
        design = _design(args)
        # What it might warn about a made-up rate means nothing.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _check_design(kind, cutoffs, design, args.fs)
    plot = _plot_request(args)
    container = None if args.format is None else container_option(args.format)
    subtype = None if args.subtype is None else subtype_option(args.subtype, container)
    return Options(
        kind, cutoffs, args, container, plot, design, args.pad, args.workers, subtype, args.method
    )
