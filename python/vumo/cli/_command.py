"""The ``vumo`` command: filter audio files and .npy arrays from the shell.

Examples
--------
::

    vumo lowpass --fc 1000 in.wav out.wav
    vumo bandpass --fc-low 300 --fc-high 3400 -o filtered/ a.flac b.flac c.ogg
    vumo highpass --fc 0.5 --fs 100 --axis 0 --d auto --plot hp.svg data.npy data_hp.npy
    cat in.wav | vumo lowpass --fc 1000 --format flac - - > out.flac
"""

from __future__ import annotations

import os
import sys
import time
import warnings
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from vumo._design import auto_d, gain
from vumo._filter import FloatArray, _normalize_axis, bandpass, highpass, lowpass
from vumo._lengths import transform_length
from vumo._templates import Kind
from vumo.cli._commit import Stopped, raise_caught_signal, staged, stopping_on_signals
from vumo.cli._errors import InputError, one_line
from vumo.cli._files import (
    STDIO,
    Signal,
    clip_to_full_scale,
    encoded,
    read_signal,
    write_signal,
)
from vumo.cli._options import Options, build_parser, run_options

_FILTERS: dict[str, Callable[..., FloatArray]] = {
    "lowpass": lowpass,
    "highpass": highpass,
    "bandpass": bandpass,
}
# What bad input, a full disk or a codec can raise; anything else is a bug and keeps its
# traceback.
_REPORTED_ERRORS = (InputError, OSError, ValueError, TypeError, RuntimeError, MemoryError)


@dataclass(frozen=True)
class _Job:
    source: str
    target: str


def _shown(path: str, direction: str) -> str:
    return f"standard {direction}" if path == STDIO else path


def _output_name(source: Path, suffix: str | None) -> str:
    if suffix is None or source.suffix.lower() == ".npy":
        return source.name
    return source.with_suffix(suffix).name


def _plan(
    paths: Sequence[str], output_dir: Path | None, plot: Path | None, container: str | None
) -> list[_Job]:
    if output_dir is None:
        if len(paths) != 2:
            raise InputError("give one INPUT and one OUTPUT, or one or more inputs with -o DIR")
        job = _Job(paths[0], paths[1])
        if job.target == STDIO and sys.stdout.isatty():
            raise InputError("standard output is a terminal: redirect it to a file or a pipe")
        return [job]
    if plot is not None and len(paths) > 1:
        raise InputError("--plot draws a single file: give one input with it")
    if STDIO in paths:
        raise InputError("- (standard input) needs an OUTPUT, not -o DIR")
    # With --format the outputs take its suffix: a.wav becomes a.flac, not FLAC data in a.wav.
    suffix = None if container is None else f".{container.lower()}"
    jobs = [_Job(path, str(output_dir / _output_name(Path(path), suffix))) for path in paths]
    seen: dict[str, str] = {}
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
    """Refuse early what the commit would refuse anyway, before any work is done."""
    targets = [] if job.target == STDIO else [Path(job.target)]
    if plot is not None:
        targets.append(plot)
    for target in targets:
        if job.source != STDIO and _same_file(Path(job.source), target):
            raise InputError(f"{target} is the input, which is never written")
        if not overwrite and os.path.lexists(target):
            raise InputError(f"{target} exists; pass --overwrite to replace it")
    if len(targets) == 2 and _same_file(*targets):
        raise InputError(f"the output and the plot are both {plot}")


def _title(
    kind: Kind, cutoffs: Sequence[float], d: float, c: float, offset: float, unit: str
) -> str:
    if len(cutoffs) == 2:
        band = f"{cutoffs[0]:g} to {cutoffs[1]:g} {unit}".rstrip()
    else:
        band = f"fc = {cutoffs[0]:g} {unit}".rstrip()
    return f"{kind}, {band}    (d = {d:g}, c = {c:g}, offset = {offset:g})"


@dataclass(frozen=True)
class _Outcome:
    clipping: str | None
    summary: str


def _summary(signal: Signal, axis: int, d: float) -> str:
    data = signal.data
    n = data.shape[axis]
    if signal.source_format is None:
        shape = f"fs {signal.fs:g}, shape {data.shape} along axis {axis}"
    else:
        shape = f"{signal.fs:g} Hz, {n} frames x {data.shape[1]} channel(s)"
    line = f"{shape}, {data.dtype}, d = {d:g}, transform length {transform_length(n)}"
    source, output = signal.source_format, signal.output_format
    if source is not None and output is not None and source != output:
        line += f", converted {source} to {output}"
        if output.subtype != source.subtype:
            line += f" ({output.container} has no {source.subtype})"
    return line


def _write_stdout(data: memoryview) -> None:
    try:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        # Whatever is still buffered must not fail again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise InputError("standard output was closed before all was written") from None


