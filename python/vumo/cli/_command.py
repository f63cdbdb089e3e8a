"""The ``vumo`` command: filter audio files and .npy arrays from the shell.

Examples
--------
::

    vumo lowpass --fc 1k --transition 200 in.wav out.wav
    vumo bandpass --fc-low 300 --fc-high 3.4k -o filtered/ --plot png a.flac b.flac c.ogg
    vumo bandstop --fc-low 45 --fc-high 55 --transition 5 --subtype FLOAT hum.wav clean.wav
    vumo notch --freqs 50,100,150,200 hum.wav clean.wav
    vumo highpass --fc 0.5 --fs 100 --axis 0 --d auto --plot hp.svg data.npy data_hp.npy
    cat in.wav | vumo lowpass --fc 1000 --format flac - - > out.flac
"""

from __future__ import annotations

import io
import os
import queue
import stat
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np

import vumo._filter
from vumo._checks import resolve_workers, warn_about_the_axis
from vumo._design import Filter
from vumo._filter import FloatArray, normalize_axis
from vumo._kinds import KINDS, NOTCH
from vumo._notch import notch
from vumo._plan import Plan, gib, plan_filter, plan_stream
from vumo._stream import BlockFilter
from vumo.cli._commit import (
    destination,
    remove_leftovers,
    staged,
    standard_output_sent,
    writing_standard_output,
)
from vumo.cli._errors import InputError, UsageError, kind_of_file, one_line, reason, shown
from vumo.cli._files import (
    STDIO,
    FullScale,
    OutputWarning,
    Signal,
    audio_formats,
    check_audio_pairing,
    check_pairing,
    codec_message,
    is_npy_data,
    is_npy_file,
    narrowed,
    precision,
    read_signal,
    shown_output,
    soundfile_module,
    warn_if_cut_short,
    write_signal,
)
from vumo.cli._heap import settle_heap
from vumo.cli._options import Options, PlotRequest, build_parser, in_options_words, run_options
from vumo.cli._samples import INTEGER_BITS
from vumo.cli._signals import Stopped, signals_held, stopping_on_signals
from vumo.cli._stream import (
    AudioSink,
    OutputClosed,
    filter_blocks,
    progress_bar,
    read_ahead,
    standard_input,
    write_stdout,
)


def _notch(x: Any, fs: float, *freqs: float, **keywords: Any) -> FloatArray:
    return notch(x, fs, freqs, **keywords)


# The filter each subcommand calls, as a user would: every kind's public filter by its name in
# the table, and the notches.
_FILTERS: dict[str, Callable[..., FloatArray]] = {
    **{name: getattr(vumo._filter, name) for name in KINDS},
    NOTCH: _notch,
}
# What bad input, a full disk or a codec can raise; anything else is a bug and keeps its
# traceback.
_REPORTED_ERRORS = (InputError, OSError, ValueError, TypeError, RuntimeError, MemoryError)
# The status of a shell tool that SIGPIPE ended: 128 + 13.
_OUTPUT_CLOSED_STATUS = 141


@dataclass(frozen=True)
class _Job:
    source: str
    target: str
    plot: Path | None = None


def _shown_input(source: str) -> str:
    return "standard input" if source == STDIO else shown(source)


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
            f"--plot {shown(plot.file)} draws one input; in a batch give a format alone, such "
            f"as --plot {plot.image_format}, for a picture beside each output"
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
        if job.target != STDIO and os.path.isdir(job.target):
            raise InputError(
                f"{shown(job.target)} is a folder: name a file as OUTPUT, or use -o DIR"
            )
        if job.source == STDIO and sys.stdin is None:
            raise InputError("standard input is closed: pipe a recording into it")
        if job.target == STDIO:
            if sys.stdout is None:
                raise InputError("standard output is closed: redirect it to a file or a pipe")
            if sys.stdout.isatty():
                raise InputError("standard output is a terminal: redirect it to a file or a pipe")
        return _with_plots([job], plot)
    if STDIO in paths:
        raise InputError("- (standard input) needs an OUTPUT, not -o DIR")
    try:
        mode = os.stat(output_dir).st_mode
    except OSError:
        pass  # created when the first output is written, or said then why not
    else:
        if not stat.S_ISDIR(mode):
            raise InputError(f"-o {shown(output_dir)} is {kind_of_file(mode)}, not a folder")
    # With --format the outputs take its suffix: a.wav becomes a.flac, not FLAC data in a.wav.
    suffix = None if container is None else f".{container.lower()}"
    jobs = [_Job(path, str(output_dir / _output_name(Path(path), suffix))) for path in paths]
    seen: dict[str, str] = {}
    for job in jobs:
        if job.target in seen:
            raise InputError(
                f"{shown(seen[job.target])} and {shown(job.source)} would both write "
                f"{shown(job.target)}"
            )
        seen[job.target] = job.source
    return _with_plots(jobs, plot)


