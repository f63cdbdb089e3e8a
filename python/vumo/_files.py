"""Signals on disk for the command line: audio through soundfile, arrays as .npy.

Every output goes to a temporary file beside its target and is renamed over it only once it is
complete, so a failure never leaves a partial file under the target's name.
"""

from __future__ import annotations

import contextlib
import math
import os
import secrets
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

_NPY_MAGIC = b"\x93NUMPY"
# Sample formats that store floating-point values; every other one has a bounded range that
# a filtered signal may overshoot.
_UNBOUNDED_SUBTYPES = frozenset({"FLOAT", "DOUBLE", "VORBIS", "OPUS"})


class InputError(Exception):
    """A problem with the user's input or options, reported as one line."""


@dataclass
class Signal:
    """A signal read from disk and what is needed to write its filtered copy back."""

    data: npt.NDArray[Any]
    fs: float
    axis: int
    # None for .npy arrays; the container and sample format of an audio file otherwise.
    audio_format: str | None = None
    subtype: str | None = None

    @property
    def description(self) -> str:
        if self.audio_format is None:
            return "NumPy .npy array"
        return f"{self.audio_format} {self.subtype} audio"


def _soundfile() -> Any:
    try:
        import soundfile  # type: ignore[import-untyped]
    except ImportError:
        raise InputError(
            "reading audio needs the soundfile package: pip install 'vumo[cli]'"
        ) from None
    return soundfile


def read_signal(path: Path, fs: float | None, axis: int | None) -> Signal:
    """Read ``path``: a .npy array (``fs`` required) or any audio file libsndfile reads."""
    if not path.exists():
        raise InputError("no such file")
    if path.is_dir():
        raise InputError("is a directory, not a file")
    if path.suffix.lower() == ".npy":
        if fs is None:
            raise InputError("a .npy input needs its sampling rate: pass --fs")
        with path.open("rb") as handle:
            if handle.read(len(_NPY_MAGIC)) != _NPY_MAGIC:
                raise InputError("not a NumPy .npy file")
        data = np.load(path, allow_pickle=False)
        return Signal(data, fs, -1 if axis is None else axis)
    if fs is not None or axis is not None:
        raise InputError("--fs and --axis apply to .npy input; audio files carry their own")
    soundfile = _soundfile()
    try:
        with soundfile.SoundFile(str(path)) as audio:
            # Frames along axis 0, one column per channel: each channel is its own signal.
            data = audio.read(dtype="float64", always_2d=True)
            return Signal(data, float(audio.samplerate), 0, audio.format, audio.subtype)
    except soundfile.LibsndfileError as error:
        raise InputError(f"cannot read it as audio: {error.error_string}") from None


def clip_to_full_scale(signal: Signal, filtered: npt.NDArray[np.floating[Any]]) -> str | None:
    """Clip in place what a bounded sample format cannot hold; say by how much, or None."""
    if signal.audio_format is None or signal.subtype in _UNBOUNDED_SUBTYPES:
        return None
    peak = float(np.max(np.abs(filtered), initial=0.0))
    if not peak > 1.0:
        return None
    clipped = int(np.count_nonzero(np.abs(filtered) > 1.0))
    np.clip(filtered, -1.0, 1.0, out=filtered)
    return (
        f"{clipped} of {filtered.size} samples clipped to full scale for {signal.subtype}: "
        f"the peak was {peak:.4g} ({20 * math.log10(peak):.2f} dB over)"
    )


@contextlib.contextmanager
def replacing(target: Path, overwrite: bool) -> Iterator[Path]:
    """Yield a fresh temporary path beside ``target``; rename it over ``target`` on success."""
    target.parent.mkdir(parents=True, exist_ok=True)
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(6)}.part")
    # Created here, exclusively and with the usual permissions, so nothing else is clobbered.
    os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    try:
        yield temporary
        if not overwrite and target.exists():
            raise InputError(f"{target} appeared while writing; kept it (pass --overwrite)")
        os.replace(temporary, target)
    finally:
        temporary.unlink(missing_ok=True)


def write_signal(signal: Signal, filtered: npt.NDArray[Any], target: Path, overwrite: bool) -> None:
    """Write ``filtered`` to ``target`` in the format and sample format of ``signal``."""
    with replacing(target, overwrite) as temporary:
        if signal.audio_format is None:
            with temporary.open("wb") as handle:
                np.save(handle, filtered, allow_pickle=False)
        else:
            _soundfile().write(
                str(temporary),
                filtered,
                int(signal.fs),
                subtype=signal.subtype,
                format=signal.audio_format,
            )
