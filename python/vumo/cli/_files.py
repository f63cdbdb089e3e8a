"""Signals on disk and in pipes for the command line: audio through soundfile, arrays as .npy.

Audio is read in the precision its output needs: float32 where the filtered result's error
stays far below half a step of the output's sample format, float64 where it would not.
"""

from __future__ import annotations

import io
import math
import os
import re
import stat
import sys
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from vumo.cli._errors import InputError, UsageError, kind_of_file, one_line, reason, shown
from vumo.cli._samples import INTEGER_BITS, Quantizer
from vumo.cli._signals import signal_held, signals_held

# The name that stands for standard input as INPUT and standard output as OUTPUT.
STDIO = "-"
_NPY_MAGIC = b"\x93NUMPY"
# Sample formats that store floating-point values; every other one has a bounded range that
# a filtered signal may overshoot.
_UNBOUNDED_SUBTYPES = frozenset({"FLOAT", "DOUBLE", "VORBIS", "OPUS"})
# Sample formats whose step is 2**-15 of full scale or coarser, float32 itself, and lossy
# codecs. The float32 filter's error stays within a few 1e-7 of the peak even on hour-long
# signals, far below half such a step (1.5e-5), so their samples are filtered in float32.
# 24- and 32-bit PCM (half a step: 6e-8 and 2e-10), doubles and anything unknown get float64.
_FLOAT32_SUBTYPES = frozenset(
    {
        "PCM_S8", "PCM_U8", "PCM_16", "FLOAT", "VORBIS", "OPUS", "ULAW", "ALAW", "GSM610",
        "IMA_ADPCM", "MS_ADPCM", "VOX_ADPCM", "G721_32", "G723_24", "G723_40", "DWVW_12",
        "DWVW_16", "DPCM_8", "DPCM_16", "ALAC_16", "NMS_ADPCM_16", "NMS_ADPCM_24",
        "NMS_ADPCM_32", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III",
    }
)  # fmt: skip
# Suffixes whose container is not simply the suffix in capitals, and the one suffix that
# names a sample format too.
_SUFFIX_CONTAINERS = {
    ".aif": "AIFF", ".aifc": "AIFF", ".oga": "OGG", ".opus": "OGG", ".wave": "WAV",
    ".snd": "AU",
}  # fmt: skip
_SUFFIX_SUBTYPES = {".opus": "OPUS"}
# What libsndfile's encoders hold, by sample format or container: past 255 channels its
# Vorbis encoder crashes the process, and FLAC's channels are refused as "Format not
# recognised".
_MOST_CHANNELS = {"VORBIS": 255, "OPUS": 255, "FLAC": 8}
_OPUS_RATES = (8000, 12000, 16000, 24000, 48000)
_FLAC_HIGHEST_RATE = 655_350
# Containers whose sizes are 32-bit, and the most bytes a file of them holds, its header
# included: past it libsndfile saturates the sizes, and readers see a shorter file.
SIZE_LIMITS = {"WAV": 2**32 - 1, "WAVEX": 2**32 - 1, "AIFF": 2**32 - 1}
# What a WAV too large for its sizes becomes: the same chunks with 64-bit sizes.
_LARGE_WAV = "RF64"
_LARGE_CONTAINERS = (".rf64", ".w64", ".caf", ".flac")
# The sizes libsndfile logs for a file's chunks; "(should be M)" follows where the file ends
# before the size a header gives.
_LOGGED_SIZE = re.compile(
    r"^\s*(?:data|SSND|Data Size|RIFF|riff|FORM|Riff size)\s*:\s*(-?\d+)(?![\dxX])"
    r"(?:\s*\(should be (\d+)\))?",
    re.MULTILINE,
)
# Sizes that a writer to a pipe leaves in a header when it cannot know the length.
_NO_LENGTH = frozenset({-1, 0, 2**31 - 1, 2**32 - 1})
# The bits of precision of the linear sample formats, to tell a conversion that loses some.
_BITS = {
    "PCM_S8": 8,
    "PCM_U8": 8,
    "PCM_16": 16,
    "PCM_24": 24,
    "PCM_32": 32,
    "FLOAT": 24,
    "DOUBLE": 53,
}
# The bytes a sample takes in the sample formats of fixed size.
_BYTES = {
    "PCM_S8": 1, "PCM_U8": 1, "PCM_16": 2, "PCM_24": 3, "PCM_32": 4, "FLOAT": 4, "DOUBLE": 8,
    "ULAW": 1, "ALAW": 1,
}  # fmt: skip


