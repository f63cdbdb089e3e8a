"""The ``vumo`` command: filter audio files and .npy arrays from the shell.

Examples
--------
::

    vumo lowpass --fc 1k --transition 200 in.wav out.wav
    vumo bandpass --fc-low 300 --fc-high 3.4k -o filtered/ --plot png a.flac b.flac c.ogg
    vumo bandstop --fc-low 45 --fc-high 55 --transition 5 --subtype FLOAT hum.wav clean.wav
    vumo highpass --fc 0.5 --fs 100 --axis 0 --d auto --plot hp.svg data.npy data_hp.npy
    cat in.wav | vumo lowpass --fc 1000 --format flac - - > out.flac
"""

from __future__ import annotations

import dataclasses
import os
import sys
import time
import warnings
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from vumo._design import FilterSpec
from vumo._filter import FloatArray, _normalize_axis, bandpass, bandstop, highpass, lowpass
from vumo._lengths import Pad
from vumo._overlap import frame_length, uses_frames
from vumo.cli._commit import Stopped, raise_caught_signal, staged, stopping_on_signals
from vumo.cli._errors import InputError, one_line
from vumo.cli._files import (
    STDIO,
    Signal,
    check_output_subtype,
    clip_to_full_scale,
    encoded,
    narrowed,
    read_signal,
    write_signal,
)
from vumo.cli._options import Options, PlotRequest, as_options, build_parser, run_options

_FILTERS: dict[str, Callable[..., FloatArray]] = {
    "lowpass": lowpass,
    "highpass": highpass,
    "bandpass": bandpass,
    "bandstop": bandstop,
}
# What bad input, a full disk or a codec can raise; anything else is a bug and keeps its
# traceback.
_REPORTED_ERRORS = (InputError, OSError, ValueError, TypeError, RuntimeError, MemoryError)


@dataclass(frozen=True)
class _Job:
    source: str
    target: str
    plot: Path | None = None


def _shown(path: str, direction: str) -> str:
    return f"standard {direction}" if path == STDIO else path


def _output_name(source: Path, suffix: str | None) -> str:
    if suffix is None or source.suffix.lower() == ".npy":
        return source.name
    return source.with_suffix(suffix).name


def _with_plots(jobs: list[_Job], plot: PlotRequest | None) -> list[_Job]:
    """The jobs, each with its picture's path where --plot asks for pictures."""
    if plot is None:
        return jobs
    if plot.file is not None and len(jobs) > 1:
        raise InputError(
            f"--plot {plot.file} draws one input; in a batch give a format alone, such as "
            f"--plot {plot.image_format}, for a picture beside each output"
        )
    if plot.file is None and jobs[0].target == STDIO:
        raise InputError(
            f"--plot {plot.image_format} puts the picture beside the output file; with standard "
            "output give --plot FILE"
        )
    return [_Job(job.source, job.target, plot.target(job.target)) for job in jobs]


def _plan(
    paths: Sequence[str], output_dir: Path | None, plot: PlotRequest | None, container: str | None
) -> list[_Job]:
    if output_dir is None:
        if len(paths) != 2:
            raise InputError("give one INPUT and one OUTPUT, or one or more inputs with -o DIR")
        job = _Job(paths[0], paths[1])
        if job.target == STDIO and sys.stdout.isatty():
            raise InputError("standard output is a terminal: redirect it to a file or a pipe")
        return _with_plots([job], plot)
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
    return _with_plots(jobs, plot)


def _check_subtypes(jobs: Sequence[_Job], options: Options) -> None:
    """Refuse --subtype for an output file that cannot hold it, before any file is read."""
    if options.subtype is None:
        return
    for job in jobs:
        if job.target != STDIO:
            check_output_subtype(job.target, options.container, options.subtype)


def _same_file(a: Path, b: Path) -> bool:
    if a.resolve() == b.resolve():
        return True
    return a.exists() and b.exists() and os.path.samefile(a, b)


def _targets(job: _Job) -> list[Path]:
    """The files the job writes: its output unless it goes to standard output, its plot."""
    targets = [] if job.target == STDIO else [Path(job.target)]
    if job.plot is not None:
        targets.append(job.plot)
    return targets


def _check_targets(job: _Job, overwrite: bool) -> None:
    """Refuse early what the commit would refuse anyway, before any work is done."""
    targets = _targets(job)
    for target in targets:
        if job.source != STDIO and _same_file(Path(job.source), target):
            raise InputError(f"{target} is the input, which is never written")
        if not overwrite and os.path.lexists(target):
            raise InputError(f"{target} exists; pass --overwrite to replace it")
    if len(targets) == 2 and _same_file(*targets):
        raise InputError(f"the output and the plot are both {job.plot}")


