"""
Removing mains hum with a bandstop
==================================

A recording picked up the 50 Hz hum of the mains. :func:`vumo.bandstop` between 45 and 55 Hz
with a transition of 5 Hz takes the hum out by 100 dB and leaves every frequency below 45 Hz
and above 55 Hz exactly as it was: the gain there is exactly 1.0, so the energy below 40 Hz and
above 60 Hz changes only by the rounding of the transforms. With its harmonics, :func:`vumo.notch`
takes them all out in one pass.
"""

# %%
# A recording with hum
# --------------------
# Ten seconds at 16 kHz of a stand-in for speech: noise shaped like a voice's spectrum (most
# of it between 150 Hz and 3 kHz, a little room rumble below), its loudness rising and falling
# four times a second like syllables. On it, a hum at 50 Hz. Ten seconds hold 50 Hz on an
# exact bin of the transform: the hum is then one line of the spectrum, and whole-signal
# filtering with ``pad="none"`` takes the signal exactly as one period of a loop, with no
# edge to smear it.

import sys
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt

import vumo

fs = 16_000.0
n = 160_000
hum_hz = 50.0
t = np.arange(n) / fs
f = vumo.rfft_frequencies(fs, n)

rng = np.random.default_rng(7)
voice = 1 / np.sqrt(1 + (150 / np.maximum(f, 1.0)) ** 2) / np.sqrt(1 + (f / 2500) ** 4)
rumble = 0.05 / np.sqrt(1 + (f / 30) ** 2)
shaped = (rng.standard_normal(f.size) + 1j * rng.standard_normal(f.size)) * (voice + rumble)
syllables = (0.5 * (1 + np.sin(2 * np.pi * 4 * t + 2 * np.sin(2 * np.pi * 0.7 * t)))) ** 2
speech = np.fft.irfft(shaped, n) * syllables
speech *= 0.5 / np.max(np.abs(speech))
hum = 0.05 * np.sin(2 * np.pi * hum_hz * t)
recording = speech + hum

# %%
# The bandstop
# ------------
# The transition is the width from each cutoff to where the gain has fallen to -100 dB (the
# default attenuation): 45 + 5 and 55 - 5 meet at 50 Hz, so the hum's bin gets the full
# 100 dB. The stop band can be no narrower: its two roll-offs would overlap.

cleaned = vumo.bandstop(recording, fs, 45.0, 55.0, transition=5.0, pad="none")


def power(signal: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.float64]:
    """The power of each bin of the signal's real FFT."""
    spectrum = np.fft.rfft(signal)
    return np.asarray(spectrum.real**2 + spectrum.imag**2, dtype=np.float64)


before, after = power(recording), power(cleaned)
hum_bin = round(hum_hz * n / fs)
drop = 10 * np.log10(before[hum_bin] / after[hum_bin])
print(f"the bin at {f[hum_bin]:g} Hz: {drop:.1f} dB lower")
for name, band in (("below 40 Hz", f < 40.0), ("above 60 Hz", f > 60.0)):
    change = 10 * np.log10(after[band].sum() / before[band].sum())
    print(f"energy {name}: changed by {change:+.1e} dB")
print(f"largest change of the speech itself: {np.max(np.abs(cleaned - speech)):.4f} (peak 0.5)")

# %%
# The last line is what the bandstop took from the speech: its own few components between
# 45 and 55 Hz, a small fraction of its peak.
#
# Spectra before and after
# ------------------------
# Around the hum, the spectrum in dB (power of each 0.1 Hz bin, relative to the hum's), and
# the bandstop's gain: exactly 0 dB outside 45 to 55 Hz, -100 dB at 50 Hz. A stretch of the
# waveform shows the hum's slow wobble under the speech, and the speech without it.

gains = vumo.gain("bandstop", fs, n, 45.0, 55.0, transition=5.0)
reference = before[hum_bin]
near = (f >= 20.0) & (f <= 80.0)
figure, (waves, spectra, gain_panel) = plt.subplots(3, 1, figsize=(7.0, 8.0), layout="constrained")

stretch = (t >= 2.0) & (t < 2.5)
waves.plot(t[stretch], recording[stretch], color="0.6", label="recording (speech + hum)")
waves.plot(t[stretch], cleaned[stretch], label="after the bandstop")
waves.set_xlabel("time (s)")
waves.set_ylabel("amplitude")
waves.set_title("half a second of the recording: the hum shows between syllables")
waves.legend(loc="upper right", fontsize="small")

with np.errstate(divide="ignore"):
    spectra.plot(f[near], 10 * np.log10(before[near] / reference), color="0.6", label="before")
    spectra.plot(f[near], 10 * np.log10(after[near] / reference), label="after")
    gain_panel.plot(f[near], 20 * np.log10(gains[near]))
spectra.set_ylabel("power (dB of the hum)")
spectra.set_title("spectrum around the hum (0.1 Hz bins)")
spectra.annotate(
    f"the hum, {drop:.0f} dB lower",
    (hum_hz, -drop),
    xytext=(57.0, -125.0),
    arrowprops={"arrowstyle": "->", "color": "0.3"},
    fontsize="small",
)
spectra.set_ylim(-170, 10)
spectra.legend(loc="lower left", fontsize="small")

for edge in (45.0, 55.0):
    gain_panel.axvline(edge, color="0.5", linestyle=":")
gain_panel.axhline(-100.0, color="0.5", linestyle="--", label="-100 dB (the attenuation)")
gain_panel.set_xlabel("frequency (Hz)")
gain_panel.set_ylabel("gain (dB)")
gain_panel.set_title("vumo.bandstop(x, fs, 45, 55, transition=5): 1.0 outside 45 to 55 Hz")
gain_panel.set_ylim(-120, 10)
gain_panel.legend(loc="lower left", fontsize="small")
for panel in (spectra, gain_panel):
    panel.set_xlim(20, 80)
    panel.grid(alpha=0.3)

# %%
# Harmonics: one notch for all
# ----------------------------
# Mains hum rarely comes alone: a transformer's hum has harmonics at 100, 150, 200 Hz...
# :func:`vumo.notch` removes a line and its harmonics in one pass: one bandstop per frequency,
# their templates multiplied into one, so the signal is transformed once whatever their
# number. Each notch is 2% of its frequency wide by default (1 Hz at 50 Hz, 4 Hz at 200 Hz,
# as harmonics drift as many times as their line) with a quarter of that as the transition on
# each side, and the gain is exactly 1.0 outside the notches.

harmonics = [hum_hz * k for k in (1, 2, 3, 4)]
hums = sum(0.05 / k * np.sin(2 * np.pi * line * t) for k, line in enumerate(harmonics, 1))
notched = vumo.notch(speech + hums, fs, harmonics, pad="none")
before, after = power(speech + hums), power(notched)
bins = [round(line * n / fs) for line in harmonics]
drops = ", ".join(f"{10 * np.log10(before[k] / after[k]):.1f}" for k in bins)
print(f"the bins at {', '.join(f'{line:g}' for line in harmonics)} Hz: {drops} dB lower")
outside = np.ones(f.size, dtype=bool)
for line in harmonics:
    outside &= np.abs(f - line) > line / 100
change = 10 * np.log10(after[outside].sum() / before[outside].sum())
print(f"energy outside the notches: changed by {change:+.1e} dB")

# %%
# A hum that drifts more, or that does not sit on a bin of the transform, spreads over
# neighbouring bins: wider notches (``widths=``) and longer transitions then catch it.

if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