class OutputWarning(UserWarning):
    """A warning about what is written: said under the output's name, not the input's."""


@dataclass(frozen=True)
class AudioFormat:
    """A container and a sample format, in soundfile's names (``WAV``, ``PCM_16``)."""

    container: str
    subtype: str

    def __str__(self) -> str:
        return f"{self.container} {self.subtype}"


@dataclass
class Signal:
    """A signal read from a file or a pipe, and how its filtered copy is to be written."""

    data: npt.NDArray[Any]
    fs: float
    axis: int
    # None for .npy arrays; for audio, the input's format and the output's.
    source_format: AudioFormat | None = None
    output_format: AudioFormat | None = None

    @property
    def description(self) -> str:
        if self.source_format is None:
            return "NumPy .npy array"
        return f"{self.source_format} audio"


def shown_output(target: str) -> str:
    """``target`` as a message names it."""
    return "standard output" if target == STDIO else shown(target)


def soundfile_module() -> Any:
    try:
        import soundfile  # type: ignore[import-untyped]
    except ImportError:
        raise InputError(
            "audio needs the soundfile package: pip install soundfile (or 'vumo[cli]')"
        ) from None
    return soundfile


def container_option(name: str) -> str:
    """The container that ``--format NAME`` asks for, checked before any file is read."""
    containers = soundfile_module().available_formats()
    if name.upper() not in containers:
        raise InputError(
            f"--format {name} is no audio format that soundfile writes; "
            f"one of {', '.join(sorted(containers)).lower()}"
        )
    return str(name.upper())


def _container_of_name(target: str) -> str:
    suffix = Path(target).suffix.lower()
    container = _SUFFIX_CONTAINERS.get(suffix, suffix[1:].upper())
    if not suffix or container not in soundfile_module().available_formats():
        raise UsageError(
            f"cannot tell an audio format from the name {shown(target)}: end it in .wav, "
            ".flac, .ogg or another suffix soundfile knows, or pass --format"
        )
    return container


def subtype_option(name: str, container: str | None) -> str:
    """The sample format that ``--subtype NAME`` asks for, checked before any file is read:
    against ``--format``'s container where one is given."""
    soundfile = soundfile_module()
    subtype = name.upper()
    if subtype not in soundfile.available_subtypes():
        raise UsageError(
            f"--subtype {name} is no sample format that soundfile writes, such as PCM_16, "
            "PCM_24, PCM_32, FLOAT or DOUBLE"
        )
    if container is not None:
        _check_subtype(container, subtype)
    return str(subtype)


def _check_subtype(container: str, subtype: str) -> None:
    """Refuse a sample format that the container cannot hold, naming those it can."""
    soundfile = soundfile_module()
    if not soundfile.check_format(container, subtype):
        held = ", ".join(soundfile.available_subtypes(container))
        raise UsageError(f"--subtype {subtype}: {container} cannot hold it; it holds {held}")


def narrowed(signal: Signal) -> str | None:
    """What a conversion to a container without the input's sample format lost, and how to
    keep more; None where nothing was lost."""
    source, output = signal.source_format, signal.output_format
    if source is None or output is None:
        return None
    if not _BITS.get(source.subtype, 0) > _BITS.get(output.subtype, math.inf):
        return None
    held = soundfile_module().available_subtypes(output.container)
    best = max((name for name in held if name in _BITS), key=_BITS.__getitem__)
    hint = ""
    if _BITS[best] > _BITS[output.subtype]:
        hint = f"; --subtype {best} keeps {_BITS[best]} bits"
    return f"written as {output.subtype}: {output.container} has no {source.subtype}{hint}"


def _output_format(
    source: AudioFormat, target: str, container: str | None, subtype: str | None
) -> AudioFormat:
    soundfile = soundfile_module()
    if container is None:
        container = source.container if target == STDIO else _container_of_name(target)
    if subtype is not None:
        _check_subtype(container, subtype)
        return AudioFormat(container, subtype)
    suffix = "" if target == STDIO else Path(target).suffix.lower()
    subtype = _SUFFIX_SUBTYPES.get(suffix, source.subtype)
    if not soundfile.check_format(container, subtype):
        subtype = soundfile.default_subtype(container)
    return AudioFormat(container, subtype)


