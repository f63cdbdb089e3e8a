/*
 * Checks that gain has one value per bin of the last axis, then multiplies a spectrum of any rank
 * into a new array, treating the leading axes as one run of rows.
 */
#include "module/apply_gain.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kernels/scale_spectrum.hpp"
#include "module/aligned_array.hpp"
#include "module/python_signals.hpp"

namespace py = pybind11;

namespace vumo {

py::array_t<std::complex<double>> apply_gain_rfft(const SpectrumArray& X, const GainArray& gain) {
    if (gain.ndim() != 1) {
        throw std::invalid_argument("gain must be 1D");
    }
    if (X.ndim() < 1) {
        throw std::invalid_argument("X must have >= 1 dimension");
    }
    const py::ssize_t bins = X.shape(X.ndim() - 1);
    if (gain.shape(0) != bins) {
        throw std::invalid_argument("gain length must match X.shape[-1]");
    }
    const std::vector<py::ssize_t> shape(X.shape(), X.shape() + X.ndim());
    py::array_t<std::complex<double>> scaled(shape);
    // Without elements there is nothing to scale, and no row count to divide out.
    if (X.size() == 0) {
        return scaled;
    }
    // bins cannot be zero here, since the size is not; a (2, 3, 5) spectrum gives 30 / 5 = 6 rows.
    const std::int64_t rows = X.size() / bins;
    // These locals keep any aligned copies alive while the kernel reads their raw pointers.
    const SpectrumArray spectrum = aligned(X);
    const GainArray gain_per_bin = aligned(gain);
    run_interruptible([&](const InterruptPoll& poll) {
        // std::complex<double> is laid out as two doubles, real part first, which makes this cast
        // valid.
        scale_spectrum_rows(reinterpret_cast<const double*>(spectrum.data()), gain_per_bin.data(),
                            reinterpret_cast<double*>(scaled.mutable_data()), rows, bins, poll);
    });
    return scaled;
}

}  // namespace vumo
