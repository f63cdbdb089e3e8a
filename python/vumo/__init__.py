"""vumo: fast frequency-domain filters for sampled signals.

The filters (lowpass, highpass, bandpass, bandstop, and notch for a line and its harmonics)
take a real signal, transform it with a real FFT along one axis, multiply the spectrum by a gain
template from the C++ core and transform back. Their roll-off is the core's ``c``, ``offset`` and ``d``, or a transition width and an
attenuation from which :func:`design` derives them.

>>> import numpy as np
>>> import vumo
>>> y = vumo.lowpass(np.zeros(1024), fs=8000.0, fc=1000.0)
>>> y = vumo.bandstop(np.zeros(1024), 8000.0, 45.0, 55.0, transition=5.0)
"""

# First: in the command line's process, Ctrl-C while the imports below run is one line.
import vumo._startup  # noqa: F401

# isort: split
from importlib.metadata import version

from vumo._design import auto_d, auto_transition, design, gain
from vumo._filter import bandpass, bandstop, highpass, lowpass
from vumo._kinds import Kind, RollOff, SearchControls, rfft_frequencies
from vumo._notch import notch
from vumo._stream import BlockFilter

# The one version is the project's, in pyproject.toml; the installed metadata carries it.
__version__ = version("vumo")

__all__ = [
    "BlockFilter",
    "Kind",
    "RollOff",
    "SearchControls",
    "__version__",
    "auto_d",
    "auto_transition",
    "bandpass",
    "bandstop",
    "design",
    "gain",
    "highpass",
    "lowpass",
    "notch",
    "rfft_frequencies",
]
