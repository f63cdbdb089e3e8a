// Long kernels poll Python's pending signals, so that Ctrl-C ends a long call promptly with
// KeyboardInterrupt instead of being noticed only once the call has finished.
#pragma once

#include <pybind11/pybind11.h>

#include "kernels/interruption.hpp"

namespace vumo {

// Runs the handlers of signals that arrived since the last check (we hold the interpreter
// lock); true when one raised, and its exception is then pending.
inline bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

// Runs kernel(poll) with a poll of Python's signals. The exception a signal handler raised
// (KeyboardInterrupt for Ctrl-C) leaves the call; everything the call owns is released.
template <class Kernel>
decltype(auto) run_interruptible(Kernel&& kernel) {
    try {
        return kernel(InterruptPoll{&python_signal_raised});
    } catch (const Interrupted&) {
        throw pybind11::error_already_set();
    }
}

}  // namespace vumo