def _limit(output: AudioFormat, channels: int, fs: int) -> str | None:
    """What the output format cannot hold of ``channels`` at ``fs``, said with its limit."""
    most = _MOST_CHANNELS.get(output.subtype, _MOST_CHANNELS.get(output.container))
    if most is not None and channels > most:
        return f"{output} holds at most {most} channels; the input has {channels}"
    if output.subtype == "OPUS" and fs not in _OPUS_RATES:
        rates = ", ".join(map(str, _OPUS_RATES[:-1])) + f" and {_OPUS_RATES[-1]}"
        return f"{output} takes only sample rates of {rates} Hz; the input has {fs} Hz"
    if output.container == "FLAC" and fs > _FLAC_HIGHEST_RATE:
        return f"{output} takes sample rates up to {_FLAC_HIGHEST_RATE} Hz; the input has {fs} Hz"
    # Whatever else libsndfile refuses, it refuses when the file is opened: try that on an
    # empty buffer rather than after the filtering.
    soundfile = soundfile_module()
    try:
        with signals_held():
            soundfile.SoundFile(
                io.BytesIO(), "w", fs, channels, output.subtype, format=output.container
            ).close()
    except Exception as error:  # noqa: BLE001 (libsndfile's refusal, said as one line)
        return f"{output} cannot hold {channels} channel(s) at {fs} Hz: {codec_message(error)}"
    return None


def precision(output: AudioFormat) -> np.dtype[np.floating[Any]]:
    """The dtype to filter in so that the output's sample format sees no extra error."""
    return np.dtype(np.float32 if output.subtype in _FLOAT32_SUBTYPES else np.float64)


def check_pairing(
    source: str,
    target: str,
    *,
    fs: float | None,
    axis: int | None,
    container: str | None,
    subtype: str | None = None,
    dither: bool = False,
) -> None:
    """Refuse from the names alone, before any file is read, an input and an output that
    cannot go together or the options that do not apply to them. Standard input, whose
    kind only its header tells, is checked once read."""
    if source == STDIO:
        return
    is_npy = Path(source).suffix.lower() == ".npy"
    _check_pairing(is_npy, target, fs, axis, container, subtype, dither)


def check_audio_pairing(target: str, args: Any, container: str | None, subtype: str | None) -> None:
    """Refuse, for audio from standard input, what :func:`check_pairing` refuses for a file."""
    _check_pairing(False, target, args.fs, args.axis, container, subtype, args.dither)


def _check_pairing(
    is_npy: bool,
    target: str,
    fs: float | None,
    axis: int | None,
    container: str | None,
    subtype: str | None,
    dither: bool = False,
) -> None:
    target_is_npy = is_npy if target == STDIO else Path(target).suffix.lower() == ".npy"
    if is_npy != target_is_npy or (is_npy and container is not None):
        raise UsageError("a .npy array is written as .npy and audio as audio; no conversion")
    if is_npy and fs is None:
        raise UsageError("a .npy input needs its sampling rate: pass --fs")
    if not is_npy and (fs is not None or axis is not None):
        raise UsageError("--fs and --axis apply to .npy input; audio files carry their own")
    if is_npy and subtype is not None:
        raise UsageError("--subtype applies to audio; a .npy array keeps its dtype")
    if is_npy and dither:
        raise UsageError(
            "--dither applies to audio of integer samples; a .npy array keeps its dtype"
        )
    if not is_npy and target != STDIO:
        chosen = container or _container_of_name(target)
        if subtype is not None:
            _check_subtype(chosen, subtype)


def _read_input(source: str, stdin: IO[bytes] | None) -> tuple[str | IO[bytes], bool]:
    """What soundfile or NumPy can open for ``source``, and whether it holds a .npy array.
    Standard input is ``stdin`` where it has been opened already."""
    if source == STDIO:
        if stdin is None:
            if sys.stdin is None:
                raise InputError("is closed: pipe a recording into it")
            if sys.stdin.isatty():
                raise InputError("is a terminal: pipe a recording into it")
            # Read whole: some containers need seeking, which a pipe cannot do.
            stdin = io.BytesIO(sys.stdin.buffer.read())
        return stdin, is_npy_data(stdin)
    return source, is_npy_file(source)


def is_npy_data(data: IO[bytes]) -> bool:
    """Whether the open ``data`` starts as a .npy array, read from its start and left there."""
    is_npy = data.read(len(_NPY_MAGIC)) == _NPY_MAGIC
    data.seek(0)
    return is_npy


