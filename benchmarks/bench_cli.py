"""The command line on a long recording of an awkward length, against the script a user writes.

    python benchmarks/bench_cli.py [--runs 3] [--seconds 600]

The input is a stereo 16-bit WAV at 48 kHz, one frame longer than ``--seconds`` (a length the
FFT does not factor well, as most real recordings have). ``vumo lowpass --fc 1000`` runs
against a hand script that does the same job the way a user would write it: soundfile reads
the file as float32, ``scipy.fft`` transforms it padded to ``next_fast_len(n, real=True)``
on every core, the spectrum is multiplied by the same vumo template, transformed back, cut to
n frames and written as 16-bit WAV. Each run is its own process (interpreter start-up
included in both), the two take turns in an order shuffled each round, and the wall time and
peak resident memory of each process (its high-water mark, from wait4) are taken. Medians with
their quartiles and the ratios of the medians are printed, with how much of the machine other
processes took meanwhile; the goal is at most 1.2x the hand script on both. The largest
difference between the two outputs is printed in 16-bit steps. Both run on ordinary memory
pages (NUMPY_MADVISE_HUGEPAGE=0) unless --huge-pages is given.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _timing
import numpy as np
import soundfile as sf

FS = 48_000
FC = 1_000.0
CHANNELS = 2
KiB = 1024
MiB = 2.0**20

HAND_SCRIPT = """
import sys

import numpy as np
import scipy.fft
import soundfile as sf

import vumo

source, target, fc = sys.argv[1], sys.argv[2], float(sys.argv[3])
x, fs = sf.read(source, dtype="float32")
n = x.shape[0]
length = scipy.fft.next_fast_len(n, real=True)
spectrum = scipy.fft.rfft(x, n=length, axis=0, workers=-1)
del x
spectrum *= vumo.gain("lowpass", fs, length, fc).astype(np.float32)[:, np.newaxis]
y = scipy.fft.irfft(spectrum, n=length, axis=0, workers=-1)[:n]
del spectrum
sf.write(target, y, fs, subtype="PCM_16")
"""


def write_recording(path: Path, frames: int) -> None:
    """Noise at a tenth of full scale, written in pieces so that this process stays small."""
    rng = np.random.default_rng(2026)
    piece = FS * 10
    with sf.SoundFile(str(path), "w", FS, CHANNELS, subtype="PCM_16") as recording:
        for start in range(0, frames, piece):
            count = min(piece, frames - start)
            recording.write(0.1 * rng.standard_normal((count, CHANNELS), dtype=np.float32))


def measure(command: list[str]) -> tuple[float, float]:
    """Wall seconds and peak resident MiB of one process running ``command``."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command[:4]} failed with exit code {process.returncode}")
    # Linux reports the high-water mark in KiB.
    return seconds, usage.ru_maxrss * KiB / MiB


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each (default: 3)")
    parser.add_argument("--seconds", type=int, default=600, help="length (default: 600)")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)

    frames = FS * args.seconds + 1
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_recording(source, frames)
        by_vumo, by_hand = Path(folder) / "vumo.wav", Path(folder) / "hand.wav"
        commands = {
            "vumo": [sys.executable, "-m", "vumo", "lowpass", "--fc", str(FC), "--overwrite"]
            + [str(source), str(by_vumo)],
            "hand": [sys.executable, "-c", HAND_SCRIPT, str(source), str(by_hand), str(FC)],
        }
        results: dict[str, list[tuple[float, float]]] = {name: [] for name in commands}
        with _timing.LoadWatch() as watch:
            for order in _timing.shuffled_rounds(list(commands), args.runs):
                for name in order:
                    results[name].append(measure(commands[name]))
        difference = np.max(
            np.abs(
                sf.read(str(by_vumo), dtype="int16")[0].astype(np.int32)
                - sf.read(str(by_hand), dtype="int16")[0]
            )
        )

    size = frames * CHANNELS * 2 / MiB
    print(
        f"{args.seconds} s + 1 frame of stereo 16-bit at {FS} Hz ({frames} frames, "
        f"{size:.0f} MiB of samples), lowpass {FC:g} Hz, medians [quartiles] of {args.runs} "
        f"runs in shuffled turns"
    )
    print(f"  {_timing.machine()}; {_timing.numpy_pages()}")
    print(f"  while it ran: {watch.load.describe()}")
    spreads = {
        name: (_timing.spread([s for s, _ in runs]), _timing.spread([m for _, m in runs]))
        for name, runs in results.items()
    }
    medians = {name: (seconds.median, peak.median) for name, (seconds, peak) in spreads.items()}
    for name, (seconds, peak) in spreads.items():
        print(
            f"  {name}: {seconds.show()} s, peak resident {peak.show(0)} MiB "
            f"({peak.median / size:.1f}x)"
        )
    (vumo_seconds, vumo_peak), (hand_seconds, hand_peak) = medians["vumo"], medians["hand"]
    print(
        f"  vumo / hand script: time {vumo_seconds / hand_seconds:.2f}x, "
        f"peak resident memory {vumo_peak / hand_peak:.2f}x (goal: at most 1.2x each)"
    )
    print(f"  largest difference between the outputs: {difference} step(s) of 16-bit")


if __name__ == "__main__":
    main()
