"""The ``vumo`` command: filter audio files and .npy arrays from the shell.

Examples
--------
::

    vumo lowpass --fc 1000 in.wav out.wav
    vumo bandpass --fc-low 300 --fc-high 3400 -o filtered/ a.flac b.flac c.ogg
    vumo highpass --fc 0.5 --fs 100 --axis 0 --d auto --plot hp.png data.npy data_hp.npy
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal, NoReturn

from vumo import __version__
from vumo._files import (
    InputError,
    Signal,
    clip_to_full_scale,
    read_signal,
    replacing,
    write_signal,
)
from vumo._filter import FloatArray, _normalize_axis, bandpass, highpass, lowpass
from vumo._lengths import transform_length
from vumo._templates import Kind, auto_d, gain

_FILTERS: dict[str, Callable[..., FloatArray]] = {
    "lowpass": lowpass,
    "highpass": highpass,
    "bandpass": bandpass,
}
# What bad input, a full disk or a codec can raise; anything else is a bug and keeps its
# traceback.
_REPORTED_ERRORS = (InputError, OSError, ValueError, TypeError, RuntimeError, MemoryError)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line instead of the usage block: the same shape as every other error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _exponent(text: str) -> float | Literal["auto"]:
    if text == "auto":
        return "auto"
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number or 'auto', got {text!r}") from None


def _build_parser() -> _Parser:
    parser = _Parser(
        prog="vumo",
        description="Filter audio files (any format libsndfile reads) or .npy arrays "
        "in the frequency domain.",
    )
    parser.add_argument("--version", action="version", version=f"vumo {__version__}")
    common = _Parser(add_help=False)
    common.add_argument(
        "paths",
        nargs="+",
        metavar="PATH",
        help="INPUT OUTPUT; with -o DIR, one or more inputs",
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
        type=_exponent,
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
        metavar="FILE.png",
        help="draw the gain and the spectra before and after (needs vumo[plot])",
    )
    common.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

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
class _Job:
    source: Path
    target: Path


def _plan(paths: Sequence[str], output_dir: Path | None, plot: Path | None) -> list[_Job]:
    if output_dir is None:
        if len(paths) != 2:
            raise InputError("give one INPUT and one OUTPUT, or one or more inputs with -o DIR")
        return [_Job(Path(paths[0]), Path(paths[1]))]
    if plot is not None and len(paths) > 1:
        raise InputError("--plot draws a single file: give one input with it")
    jobs = [_Job(Path(path), output_dir / Path(path).name) for path in paths]
    seen: dict[Path, Path] = {}
    for job in jobs:
        if job.target in seen:
            raise InputError(f"{seen[job.target]} and {job.source} would both write {job.target}")
        seen[job.target] = job.source
    return jobs


def _same_file(a: Path, b: Path) -> bool:
    if a.resolve() == b.resolve():
        return True
    return a.exists() and b.exists() and os.path.samefile(a, b)


def _check_targets(job: _Job, plot: Path | None, overwrite: bool) -> None:
    if job.source.suffix.lower() != job.target.suffix.lower():
        raise InputError(
            f"the output keeps the input's format, so {job.target} must end in "
            f"{job.source.suffix or 'no suffix'} like the input"
        )
    for target in (job.target,) if plot is None else (job.target, plot):
        if _same_file(job.source, target):
            raise InputError(f"{target} is the input, which is never written")
        if not overwrite and target.exists():
            raise InputError(f"{target} exists; pass --overwrite to replace it")
    if plot is not None and _same_file(job.target, plot):
        raise InputError(f"the output and the plot are both {plot}")


def _title(
    kind: Kind, cutoffs: Sequence[float], d: float, c: float, offset: float, unit: str
) -> str:
    if len(cutoffs) == 2:
        band = f"{cutoffs[0]:g} to {cutoffs[1]:g} {unit}".rstrip()
    else:
        band = f"fc = {cutoffs[0]:g} {unit}".rstrip()
    return f"{kind}, {band}    (d = {d:g}, c = {c:g}, offset = {offset:g})"


def _run(job: _Job, args: argparse.Namespace, cutoffs: tuple[float, ...]) -> str | None:
    """Filter one file; return a warning to show, if any."""
    _check_targets(job, args.plot, args.overwrite)
    signal: Signal = read_signal(job.source, args.fs, args.axis)
    axis = _normalize_axis(signal.axis, signal.data.ndim)
    n = signal.data.shape[axis]
    if n < 2:
        counted = "frame(s)" if signal.audio_format else f"sample(s) along axis {axis}"
        raise InputError(f"the {signal.description} has {n} {counted}; at least 2 are needed")
    d = args.d
    if d == "auto":
        # Chosen for the padded length the filter transforms, as the filter itself does.
        n_fft = transform_length(n)
        d = auto_d(args.kind, signal.fs, n_fft, *cutoffs, c=args.c, offset=args.offset)
    filtered = _FILTERS[args.kind](
        signal.data, signal.fs, *cutoffs, axis=axis, c=args.c, offset=args.offset, d=d
    )
    warning = clip_to_full_scale(signal, filtered)
    write_signal(signal, filtered, job.target, args.overwrite)
    if args.plot is not None:
        from vumo._plot import plot_filter

        unit = "" if signal.audio_format is None else "Hz"
        with replacing(args.plot, args.overwrite) as temporary:
            plot_filter(
                temporary,
                cutoffs=cutoffs,
                fs=signal.fs,
                gain=gain(args.kind, signal.fs, n, *cutoffs, c=args.c, offset=args.offset, d=d),
                before=signal.data,
                after=filtered,
                axis=axis,
                title=_title(args.kind, cutoffs, d, args.c, args.offset, unit),
                unit=unit,
            )
    return warning


def _progress(jobs: list[_Job], quiet: bool) -> tuple[Iterable[_Job], Callable[[str], None]]:
    """The jobs, behind a progress bar on a terminal, and how to print a line beside it."""

    def report(line: str) -> None:
        print(line, file=sys.stderr)

    if quiet or len(jobs) < 2 or not sys.stderr.isatty():
        return jobs, report
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return jobs, report
    bar: Any = tqdm(jobs, unit="file", file=sys.stderr)

    def report_beside_bar(line: str) -> None:
        bar.write(line, file=sys.stderr)

    return bar, report_beside_bar


def _describe(error: BaseException) -> str:
    return str(error) or type(error).__name__


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); return the exit code."""
    args = _build_parser().parse_args(argv)
    cutoffs = (args.fc_low, args.fc_high) if args.kind == "bandpass" else (args.fc,)
    try:
        # The core tests the cutoffs before fs and n, so a two-sample grid checks them alone,
        # before any file is opened.
        gain(args.kind, 1.0, 2, *cutoffs, d=1.0)
        if args.plot is not None:
            from vumo._plot import require_matplotlib

            require_matplotlib()
        jobs = _plan(args.paths, args.output_dir, args.plot)
    except (InputError, ValueError, ImportError) as error:
        print(f"vumo: error: {_describe(error)}", file=sys.stderr)
        return 2
    failures = 0
    try:
        progress, report = _progress(jobs, args.quiet)
        for job in progress:
            try:
                warning = _run(job, args, cutoffs)
            except _REPORTED_ERRORS as error:
                failures += 1
                report(f"vumo: error: {job.source}: {_describe(error)}")
            else:
                if warning is not None:
                    report(f"vumo: warning: {job.target}: {warning}")
    except KeyboardInterrupt:
        print("vumo: interrupted", file=sys.stderr)
        return 130
    return 1 if failures else 0
