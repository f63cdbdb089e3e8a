// Validate, create the NumPy result, and hand the fill its pointer.
#include "gain/cutoff_checks.hpp"
#include "gain/frequency_grid.hpp"
#include "gain/gain.hpp"
#include "gain/template_kernels.hpp"

namespace py = pybind11;

namespace vumo {
namespace {

// numpy.zeros takes calloc'ed memory: where the system hands out fresh pages they are mapped
// lazily as zeros, so the template's +0.0 bins then cost neither a write nor resident memory.
py::array_t<double> new_zeroed_template(std::int64_t bins) {
    return py::module_::import("numpy")
        .attr("zeros")(bins, py::dtype::of<double>())
        .cast<py::array_t<double>>();
}

// Builds the grid (testing fs, then n), creates the result and fills it; the cutoffs have
// been tested before.
template <class Fill>
py::array_t<double> make_template(double fs, std::int64_t n, Fill fill) {
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain = new_zeroed_template(grid.bins);
    fill(gain.mutable_data(), grid);
    return gain;
}

}  // namespace

py::array_t<double> gain_lowpass(double fs, std::int64_t n, double fc, double c, double offset,
                                 double d) {
    check_lowpass_cutoff(fc);
    return make_template(fs, n, [&](double* gain, const RfftGrid& grid) {
        fill_lowpass(gain, grid, fc, RollOff{c, offset, d});
    });
}

py::array_t<double> gain_highpass(double fs, std::int64_t n, double fc, double c, double offset,
                                  double d) {
    check_highpass_cutoff(fc);
    return make_template(fs, n, [&](double* gain, const RfftGrid& grid) {
        fill_highpass(gain, grid, fc, RollOff{c, offset, d});
    });
}

py::array_t<double> gain_bandpass(double fs, std::int64_t n, double fc_low, double fc_high,
                                  double c, double offset, double d) {
    check_bandpass_cutoffs(fc_low, fc_high);
    return make_template(fs, n, [&](double* gain, const RfftGrid& grid) {
        fill_bandpass(gain, grid, fc_low, fc_high, RollOff{c, offset, d});
    });
}

}  // namespace vumo
