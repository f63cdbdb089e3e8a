"""Make examples/two_tones.wav: a low and a high tone over a faint hiss, three seconds long.

A 440 Hz tone and a 3 kHz tone at 16 kHz, 16-bit mono, so that a lowpass at 1 kHz keeps the
first and removes the second:

    python examples/make_example_recording.py
    vumo lowpass --fc 1000 examples/two_tones.wav examples/output/two_tones_lowpass.wav

Only NumPy and the standard library are needed; the recording is the same on every run.
"""

from __future__ import annotations

import sys
import wave
from pathlib import Path

import numpy as np

FS = 16_000
SECONDS = 3.0


def two_tones() -> np.ndarray[tuple[int], np.dtype[np.int16]]:
    """The recording as 16-bit samples."""
    t = np.arange(int(FS * SECONDS)) / FS
    signal = 0.45 * np.sin(2 * np.pi * 440.0 * t) + 0.3 * np.sin(2 * np.pi * 3000.0 * t)
    signal += 0.01 * np.random.default_rng(2026).standard_normal(t.size)
    # Short fades, so that the tones start and stop without a click.
    fade = np.minimum(1.0, np.minimum(t, SECONDS - t) / 0.02)
    return np.round(signal * fade * 32767).astype(np.int16)


def main() -> None:
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("two_tones.wav")
    with wave.open(str(target), "wb") as recording:
        recording.setnchannels(1)
        recording.setsampwidth(2)
        recording.setframerate(FS)
        recording.writeframes(two_tones().astype("<i2").tobytes())
    print(f"wrote {target}")


if __name__ == "__main__":
    main()
