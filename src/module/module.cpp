// The module: its docstring and the seven registrations, in this order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tuple>

#include "module/apply_gain.hpp"
#include "module/defaults.hpp"
#include "module/gain.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Registers `function` with the named arguments of every group, in order.
template <class Function, class... Groups>
void define(py::module_& m, const char* name, Function function, const Groups&... groups) {
    // Joins the groups into one flat argument list for a single m.def call. pybind11 pairs names
    // with parameters by position: three from one_cutoff and three from shape make the six of
    // gain_lowpass. Two swapped names of the same type would still compile and bind values to the
    // wrong parameters.
    std::apply([&](const auto&... arguments) { m.def(name, function, arguments...); },
               std::tuple_cat(groups...));
}

}  // namespace

PYBIND11_MODULE(_vumo_cpp, m) {
    m.doc() = "Vumo Filter C++ core (pybind11): gain templates + auto-d + rFFT multiply";

    namespace defaults = vumo::defaults;
    // Without defaults, these arguments are required, and they must come before the groups that
    // have defaults.
    const auto one_cutoff = std::make_tuple("fs"_a, "n"_a, "fc"_a);
    const auto two_cutoffs = std::make_tuple("fs"_a, "n"_a, "fc_low"_a, "fc_high"_a);
    const auto shape =
        std::make_tuple("c"_a = defaults::c, "offset"_a = defaults::offset, "d"_a = defaults::d);
    // Repeats c and offset from shape but replaces d with the search controls, giving
    // auto_d_lowpass its ten arguments and auto_d_bandpass eleven.
    const auto search = std::make_tuple(
        "c"_a = defaults::c, "offset"_a = defaults::offset, "initial_d"_a = defaults::initial_d,
        "d_increment"_a = defaults::d_increment, "threshold"_a = defaults::threshold,
        "max_iter"_a = defaults::max_iter, "max_d"_a = defaults::max_d);

    define(m, "gain_lowpass", &vumo::gain_lowpass, one_cutoff, shape);
    define(m, "gain_highpass", &vumo::gain_highpass, one_cutoff, shape);
    define(m, "gain_bandpass", &vumo::gain_bandpass, two_cutoffs, shape);

    define(m, "auto_d_lowpass", &vumo::auto_d_lowpass, one_cutoff, search);
    define(m, "auto_d_highpass", &vumo::auto_d_highpass, one_cutoff, search);
    define(m, "auto_d_bandpass", &vumo::auto_d_bandpass, two_cutoffs, search);

    // Both parameter types use forcecast, so pybind11 converts other dtypes and layouts before the
    // function runs.
    m.def("apply_gain_rfft", &vumo::apply_gain_rfft, "X"_a, "gain"_a);
}
