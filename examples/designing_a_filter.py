"""
Designing a filter: transition and attenuation
==============================================

A filter is aimed with two numbers besides its cutoffs: the ``transition``, the width from a
cutoff to where the gain has fallen to ``-attenuation`` dB, and the ``attenuation`` (100 dB
unless given). :func:`vumo.design` turns them into the core's roll-off
``exp(-c * (distance + offset) ** d)``, a :class:`vumo.RollOff`; the pass band stays exactly
1.0 up to each cutoff, and from ``W`` past it on the gain is at most ``-attenuation`` dB.
"""

# %%
# The roll-off of a design
# ------------------------
# One design of each kind at 8 kHz, each with a transition of 400 Hz, at attenuations of
# 60 dB and of 100 dB. The roll-off starts at the cutoff with zero slope (``offset=0``), has
# the exponent ``d=4`` whatever the attenuation, and ``c`` puts ``-attenuation`` dB exactly
# ``W`` past the cutoff.

import sys

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt

import _vumo_cpp
import vumo

fs = 8_000.0
n = 8_000  # one second: bins 1 Hz apart
width = 400.0
attenuations = (60.0, 100.0)
designs: dict[vumo.Kind, tuple[float, ...]] = {
    "lowpass": (1_500.0,),
    "highpass": (1_500.0,),
    "bandpass": (1_000.0, 2_500.0),
    "bandstop": (1_000.0, 3_000.0),
}
for attenuation in attenuations:
    roll_off = vumo.design("lowpass", fs, 1_500.0, transition=width, attenuation=attenuation)
    print(f"transition {width:g} Hz, attenuation {attenuation:g} dB: {roll_off}")

# %%
# A :class:`~vumo.RollOff` is a named tuple of the core's three values in the core's order, so
# it goes wherever they do: to :func:`vumo.gain` or the filters by name, or to the core
# itself. All three give the designed template, bit for bit.

designed = vumo.gain("lowpass", fs, n, 1_500.0, transition=width)
roll_off = vumo.design("lowpass", fs, 1_500.0, transition=width)
by_name = vumo.gain("lowpass", fs, n, 1_500.0, **roll_off._asdict())
from_core = _vumo_cpp.gain_lowpass(fs, n, 1_500.0, *roll_off)
print("same template:", np.array_equal(designed, by_name), np.array_equal(designed, from_core))

# %%
# The gain goals, checked
# -----------------------
# For each design: every bin of the pass band is exactly 1.0, and every bin from ``W`` past a
# cutoff on is at or below ``-attenuation`` dB. (A bandstop's pass band is outside its
# cutoffs; its stop band is between ``fc_low + W`` and ``fc_high - W``, where its two
# roll-offs are at least that deep.)

f = vumo.rfft_frequencies(fs, n)


def bands(
    kind: vumo.Kind, cutoffs: tuple[float, ...]
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.bool_]]:
    """The bins of the pass band, and those ``width`` or more past a cutoff."""
    low, high = cutoffs[0], cutoffs[-1]
    if kind == "lowpass":
        return f <= low, f >= low + width
    if kind == "highpass":
        return f >= low, f <= low - width
    if kind == "bandpass":
        return (f >= low) & (f <= high), (f <= low - width) | (f >= high + width)
    return (f <= low) | (f >= high), (f >= low + width) & (f <= high - width)


gains: dict[tuple[vumo.Kind, float], npt.NDArray[np.float64]] = {}
for kind, cutoffs in designs.items():
    for attenuation in attenuations:
        gain = vumo.gain(kind, fs, n, *cutoffs, transition=width, attenuation=attenuation)
        gains[kind, attenuation] = gain
        passing, stopped = bands(kind, cutoffs)
        exact = bool(np.all(gain[passing] == 1.0))
        deepest = 20 * np.log10(np.max(gain[stopped]))
        print(
            f"{kind:9} at {attenuation:3g} dB: pass band exactly 1.0 in all "
            f"{np.count_nonzero(passing)} bins: {exact}; from W on at most {deepest:.2f} dB"
        )

# %%
# The gain in dB
# --------------
# The whole band, from 0 to ``fs / 2``: each panel shows the two attenuations; the dotted
# lines mark the cutoffs, the dashed ones ``W`` past them, the dash-dotted ones -60 and
# -100 dB. Beyond the transition the gain keeps
# falling: the roll-off only gets steeper.

figure, panels = plt.subplots(2, 2, figsize=(9.0, 6.5), sharex=True, sharey=True)
figure.set_layout_engine("constrained")
figure.suptitle(f"vumo.gain of four designs at fs = {fs:g} Hz, in dB")
for panel, (kind, cutoffs) in zip(panels.flat, designs.items()):
    for attenuation, colour in zip(attenuations, ("C1", "C0")):
        with np.errstate(divide="ignore"):
            in_db = 20 * np.log10(gains[kind, attenuation])
        panel.plot(f, in_db, color=colour, label=f"attenuation={attenuation:g}")
        panel.axhline(-attenuation, color=colour, linestyle="-.", linewidth=0.8)
    inward = -1.0 if kind == "bandstop" else 1.0
    for index, cutoff in enumerate(cutoffs):
        # Each edge rolls off away from its pass band: up from a lowpass edge, down from a
        # highpass edge (a band's upper edge is a lowpass edge, its lower one a highpass edge).
        upward = kind == "lowpass" or (kind != "highpass" and index == len(cutoffs) - 1)
        direction = (1.0 if upward else -1.0) * inward
        panel.axvline(cutoff, color="0.3", linestyle=":", linewidth=0.8, label="cutoff")
        panel.axvline(
            cutoff + direction * width,
            color="0.3",
            linestyle="--",
            linewidth=0.8,
            label="W past it",
        )
    edges = ", ".join(f"{value:g}" for value in cutoffs)
    panel.set_title(f"{kind} at {edges} Hz, transition={width:g}", fontsize="medium")
    panel.grid(alpha=0.3)
handles, labels = panels[0, 0].get_legend_handles_labels()
panels[0, 0].legend(handles, labels, loc="lower left", fontsize="small")
panels[0, 0].set_xlim(0.0, fs / 2)
panels[0, 0].set_ylim(-160.0, 5.0)
for panel in panels[1]:
    panel.set_xlabel("frequency (Hz)")
for panel in panels[:, 0]:
    panel.set_ylabel("gain (dB)")

if len(sys.argv) > 1:
    figure.savefig(sys.argv[1])
else:
    plt.show()
