"""Small generated recordings and an in-process runner for the command line's tests."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

from vumo.cli import main

sf = pytest.importorskip("soundfile")

FS = 8000
N = 4000  # half a second; 250 Hz and 3 kHz fall on bins
T = np.arange(N) / FS
LOW = 0.5 * np.sin(2 * np.pi * 250 * T)
HIGH = 0.4 * np.sin(2 * np.pi * 3000 * T)
# Two channels that differ, so that mixing them up or filtering across them shows.
STEREO = np.stack([LOW + HIGH, HIGH], axis=1)
# Past the ringing of the default transition of a lowpass at 1 kHz at either end (5 / 200 s):
# where a tone cut out of a longer one is filtered as the tone itself.
MIDDLE = slice(200, -200)


def run(capsys: pytest.CaptureFixture[str], *argv: object) -> tuple[int, str]:
    """Run the command line in-process; return the exit code and what went to stderr."""
    try:
        code = main([str(arg) for arg in argv])
    except SystemExit as exit:  # argparse's own exits
        code = exit.code if isinstance(exit.code, int) else 1
    return code, capsys.readouterr().err


def write_audio(path: Path, data: Any, subtype: str = "PCM_16", fs: int = FS) -> Path:
    sf.write(str(path), data, fs, subtype=subtype)
    return path


def rounded(data: Any, bits: int) -> Any:
    """What a linear format of ``bits`` holds of ``data``: the nearest step (ties to even),
    within its range, as a fraction of full scale."""
    scale = 2.0 ** (bits - 1)
    return np.clip(np.rint(np.asarray(data, np.float64) * scale), -scale, scale - 1) / scale


def files_in(folder: Path) -> set[str]:
    return {path.name for path in folder.iterdir()}
