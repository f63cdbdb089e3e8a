"""The command line on a long recording, against sox and the scripts a user writes.

    python benchmarks/bench_cli.py stream [--runs 3] [--seconds 3600]
    python benchmarks/bench_cli.py whole [--runs 3] [--seconds 600]

stream: a stereo 16-bit WAV at 48 kHz, an hour long by default, filtered by ``vumo lowpass --fc
1000 --transition 100`` (1.0 up to 1 kHz, -100 dB from 1.1 kHz on), which streams it block by
block, against, measured in the same run: ``sox -D in.wav out.wav sinc -a 100 -t 100 -1050``
(the same stop band from 1.1 kHz at -100 dB, sox's own dither off as vumo's is; skipped where
sox is not installed), a bare soundfile copy of the file in blocks of 2**20 frames (read as
float32 and written as 16-bit, libsndfile converting both ways, as a user writes it), and the
pipeline a user writes by hand for the same pass band and stop band: soundfile reads the file
whole as float32, ``scipy.signal.firwin`` designs a Kaiser-windowed filter for 100 dB over the
100 Hz transition (``kaiserord``; cutoff 1050 Hz), ``scipy.signal.oaconvolve(...,
mode="same")`` applies it, and the result is rounded to 16-bit integers and written. Each runs
in its own process, in turns shuffled each round; the wall time, CPU time (user and system)
and peak resident memory of each (its high-water mark, from wait4), their medians and the
ratios of vumo's to the others' are printed, with how much of the machine other processes
took meanwhile and the load averages (os.getloadavg) before and after. The goals: vumo at
most 0.5x sox's wall time, at most 150 MiB at its peak.

whole: a stereo 16-bit WAV at 48 kHz one frame longer than ``--seconds`` (a length the FFT
does not factor well, as most real recordings have), filtered whole by ``vumo lowpass --fc
1000 --transition none`` against a hand script that does the same job the way a user would
write it: soundfile reads the file as float32, ``scipy.fft`` transforms it padded to
``next_fast_len(n, real=True)`` on every core, the spectrum is multiplied by the same vumo
template, transformed back, cut to n frames, rounded to 16-bit integers and written. The goal
is at most 1.2x the hand script on time and memory; the largest difference between the two
outputs is printed in 16-bit steps.

Both cases run on ordinary memory pages (NUMPY_MADVISE_HUGEPAGE=0) unless --huge-pages is given.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, NamedTuple

import _timing
import numpy as np
import soundfile as sf

FS = 48_000
FC = 1_000.0
CHANNELS = 2
KiB = 1024
MiB = 2.0**20

# The I/O floor: the file read and written in blocks, nothing done between.
COPY_SCRIPT = """
import sys

import soundfile as sf

source, target = sys.argv[1], sys.argv[2]
with sf.SoundFile(source) as audio, sf.SoundFile(
    target, "w", audio.samplerate, audio.channels, "PCM_16"
) as copy:
    for block in audio.blocks(blocksize=1 << 20, dtype="float32"):
        copy.write(block)
"""

# What a user writes for "lowpass at 1 kHz, -100 dB from 1.1 kHz" with SciPy.
FIR_SCRIPT = """
import sys

import numpy as np
import scipy.signal
import soundfile as sf

source, target = sys.argv[1], sys.argv[2]
x, fs = sf.read(source, dtype="float32")
numtaps, beta = scipy.signal.kaiserord(100.0, 100.0 / (0.5 * fs))
numtaps |= 1  # odd: a delay of whole samples, which mode="same" takes out
taps = scipy.signal.firwin(numtaps, 1050.0, window=("kaiser", beta), fs=fs)
y = scipy.signal.oaconvolve(x, taps.astype(np.float32)[:, np.newaxis], mode="same", axes=0)
del x
# Rounded to the nearest step: libsndfile's own conversion would truncate.
y = np.clip(np.rint(y * 32768), -32768, 32767).astype(np.int16)
sf.write(target, y, fs, subtype="PCM_16")
"""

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
gains = vumo.gain("lowpass", fs, length, fc, transition=None)  # the explicit roll-off, as vumo
spectrum *= gains.astype(np.float32)[:, np.newaxis]
y = scipy.fft.irfft(spectrum, n=length, axis=0, workers=-1)[:n]
del spectrum
# Rounded to the nearest step: libsndfile's own conversion would truncate.
y = np.clip(np.rint(y * 32768), -32768, 32767).astype(np.int16)
sf.write(target, y, fs, subtype="PCM_16")
"""