def _transform(spec: FilterSpec, n: int, pad: Pad) -> tuple[int, str]:
    """The length the filter transforms ``n`` samples at, as the filter itself chooses it (a
    frame's where a transition lets a long signal go in overlapping blocks), and its words."""
    if uses_frames(spec, None, pad, n):
        assert spec.ringing_samples is not None  # frames are for a filter with a transition
        length = frame_length(spec.ringing_samples)
        return length, f"in overlapping blocks of {length} samples"
    length = spec.transform_length(n, pad)
    return length, f"transform length {length}"


def _described(spec: FilterSpec, n_fft: int) -> str:
    """The filter in one line, with the exponent that d='auto' chose for this length."""
    if spec.d != "auto":
        return spec.describe()
    chosen = dataclasses.replace(spec, d=spec.roll_off(n_fft).d, search=())
    return f"{chosen.describe()} (auto)"


def _signals_shown(signal: Signal, axis: int) -> str:
    """Whose spectra the plot draws: the one signal, or the mean power of several."""
    lanes = signal.data.size // max(signal.data.shape[axis], 1)
    if signal.source_format is None:
        return (
            "the one signal"
            if lanes == 1
            else f"the mean power of {lanes} signals along the other axes"
        )
    return "the one channel" if lanes == 1 else f"the mean power of {lanes} channels"


@dataclass(frozen=True)
class _Outcome:
    clipping: str | None
    summary: str
    narrowing: str | None = None


def _summary(signal: Signal, axis: int, described: str, transform: str, subtype: str | None) -> str:
    """The -v line: the filter, the signal and the transform, and any conversion."""
    data = signal.data
    n = data.shape[axis]
    if signal.source_format is None:
        shape = f"shape {data.shape} along axis {axis}"
    else:
        shape = f"{n} frames x {data.shape[1]} channel(s)"
    line = f"{described}; {shape}, {data.dtype}, {transform}"
    source, output = signal.source_format, signal.output_format
    if source is not None and output is not None and source != output:
        line += f", converted {source} to {output}"
        if output.subtype != source.subtype and subtype is None:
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
    args = options.args
    _check_targets(job, args.overwrite)
    signal = read_signal(
        job.source,
        job.target,
        fs=args.fs,
        axis=args.axis,
        container=options.container,
        subtype=options.subtype,
    )
    # soundfile reads a pipe through callbacks from C, which print a signal's exception
    # instead of raising it.
    raise_caught_signal()
    axis = _normalize_axis(signal.axis, signal.data.ndim)
    n = signal.data.shape[axis]
    if n < 2:
        counted = "frame(s)" if signal.source_format else f"sample(s) along axis {axis}"
        raise InputError(f"the {signal.description} has {n} {counted}; at least 2 are needed")
    spec = options.spec(signal.fs)
    filtered = _FILTERS[options.kind](
        signal.data, signal.fs, *options.cutoffs, axis=axis, **options.filter_keywords
    )
    # The length the filter transformed, for which d="auto" chose its exponent.
    n_fft, transform = _transform(spec, n, options.pad)
    described = _described(spec, n_fft)
    summary = _summary(signal, axis, described, transform, options.subtype)
    narrowing = None if options.subtype is not None else narrowed(signal)
    if job.plot is None:
        # Only the plot needs the input now: without one, its memory goes before the output
        # is written.
        signal.data = np.empty(0, signal.data.dtype)
    clipping = clip_to_full_scale(signal, filtered)
    with staged(_targets(job), args.overwrite) as temporaries:
        if job.target != STDIO:
            write_signal(signal, filtered, temporaries[0], job.target)
        if job.plot is not None and options.plot is not None:
            from vumo.cli._plot import plot_filter

            plot_filter(
                temporaries[-1],
                spec=spec,
                title=described,
                # The template the filter applied, from the cache that it left it in.
                gains=spec.template(n_fft, filtered.dtype).gains,
                transform_length=n_fft,
                before=signal.data,
                after=filtered,
                axis=axis,
                signals=_signals_shown(signal, axis),
                unit="" if signal.source_format is None else "Hz",
                scale=options.plot.scale,
                image_format=options.plot.image_format,
            )
        if job.target == STDIO:
            # Last, so that a plot is kept only once the audio is out.
            _write_stdout(encoded(signal, filtered))
    return _Outcome(clipping, summary, narrowing)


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
            report(f"vumo: warning: {source}: {one_line(Warning(as_options(message)))}")
        if outcome is None:
            report(f"vumo: error: {source}: {as_options(one_line(failure))}")
            continue
        if outcome.narrowing is not None:
            report(f"vumo: warning: {_shown(job.target, 'output')}: {outcome.narrowing}")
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
        jobs = _plan(args.paths, args.output_dir, options.plot, options.container)
        _check_subtypes(jobs, options)
    except (InputError, ValueError, ImportError) as error:
        print(f"vumo: error: {as_options(one_line(error))}", file=sys.stderr)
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
