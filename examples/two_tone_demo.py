"""Filter a generated two-tone signal with the core and report the power at each tone.

A 440 Hz tone and a 6 kHz tone are mixed; a 1 kHz lowpass template from the core is
applied to the signal's spectrum. The low tone should pass untouched, the high one vanish.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import _vumo_cpp

FS = 48_000.0
N = 48_000
TONES_HZ = (440.0, 6_000.0)
CUTOFF_HZ = 1_000.0


def tone_power(spectrum: npt.NDArray[np.complex128], frequency: float) -> float:
    """Power in the bin of one tone (the tones sit exactly on bins of a one-second signal)."""
    k = round(frequency * N / FS)
    return float(np.abs(spectrum[k]) ** 2)


def main() -> None:
    t = np.arange(N) / FS
    signal = sum(np.sin(2 * np.pi * f * t) for f in TONES_HZ)
    spectrum = np.fft.rfft(signal)
    d = _vumo_cpp.auto_d_lowpass(FS, N, CUTOFF_HZ)
    gain = _vumo_cpp.gain_lowpass(FS, N, CUTOFF_HZ, d=d)
    filtered_spectrum = _vumo_cpp.apply_gain_rfft(spectrum, gain)
    filtered = np.fft.irfft(filtered_spectrum, n=N)
    print(f"lowpass at {CUTOFF_HZ:g} Hz, exponent d = {d:g} (from the exponent search)")
    refiltered = np.fft.rfft(filtered)
    for frequency in TONES_HZ:
        before = tone_power(spectrum, frequency)
        after = tone_power(refiltered, frequency)
        kept = after / before
        print(
            f"{frequency:7g} Hz: kept {100 * kept:6.2f} % of the power, "
            f"removed {100 * (1 - kept):6.2f} % ({round(10 * np.log10(max(kept, 1e-300)), 1) + 0.0:8.1f} dB)"
        )


if __name__ == "__main__":
    main()
