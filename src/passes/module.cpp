// vumo._passes: single passes over arrays that NumPy would read several times. The block
// engine's pass over its spectra applies the gain and measures the energies a call tallies
// (NumPy: a sum of squares, the multiply, a sum of squares again). The multirate stream's
// passes hold a 16-bit signal as its integers while measuring it (NumPy: its peak, its energy,
// a division, a cast, a multiply back and a comparison), and give it back less what the
// stages computed (NumPy: a multiply and a subtraction).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <string>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "kernels/gain_pass.hpp"
#include "kernels/sixteen_bit.hpp"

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

// A C-contiguous float32 or float64 array's values, refused otherwise.
void check_samples(const py::array& samples, const char* name) {
    if ((samples.flags() & py::array::c_style) != py::array::c_style) {
        throw std::invalid_argument(std::string(name) + " must be C-contiguous");
    }
    if (!samples.dtype().is(py::dtype::of<float>()) && !samples.dtype().is(py::dtype::of<double>())) {
        throw std::invalid_argument(std::string(name) + " must be float32 or float64");
    }
}

std::int16_t* int16_data(py::array& array, py::ssize_t size) {
    const int flags = py::array::c_style;
    if ((array.flags() & flags) != flags || !array.writeable() || array.size() != size ||
        !array.dtype().is(py::dtype::of<std::int16_t>())) {
        throw std::invalid_argument("held must be a writable C-contiguous int16 array of the samples' size");
    }
    return static_cast<std::int16_t*>(array.mutable_data());
}

std::tuple<double, double, bool> hold_sixteen_bit(const py::array& samples,
                                                  std::optional<py::array> held) {
    check_samples(samples, "samples");
    std::int16_t* into = held ? int16_data(*held, samples.size()) : nullptr;
    const auto count = static_cast<std::int64_t>(samples.size());
    // Everything Python is read before the interpreter is let go of.
    const bool single = samples.dtype().is(py::dtype::of<float>());
    const void* values = samples.data();
    vumo::HeldBlock block;
    {
        py::gil_scoped_release release;
        block = single ? vumo::hold_sixteen_bit(static_cast<const float*>(values), count, into)
                       : vumo::hold_sixteen_bit(static_cast<const double*>(values), count, into);
    }
    return {block.peak, block.energy, block.exact};
}

void subtract_from_held(const py::array& held, py::array out) {
    check_samples(out, "out");
    if (!out.writeable()) {
        throw std::invalid_argument("out must be writable");
    }
    py::array source = held;
    const std::int16_t* values = int16_data(source, out.size());
    const auto count = static_cast<std::int64_t>(out.size());
    // Everything Python is read before the interpreter is let go of.
    const bool single = out.dtype().is(py::dtype::of<float>());
    void* into = out.mutable_data();
    py::gil_scoped_release release;
    if (single) {
        vumo::subtract_from_held(values, count, static_cast<float*>(into));
    } else {
        vumo::subtract_from_held(values, count, static_cast<double*>(into));
    }
}

}  // namespace

PYBIND11_MODULE(_passes, m) {
    m.doc() = "Single passes over arrays that NumPy would read several times";
    m.def("apply_gain_measured", &apply_gain_measured, "spectrum"_a, "gain"_a,
          "Multiply the real and imaginary parts of each bin of spectrum (rows, bins) or (rows, "
          "bins, lanes) by its gain, in place; return the sums of squares of the parts before "
          "and after, and those of the first and last bins before. For one lane (rows, bins) "
          "or (rows, bins, 1), gain may hold each bin's gain twice in a row (2 * bins values).");
    m.def("hold_sixteen_bit", &hold_sixteen_bit, "samples"_a, "held"_a = py::none(),
          "The largest magnitude of samples and their sum of squares, and whether every one is a "
          "16-bit step k * 2**-15 (not -0.0), written as k into held (int16, the same size) "
          "where given, of use only where they all are.");
    m.def("subtract_from_held", &subtract_from_held, "held"_a, "out"_a,
          "out = held * 2**-15 - out, in out's precision (float32 or float64), in place.");
}
