// vumo._passes: single passes over arrays that NumPy would read several times. The block
// engine's pass over its spectra applies the gain and measures the energies a call tallies
// (NumPy: a sum of squares, the multiply, a sum of squares again).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "kernels/gain_pass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Below this many values the pass takes about a microsecond: not worth letting other threads
// take the interpreter for.
constexpr py::ssize_t kReleaseFrom = py::ssize_t{1} << 15;

std::tuple<double, double, double, double> unpack(const vumo::GainPassSums& sums) {
    return {sums.before, sums.kept, sums.first_bin, sums.last_bin};
}

template <class T>
vumo::GainPassSums apply_typed(py::array& spectrum, const py::array& gain) {
    auto* parts = static_cast<T*>(spectrum.mutable_data());
    const auto* gains = static_cast<const T*>(gain.data());
    const auto rows = static_cast<std::int64_t>(spectrum.shape(0));
    const auto bins = static_cast<std::int64_t>(spectrum.shape(1));
    // Each bin's real and imaginary parts, of one spectrum or of several side by side.
    const auto width = 2 * static_cast<std::int64_t>(spectrum.ndim() == 3 ? spectrum.shape(2) : 1);
    const bool gain_twice = gain.shape(0) != spectrum.shape(1);
    if (spectrum.size() < kReleaseFrom) {
        return vumo::apply_gain_measured(parts, gains, rows, bins, width, gain_twice);
    }
    py::gil_scoped_release release;
    return vumo::apply_gain_measured(parts, gains, rows, bins, width, gain_twice);
}

std::tuple<double, double, double, double> apply_gain_measured(py::array spectrum,
                                                               const py::array& gain) {
    if ((spectrum.ndim() != 2 && spectrum.ndim() != 3) || gain.ndim() != 1) {
        throw std::invalid_argument("spectrum must be (rows, bins[, lanes]) and gain (bins,)");
    }
    const bool one_part = spectrum.ndim() == 2 || spectrum.shape(2) == 1;
    if (gain.shape(0) != spectrum.shape(1) && !(one_part && gain.shape(0) == 2 * spectrum.shape(1))) {
        throw std::invalid_argument(
            "gain must hold one value per bin of spectrum, or two (each twice) for one lane");
    }
    const int flags = py::array::c_style;
    if ((spectrum.flags() & flags) != flags || (gain.flags() & flags) != flags ||
        !spectrum.writeable()) {
        throw std::invalid_argument("spectrum must be writable and C-contiguous, gain contiguous");
    }
    if (spectrum.dtype().is(py::dtype::of<std::complex<double>>()) &&
        gain.dtype().is(py::dtype::of<double>())) {
        return unpack(apply_typed<double>(spectrum, gain));
    }
    if (spectrum.dtype().is(py::dtype::of<std::complex<float>>()) &&
        gain.dtype().is(py::dtype::of<float>())) {
        return unpack(apply_typed<float>(spectrum, gain));
    }
    throw std::invalid_argument("spectrum and gain must be complex128 and float64, or complex64 and float32");
}

}  // namespace

PYBIND11_MODULE(_passes, m) {
    m.doc() = "Single passes over arrays that NumPy would read several times";
    m.def("apply_gain_measured", &apply_gain_measured, "spectrum"_a, "gain"_a,
          "Multiply the real and imaginary parts of each bin of spectrum (rows, bins) or (rows, "
          "bins, lanes) by its gain, in place; return the sums of squares of the parts before "
          "and after, and those of the first and last bins before. For one lane (rows, bins) "
          "or (rows, bins, 1), gain may hold each bin's gain twice in a row (2 * bins values).");
}
