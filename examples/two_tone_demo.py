"""
Two tones: keep one, remove the other
=====================================

A 440 Hz tone and a 3 kHz tone at 16 kHz, the signal of the README's first example: a
lowpass at 1 kHz keeps the first untouched and removes the second. The same job is then done
with the core alone, to show what :func:`vumo.lowpass` does inside.
"""

from __future__ import annotations

import sys
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt

import _vumo_cpp
import vumo

FS = 16_000.0
SECONDS = 3.0
TONES_HZ = (440.0, 3_000.0)
CUTOFF_HZ = 1_000.0

# %%
# The signal
# ----------
# Three seconds, so that both tones fall exactly on a bin of the transform (the bins are
# 1/3 Hz apart) and their power can be read from one bin each.

t = np.arange(int(FS * SECONDS)) / FS
x = np.sin(2 * np.pi * TONES_HZ[0] * t) + 0.5 * np.sin(2 * np.pi * TONES_HZ[1] * t)


def tone_power(signal: npt.NDArray[np.floating[Any]], frequency: float) -> float:
    """Power in the bin of one tone."""
    spectrum = np.fft.rfft(signal)
    return float(np.abs(spectrum[round(frequency * SECONDS)]) ** 2)


# %%
# The lowpass
# -----------
# One call; the default roll-off is a brick wall at the cutoff.

y = vumo.lowpass(x, FS, fc=CUTOFF_HZ)
for frequency in TONES_HZ:
    kept = tone_power(y, frequency) / tone_power(x, frequency)
    print(f"{frequency:6g} Hz: kept {100 * kept:7.3f} % of its power")

# %%
# The gain and the spectra
# ------------------------
# :func:`vumo.gain` gives the template the filter multiplied the spectrum by, one gain per
# bin of :func:`vumo.rfft_frequencies`.

freqs = vumo.rfft_frequencies(FS, len(x))
gain = vumo.gain("lowpass", FS, len(x), fc=CUTOFF_HZ)
figure, (gain_axes, spectrum_axes) = plt.subplots(2, 1, sharex=True, figsize=(7.0, 5.0))
gain_axes.plot(freqs, gain)
gain_axes.set_ylabel("gain")
gain_axes.set_title(f"lowpass at {CUTOFF_HZ:g} Hz")
floor = 1e-12  # keeps the log scale finite where the spectrum is exactly 0
for signal, label, style in ((x, "input", {"color": "0.6", "linewidth": 4}), (y, "filtered", {})):
    magnitude = np.abs(np.fft.rfft(signal)) / len(signal)
    spectrum_axes.semilogy(freqs, np.maximum(magnitude, floor), label=label, **style)
spectrum_axes.set_xlabel("frequency (Hz)")
spectrum_axes.set_ylabel("magnitude")
spectrum_axes.legend()
figure.tight_layout()

# %%
# With the core alone
# -------------------
# The filter is a real FFT, the core's template and spectrum multiply, and the inverse FFT.
# vumo pads to a fast length by default (48,000 already is one) and uses :mod:`scipy.fft`;
# NumPy's FFT here rounds a little differently.

spectrum = np.fft.rfft(x)
template = _vumo_cpp.gain_lowpass(FS, len(x), CUTOFF_HZ)
by_hand = np.fft.irfft(_vumo_cpp.apply_gain_rfft(spectrum, template), n=len(x))
print(f"largest difference from vumo.lowpass: {np.max(np.abs(by_hand - y)):.1e}")

if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