def _check_pairings(jobs: Sequence[_Job], options: Options) -> None:
    args = options.args
    for job in jobs:
        try:
            check_pairing(
                job.source,
                job.target,
                fs=args.fs,
                axis=args.axis,
                container=options.container,
                subtype=options.subtype,
                dither=args.dither,
            )
        except UsageError as error:
            raise UsageError(f"{shown(job.source)}: {one_line(error)}") from None
        except InputError:
            pass  # a missing package, said for each file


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
            raise InputError(f"{shown(target)} is the input, which is never written")
        destination(target, overwrite)
    if len(targets) == 2 and _same_file(*targets):
        raise InputError(f"the output and the plot are both {shown(targets[1])}")


def _plan_of(
    options: Options,
    spec: Filter,
    shape: tuple[int, ...],
    dtype: Any,
    axis: int,
    holds_input: bool = False,
) -> Plan:
    """The library's plan for filtering a signal of ``shape`` along ``axis`` with the run's
    options: its engine, transform length and memory, as the filter itself will take them
    (``holds_input``: with the recording, read whole first, held meanwhile)."""
    workers = resolve_workers(options.workers)
    return plan_filter(
        spec, shape, np.dtype(dtype), axis, options.method, options.pad, workers,
        holds_input=holds_input,
    )  # fmt: skip


def _described(spec: Filter, n_fft: int) -> str:
    """The filter in one line, with the exponent that d='auto' chose for this length."""
    return spec.describe(n=n_fft)


def _signals_shown(signal: Signal, axis: int) -> str:
    """Whose spectra the plot draws: the one signal, or the mean power of several."""
    lanes = signal.data.size // max(signal.data.shape[axis], 1)
    return _lanes_shown(lanes, audio=signal.source_format is not None)


def _lanes_shown(lanes: int, audio: bool) -> str:
    if not audio:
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


def _conversion(signal: Signal, subtype: str | None) -> str:
    """The -v line's words on a conversion of the audio's format, if any."""
    source, output = signal.source_format, signal.output_format
    if source is None or output is None or source == output:
        return ""
    line = f", converted {source} to {output}"
    if output.subtype != source.subtype and subtype is None:
        line += f" ({output.container} has no {source.subtype})"
    return line


def _summary(signal: Signal, axis: int, described: str, transform: str, subtype: str | None) -> str:
    """The -v line: the filter, the signal and the transform, and any conversion."""
    data = signal.data
    n = data.shape[axis]
    if signal.source_format is None:
        shape = f"shape {data.shape} along axis {axis}"
    else:
        shape = f"{n} frames x {data.shape[1]} channel(s)"
    return f"{described}; {shape}, {data.dtype}, {transform}{_conversion(signal, subtype)}"