def _run(job: _Job, options: Options) -> _Outcome:
    """Filter one file and write its output (and plot), all or nothing."""
    args, kind, cutoffs = options.args, options.kind, options.cutoffs
    _check_targets(job, args.plot, args.overwrite)
    signal = read_signal(
        job.source, job.target, fs=args.fs, axis=args.axis, container=options.container
    )
    # soundfile reads a pipe through callbacks from C, which print a signal's exception
    # instead of raising it.
    raise_caught_signal()
    axis = _normalize_axis(signal.axis, signal.data.ndim)
    n = signal.data.shape[axis]
    if n < 2:
        counted = "frame(s)" if signal.source_format else f"sample(s) along axis {axis}"
        raise InputError(f"the {signal.description} has {n} {counted}; at least 2 are needed")
    d = args.d
    if d == "auto":
        # Chosen for the padded length the filter transforms, as the filter itself does.
        n_fft = transform_length(n)
        d = auto_d(kind, signal.fs, n_fft, *cutoffs, c=args.c, offset=args.offset)
    filtered = _FILTERS[kind](
        signal.data, signal.fs, *cutoffs, axis=axis, c=args.c, offset=args.offset, d=d
    )
    summary = _summary(signal, axis, d)
    if options.image_format is None:
        # Only the plot needs the input now: without one, its memory goes before the output
        # is written.
        signal.data = np.empty(0, signal.data.dtype)
    clipping = clip_to_full_scale(signal, filtered)
    targets = [] if job.target == STDIO else [Path(job.target)]
    if args.plot is not None:
        targets.append(args.plot)
    with staged(targets, args.overwrite) as temporaries:
        if job.target != STDIO:
            write_signal(signal, filtered, temporaries[0], job.target)
        if options.image_format is not None:
            from vumo.cli._plot import plot_filter

            unit = "" if signal.source_format is None else "Hz"
            plot_filter(
                temporaries[-1],
                cutoffs=cutoffs,
                fs=signal.fs,
                gain=gain(kind, signal.fs, n, *cutoffs, c=args.c, offset=args.offset, d=d),
                before=signal.data,
                after=filtered,
                axis=axis,
                title=_title(kind, cutoffs, d, args.c, args.offset, unit),
                unit=unit,
                image_format=options.image_format,
            )
        if job.target == STDIO:
            # Last, so that a plot is kept only once the audio is out.
            _write_stdout(encoded(signal, filtered))
    return _Outcome(clipping, summary)


def _progress(
    jobs: list[_Job], quiet: bool, verbose: bool
) -> tuple[Iterable[_Job], Callable[[str], None]]:
    """The jobs, behind a progress bar on a terminal, and how to print a line beside it."""

    def report(line: str) -> None:
        print(line, file=sys.stderr)

    if quiet or len(jobs) < 2 or not sys.stderr.isatty():
        return jobs, report
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        if verbose:
            report("vumo: no progress bar without tqdm: pip install tqdm (or 'vumo[cli]')")
        return jobs, report
    bar: Any = tqdm(jobs, unit="file", file=sys.stderr)

    def report_beside_bar(line: str) -> None:
        bar.write(line, file=sys.stderr)

    return bar, report_beside_bar


def _filter_files(progress: Iterable[_Job], options: Options, report: Callable[[str], None]) -> int:
    """Filter each job, reporting its warnings and errors as lines; return the failures."""
    failures = 0
    for job in progress:
        started = time.perf_counter()
        source = _shown(job.source, "input")
        outcome = None
        # Warnings from reading, the filter or the plot, as lines naming the file rather
        # than Python's format with a source line.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                outcome = _run(job, options)
            except _REPORTED_ERRORS as error:
                failures += 1
                failure = error
        for message in dict.fromkeys(str(warning.message) for warning in caught):
            report(f"vumo: warning: {source}: {one_line(Warning(message))}")
        if outcome is None:
            report(f"vumo: error: {source}: {one_line(failure)}")
            continue
        if outcome.clipping is not None:
            report(f"vumo: warning: {_shown(job.target, 'output')}: {outcome.clipping}")
        if options.args.verbose:
            took = time.perf_counter() - started
            report(f"vumo: {source}: {outcome.summary}, {took:.2f} s")
    return failures


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); return the exit code."""
    args = build_parser().parse_args(argv)
    try:
        options = run_options(args)
        jobs = _plan(args.paths, args.output_dir, args.plot, options.container)
    except (InputError, ValueError, ImportError) as error:
        print(f"vumo: error: {one_line(error)}", file=sys.stderr)
        return 2
    try:
        with stopping_on_signals():
            progress, report = _progress(jobs, args.quiet, args.verbose)
            failures = _filter_files(progress, options, report)
    except KeyboardInterrupt:
        print("vumo: interrupted", file=sys.stderr)
        return 130
    except Stopped as stop:
        print(f"vumo: stopped by {stop}", file=sys.stderr)
        return stop.exit_code
    return 1 if failures else 0
