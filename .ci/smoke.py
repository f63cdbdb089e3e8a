"""A smoke run of an installed vumo: every public road once, each checked against what it must
give, in a few seconds. CI runs it against the source release and against the floors of the
runtime dependencies, where the whole suite would only run the same code a third and a fourth
time; what those installs can break (a file missing from the sdist, an API an old NumPy, SciPy,
soundfile, Dask or matplotlib lacks) breaks here too.

    python .ci/smoke.py
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

import numpy as np
import scipy.fft

import vumo

FS = 16_000.0
CHECKS: list[str] = []


def check(name: str, passed: bool, detail: object = "") -> None:
    if not passed:
        sys.exit(f"smoke run failed: {name} {detail}")
    CHECKS.append(name)


def tones(n: int, *frequencies: float) -> np.ndarray:
    t = np.arange(n) / FS
    return sum(np.sin(2 * np.pi * f * t) for f in frequencies)


def filters() -> None:
    x = tones(48_000, 440.0, 3000.0)
    middle = slice(4_000, -4_000)
    cases: dict[str, tuple[Callable[..., np.ndarray], tuple[float, ...], np.ndarray]] = {
        "lowpass": (vumo.lowpass, (1000.0,), tones(48_000, 440.0)),
        "highpass": (vumo.highpass, (1000.0,), tones(48_000, 3000.0)),
        "bandpass": (vumo.bandpass, (2000.0, 4000.0), tones(48_000, 3000.0)),
        "bandstop": (vumo.bandstop, (2000.0, 4000.0), tones(48_000, 440.0)),
    }
    for kind, (function, cutoffs, expected) in cases.items():
        y = function(x, FS, *cutoffs)
        check(kind, np.abs(y - expected)[middle].max() < 1e-4, np.abs(y - expected).max())
    # Lines 40 Hz wide have transitions of 10 Hz, which ring for 5 / 10 s: 8,000 samples.
    hum = x + 0.5 * tones(48_000, 50.0, 100.0)
    y = vumo.notch(hum, FS, [50.0, 100.0], widths=40.0)
    check("notch", np.abs(y - x)[8_000:-8_000].max() < 1e-4, np.abs(y - x).max())


def narrow() -> None:
    # A low edge is filtered at a lower rate: a square wave with a click, against the whole
    # signal transformed at once and padded past the ringing, within the blocks' bound at 100 dB.
    x = np.sign(np.sin(2 * np.pi * 3 * np.arange(400_000) / FS))
    x[123_457] += 5.0
    y = vumo.highpass(x, FS, 5.0)
    exact = vumo.highpass(x, FS, 5.0, method="whole", pad=1 << 22)
    error = np.abs(y - exact).max() / np.abs(x).max()
    check("a low edge at a lower rate", error <= 1e-4, error)


def exact_template() -> None:
    # The explicit roll-off over one period: the hand rfft, multiply, irfft, to rounding.
    x = np.random.default_rng(0).standard_normal(4096)
    y = vumo.lowpass(x, FS, 1000.0, transition=None, pad="none")
    hand = scipy.fft.irfft(
        scipy.fft.rfft(x) * vumo.gain("lowpass", FS, 4096, 1000.0, transition=None), n=4096
    )
    check("the explicit roll-off", np.allclose(y, hand, rtol=0, atol=1e-12))


def blocks_and_dask() -> None:
    x = np.random.default_rng(1).standard_normal((200_000, 2)).astype(np.float32)
    whole = vumo.lowpass(x, FS, 1000.0, axis=0, method="overlap")
    stream = vumo.BlockFilter("lowpass", FS, 1000.0, channels=2)
    pieces = [stream.process(x[i : i + 7919]) for i in range(0, len(x), 7919)]
    streamed = np.concatenate([*pieces, stream.flush()])
    check("BlockFilter", np.array_equal(streamed, whole))
    import dask.array as da

    lazy = vumo.lowpass(da.from_array(x, chunks=(50_000, 2)), FS, 1000.0, axis=0)
    check("Dask along time", np.array_equal(lazy.compute(scheduler="threads"), whole))


def command_line() -> None:
    import soundfile as sf

    x = 0.5 * tones(32_000, 440.0, 3000.0)
    with tempfile.TemporaryDirectory() as folder:
        source, target = Path(folder, "in.wav"), Path(folder, "out.wav")
        picture = Path(folder, "gain.png")
        sf.write(source, np.stack([x, x], axis=1), int(FS), subtype="PCM_16")
        command = ["lowpass", "--fc", "1k", "--plot", str(picture), str(source), str(target)]
        subprocess.run([sys.executable, "-m", "vumo", *command], check=True)
        y, rate = sf.read(target)
        expected = 0.5 * tones(32_000, 440.0)
        error = np.abs(y[4_000:-4_000, 0] - expected[4_000:-4_000]).max()
        check("the command line", rate == FS and y.shape == (32_000, 2) and error < 1e-3, error)
        check("the plot", picture.stat().st_size > 10_000)


def main() -> None:
    filters()
    narrow()
    exact_template()
    blocks_and_dask()
    command_line()
    print(f"smoke run of vumo {vumo.__version__}: {len(CHECKS)} checks passed")


if __name__ == "__main__":
    main()