class _Spectra:
    """The plot's spectra before and after the filter, gathered as the signal goes by: on a
    thread of their own for a stream (:meth:`watch`), so that their transforms run while the
    next block is read and the last one written."""

    def __init__(self, spec: Filter, frames: int | None, workers: int | None) -> None:
        from vumo.cli._plot import SpectrumAccumulator, segment_length

        self.spec = spec
        segment = segment_length(spec, frames)
        self.before = SpectrumAccumulator(spec.fs, segment, workers)
        self.after = SpectrumAccumulator(spec.fs, segment, workers)
        # A block or two in hand at most: the stream's memory stays a few blocks.
        self._blocks: queue.Queue[tuple[FloatArray, FloatArray] | None] = queue.Queue(2)
        self._thread: threading.Thread | None = None
        self._error: BaseException | None = None

    def watch(self, block: FloatArray, filtered: FloatArray) -> None:
        """Hand a block read and a block written to the thread (started on the first)."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._gather, name="vumo plot", daemon=True)
            self._thread.start()
        # Copies: the read buffer is reused for the next block.
        self._blocks.put((block.copy(), filtered.copy()))

    def _gather(self) -> None:
        from vumo.cli._plot import load_drawing

        load_drawing()
        while (blocks := self._blocks.get()) is not None:
            if self._error is None:
                try:
                    self.before.add(blocks[0])
                    self.after.add(blocks[1])
                except BaseException as error:  # noqa: BLE001 (raised again by draw())
                    self._error = error

    def stop(self) -> None:
        """Wait for the thread to take the blocks handed to it and end."""
        if self._thread is not None:
            self._blocks.put(None)
            self._thread.join()
            self._thread = None

    def draw(self, file: IO[bytes], job: _Job, options: Options, **drawing: Any) -> None:
        from vumo.cli._plot import plot_filter

        assert job.plot is not None and options.plot is not None
        self.stop()
        if self._error is not None:
            raise self._error
        try:
            plot_filter(
                file,
                spec=self.spec,
                before=self.before.spectrum(),
                after=self.after.spectrum(),
                scale=options.plot.scale,
                image_format=options.plot.image_format,
                **drawing,
            )
        except Exception as error:  # noqa: BLE001 (matplotlib's or the system's, as one line)
            message = reason(error) if isinstance(error, OSError) else one_line(error)
            raise InputError(f"cannot draw {shown(job.plot)}: {message}") from None


def _run(job: _Job, options: Options, bar: bool) -> _Outcome:
    """Filter one file and write its output (and plot), all or nothing: block by block where
    the filter has a transition (as it has by default) and the signal is long audio, else
    whole. ``bar``: a progress bar for the file, on a terminal."""
    _check_targets(job, options.args.overwrite)
    in_blocks = (
        not options.explicit_roll_off
        and isinstance(options.pad, str)
        and options.pad == "fast"
        and options.method != "whole"
    )
    if not in_blocks:
        return _run_whole(job, options)
    if job.source != STDIO:
        if is_npy_file(job.source):
            return _run_whole(job, options)
        return _run_in_blocks(job, options, job.source, bar) or _run_whole(job, options)
    with standard_input() as opened:
        if isinstance(opened, io.BytesIO) and is_npy_data(opened):
            return _run_whole(job, options, opened)
        outcome = _run_in_blocks(job, options, opened, bar)
        assert outcome is not None  # what comes in through a pipe has no length to go by
        return outcome


def _in_blocks_advice(options: Options) -> str:
    """What filters a recording too long to be held whole in blocks instead."""
    if options.explicit_roll_off:
        return "the default transition or --transition W (such as --transition 100)"
    return "leaving out --pad"


def _too_long(options: Options) -> Callable[[int, int, np.dtype[Any], float], str | None]:
    """Why a recording cannot be filtered whole in the memory available, and what to do: the
    planner's estimate of the filter's memory, and the recording itself, read first."""

    def refusal(frames: int, channels: int, dtype: np.dtype[Any], fs: float) -> str | None:
        if frames < 2:
            return None  # said once it is read
        try:
            plan = _plan_of(options, options.spec(fs), (frames, channels), dtype, 0, True)
        except ValueError:
            return None  # a design or pad this rate refuses: the filter says it
        available = plan.short_of_memory()
        if available is None or plan.memory is None:
            return None
        return (
            f"filtering its {frames} frames x {channels} channel(s) whole needs about "
            f"{gib(plan.memory)} of memory, and {gib(available)} is available: "
            f"{_in_blocks_advice(options)} filters it in blocks, in memory that does not grow "
            "with its length"
        )

    return refusal


def _run_whole(job: _Job, options: Options, stdin: io.BytesIO | None = None) -> _Outcome:
    """Filter one file held whole."""
    args = options.args
    signal = read_signal(
        job.source,
        job.target,
        fs=args.fs,
        axis=args.axis,
        container=options.container,
        subtype=options.subtype,
        dither=args.dither,
        stdin=stdin,
        too_long=_too_long(options),
    )
    return _filter_whole(job, options, signal)


def _refuse_axis_mix_up(shape: tuple[int, ...], axis: int) -> None:
    """Refuse, where the library would warn, an axis too short to be time beside a long one:
    a (frames, channels) array filtered along its rows gives a useless output."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warn_about_the_axis(shape, axis)
    if caught:
        raise UsageError(f"{in_options_words(caught[0].message)}; nothing was written")


