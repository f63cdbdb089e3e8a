"""Narrow filters: the multirate path on long recordings, its error on hostile inputs, and the
notch against its peers.

    python benchmarks/bench_narrow.py cli [--runs 2] [--seconds 3600]
    python benchmarks/bench_narrow.py bound
    python benchmarks/bench_narrow.py notch [--runs 5] [--seconds 60]
    python benchmarks/bench_narrow.py pipe [--runs 2] [--seconds 600]

cli: a stereo 16-bit WAV at 48 kHz (noise at a tenth of full scale plus hum at 50 Hz and its
harmonics), an hour long by default, filtered by the command line's defaults: ``vumo lowpass
--fc 1k`` (the baseline), ``vumo notch --freqs 50,100,150,200`` and ``vumo highpass --fc 0.5``,
each also with ``--method overlap`` (the full rate's frames, what the defaults were before the
multirate path), each its own process, in shuffled turns, on ordinary pages (``--huge-pages``
for NumPy's default). The wall time and peak resident
memory of each (medians and quartiles) and each one's ratio to the baseline are printed. The
goals: the default notch and highpass at most 1.5x the lowpass's time, in at most 300 MiB.

bound: the largest difference from the exact linear filter (``method="whole"`` in float64, the
same design, padded past the ringing at both ends), in units of the block engine's bound
``max(10 ** (-(A - 20) / 20), 64 eps) * max|x|``, of the default notch at 50-200 Hz and
highpass at 0.5 Hz (48 kHz) and 1-40 Hz bandpass (1 kHz), on hostile signals (a square wave at
the line's frequency with clicks at random and at every 1024th sample, impulses alone, noise),
in float64 and float32, filtered whole, as one lane among three, and streamed in chunks of a
prime length. Then 1, 100 and 400 notches at the full rate: the largest difference between the
frames and the whole transform on the worst input (+-1 with the signs of the tail the frames
drop), in units of the bound.

notch: the hum lines at 50, 100, 150, 200 Hz removed from noise plus hum (60 s at 48 kHz by
default) by ``vumo.notch`` (default design), MNE's ``mne.filter.notch_filter`` (its FIR
default) and ``scipy.signal.iirnotch`` + ``filtfilt``, the peers at the same -3 dB width as
vumo's notch (``Q = f0 / width``; MNE's ``notch_widths``), measured in the same run in
shuffled turns; each one's depth at the line and at +-0.25% of it (the drift of mains
frequency), measured by the gain on tones there, and its time.

pipe: the same recording, 10 minutes by default, piped through the command line (``cat in.wav
| vumo highpass --fc 0.05 - - > out.wav``): a default 0.05 Hz highpass rings longer than the
signal, so the stream holds all of it back until its end. Against ``vumo lowpass --fc 1k``
through the same pipe and the same highpass from the file to a file, each its own process, in
shuffled turns; the wall time and peak resident memory of each, and its ratio to the lowpass.
The samples the pipe gave are checked against the file's. The goal: at most 300 MiB.
"""

from __future__ import annotations

import argparse
import math
import shlex
import sys
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import _timing
import numpy as np
from bench_cli import print_runs, run_rounds, steps_apart, write_recording

import vumo
from vumo._design import filter_spec
from vumo._notch import notch_spec

FS = 48_000
CHANNELS = 2
LINES = (50.0, 100.0, 150.0, 200.0)
MiB = 2.0**20


def main_cli(args: argparse.Namespace) -> None:
    frames = FS * args.seconds
    vumo_command = [sys.executable, "-m", "vumo"]
    cases = {
        "lowpass": ["lowpass", "--fc", "1k"],
        "notch": ["notch", "--freqs", "50,100,150,200"],
        "highpass": ["highpass", "--fc", "0.5"],
    }
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_recording(source, frames, LINES)
        commands = {}
        for name, words in cases.items():
            for method in (None, "overlap"):
                key = name if method is None else f"{name} --method overlap"
                target = str(Path(folder) / f"{key.replace(' ', '_')}.wav")
                extra = [] if method is None else ["--method", method]
                commands[key] = [*vumo_command, *words, *extra, "--overwrite", "-q"]
                commands[key] += [str(source), target]
        results, load, averages = run_rounds(commands, args.runs)
    _print_against_lowpass(args, "the command line's defaults", results, load, averages)