def is_npy_file(source: str) -> bool:
    """Whether the file ``source`` is a .npy array (by its name; refused if its content is
    not one), after refusing what is no regular file."""
    try:
        mode = os.stat(source).st_mode
    except FileNotFoundError:
        raise InputError("no such file") from None
    except OSError as error:
        raise InputError(f"cannot open it: {reason(error)}") from None
    if stat.S_ISDIR(mode):
        raise InputError("is a folder, not a file: name the files in it")
    if not stat.S_ISREG(mode):
        # Opening a FIFO would wait for a writer; a device may never end.
        raise InputError(f"is {kind_of_file(mode)}, not a file: pipe it into - (standard input)")
    if Path(source).suffix.lower() != ".npy":
        return False
    with open(source, "rb") as handle:
        if handle.read(len(_NPY_MAGIC)) != _NPY_MAGIC:
            raise InputError("not a NumPy .npy file")
    return True


def audio_formats(
    audio: Any, target: str, container: str | None, subtype: str | None
) -> tuple[AudioFormat, AudioFormat]:
    """The format of the open ``audio`` and that of its output to ``target``, refused here
    if the output cannot hold its channels or rate, or, where its length is known (a file),
    its size: a WAV that would pass its 32-bit sizes is written as RF64, with a warning."""
    source_format = AudioFormat(audio.format, audio.subtype)
    output_format = _output_format(source_format, target, container, subtype)
    refusal = _limit(output_format, audio.channels, audio.samplerate)
    if refusal is None and audio.seekable():
        output_format, refusal = _sized(output_format, audio, target)
    if refusal is not None:
        raise InputError(f"cannot write {shown_output(target)}: {refusal}")
    return source_format, output_format