def write_recording(path: Path, frames: int, lines: tuple[float, ...] = ()) -> None:
    """Noise at a tenth of full scale (plus hum at ``lines``, 0.05 each), written in pieces so
    that this process stays small."""
    rng = np.random.default_rng(2026)
    piece = FS * 10
    with sf.SoundFile(str(path), "w", FS, CHANNELS, subtype="PCM_16") as recording:
        for start in range(0, frames, piece):
            count = min(piece, frames - start)
            samples = 0.1 * rng.standard_normal((count, CHANNELS), dtype=np.float32)
            t = (start + np.arange(count)) / FS
            for line in lines:
                samples += (0.05 * np.sin(2 * np.pi * line * t)).astype(np.float32)[:, None]
            recording.write(samples)


class Run(NamedTuple):
    """One run of a command: wall seconds, peak resident MiB and CPU seconds (user and
    system, its threads and children included)."""

    seconds: float
    peak: float
    cpu: float


def measure(command: list[str]) -> Run:
    """Wall seconds, peak resident MiB and CPU seconds of one process running ``command``."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command[:4]} failed with exit code {process.returncode}")
    # Linux reports the high-water mark in KiB.
    return Run(seconds, usage.ru_maxrss * KiB / MiB, usage.ru_utime + usage.ru_stime)


def run_rounds(
    commands: dict[str, list[str]], runs: int
) -> tuple[dict[str, list[Run]], Any, tuple[float, float]]:
    """Each command ``runs`` times in shuffled turns: each run's figures, the load meanwhile,
    and the one-minute load averages before and after."""
    results: dict[str, list[Run]] = {name: [] for name in commands}
    before = os.getloadavg()[0]
    with _timing.LoadWatch() as watch:
        for order in _timing.shuffled_rounds(list(commands), runs):
            for name in order:
                results[name].append(measure(commands[name]))
    return results, watch.load, (before, os.getloadavg()[0])


def print_runs(
    results: dict[str, list[Run]],
    labels: dict[str, str] | None = None,
    size: float | None = None,
) -> dict[str, tuple[float, float]]:
    """Print each command's wall time, CPU time and peak (with its multiple of ``size`` MiB,
    where given), medians with their quartiles, under its label; return the medians of the
    wall time and the peak (seconds, MiB)."""
    medians = {}
    for name, runs in results.items():
        seconds = _timing.spread([run.seconds for run in runs])
        cpu = _timing.spread([run.cpu for run in runs])
        peak = _timing.spread([run.peak for run in runs])
        medians[name] = (seconds.median, peak.median)
        times = f"{seconds.show()} s (CPU {cpu.show()} s), peak resident {peak.show(0)} MiB"
        share = "" if size is None else f" ({peak.median / size:.1f}x)"
        print(f"  {(labels or {}).get(name, name)}: {times}{share}")
    return medians


def steps_apart(first: Path, second: Path) -> int:
    """The largest difference between two 16-bit files, in steps."""
    a = sf.read(str(first), dtype="int16")[0].astype(np.int32)
    return int(np.max(np.abs(a - sf.read(str(second), dtype="int16")[0])))


def main_stream(args: argparse.Namespace) -> None:
    frames = FS * args.seconds
    sox = shutil.which("sox")
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_recording(source, frames)
        names = ("vumo", "sox", "copy", "scipy") if sox else ("vumo", "copy", "scipy")
        out = {name: Path(folder) / f"{name}.wav" for name in names}
        commands = {
            "vumo": [sys.executable, "-m", "vumo", "lowpass", "--fc", str(FC)]
            + ["--transition", "100", "--overwrite", str(source), str(out["vumo"])],
            "copy": [sys.executable, "-c", COPY_SCRIPT, str(source), str(out["copy"])],
            "scipy": [sys.executable, "-c", FIR_SCRIPT, str(source), str(out["scipy"])],
        }
        if sox:
            commands["sox"] = [sox, "-D", str(source), str(out["sox"])]
            commands["sox"] += ["sinc", "-a", "100", "-t", "100", f"-{FC + 50:g}"]
        results, load, averages = run_rounds(commands, args.runs)
        apart = {
            peer: steps_apart(out["vumo"], out[peer]) for peer in ("scipy", "sox") if peer in out
        }

    size = frames * CHANNELS * 2 / MiB
    print(
        f"{args.seconds} s of stereo 16-bit at {FS} Hz ({frames} frames, {size:.0f} MiB of "
        f"samples), lowpass {FC:g} Hz to -100 dB from 1.1 kHz, medians [quartiles] of "
        f"{args.runs} runs in shuffled turns"
    )
    print(f"  {_timing.machine()}; {_timing.numpy_pages()}")
    print(f"  while it ran: {load.describe()}; load average {averages[0]:.2f} -> {averages[1]:.2f}")
    labels = {
        "vumo": "vumo lowpass --transition 100 (streamed)",
        "sox": "sox -D sinc -a 100 -t 100 -1050",
        "copy": "soundfile copy in blocks (float32 read, 16-bit written)",
        "scipy": "soundfile whole + firwin(kaiser) + oaconvolve + rounding",
    }
    medians = print_runs(results, labels)
    vumo_seconds, vumo_peak = medians["vumo"]
    for peer in ("sox", "copy", "scipy"):
        if peer not in medians:
            continue
        seconds, peak = medians[peer]
        ratio = _timing.spread(
            [mine.seconds / theirs.seconds for mine, theirs in zip(results["vumo"], results[peer])]
        )
        print(
            f"  vumo / {peer}: time {vumo_seconds / seconds:.2f}x (per round {ratio.show()}), "
            f"peak resident memory {vumo_peak / peak:.2f}x"
        )
    print(
        f"  vumo's peak: {vumo_peak:.0f} MiB (goal: at most 150 MiB); its output and the "
        + " and ".join(
            f"{peer}'s differ by at most {steps} step(s)" for peer, steps in apart.items()
        )
        + " of 16-bit"
    )
    if not sox:
        print("  sox is not installed: its figures are left out (apt-get install sox)")


def main_whole(args: argparse.Namespace) -> None:
    frames = FS * args.seconds + 1
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_recording(source, frames)
        by_vumo, by_hand = Path(folder) / "vumo.wav", Path(folder) / "hand.wav"
        commands = {
            "vumo": [sys.executable, "-m", "vumo", "lowpass", "--fc", str(FC), "--overwrite"]
            + ["--transition", "none", str(source), str(by_vumo)],
            "hand": [sys.executable, "-c", HAND_SCRIPT, str(source), str(by_hand), str(FC)],
        }
        results, load, averages = run_rounds(commands, args.runs)
        difference = steps_apart(by_vumo, by_hand)

    size = frames * CHANNELS * 2 / MiB
    print(
        f"{args.seconds} s + 1 frame of stereo 16-bit at {FS} Hz ({frames} frames, "
        f"{size:.0f} MiB of samples), lowpass {FC:g} Hz, medians [quartiles] of {args.runs} "
        f"runs in shuffled turns"
    )
    print(f"  {_timing.machine()}; {_timing.numpy_pages()}")
    print(f"  while it ran: {load.describe()}; load average {averages[0]:.2f} -> {averages[1]:.2f}")
    medians = print_runs(results, size=size)
    (vumo_seconds, vumo_peak), (hand_seconds, hand_peak) = medians["vumo"], medians["hand"]
    print(
        f"  vumo / hand script: time {vumo_seconds / hand_seconds:.2f}x, "
        f"peak resident memory {vumo_peak / hand_peak:.2f}x (goal: at most 1.2x each)"
    )
    print(f"  largest difference between the outputs: {difference} step(s) of 16-bit")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("case", choices=["stream", "whole"], nargs="?", default="stream")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (default: 3)")
    parser.add_argument("--seconds", type=int, help="length (default: 3600 to stream, 600 whole)")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 3600 if args.case == "stream" else 600
    _timing.settle_environment(args.huge_pages)
    (main_stream if args.case == "stream" else main_whole)(args)


if __name__ == "__main__":
    main()
