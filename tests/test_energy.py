"""The warning when a filter call keeps almost none of its input's energy (a unit slip)."""

from __future__ import annotations

import math
import re
import warnings
from typing import Any

import numpy as np
import pytest

import vumo
import vumo._engine


def noise(shape: tuple[int, ...], seed: int = 0) -> Any:
    return np.random.default_rng(seed).standard_normal(shape)


def kept_db(x: Any, gains: Any, axis: int = -1) -> float:
    """Parseval's energy of the filtered spectrum over the input's, by NumPy's FFT."""
    n_fft = 2 * (len(gains) - 1) if x.shape[axis] % 2 == 0 else 2 * len(gains) - 1
    power = np.abs(np.fft.rfft(np.moveaxis(x, axis, -1), n=n_fft)) ** 2
    weights = np.full(len(gains), 2.0)
    weights[0] = 1.0
    if n_fft % 2 == 0:
        weights[-1] = 1.0
    return 10 * math.log10((power * weights * gains**2).sum() / (power * weights).sum())


def the_warning(call: Any) -> str:
    with pytest.warns(UserWarning) as record:
        call()
    assert [entry.filename for entry in record] == [__file__]  # at the caller's line
    (entry,) = record
    return str(entry.message)


def dB_in(message: str) -> float:
    found = re.search(r"kept (-?[0-9.]+|-inf) dB", message)
    assert found is not None, message
    return float(found.group(1))


# The call, its template, and the message's head and the name of its cutoffs. The automatic
# transition of these cutoffs rings for longer than the signal: it is padded by its own length.
CASES = {
    "lowpass in Hz": (
        lambda x: vumo.lowpass(x, 48000, 1),
        ("lowpass", 48000, 96000, 1.0),
        ("lowpass at 1 Hz (fs = 48000)", "fc"),
    ),
    # fs below 1000 may be in any unit: the values are given bare.
    "lowpass in kHz": (
        lambda x: vumo.lowpass(x, 48, 0.001),
        ("lowpass", 48, 96000, 0.001),
        ("lowpass at 0.001 (fs = 48)", "fc"),
    ),
    "bandpass": (
        lambda x: vumo.bandpass(x, 44100, 0.3, 1.5),
        ("bandpass", 44100, 96000, 0.3, 1.5),
        ("bandpass from 0.3 to 1.5 Hz (fs = 44100)", "the cutoffs"),
    ),
}


@pytest.mark.parametrize(("call", "template", "text"), CASES.values(), ids=CASES)
def test_a_call_that_keeps_almost_nothing_warns_with_the_energy_kept(
    call: Any, template: tuple[Any, ...], text: tuple[str, str]
) -> None:
    x = noise((48000,))
    kind, fs, n_fft, *cutoffs = template
    gains = vumo.gain(kind, fs, n_fft, *cutoffs)
    message = the_warning(lambda: call(x))
    head, cutoff_names = text
    expected = (
        re.escape(head)
        + r" kept (-[0-9.]+) dB of the signal's energy: are fs and "
        + re.escape(cutoff_names)
        + r" in the same unit\?"
    )
    assert re.fullmatch(expected, message), message
    assert dB_in(message) == pytest.approx(kept_db(x, gains), abs=0.051)
    assert dB_in(message) < -40


def test_the_energy_is_summed_over_every_block_and_weighed_as_parseval_says(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # A large offset on a little noise, high-passed: -60 dB kept. DC stands for one frequency
    # and the others for two; an unweighted sum of the half spectrum would say -63 dB.
    x = 1000.0 + noise((8, 4000))
    gains = vumo.gain("highpass", 8000.0, 4000, 10.0)
    expected = kept_db(x, gains)
    assert -61 < expected < -59
    whole = the_warning(lambda: vumo.highpass(x, 8000.0, 10.0, pad="none"))
    monkeypatch.setattr(vumo._engine, "BLOCK_BYTES", 1)
    for workers in (1, 2):
        in_blocks = the_warning(
            lambda workers=workers: vumo.highpass(x, 8000.0, 10.0, pad="none", workers=workers)
        )
        assert dB_in(in_blocks) == pytest.approx(dB_in(whole), abs=0.051)
    assert dB_in(whole) == pytest.approx(expected, abs=0.051)


def test_a_huge_signal_is_tallied_in_its_own_scale() -> None:
    # Its energy overflows a double: each lane's is kept with the power of two it was scaled by.
    x = noise((2, 48000))
    small = the_warning(lambda: vumo.lowpass(x, 48000, 1))
    huge = the_warning(lambda: vumo.lowpass(x * 2.0**1000, 48000, 1))
    assert huge == small


@pytest.mark.parametrize(
    "call",
    [
        lambda: vumo.lowpass(np.zeros(4096), 48000, 1),  # silence: nothing to lose
        lambda: vumo.lowpass(noise((4096,)), 48000, 1000),  # -14 dB: a real lowpass
        lambda: vumo.highpass(np.ones((3, 64)), 100.0, 60.0),  # only the Nyquist warning
    ],
    ids=["silence", "ordinary", "nyquist"],
)
def test_no_warning_for_silence_ordinary_filtering_or_a_cutoff_already_warned_about(
    call: Any,
) -> None:
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        call()
    assert not [w for w in record if "of the signal's energy" in str(w.message)]


def test_a_call_that_keeps_nothing_says_so() -> None:
    # One period: all of the energy is at DC.
    message = the_warning(lambda: vumo.highpass(np.ones(4096), 48000, 1000, pad="none"))
    assert "kept -inf dB" in message


def test_the_frames_and_a_stream_warn_as_the_whole_signal_does() -> None:
    # A transition filter on a long signal goes frame by frame, and a stream warns once it
    # has ended: the frames overlap, yet each sample counts alike before and after the gain.
    x = noise((200_000,))
    design = {"transition": 5.0}
    whole = dB_in(the_warning(lambda: vumo.lowpass(x, 48000, 1, **design, method="whole")))
    frames = dB_in(the_warning(lambda: vumo.lowpass(x, 48000, 1, **design, method="overlap")))
    streamed = []
    for method in ("overlap", "multirate"):
        stream = vumo.BlockFilter("lowpass", 48000, 1, **design, method=method)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # nothing before the end
            for chunk in np.array_split(x, 7):
                stream.process(chunk)
        streamed.append(dB_in(the_warning(stream.flush)))
    assert whole < -40
    assert frames == pytest.approx(whole, abs=1.0)
    assert streamed[0] == pytest.approx(frames, abs=0.051)
    # At a lower rate, the energies are the signal's and the output's, sample by sample.
    assert streamed[1] == pytest.approx(whole, abs=1.0)


def test_a_stream_warns_about_a_cutoff_at_nyquist_instead() -> None:
    stream = vumo.BlockFilter("highpass", 100.0, 60.0, transition=5.0)
    stream.process(noise((5000,)))
    message = the_warning(stream.flush)
    assert "at or above the Nyquist frequency" in message
