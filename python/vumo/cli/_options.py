"""The command line's options: the parser, and what every file of a run shares."""

from __future__ import annotations

import argparse
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Literal, NoReturn

from vumo import __version__
from vumo._design import gain
from vumo._templates import Kind
from vumo.cli._files import container_option


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line instead of the usage block: the same shape as every other error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def exponent(text: str) -> float | Literal["auto"]:
    if text == "auto":
        return "auto"
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number or 'auto', got {text!r}") from None


def build_parser() -> Parser:
    parser = Parser(
        prog="vumo",
        description="Filter audio files (any format libsndfile reads) or .npy arrays "
        "in the frequency domain.",
    )
    parser.add_argument("--version", action="version", version=f"vumo {__version__}")
    common = Parser(add_help=False)
    common.add_argument(
        "paths",
        nargs="+",
        metavar="PATH",
        help="INPUT OUTPUT ('-' for standard input or output); with -o DIR, one or more inputs",
    )
    common.add_argument(
        "-o",
        "--output-dir",
        type=Path,
        metavar="DIR",
        help="write each input to DIR under its own name (DIR is created if needed)",
    )
    common.add_argument(
        "--d",
        type=exponent,
        default=50.0,
        metavar="D",
        help="roll-off exponent, or 'auto' to search for it (default: 50)",
    )
    common.add_argument("--c", type=float, default=0.9, help="roll-off coefficient (0.9)")
    common.add_argument("--offset", type=float, default=1.0, help="roll-off offset (1.0)")
    common.add_argument("--fs", type=float, help="sampling rate of .npy input")
    common.add_argument("--axis", type=int, help="axis of .npy input to filter (default: -1)")
    common.add_argument(
        "--plot",
        type=Path,
        metavar="FILE",
        help="draw the gain and the spectra before and after, in the image format of FILE's "
        "suffix: .png, .svg, .pdf... (needs matplotlib)",
    )
    common.add_argument(
        "--format",
        metavar="FORMAT",
        help="audio container of the output (wav, flac, ogg...): by default the output's "
        "suffix, or the input's format when writing to standard output",
    )
    common.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    common.add_argument(
        "-v", "--verbose", action="store_true", help="one line per file on what was done"
    )

    kinds = parser.add_subparsers(dest="kind", required=True, metavar="KIND")
    for kind, summary, example in (
        ("lowpass", "keep frequencies up to --fc", "--fc 1000 in.wav out.wav"),
        ("highpass", "keep frequencies from --fc up", "--fc 0.5 --fs 100 in.npy out.npy"),
        (
            "bandpass",
            "keep frequencies from --fc-low to --fc-high",
            "--fc-low 300 --fc-high 3400 -o filtered/ a.flac b.flac",
        ),
    ):
        sub = kinds.add_parser(
            kind,
            parents=[common],
            help=summary,
            description=summary,
            epilog=f"example: vumo {kind} {example}",
        )
        if kind == "bandpass":
            sub.add_argument("--fc-low", type=float, required=True, help="lower edge")
            sub.add_argument("--fc-high", type=float, required=True, help="upper edge")
        else:
            sub.add_argument("--fc", type=float, required=True, help="cutoff frequency")
    return parser


@dataclass(frozen=True)
class Options:
    """What every file of a run shares, checked once before the first file is read."""

    kind: Kind
    cutoffs: tuple[float, ...]
    args: argparse.Namespace
    container: str | None
    image_format: str | None


def run_options(args: argparse.Namespace) -> Options:
    kind: Kind = args.kind
    cutoffs = (args.fc_low, args.fc_high) if kind == "bandpass" else (args.fc,)
    # The core tests the cutoffs before fs and n, so a two-sample grid checks them alone,
    # before any file is opened; what it might warn about fs = 1 means nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gain(kind, 1.0, 2, *cutoffs, d=1.0)
    image_format = None
    if args.plot is not None:
        from vumo.cli._plot import plot_format

        image_format = plot_format(args.plot)
    container = None if args.format is None else container_option(args.format)
    return Options(kind, cutoffs, args, container, image_format)