def _print_against_lowpass(
    args: argparse.Namespace,
    what: str,
    results: dict[str, Any],
    load: Any,
    averages: tuple[float, float],
) -> None:
    """The runs' figures, and each one's ratio to the first command's time (the lowpass)."""
    size = FS * args.seconds * CHANNELS * 2 / MiB
    print(
        f"{args.seconds} s of stereo 16-bit at {FS} Hz ({size:.0f} MiB of samples), {what}, "
        f"medians [quartiles] of {args.runs} runs in shuffled turns"
    )
    print(f"  {_timing.machine()}; {_timing.numpy_pages()}")
    print(f"  while it ran: {load.describe()}; load average {averages[0]:.2f} -> {averages[1]:.2f}")
    medians = print_runs(results)
    base = next(iter(medians.values()))[0]
    for name, (seconds, peak) in medians.items():
        print(f"  {name}: {seconds / base:.2f}x the lowpass's time, {peak:.0f} MiB")


def _hostile(n: int, fs: float) -> dict[str, Any]:
    t = np.arange(n) / fs
    square = np.sign(np.sin(2 * np.pi * 50.3 * t))
    square[np.random.default_rng(0).integers(0, n, 16)] += 4.0
    square[::1024] -= 2.0
    clicks = np.zeros(n)
    clicks[[0, 1023, 1024, n // 2, n - 1]] = 1.0
    noise = np.random.default_rng(1).standard_normal(n)
    return {"square wave and clicks": square, "clicks alone": clicks, "noise": noise}


def _streamed(make: Callable[[], vumo.BlockFilter], x: Any) -> Any:
    stream = make()
    chunk = 65_537
    pieces = [stream.process(x[i : i + chunk]) for i in range(0, len(x), chunk)]
    return np.concatenate([*pieces, stream.flush()])


def main_bound(args: argparse.Namespace) -> None:
    del args
    cases: list[tuple[str, Any, float, Callable[..., Any], Callable[[], vumo.BlockFilter]]] = [
        (
            "notch at 50, 100, 150, 200 Hz (48 kHz)",
            notch_spec(48_000.0, LINES),
            48_000.0,
            lambda x, **o: vumo.notch(x, 48_000.0, LINES, **o),
            lambda: vumo.BlockFilter.notch(48_000.0, LINES),
        ),
        (
            "highpass at 0.5 Hz (48 kHz)",
            filter_spec("highpass", 48_000.0, (0.5,)),
            48_000.0,
            lambda x, **o: vumo.highpass(x, 48_000.0, 0.5, **o),
            lambda: vumo.BlockFilter("highpass", 48_000.0, 0.5),
        ),
        (
            "bandpass 1-40 Hz (1 kHz)",
            filter_spec("bandpass", 1000.0, (1.0, 40.0)),
            1000.0,
            lambda x, **o: vumo.bandpass(x, 1000.0, 1.0, 40.0, **o),
            lambda: vumo.BlockFilter("bandpass", 1000.0, 1.0, 40.0),
        ),
    ]
    print("largest difference from the exact linear filter, in units of the bound")
    for label, spec, fs, call, make in cases:
        n = 2 * spec.ringing_samples + 100_003
        print(f"  {label}: {spec.describe()}; {n} samples")
        for name, x in _hostile(n, fs).items():
            exact = call(x, method="whole", pad=n + 2 * spec.ringing_samples)
            peak = np.abs(x).max()
            figures = []
            for dtype in (np.float64, np.float32):
                bound = max(10 ** (-(spec.attenuation - 20) / 20), 64 * np.finfo(dtype).eps)
                signal = x.astype(dtype)
                among = call(np.stack([signal, signal[::-1], -signal]), method="multirate")[0]
                for how, y in (
                    ("whole", call(signal, method="multirate")),
                    ("one of 3 lanes", among),
                    ("streamed", _streamed(make, signal)),
                ):
                    error = np.abs(y - exact).max() / peak / bound
                    figures.append(f"{np.dtype(dtype).name} {how} {error:.2g}")
            print(f"    {name}: " + ", ".join(figures))
    many_notches()


def many_notches() -> None:
    """The frames against the whole transform on the worst input, for 1 to 400 notches."""
    import scipy.fft

    from vumo._plan import frame_geometry

    fs = 8000.0
    print("many notches at the full rate (8 kHz, widths 2 Hz): |frames - whole| / bound")
    for count in (1, 100, 400):
        freqs = [400.0] if count == 1 else [8.0 * (k + 1) for k in range(count)]
        spec = notch_spec(fs, freqs, widths=2.0)
        geometry = frame_geometry(spec)
        # The impulse response, long enough to hold its tail beyond the frames' reach.
        length = int(scipy.fft.next_fast_len(8 * geometry.reach, real=True))
        response = np.roll(scipy.fft.irfft(spec.gains(length), n=length), length // 2)
        centre = length // 2
        # The worst input for the first sample a frame keeps (a reach of context before
        # it): +-1 with the signs of the response it reads, so that all the response beyond
        # the frame adds up.
        n = 4 * geometry.length
        at = geometry.hop
        offsets = np.arange(-centre, centre)
        places = at - offsets
        inside = (places >= 0) & (places < n)
        x = np.zeros(n)
        x[places[inside]] = np.sign(response[centre + offsets[inside]])
        frames = vumo.notch(x, fs, freqs, widths=2.0, method="overlap")
        whole = vumo.notch(x, fs, freqs, widths=2.0, method="whole", pad=n + 2 * centre)
        bound = 10 ** (-(spec.attenuation - 20) / 20)
        error = np.abs(frames - whole).max() / bound
        print(f"  {count} notch(es): reach {geometry.reach}, {error:.2g}")


def _tone_gain(filtered: Any, t: Any, f: float, settle: int) -> float:
    """The gain at ``f``: the filtered tone's amplitude (least squares) over 1."""
    part = slice(settle, len(t) - settle)
    basis = np.stack([np.sin(2 * np.pi * f * t[part]), np.cos(2 * np.pi * f * t[part])], 1)
    coefficients = np.linalg.lstsq(basis, filtered[part], rcond=None)[0]
    return float(np.hypot(*coefficients))


def main_notch(args: argparse.Namespace) -> None:
    import mne
    import scipy.signal

    spec = notch_spec(float(FS), LINES)
    widths = [f * 0.02 for f in LINES]
    # vumo's -3 dB width: where its gain crosses 1/sqrt(2), measured on a fine grid.
    n_grid = 1 << 24
    gains = spec.gains(n_grid)
    grid = np.arange(len(gains)) * (FS / n_grid)
    minus3 = []
    for f, width in zip(LINES, widths, strict=True):
        near = (grid > f - width) & (grid < f + width)
        below = grid[near][gains[near] < 1 / math.sqrt(2)]
        minus3.append(float(below[-1] - below[0]))
    n = FS * args.seconds
    t = np.arange(n) / FS
    x = 0.1 * np.random.default_rng(3).standard_normal(n)
    x += sum(0.05 * np.sin(2 * np.pi * f * t) for f in LINES)

    def iir(signal: Any) -> Any:
        for f, width in zip(LINES, minus3, strict=True):
            b, a = scipy.signal.iirnotch(f, f / width, fs=FS)
            signal = scipy.signal.filtfilt(b, a, signal)
        return signal

    calls: dict[str, Callable[[Any], Any]] = {
        "vumo.notch (default)": lambda s: vumo.notch(s, float(FS), LINES),
        "mne notch_filter (FIR)": lambda s: mne.filter.notch_filter(
            s, float(FS), np.array(LINES), notch_widths=np.array(minus3), verbose=False
        ),
        "iirnotch + filtfilt": iir,
    }
    times: dict[str, list[float]] = {name: [] for name in calls}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for order in _timing.shuffled_rounds(list(calls), args.runs):
            for name in order:
                start = time.perf_counter()
                calls[name](x)
                times[name].append(time.perf_counter() - start)
        # Depth on tones at the line and +-0.25% of it, one tone at a time.
        print(
            f"hum at {', '.join(f'{f:g}' for f in LINES)} Hz in noise, {args.seconds} s at {FS} "
            f"Hz; -3 dB widths {', '.join(f'{w:.3f}' for w in minus3)} Hz (vumo's, given to "
            f"the peers); medians [quartiles] of {args.runs} runs in shuffled turns"
        )
        print(f"  {_timing.machine()}")
        # Past the notches' ringing (32 s for the default four) from the tone's ends.
        settle = FS * 40
        short = np.arange(3 * settle) / FS
        for name, call in calls.items():
            depth = []
            for f in LINES:
                row = []
                for offset in (-0.0025, 0.0, 0.0025):
                    tone = np.sin(2 * np.pi * f * (1 + offset) * short)
                    gain = _tone_gain(call(tone), short, f * (1 + offset), settle)
                    row.append(20 * math.log10(max(gain, 1e-12)))
                depth.append("/".join(f"{value:.0f}" for value in row))
            seconds = _timing.spread(times[name])
            print(
                f"  {name}: {seconds.show()} s; depth (dB) at -0.25%/line/+0.25%: "
                + ", ".join(depth)
            )
    base = _timing.spread(times["vumo.notch (default)"]).median
    for name in calls:
        print(f"  {name}: {_timing.spread(times[name]).median / base:.2f}x vumo's time")


def main_pipe(args: argparse.Namespace) -> None:
    frames = FS * args.seconds
    vumo_command = f"{shlex.quote(sys.executable)} -m vumo"
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_recording(source, frames, LINES)
        commands = {
            "lowpass --fc 1k, piped": f"cat {source} | {vumo_command} lowpass --fc 1k - - "
            f"> {folder}/lowpass.wav",
            "highpass --fc 0.05, piped": f"cat {source} | {vumo_command} highpass --fc 0.05 - - "
            f"> {folder}/piped.wav",
            "highpass --fc 0.05, file to file": f"{vumo_command} highpass --fc 0.05 --overwrite "
            f"-q {source} {folder}/file.wav",
        }
        results, load, averages = run_rounds(
            {name: ["sh", "-c", line] for name, line in commands.items()}, args.runs
        )
        same = steps_apart(Path(folder) / "piped.wav", Path(folder) / "file.wav") == 0
    _print_against_lowpass(args, "through a pipe", results, load, averages)
    print(f"  the pipe's samples are the file's: {'yes' if same else 'NO'}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="case", required=True)
    cli = commands.add_parser("cli")
    cli.add_argument("--runs", type=int, default=2)
    cli.add_argument("--seconds", type=int, default=3600)
    commands.add_parser("bound")
    notch = commands.add_parser("notch")
    notch.add_argument("--runs", type=int, default=5)
    notch.add_argument("--seconds", type=int, default=60)
    pipe = commands.add_parser("pipe")
    pipe.add_argument("--runs", type=int, default=2)
    pipe.add_argument("--seconds", type=int, default=600)
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)
    cases = {"cli": main_cli, "bound": main_bound, "notch": main_notch, "pipe": main_pipe}
    cases[args.case](args)


if __name__ == "__main__":
    main()