def _filter_whole(job: _Job, options: Options, signal: Signal) -> _Outcome:
    """Filter a signal read whole and write its output (and plot), all or nothing."""
    args = options.args
    axis = normalize_axis(signal.axis, signal.data.ndim)
    n = signal.data.shape[axis]
    if n < 2:
        counted = "frame(s)" if signal.source_format else f"sample(s) along axis {axis}"
        raise InputError(f"the {signal.description} has {n} {counted}; at least 2 are needed")
    if signal.source_format is None:
        _refuse_axis_mix_up(signal.data.shape, axis)
    spec = options.spec(signal.fs)
    try:
        filtered = _FILTERS[options.kind](
            signal.data, signal.fs, *options.cutoffs, axis=axis, **options.filter_keywords
        )
    except MemoryError as error:
        # The planner's refusal, or an allocation that failed on the way: one line, and
        # what filters it in less.
        raise MemoryError(
            f"{one_line(error)}; {_in_blocks_advice(options)} filters it in blocks, in memory "
            "that does not grow with its length"
        ) from None
    # The length the filter transformed, for which d="auto" chose its exponent.
    plan = _plan_of(options, spec, signal.data.shape, signal.data.dtype, axis)
    described = _described(spec, plan.transform_length)
    summary = _summary(signal, axis, described, plan.describe(), options.subtype)
    n_fft = plan.transform_length
    narrowing = None if options.subtype is not None else narrowed(signal)
    spectra = None
    signals = _signals_shown(signal, axis)
    if job.plot is not None:
        spectra = _Spectra(spec, n, options.workers)
        spectra.before.add(signal.data, axis)
    # The input's memory goes before the output is written.
    signal.data = np.empty(0, signal.data.dtype)
    full_scale = FullScale(signal.output_format, options.args.dither)
    full_scale(filtered)
    if spectra is not None:
        spectra.after.add(filtered, axis)
    # The template's dtype before the samples may become integers.
    dtype = filtered.dtype
    encoded = full_scale.encode(filtered)
    del filtered
    clipping = full_scale.message()
    with staged(_targets(job), args.overwrite) as files:
        if job.target != STDIO:
            write_signal(signal, encoded, files[0], job.target)
        if spectra is not None:
            spectra.draw(
                files[-1],
                job,
                options,
                title=described,
                # The template the filter applied, from the cache that it left it in.
                gains=spec.template(n_fft, dtype).gains,
                transform_length=n_fft,
                signals=signals,
                unit="" if signal.source_format is None else "Hz",
            )
        if job.target == STDIO:
            # Last, so that a plot is kept only once the audio is out.
            held = io.BytesIO()
            write_signal(signal, encoded, held, STDIO)
            write_stdout(held)
    return _Outcome(clipping, summary, narrowing)


def _opened_audio(opened: str | int | IO[bytes]) -> Any:
    soundfile = soundfile_module()
    try:
        # soundfile reads standard input's bytes through callbacks from C.
        with signals_held():
            if isinstance(opened, int):
                return soundfile.SoundFile(opened, closefd=False)
            return soundfile.SoundFile(opened)
    except soundfile.LibsndfileError as error:
        raise InputError(f"cannot read it as audio: {error.error_string}") from None
    except Exception as error:  # noqa: BLE001 (one bad file must not end the batch)
        raise InputError(f"cannot read it as audio: {one_line(error)}") from None


