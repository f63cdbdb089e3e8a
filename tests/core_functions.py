"""The core's template and search functions by kind, for tests that run over all three."""

import _vumo_cpp

KINDS = ("lowpass", "highpass", "bandpass")
TEMPLATES = {
    "lowpass": _vumo_cpp.gain_lowpass,
    "highpass": _vumo_cpp.gain_highpass,
    "bandpass": _vumo_cpp.gain_bandpass,
}
SEARCHES = {
    "lowpass": _vumo_cpp.auto_d_lowpass,
    "highpass": _vumo_cpp.auto_d_highpass,
    "bandpass": _vumo_cpp.auto_d_bandpass,
}
