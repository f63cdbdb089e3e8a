"""Draw what the whole-signal filter does at the edges and around a transient: edges.png.

Top: a 5 Hz tone on a rising ramp, low-passed at 20 Hz. With ``pad="none"`` the filter treats
the signal as one period of a loop, so the high end wraps around into the low start; padding
with zeros moves that jump into the padding, where it pulls the ends towards zero instead.
Bottom: a step, low-passed with the default sharp roll-off and with a gentle one: the sharp
one rings before and after the step (the filter looks at the whole signal, so it rings both
ways), the gentle one barely does.

Run:  python examples/edges_demo.py   (writes examples/edges.png next to this script)
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import vumo

FS = 1_000.0
N = 1_000
FC = 20.0


def main() -> None:
    t = np.arange(N) / FS
    ramp = t + 0.3 * np.sin(2 * np.pi * 5 * t)
    step = (t >= 0.5).astype(np.float64)

    figure = plt.figure(figsize=(7.0, 5.0), dpi=80)
    edges, transient = figure.subplots(2, 1)
    edges.plot(t, ramp, color="0.6", label="input")
    edges.plot(t, vumo.lowpass(ramp, FS, FC, pad="none"), label='pad="none": the end wraps in')
    padded = vumo.lowpass(ramp, FS, FC, pad=2 * N)
    edges.plot(t, padded, label="pad=2n: the ends meet zeros")
    edges.set_title(f"a ramp low-passed at {FC:g} Hz ({N} samples at {FS:g} Hz)")
    edges.legend(fontsize="small", loc="upper left")

    window = (t > 0.4) & (t < 0.6)
    transient.plot(t[window], step[window], color="0.6", label="input")
    sharp = vumo.lowpass(step, FS, FC)
    gentle = vumo.lowpass(step, FS, FC, c=0.05, offset=0.0, d=1.0)
    transient.plot(t[window], sharp[window], label="default roll-off (d=50): rings both ways")
    transient.plot(t[window], gentle[window], label="gentle roll-off (c=0.05, d=1)")
    transient.set_title("a step, low-passed: the ringing of a sharp roll-off")
    transient.set_xlabel("time (s)")
    transient.legend(fontsize="small", loc="upper left")

    figure.tight_layout()
    figure.savefig(Path(__file__).with_name("edges.png"))


if __name__ == "__main__":
    main()
