"""
Ringing: the explicit roll-off and a designed transition
========================================================

The filters see the whole signal at once and have zero phase, so a sharp cut in frequency
rings in time on both sides of an edge, before it as well as after. The explicit roll-off
(``transition=None``), ``exp(-0.9 * (distance + 1) ** 50)``, falls from 0.41 at the cutoff to nothing within a
fraction of a hertz: a brick wall, whose impulse response decays only as ``1 / t``. A
transition of width ``W`` (the gain falls smoothly from 1.0 at the cutoff to ``-attenuation``
dB at ``W`` past it) cuts a little less steeply and stops ringing: beyond ``5 / W`` from an
impulse, its response is below ``-attenuation`` dB of its peak (:func:`vumo.design` gives the
figures as measured). The filters take a transition by default, the one
:func:`vumo.auto_transition` picks: 250 Hz for this lowpass at 1 kHz.

``python examples/ringing.py --save ringing.png`` writes the figure to a file.
"""

# %%
# A click and a step, low-passed at 1 kHz
# ---------------------------------------
# Four seconds at 48 kHz, an impulse (a click) or a step in the middle, filtered by a lowpass
# at 1 kHz four ways: with the explicit roll-off, with the default (automatic) transition, and
# with transitions of 500 Hz and 100 Hz at an attenuation of 100 dB. ``pad="none"`` filters the signal as one period of a loop, so the
# filtered impulse is exactly the filter's impulse response.

import argparse
import math
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt

import vumo

fs = 48_000.0
fc = 1_000.0
n = 192_000
centre = n // 2
impulse = np.zeros(n)
impulse[centre] = 1.0
step = np.zeros(n)
step[centre:] = 1.0
designs: dict[str, dict[str, Any]] = {
    "explicit roll-off (c=0.9, offset=1, d=50)": {"transition": None},
    "default: transition='auto' (250)": {},
    "transition=500, attenuation=100": {"transition": 500.0, "attenuation": 100.0},
    "transition=100, attenuation=100": {"transition": 100.0, "attenuation": 100.0},
}
responses = {
    label: (
        vumo.lowpass(impulse, fs, fc, pad="none", **shape),
        vumo.lowpass(step, fs, fc, pad="none", **shape),
    )
    for label, shape in designs.items()
}

# %%
# The ringing in figures
# ----------------------
# The largest magnitude of each impulse response beyond a time from its centre, in dB of its
# peak: 10 ms is ``5 / W`` for the 500 Hz transition, 50 ms for the 100 Hz one (20 ms for the
# automatic 250 Hz). The brick
# wall is at -50 dB 50 ms away and at -62 dB 200 ms away; each transition is below -100 dB
# beyond its ``5 / W``. The step's overshoot is the other face of the same ringing.

distance = np.abs(np.arange(n) - centre)
beyond_ms = (10, 50, 200)
print(f"{'lowpass at 1 kHz':42}" + "".join(f"{f'beyond {ms} ms':>15}" for ms in beyond_ms))
for label, (response, step_response) in responses.items():
    magnitude = np.abs(response)
    ringing = [
        20 * np.log10(magnitude[distance > math.ceil(ms * fs / 1000)].max() / magnitude.max())
        for ms in beyond_ms
    ]
    overshoot = 100 * (np.max(step_response) - 1.0)
    cells = "".join(f"{value:12.1f} dB" for value in ringing)
    print(f"{label:42}{cells}   step overshoot {overshoot:.1f} %")

# %%
# Side by side
# ------------
# Left, the steps. Next to the edge all three overshoot alike, by 9 %: the transitions keep
# the pass band exactly 1.0 up to the cutoff, so the gain still turns a corner there. What
# differs is how long it lasts: the inset magnifies the 20 ms before the step. The brick
# wall's pre-ringing is still 0.25 % of the step 20 ms before it (and 0.05 % 100 ms before);
# the 500 Hz transition's is below 0.05 % from 5 ms on, the 100 Hz one's from 20 ms on. Right,
# the impulse responses in dB (the largest magnitude in each millisecond, one period of the
# cutoff, so that the oscillation does not fill the picture): the brick wall's ringing is
# still at -56 dB 100 ms away, where the transitions' has long passed -100 dB (dashed).