def _run_in_blocks(
    job: _Job, options: Options, opened: str | int | IO[bytes], bar: bool
) -> _Outcome | None:
    """Filter audio block by block as it is read, in memory that does not grow with it; None
    for a file too short for blocks, which the filter itself would transform whole."""
    with _opened_audio(opened) as audio:
        known = audio.seekable()
        fs = float(audio.samplerate)
        spec = options.spec(fs)
        if job.source == STDIO and spec.ringing_samples is None:
            # What comes through a pipe is read once: it cannot go back to be read whole.
            raise InputError(
                f"no transition fits the {spec.describe(shape=False)}, and standard input "
                "goes in blocks only with one: give --transition none to filter it whole"
            )
        source_format, output_format = audio_formats(
            audio, job.target, options.container, options.subtype
        )
        dtype = precision(output_format)
        # A pipe's length is unknown: the frames' plan, whatever its length.
        frames = audio.frames if known and job.source != STDIO else 1 << 62
        plan = _plan_of(options, spec, (frames, audio.channels), dtype, 0)
        if not plan.in_frames:
            return None
        # What the stream holds, a pipe's read-ahead with it, refused up front.
        ahead = plan.transform_length if job.source == STDIO else 0
        workers = resolve_workers(options.workers)
        stream = plan_stream(spec, audio.channels, dtype, workers, ahead, plan.multirate)
        stream.check_memory()
        held: list[FloatArray] = []
        if job.source == STDIO:
            # A file's name told its kind before any was read; standard input's header now.
            check_audio_pairing(job.target, options.args, options.container, options.subtype)
            # A pipe's length shows only at its end. One frame's worth is read first, as much
            # as the block filter would hold: a signal that ends within it is filtered whole,
            # as a file of its length is, not in a frame that is mostly zeros (a highpass near
            # 0 Hz has frames of minutes).
            held, ended = read_ahead(audio, dtype, plan.transform_length)
            if ended:
                warn_if_cut_short(audio, sum(len(block) for block in held))
                data = np.concatenate(held) if held else np.empty((0, audio.channels), dtype)
                signal = Signal(data, fs, 0, source_format, output_format)
                del held, data
                return _filter_whole(job, options, signal)
        # Integer samples are finite: no pass over each block to look for NaN.
        check_finite = source_format.subtype not in INTEGER_BITS
        block_filter = BlockFilter._of_design(
            spec, audio.channels, options.workers, check_finite, method=options.method
        )
        full_scale = FullScale(output_format, options.args.dither)
        progress = progress_bar(audio.frames if known else None, bar)
        spectra = None
        if job.plot is not None:
            spectra = _Spectra(spec, audio.frames if known else None, options.workers)
        try:
            with staged(_targets(job), options.args.overwrite) as files:
                target = files[0] if job.target != STDIO else None
                shown_target = shown_output(job.target)
                try:
                    sink = AudioSink(
                        target, shown_target, output_format, audio.channels, audio.samplerate
                    )
                except Exception as error:  # noqa: BLE001 (libsndfile's refusal, as one line)
                    raise InputError(
                        f"cannot write {shown_target}: {codec_message(error)}"
                    ) from None
                watch = None if spectra is None else spectra.watch
                with sink:
                    try:
                        frames = _filtered_blocks(
                            audio, block_filter, dtype, sink, full_scale, progress, watch, held
                        )
                    finally:
                        if spectra is not None:
                            spectra.stop()
                    if frames < 2:
                        raise InputError(
                            f"the {source_format} audio has {frames} frame(s); at least 2 are "
                            "needed"
                        )
                    sink.close()
                if spectra is not None:
                    length = plan.transform_length
                    spectra.draw(
                        files[-1],
                        job,
                        options,
                        title=_described(spec, length),
                        gains=spec.template(length, dtype).gains,
                        transform_length=length,
                        signals=_lanes_shown(audio.channels, audio=True),
                        unit="Hz",
                    )
        finally:
            if progress is not None:
                progress.close()
    signal = Signal(np.empty((0, audio.channels), dtype), fs, 0, source_format, output_format)
    summary = (
        f"{_described(spec, plan.transform_length)}; {frames} frames x {audio.channels} "
        f"channel(s), {dtype}, {plan.describe()}, read and written block by block"
        f"{_conversion(signal, options.subtype)}"
    )
    narrowing = None if options.subtype is not None else narrowed(signal)
    return _Outcome(full_scale.message(), summary, narrowing)


