"""
Removing mains hum with a bandstop
==================================

A recording with a 50 Hz hum: a bandstop from 45 to 55 Hz with a 5 Hz transition takes the
hum out and leaves the rest of the spectrum as it was.
"""

from __future__ import annotations

import sys

import matplotlib.pyplot as plt
import numpy as np

import vumo

FS = 8_000.0
SECONDS = 4.0
HUM_HZ = 50.0

# %%
# The recording
# -------------
# Noise standing in for the wanted signal, and a hum on an exact bin of the transform (the
# bins are 1/4 Hz apart), so that its power can be read from one bin.

rng = np.random.default_rng(50)
t = np.arange(int(FS * SECONDS)) / FS
wanted = rng.standard_normal(t.size)
x = wanted + 2.0 * np.sin(2 * np.pi * HUM_HZ * t)

# %%
# The bandstop
# ------------
# 1.0 below 45 Hz and above 55 Hz; inside, the roll-offs of a lowpass at 45 Hz and a
# highpass at 55 Hz, each down to -100 dB 5 Hz past its cutoff. ``pad="none"`` filters the
# recording as one period: the hum, a whole number of periods long, is then exactly one bin.

y = vumo.bandstop(x, FS, 45.0, 55.0, transition=5.0, pad="none")

freqs = vumo.rfft_frequencies(FS, t.size)
before, after = np.abs(np.fft.rfft(x)) ** 2, np.abs(np.fft.rfft(y)) ** 2
hum = int(np.argmin(np.abs(freqs - HUM_HZ)))
print(f"hum at {HUM_HZ:g} Hz: {10 * np.log10(float(after[hum]) / float(before[hum])):.1f} dB")
outside = (freqs < 40.0) | (freqs > 60.0)
change = 10 * np.log10(float(after[outside].sum()) / float(before[outside].sum()))
print(f"energy below 40 Hz and above 60 Hz changed by {change:+.2e} dB")

# %%
# The spectrum around the hum
# ---------------------------

near = (freqs > 20.0) & (freqs < 80.0)
figure, axes = plt.subplots(figsize=(7.0, 3.5))
axes.plot(freqs[near], 10 * np.log10(before[near]), color="0.6", label="input")
axes.plot(freqs[near], 10 * np.log10(np.maximum(after[near], 1e-30)), label="bandstop")
axes.set_xlabel("frequency (Hz)")
axes.set_ylabel("power (dB)")
axes.set_ylim(-60.0, None)
axes.legend()
figure.tight_layout()

if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