def envelope_db(response: npt.NDArray[np.floating[Any]], width: int) -> npt.NDArray[np.float64]:
    """The largest magnitude in each run of ``width`` samples, in dB of the peak."""
    magnitude = np.abs(response[: response.size // width * width]).reshape(-1, width).max(axis=1)
    with np.errstate(divide="ignore"):
        return np.asarray(20 * np.log10(magnitude / magnitude.max()), dtype=np.float64)


time_ms = (np.arange(n) - centre) / fs * 1000
near_step = np.abs(time_ms) <= 20
before_step = (time_ms >= -20) & (time_ms <= -1)
span = 100.0  # ms each side of the click
width = 48  # samples: 1 ms
first = centre - round(span * fs / 1000) - width // 2
last = centre + round(span * fs / 1000) + width // 2
figure, (steps, impulses) = plt.subplots(1, 2, figsize=(10.0, 4.2), layout="constrained")
zoom = steps.inset_axes((0.15, 0.3, 0.32, 0.45))
for (label, (response, step_response)), colour in zip(responses.items(), ("C3", "C0", "C2")):
    steps.plot(time_ms[near_step], step_response[near_step], color=colour, label=label)
    zoom.plot(time_ms[before_step], step_response[before_step], color=colour, linewidth=0.8)
    runs = envelope_db(response[first:last], width)
    run_ms = (first + width * np.arange(runs.size) + width / 2 - centre) / fs * 1000
    impulses.plot(run_ms, runs, color=colour, label=label)
steps.set_xlabel("time from the step (ms)")
steps.set_ylabel("output (input: a step from 0 to 1)")
steps.set_title("step response, lowpass at 1 kHz (fs = 48 kHz)")
steps.legend(loc="lower right", fontsize="small")
zoom.set_ylim(-0.015, 0.015)
zoom.set_title("the 20 ms before the step, magnified", fontsize="small")
zoom.tick_params(labelsize="x-small")
impulses.axhline(-100.0, color="0.4", linestyle="--", linewidth=0.8)
for ms, colour in ((10.0, "C0"), (50.0, "C2")):
    for side in (-1.0, 1.0):
        impulses.axvline(side * ms, color=colour, linestyle=":", linewidth=0.8)
impulses.set_xlim(-span, span)
impulses.set_ylim(-200.0, 5.0)
impulses.set_xlabel("time from the click (ms); dotted: 5 / W of each transition")
impulses.set_ylabel("|impulse response| (dB of the peak)")
impulses.set_title("impulse response in dB (-100 dB dashed)")
for panel in (steps, zoom, impulses):
    panel.grid(alpha=0.3)

# %%
# Which to use
# ------------
# A transition costs a little sharpness (the gain is at -100 dB only ``W`` past the cutoff)
# and buys a response that ends: edges and clicks stay local, and a long signal can be
# filtered in blocks (``method="overlap"``, :class:`vumo.BlockFilter`) with exactly that much
# overlap. The brick wall keeps every frequency up to the cutoff and removes all above it,
# within a bin, at the price of ringing that reaches across the whole signal.
#
# The README shows this figure; it is written by
# ``python examples/ringing.py --save examples/ringing.png``.

parser = argparse.ArgumentParser(
    description="Draw the ringing of the explicit roll-off and of transitions."
)
parser.add_argument("picture", nargs="?", help="write the figure to this file, not to a window")
parser.add_argument("--save", metavar="PATH", help="the same as giving PATH")
arguments = parser.parse_args()
picture = arguments.save or arguments.picture
if picture:
    figure.savefig(picture, dpi=80)
else:
    plt.show()