def _filtered_blocks(
    audio: Any,
    block_filter: BlockFilter,
    dtype: np.dtype[Any],
    sink: AudioSink,
    full_scale: FullScale,
    progress: Any,
    watch: Callable[[FloatArray, FloatArray], None] | None,
    first: list[FloatArray],
) -> int:
    soundfile = soundfile_module()
    try:
        return filter_blocks(
            audio, block_filter, dtype, sink.write, full_scale, progress, watch, first
        )
    except soundfile.LibsndfileError as error:
        raise InputError(f"cannot read it as audio: {error.error_string}") from None


def _progress(
    jobs: list[_Job], quiet: bool, verbose: bool
) -> tuple[Iterable[_Job], Callable[[str], None]]:
    """The jobs, behind a progress bar on a terminal, and how to print a line beside it."""

    report = _say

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


def _say(line: str) -> None:
    # Never print(file=None), which writes to standard output, where the audio may go.
    if sys.stderr is not None:
        print(line, file=sys.stderr)


def _filter_files(
    progress: Iterable[_Job], options: Options, report: Callable[[str], None], bar: bool
) -> int:
    """Filter each job, reporting its warnings and errors as lines; return the exit status:
    0, 1 when a file failed, 2 when its arguments did (standard input's kind is known only
    once it is read). ``bar``: a progress bar within the one file of the run."""
    status = 0
    for job in progress:
        started = time.perf_counter()
        source = _shown_input(job.source)
        outcome = None
        # Warnings from reading, the filter or the plot, as lines naming the file rather
        # than Python's format with a source line.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                with writing_standard_output(job.target == STDIO):
                    outcome = _run(job, options, bar)
            except _REPORTED_ERRORS as error:
                # The message alone: the exception would keep the job's frames, and with
                # them its arrays and buffers, alive.
                failure = in_options_words(error) + standard_output_sent()
                status = max(status, 2 if isinstance(error, UsageError) else 1)
        said = (
            (shown_output(job.target) if issubclass(warning.category, OutputWarning) else source)
            + f": {in_options_words(warning.message)}"
            for warning in caught
        )
        for line in dict.fromkeys(said):
            report(f"vumo: warning: {line}")
        if outcome is None:
            report(f"vumo: error: {source}: {failure}")
            continue
        if outcome.narrowing is not None:
            report(f"vumo: warning: {shown_output(job.target)}: {outcome.narrowing}")
        if outcome.clipping is not None:
            report(f"vumo: warning: {shown_output(job.target)}: {outcome.clipping}")
        if options.args.verbose:
            took = time.perf_counter() - started
            report(f"vumo: {source}: {outcome.summary}, {took:.2f} s")
    return status


def _fill_closed_standard_descriptors() -> None:
    """Put /dev/null where standard input, output or error is closed, so that no file this
    run opens takes their number, where a stray write meant for them would land in it."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            # The lowest free number: this very one, as the lower ones are open.
            os.open(os.devnull, os.O_RDWR)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); return the exit code."""
    _fill_closed_standard_descriptors()
    settle_heap()
    args = build_parser().parse_args(argv)
    try:
        options = run_options(args)
        jobs = _plan(args.paths, args.output_dir, options.plot, options.container)
        _check_pairings(jobs, options)
    except (InputError, ValueError, ImportError) as error:
        _say(f"vumo: error: {in_options_words(error)}")
        return 2
    try:
        with stopping_on_signals(remove_leftovers):
            progress, report = _progress(jobs, args.quiet, args.verbose)
            # One long file gets a bar of its own frames, where it is filtered in blocks.
            bar = len(jobs) == 1 and not args.quiet and sys.stderr is not None
            return _filter_files(progress, options, report, bar and sys.stderr.isatty())
    except KeyboardInterrupt:
        _say(f"vumo: interrupted{standard_output_sent()}")
        return 130
    except Stopped as stop:
        _say(f"vumo: stopped by {stop}{standard_output_sent()}")
        return stop.exit_code
    except OutputClosed:
        return _OUTPUT_CLOSED_STATUS