def encoded_layout(output: AudioFormat, channels: int, fs: int) -> tuple[float, float]:
    """The bytes of a header and of a frame in ``output``, as libsndfile writes them:
    measured on two short encodings (exact for linear samples, close for the codecs that
    pack blocks of them)."""
    # Many frames, for a codec's blocks to average out, in a few MiB at most.
    count = max(1024, 2**18 // channels)
    sizes = []
    for frames in (count, 2 * count):
        encoded = io.BytesIO()
        with (
            signals_held(),
            soundfile_module().SoundFile(
                encoded, "w", fs, channels, output.subtype, format=output.container
            ) as writer,
        ):
            writer.write(np.zeros((frames, channels), np.float32))
        sizes.append(len(encoded.getbuffer()))
    per_frame = (sizes[1] - sizes[0]) / count
    return sizes[0] - count * per_frame, per_frame


def size_refusal(container: str, size: int, target: str, needing: str) -> str | None:
    """Why ``size`` bytes do not fit a ``container`` of 32-bit sizes and what does, or None;
    ``needing`` says what needs them."""
    limit = SIZE_LIMITS.get(container)
    if limit is None or size <= limit:
        return None
    if target == STDIO:
        names = [suffix[1:] for suffix in _LARGE_CONTAINERS]
        instead = f"pass --format {', '.join(names[:-1])} or {names[-1]}"
    else:
        names = list(_LARGE_CONTAINERS)
        instead = f"write {', '.join(names[:-1])} or {names[-1]} instead"
    return (
        f"{container}'s sizes are 32-bit: it holds at most {limit} bytes, and {needing}; {instead}"
    )


def _sized(output: AudioFormat, audio: Any, target: str) -> tuple[AudioFormat, str | None]:
    """``output``, or RF64 for a WAV too large for its sizes, and why neither holds the
    frames of ``audio``, or None."""
    if output.container not in SIZE_LIMITS:
        return output, None
    frames, channels = audio.frames, audio.channels
    header, per_frame = encoded_layout(output, channels, audio.samplerate)
    size = math.ceil(header + frames * per_frame)
    needing = f"{frames} frames x {channels} channel(s) of {output.subtype} need {size} bytes"
    refusal = size_refusal(output.container, size, target, needing)
    if refusal is None:
        return output, None
    large = AudioFormat(_LARGE_WAV, output.subtype)
    if output.container.startswith("WAV") and soundfile_module().check_format(
        large.container, large.subtype
    ):
        warnings.warn(
            f"written as {large}: {needing}, past the {SIZE_LIMITS[output.container]} that "
            f"{output.container}'s 32-bit sizes hold",
            OutputWarning,
            stacklevel=2,
        )
        return large, None
    return output, refusal


def _shortfall(audio: Any, frames: int) -> str | None:
    """A warning for ``audio`` whose header claims more frames than the ``frames`` it held,
    or None: libsndfile reads what a truncated file holds, and logs the sizes its header
    claimed. A header that gives no length (as a writer to a pipe leaves it) claims none."""
    logged = _LOGGED_SIZE.findall(audio.extra_info)
    sizes = {int(size) for size, _ in logged}
    if not logged or sizes & _NO_LENGTH:
        # No sizes (a codec's stream, which has no length up front), or none given.
        return None
    if not audio.seekable():
        claimed = audio.frames
    else:
        short = [(int(size), int(held)) for size, held in logged if held]
        if not short or short[0][0] <= short[0][1]:
            return None
        size, held = short[0]
        per_frame = _BYTES.get(audio.subtype)
        if per_frame is None:
            claimed = round(frames * size / held)
        else:
            claimed = frames + math.ceil((size - held) / (per_frame * audio.channels))
    if claimed <= frames:
        return None
    return (
        f"truncated: its header claims {claimed} frames, and it holds {frames}; "
        f"filtered the {frames}"
    )


def warn_if_cut_short(audio: Any, frames: int) -> None:
    """Warn, in one line naming both counts, when ``audio``'s header claims more frames than
    the ``frames`` read from it."""
    cut_short = _shortfall(audio, frames)
    if cut_short is not None:
        warnings.warn(cut_short, stacklevel=3)


def read_signal(
    source: str,
    target: str,
    *,
    fs: float | None,
    axis: int | None,
    container: str | None,
    subtype: str | None = None,
    dither: bool = False,
    stdin: IO[bytes] | None = None,
    too_long: Callable[[int, int, np.dtype[Any], float], str | None] | None = None,
) -> Signal:
    """Read ``source`` (a path or ``-``) for writing to ``target`` (a path or ``-``).

    A .npy array needs ``fs`` and is filtered along ``axis`` (default the last); audio
    carries its own rate and is filtered along its frames, each channel on its own.
    ``container`` and ``subtype`` are the output's audio container and sample format from
    ``--format`` and ``--subtype``, if given, and ``dither`` whether ``--dither`` is. What
    the output's format cannot hold is refused before the samples are read, and so is audio
    for which ``too_long(frames, channels, dtype, fs)`` gives a reason. ``stdin`` is standard input where it has been opened already.
    """
    opened, is_npy = _read_input(source, stdin)
    _check_pairing(is_npy, target, fs, axis, container, subtype, dither)
    if is_npy:
        assert fs is not None  # checked with the pairing
        try:
            data = np.load(opened, allow_pickle=False)
        except Exception as error:  # noqa: BLE001 (a hostile header can raise almost anything)
            raise InputError(f"cannot read it as a NumPy .npy file: {one_line(error)}") from None
        return Signal(data, fs, -1 if axis is None else axis)
    soundfile = soundfile_module()
    try:
        # soundfile reads standard input's bytes through callbacks from C.
        with signals_held(), soundfile.SoundFile(opened) as audio:
            source_format, output_format = audio_formats(audio, target, container, subtype)
            dtype = precision(output_format)
            refusal = None
            if too_long is not None:
                rate = float(audio.samplerate)
                refusal = too_long(audio.frames, audio.channels, dtype, rate)
            if refusal is not None:
                raise InputError(refusal)
            # Frames along axis 0, one column per channel: each channel is its own signal.
            data = audio.read(dtype=dtype, always_2d=True)
            warn_if_cut_short(audio, len(data))
    except InputError:
        raise
    except soundfile.LibsndfileError as error:
        raise InputError(f"cannot read it as audio: {error.error_string}") from None
    except Exception as error:  # noqa: BLE001 (one bad file must not end the batch)
        raise InputError(f"cannot read it as audio: {one_line(error)}") from None
    return Signal(data, float(audio.samplerate), 0, source_format, output_format)


class FullScale:
    """Brings blocks of a filtered signal to what the output's sample format holds, keeping
    count of what had to be clipped for one message at the end.

    Called on a block, it clips floats in place to full scale for a bounded format that
    libsndfile encodes from floats (mu-law and the like); :meth:`encode` then gives what to
    hand the writer: for linear integer formats, the samples rounded to nearest (with TPDF
    dither where ``dither`` asks for it) and clipped, as integers; else the block itself.
    """

    def __init__(self, output: AudioFormat | None, dither: bool = False) -> None:
        self.output = output
        self.samples = 0
        self.clipped = 0
        self.peak = 0.0
        self._quantizer = None
        if output is not None and output.subtype in INTEGER_BITS:
            self._quantizer = Quantizer(output.subtype, dither)
        elif dither and output is not None:
            warnings.warn(
                f"--dither applies to integer sample formats; {output.subtype} is written "
                "undithered",
                stacklevel=2,
            )

    def __call__(self, block: npt.NDArray[np.floating[Any]]) -> None:
        if self._quantizer is not None:
            return
        self.samples += block.size
        if self.output is None or self.output.subtype in _UNBOUNDED_SUBTYPES or not block.size:
            return
        # From the extremes, without a temporary as large as the block. np.max, not the
        # method: NumPy's stubs give the method overloads that mypy cannot read as 3.10.
        peak = max(float(np.max(block)), -float(np.min(block)))
        if peak > 1.0:
            self.peak = max(self.peak, peak)
            self.clipped += int(np.count_nonzero(np.abs(block) > 1.0))
            np.clip(block, -1.0, 1.0, out=block)

    def encode(self, block: npt.NDArray[np.floating[Any]]) -> npt.NDArray[Any]:
        """What the writer is handed for ``block``, in turn from the signal's first block (the
        dither is numbered from there); overwrites ``block``."""
        if self._quantizer is None:
            return block
        return self._quantizer(block)

    def message(self) -> str | None:
        """How much clipping took, and how to keep it; None if nothing was clipped."""
        counts = self._quantizer or self
        if self.output is None or not counts.clipped:
            return None
        # A sample within half a step of full scale may round past it, less than 0 dB over.
        over = max(20 * math.log10(counts.peak), 0.0)
        message = (
            f"{counts.clipped} of {counts.samples} samples clipped to full scale for "
            f"{self.output.subtype}: the peak was {counts.peak:.4g} ({over:.2f} dB over)"
        )
        if soundfile_module().check_format(self.output.container, "FLOAT"):
            message += "; --subtype FLOAT keeps it"
        return message


class ErrorKeepingFile:
    """A file for soundfile's and NumPy's writers that keeps the system's error.

    libsndfile reports a failed write as "System error." and NumPy as a count of bytes; the
    error itself (a full disk, a lost connection) is kept here and raised afterwards: an
    exception in these methods, which soundfile calls back from C, would only be printed.
    Once a signal is held, every call fails, so that the encoder stops soon.
    """

    def __init__(self, raw: IO[bytes]) -> None:
        self._raw = raw
        self.error: Exception | None = None
        self._abandoned = False

    def abandon(self) -> None:
        """Fail every call from now on: the output is given up."""
        self._abandoned = True

    def _guarded(self, operation: Callable[..., Any], *args: Any, failed: Any) -> Any:
        if self.error is None and not self._abandoned and not signal_held():
            try:
                return operation(*args)
            except Exception as error:  # noqa: BLE001 (raised again once back from C)
                self.error = error
        return failed

    def write(self, data: bytes) -> int:
        written: int = self._guarded(self._raw.write, data, failed=0)
        return written

    def read(self, size: int = -1) -> bytes:
        data: bytes = self._guarded(self._raw.read, size, failed=b"")
        return data

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        position: int = self._guarded(self._raw.seek, offset, whence, failed=-1)
        return position

    def tell(self) -> int:
        position: int = self._guarded(self._raw.tell, failed=-1)
        return position

    def flush(self) -> None:
        self._guarded(self._raw.flush, failed=None)


def _encode(signal: Signal, filtered: npt.NDArray[Any], file: Any) -> None:
    output = signal.output_format
    if output is None:
        np.save(file, filtered, allow_pickle=False)
    else:
        soundfile_module().write(
            file, filtered, int(signal.fs), subtype=output.subtype, format=output.container
        )


def write_signal(signal: Signal, filtered: npt.NDArray[Any], raw: IO[bytes], target: str) -> None:
    """Write ``filtered`` into the open file ``raw`` for ``target`` (a path, or ``-`` for
    standard output) in the output format of ``signal``; errors name ``target``."""
    file = ErrorKeepingFile(raw)
    shown_target = shown_output(target)
    try:
        with signals_held():
            _encode(signal, filtered, file)
    except Exception as error:  # noqa: BLE001 (a codec's or the system's, as one line)
        if file.error is None:
            raise InputError(f"cannot write {shown_target}: {codec_message(error)}") from None
    file.flush()
    if file.error is not None:
        failure = file.error
        message = reason(failure) if isinstance(failure, OSError) else one_line(failure)
        raise InputError(f"cannot write {shown_target}: {message}")


def codec_message(error: Exception) -> str:
    """libsndfile's own words, without soundfile's prefix that names a Python object."""
    text = getattr(error, "error_string", None)
    if not isinstance(text, str):
        return one_line(error)
    return one_line(Exception(text.removeprefix("Error : ")))
