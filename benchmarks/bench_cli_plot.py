"""What ``--plot`` adds to a streamed command: its time and peak memory against the same
command without the picture.

    python benchmarks/bench_cli_plot.py [--runs 3] [--seconds 3600]

The input is a stereo 16-bit WAV at 48 kHz (noise at a tenth of full scale, one frame longer
than ``--seconds``), written into a temporary folder. ``vumo lowpass --fc 1000 --transition
100`` runs with and without ``--plot p.png``, each run its own process, in turns shuffled each
round; the wall time and peak resident memory of each process (from wait4) are taken. Medians
with their quartiles and the ratios of the medians are printed with the load other processes
put on the machine meanwhile. The goal: with the plot at most 300 MB and 1.3x the time.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import _timing
from bench_cli import FS, print_runs, run_rounds, write_recording

MiB = 2.0**20


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each (default: 3)")
    parser.add_argument("--seconds", type=int, default=3600, help="length (default: 3600)")
    _timing.add_pages_option(parser)
    args = parser.parse_args()
    _timing.settle_environment(args.huge_pages)

    frames = FS * args.seconds + 1
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_recording(source, frames)
        command = [sys.executable, "-m", "vumo", "lowpass", "--fc", "1000", "--transition"]
        command += ["100", "--overwrite", str(source), str(Path(folder) / "out.wav")]
        commands = {
            "without --plot": command,
            "with --plot": [*command, "--plot", str(Path(folder) / "p.png")],
        }
        results, load, averages = run_rounds(commands, args.runs)

    size = frames * 2 * 2 / MiB
    print(
        f"{args.seconds} s + 1 frame of stereo 16-bit at {FS} Hz ({size:.0f} MiB of samples), "
        f"lowpass 1000 Hz, transition 100 Hz, medians [quartiles] of {args.runs} runs"
    )
    print(f"  {_timing.machine()}; {_timing.numpy_pages()}")
    print(f"  while it ran: {load.describe()}; load average {averages[0]:.2f} -> {averages[1]:.2f}")
    medians = print_runs(results)
    (plain_seconds, _), (plot_seconds, plot_peak) = medians.values()
    print(
        f"  with / without --plot: time {plot_seconds / plain_seconds:.2f}x (goal: at most "
        f"1.3x), peak resident {plot_peak * MiB / 1e6:.0f} MB (goal: at most 300 MB)"
    )


if __name__ == "__main__":
    main()
