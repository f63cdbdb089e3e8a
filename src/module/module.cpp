// The module: its docstring and the seven registrations, in this order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/apply_gain.hpp"
#include "module/gain.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(_vumo_cpp, m) {
    m.doc() = "Vumo Filter C++ core (pybind11): gain templates + auto-d + rFFT multiply";

    m.def("gain_lowpass", &vumo::gain_lowpass, "fs"_a, "n"_a, "fc"_a, "c"_a = 0.9,
          "offset"_a = 1.0, "d"_a = 50.0);
    m.def("gain_highpass", &vumo::gain_highpass, "fs"_a, "n"_a, "fc"_a, "c"_a = 0.9,
          "offset"_a = 1.0, "d"_a = 50.0);
    m.def("gain_bandpass", &vumo::gain_bandpass, "fs"_a, "n"_a, "fc_low"_a, "fc_high"_a,
          "c"_a = 0.9, "offset"_a = 1.0, "d"_a = 50.0);

    m.def("auto_d_lowpass", &vumo::auto_d_lowpass, "fs"_a, "n"_a, "fc"_a, "c"_a = 0.9,
          "offset"_a = 1.0, "initial_d"_a = 10.0, "d_increment"_a = 5.0, "threshold"_a = 1e-4,
          "max_iter"_a = 200, "max_d"_a = 1e6);
    m.def("auto_d_highpass", &vumo::auto_d_highpass, "fs"_a, "n"_a, "fc"_a, "c"_a = 0.9,
          "offset"_a = 1.0, "initial_d"_a = 10.0, "d_increment"_a = 5.0, "threshold"_a = 1e-4,
          "max_iter"_a = 200, "max_d"_a = 1e6);
    m.def("auto_d_bandpass", &vumo::auto_d_bandpass, "fs"_a, "n"_a, "fc_low"_a, "fc_high"_a,
          "c"_a = 0.9, "offset"_a = 1.0, "initial_d"_a = 10.0, "d_increment"_a = 5.0,
          "threshold"_a = 1e-4, "max_iter"_a = 200, "max_d"_a = 1e6);

    m.def("apply_gain_rfft", &vumo::apply_gain_rfft, "X"_a, "gain"_a);
}
