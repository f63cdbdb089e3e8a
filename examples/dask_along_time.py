"""
One long channel as a Dask array, chunked along time
====================================================

A Dask array chunked along the filter's axis is filtered chunk by chunk when the filter has a
transition: each chunk is widened by the samples of its neighbours that its blocks read
(copies of their edges, so that a worker holds no neighbour whole), filtered on the whole
array's grid of blocks, and trimmed again. The chunks are kept, so one long channel spreads over the workers, and the
result is bit for bit the one NumPy gives with ``method="overlap"``.
"""

# %%
# A long channel in chunks
# ------------------------
# About 44 seconds of one channel at 48 kHz in float32 (2**21 samples): a tone sweeping from
# 100 Hz to 5 kHz, in noise. As a Dask array it is cut into 8 chunks of 2**18 samples along
# time. Without a transition the filter would first join them into one chunk, since one
# transform spans the whole axis; with one, each chunk stays a task of its own.

import sys
from typing import Any

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np

import vumo

fs = 48_000.0
n = 1 << 21
chunk = 1 << 18
t = np.arange(n) / fs
sweep = 100.0 * t + (5_000.0 - 100.0) / (2 * t[-1]) * t**2  # phase in cycles
rng = np.random.default_rng(5)
x = (0.5 * np.sin(2 * np.pi * sweep) + 0.1 * rng.standard_normal(n)).astype(np.float32)
lazy_input = da.from_array(x, chunks=chunk)  # type: ignore[no-untyped-call]

# A Dask array in, a lazy Dask array out (vumo's annotations speak of NumPy arrays).
lazy: Any = vumo.lowpass(lazy_input, fs, 1_000.0, transition=100.0)
print(lazy)
print(f"chunks along time: {len(lazy.chunks[0])} of {lazy.chunks[0][0]} samples")

# %%
# Computing it
# ------------
# Any Dask scheduler runs the graph: a cluster of processes or machines, or, as here, the
# threads of this process (``scheduler="threads"``). Each task filters its chunk on one
# thread; the chunks run side by side.

result = lazy.compute(scheduler="threads")
in_memory = vumo.lowpass(x, fs, 1_000.0, transition=100.0, method="overlap")
whole = vumo.lowpass(x, fs, 1_000.0, transition=100.0, method="whole")
print(f"result: {result.shape} {result.dtype}")
print("bit for bit NumPy's method='overlap':", np.array_equal(result, in_memory))
peak = np.max(np.abs(whole))
largest = np.max(np.abs(result.astype(np.float64) - whole)) / peak
print(f"largest difference from method='whole': {largest:.1e} of the peak")

# %%
# The whole-signal transform computes the same filter another way (one transform of the whole
# axis, padded by the ringing so that nothing wraps); the two agree to within
# ``10 ** (-(attenuation - 20) / 20)`` of the signal's peak, 1e-4 at 100 dB, and here, in
# float32, to the rounding of float32.
#
# No seams
# --------
# Left, the input and the output around the boundary between the first two chunks: the output
# runs through it as anywhere else. Right, the difference from the whole-signal transform
# along the whole channel (its largest magnitude in each tenth of a second, in dB of the
# peak), the chunk boundaries dotted: nothing happens at them. The difference is the blocks'
# and not the chunks': where the sweep passes through the transition (1 to 1.1 kHz, around
# 8 s), it rises towards -100 dB, since the blocks leave out the ringing beyond ``5 / W``,
# which a tone there excites most; elsewhere it is the rounding of float32.

boundary = chunk
near = slice(boundary - 240, boundary + 240)
near_ms = (np.arange(n)[near] - boundary) / fs * 1000
runs = 4_800  # samples: 0.1 s
difference = np.abs(result.astype(np.float64) - whole)[: n // runs * runs].reshape(-1, runs)
figure, (seam, along) = plt.subplots(1, 2, figsize=(10.0, 4.0), layout="constrained")
seam.plot(near_ms, x[near], color="0.6", label="input (sweep and noise)")
seam.plot(near_ms, result[near], label="low-passed by Dask, chunk by chunk")
seam.axvline(0.0, color="0.3", linestyle=":", label="chunk boundary")
seam.set_xlabel("time from the boundary (ms)")
seam.set_ylabel("amplitude")
seam.set_title(f"around the first chunk boundary ({boundary / fs:.2f} s)")
seam.legend(loc="lower left", fontsize="small")
run_seconds = (np.arange(difference.shape[0]) + 0.5) * runs / fs
along.plot(run_seconds, 20 * np.log10(difference.max(axis=1) / peak))
for index in range(1, n // chunk):
    along.axvline(index * chunk / fs, color="0.3", linestyle=":", linewidth=0.8)
along.axhline(-80.0, color="C3", linestyle="--", label="the bound at 100 dB: -80 dB")
along.set_ylim(-140.0, -60.0)
along.set_xlabel("time (s)")
along.set_ylabel("|Dask - whole-signal| (dB of the peak)")
along.set_title("difference from the whole-signal transform")
along.legend(loc="upper right", fontsize="small")
for panel in (seam, along):
    panel.grid(alpha=0.3)

if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
