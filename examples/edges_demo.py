"""
At the edges: wrap-around, padding and ringing
==============================================

The whole-signal filter sees the whole signal at once, in the frequency domain. This shows
the two things that follow: the ends of a signal meet through the transform unless it is
padded, and a sharp roll-off rings before and after a transient.
"""

from __future__ import annotations

import sys

import matplotlib.pyplot as plt
import numpy as np

import vumo

FS = 1_000.0
N = 1_000
FC = 20.0
t = np.arange(N) / FS

# %%
# Wrap-around
# -----------
# A 5 Hz tone on a rising ramp, low-passed at 20 Hz. With ``pad="none"`` the transform
# treats the signal as one period of a loop, so the high end wraps around into the low
# start. Padding with zeros (``pad=2 * n``) moves that jump into the padding, where it pulls
# the ends towards zero instead.

ramp = t + 0.3 * np.sin(2 * np.pi * 5 * t)
figure, edges = plt.subplots(figsize=(7.0, 3.0))
edges.plot(t, ramp, color="0.6", label="input")
edges.plot(t, vumo.lowpass(ramp, FS, FC, pad="none"), label='pad="none": the end wraps in')
edges.plot(t, vumo.lowpass(ramp, FS, FC, pad=2 * N), label="pad=2n: the ends meet zeros")
edges.set_title(f"a ramp low-passed at {FC:g} Hz ({N} samples at {FS:g} Hz)")
edges.set_xlabel("time (s)")
edges.legend(fontsize="small", loc="upper left")
figure.tight_layout()

# %%
# Ringing
# -------
# A step, low-passed with the explicit sharp roll-off (``transition=None``: ``d=50``), with a
# gentle one, and with a transition 10 Hz wide down to -100 dB. The sharp roll-off rings
# before and after the step (the filter looks at the whole signal, so it rings both ways);
# the gentle roll-off barely does, and cuts less steeply; the transition's ringing falls
# below -100 dB of its peak within ``5 / W`` = 0.5 s of the step.

step = (t >= 0.5).astype(np.float64)
window = (t > 0.35) & (t < 0.65)
figure, transient = plt.subplots(figsize=(7.0, 3.5))
transient.plot(t[window], step[window], color="0.6", label="input")
for label, filtered in (
    ("explicit roll-off (transition=None, d=50)", vumo.lowpass(step, FS, FC, transition=None)),
    ("gentle roll-off (c=0.05, d=1)", vumo.lowpass(step, FS, FC, c=0.05, offset=0.0, d=1.0)),
    ("transition=10", vumo.lowpass(step, FS, FC, transition=10.0)),
):
    transient.plot(t[window], filtered[window], label=label)
transient.set_title(f"a step, low-passed at {FC:g} Hz")
transient.set_xlabel("time (s)")
transient.legend(fontsize="small", loc="upper left")
figure.tight_layout()

if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
