"""Ctrl-C during a long call: the core's loops run Python's signal handlers as they go."""

import ctypes
import functools
import operator
import signal
import sys

import numpy as np
import pytest

import _vumo_cpp

if sys.platform == "win32":  # the C library's raise() is reached below as POSIX names it
    pytest.skip("SIGINT is raised through the POSIX C library", allow_module_level=True)

# raise(3) through ctypes marks SIGINT as arrived without running its Python handler, which
# CPython runs only where it checks for signals; signal.raise_signal and os.kill would run it
# themselves, before the call under test starts.
raise_sigint = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)


def run_with_sigint_arrived(call, steps):
    """Raise SIGINT just before `call`, with no Python code in between.

    The calls are chained in C (map and operator.call), so nothing checks for signals between
    them: SIGINT's handler runs inside `call` if and only if `call` checks, and otherwise after
    "returned" has been appended to `steps`.
    """
    chain = [
        raise_sigint,
        functools.partial(steps.append, "started"),
        call,
        functools.partial(steps.append, "returned"),
    ]
    return list(map(operator.call, chain))[2]


@pytest.fixture(scope="module", autouse=True)
def numpy_interface_loaded():
    """The first array a process converts or creates loads NumPy's interface, which runs
    Python code (and so SIGINT's handler): load it before any test raises SIGINT."""
    _vumo_cpp.apply_gain_rfft(np.ones(2, complex), _vumo_cpp.gain_lowpass(np.inf, 2, 1.0))


@pytest.fixture
def sigint_handler():
    """Installs a SIGINT handler for one test and restores the one before it."""
    previous = signal.getsignal(signal.SIGINT)
    yield functools.partial(signal.signal, signal.SIGINT)
    signal.signal(signal.SIGINT, previous)


# Calls that loop long enough to reach a check of pending signals, one per kind of loop.
SHORT_CALLS = {
    # No pass band to locate (an infinite cutoff): every bin through the formula.
    "template, bin by bin": functools.partial(_vumo_cpp.gain_lowpass, 2.0**18, 2**18, np.inf),
    # A roll-off that never underflows (c = 0): every stop-band bin is written.
    "template, roll-off": functools.partial(
        _vumo_cpp.gain_highpass, 2.0**18, 2**18, 2.0**17, c=0.0
    ),
    "template, pass band": functools.partial(_vumo_cpp.gain_bandpass, 2.0**22, 2**22, 1.0, 2.0**21),
    "spectrum, one long row": functools.partial(
        _vumo_cpp.apply_gain_rfft, np.ones((1, 2**19), complex), np.full(2**19, 0.5)
    ),
    "spectrum, many short rows": functools.partial(
        _vumo_cpp.apply_gain_rfft, np.ones((2**12, 128), complex), np.full(128, 0.5)
    ),
}

# The searches below would run for minutes: 2**31 - 1 iterations that never converge.
ENDLESS_SEARCH = {"threshold": -1.0, "max_iter": 2**31 - 1, "max_d": np.inf, "d_increment": 1.0}
LONG_CALLS = {
    **SHORT_CALLS,
    "search, lowpass": functools.partial(
        _vumo_cpp.auto_d_lowpass, 48000.0, 1024, 100.0, **ENDLESS_SEARCH
    ),
    "search, highpass": functools.partial(
        _vumo_cpp.auto_d_highpass, 48000.0, 1024, 100.0, **ENDLESS_SEARCH
    ),
    "search, bandpass": functools.partial(
        _vumo_cpp.auto_d_bandpass, 48000.0, 1024, 100.0, 1000.0, **ENDLESS_SEARCH
    ),
}


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_raises_keyboard_interrupt_inside_the_call(sigint_handler, call):
    sigint_handler(signal.default_int_handler)
    steps = []
    with pytest.raises(KeyboardInterrupt):
        run_with_sigint_arrived(call, steps)
    assert steps == ["started"]  # raised from inside the call, which never returned


@pytest.mark.parametrize("call", SHORT_CALLS.values(), ids=SHORT_CALLS.keys())
def test_a_handler_that_does_not_raise_leaves_the_result_unchanged(sigint_handler, call):
    steps = []
    sigint_handler(lambda signum, frame: steps.append("handler"))
    result = run_with_sigint_arrived(call, steps)
    assert steps == ["started", "handler", "returned"]
    np.testing.assert_array_equal(result, call())
