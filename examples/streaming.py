"""
A long recording, streamed in bounded memory
============================================

A filter designed with a transition stops ringing within a known time, so it can run block by
block: :class:`vumo.BlockFilter` takes a signal in chunks of any size, as a file is read, and
hands back each output frame once the input it needs is in. The memory it holds is set by the
filter, not by the length of the recording, and the samples are bit for bit those of
``vumo.lowpass(..., method="overlap")`` on the whole signal at once.
"""

# %%
# A recording of a minute
# -----------------------
# One minute of stereo at 48 kHz, 16-bit, written to a temporary folder a second at a time: a
# 440 Hz tone on the left, a 3 kHz tone on the right, and noise on both.

import sys
import tempfile
import tracemalloc
from pathlib import Path
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import soundfile as sf  # type: ignore[import-untyped]

import vumo

fs = 48_000
seconds = 60
folder = tempfile.TemporaryDirectory(prefix="vumo-streaming-")
source = Path(folder.name) / "recording.wav"
target = Path(folder.name) / "recording_lowpass.wav"

rng = np.random.default_rng(2024)
t = np.arange(fs) / fs
tones = np.column_stack((0.3 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 3000 * t)))
with sf.SoundFile(source, "w", fs, 2, subtype="PCM_16") as recording:
    for _ in range(seconds):
        recording.write(tones + 0.1 * rng.standard_normal((fs, 2)))
print(f"{source.name}: {seconds} s, {source.stat().st_size / 1e6:.1f} MB")

# %%
# Block by block
# --------------
# ``soundfile.blocks`` reads the file in chunks of 50,000 frames, shaped ``(frames, 2)`` as the
# filter takes them; each chunk goes through :meth:`~vumo.BlockFilter.process`, and what comes
# back is written at once. The filter looks ahead by its :attr:`~vumo.BlockFilter.latency`:
# after ``n`` frames in, ``n - latency`` have come out, and :meth:`~vumo.BlockFilter.flush`
# hands over the rest at the end. The output is written as 32-bit floats, the samples exactly
# as the filter gave them (16-bit would round them). ``tracemalloc`` follows the memory that
# NumPy arrays take while the file streams through.

block_filter = vumo.BlockFilter("lowpass", fs, 1000.0, transition=100.0, channels=2)
print(block_filter)
print(f"latency: {block_filter.latency} frames, {1000 * block_filter.latency / fs:.0f} ms")

frames_in = frames_out = 0
read_seconds: list[float] = []
held_mb: list[float] = []
tracemalloc.start()
with sf.SoundFile(target, "w", fs, 2, subtype="FLOAT") as filtered:
    for chunk in sf.blocks(source, blocksize=50_000, dtype="float32"):
        ready = block_filter.process(chunk)
        filtered.write(ready)
        frames_in += len(chunk)
        frames_out += len(ready)
        if len(read_seconds) < 3:
            print(f"  {frames_in:7d} frames in, {frames_out:7d} out")
        read_seconds.append(frames_in / fs)
        held_mb.append(tracemalloc.get_traced_memory()[0] / 1e6)
    rest = block_filter.flush()
    filtered.write(rest)
    frames_out += len(rest)
peak_mb = tracemalloc.get_traced_memory()[1] / 1e6
tracemalloc.stop()
print(f"  {frames_in:7d} frames in, {frames_out:7d} out after the flush")
print(f"NumPy memory while streaming: at most {peak_mb:.1f} MB")

# %%
# The same samples as the whole signal at once
# --------------------------------------------
# To check, the whole recording is read into memory (which the streaming never needed) and
# filtered in one call with the block engine: the file the stream wrote holds the same
# samples, bit for bit.

whole_input, _ = sf.read(source, dtype="float32")
at_once = vumo.lowpass(whole_input, fs, 1000.0, transition=100.0, method="overlap", axis=0)
streamed, _ = sf.read(target, dtype="float32")
print(f"streamed: {streamed.shape} {streamed.dtype}; at once: {at_once.shape} {at_once.dtype}")
print("bit for bit the same:", np.array_equal(streamed, at_once))

# %%
# The memory held, and what the filter did
# ----------------------------------------
# Left, the memory held by NumPy arrays after each chunk: flat, the filter's blocks (a batch
# of them for each worker thread) and a chunk, however long the recording. Holding the input
# and the output whole in float32 takes 16 bytes a stereo frame: 46 MB for this minute,
# 2.8 GB for an hour. Right, the
# spectrum of the right channel before and after (the power of 8192-sample stretches under a
# Hann window, averaged): the 3 kHz tone and the noise above 1.1 kHz are 100 dB down and more.


def averaged_power(signal: npt.NDArray[np.floating[Any]], length: int) -> npt.NDArray[Any]:
    """The power spectrum averaged over stretches of ``length`` samples."""
    stretches = signal[: signal.size // length * length].reshape(-1, length)
    return np.mean(np.abs(np.fft.rfft(stretches * np.hanning(length), axis=1)) ** 2, axis=0)


frequencies = np.fft.rfftfreq(8192, 1 / fs)
power_before = averaged_power(whole_input[:, 1], 8192)
power_after = averaged_power(streamed[:, 1], 8192)
before, after = (10 * np.log10(power / power_before.max()) for power in (power_before, power_after))
figure, (memory, spectra) = plt.subplots(1, 2, figsize=(10.0, 4.0), layout="constrained")
whole_bytes_per_second = fs * 2 * 4 * 2  # stereo float32, the input and the output
memory.plot(read_seconds, held_mb, label="held while streaming (NumPy arrays)")
memory.plot(
    read_seconds,
    [s * whole_bytes_per_second / 1e6 for s in read_seconds],
    color="0.6",
    linestyle="--",
    label="input and output held whole (float32)",
)
memory.set_xlabel("recording streamed (s)")
memory.set_ylabel("memory (MB)")
memory.set_title("memory while streaming a minute")
memory.legend(loc="upper left", fontsize="small")
spectra.semilogx(frequencies[1:], before[1:], color="0.6", label="recording")
spectra.semilogx(frequencies[1:], after[1:], label="streamed through the lowpass")
spectra.axvline(1000.0, color="0.3", linestyle=":", linewidth=0.8)
spectra.set_xlabel("frequency (Hz)")
spectra.set_ylabel("power (dB of the peak)")
spectra.set_title("right channel, lowpass at 1 kHz, transition 100 Hz")
spectra.legend(loc="lower left", fontsize="small")
for panel in (memory, spectra):
    panel.grid(alpha=0.3)

folder.cleanup()
if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
