// Validate, create the NumPy result, and hand the fill its pointer.
#include "gain/cutoff_checks.hpp"
#include "gain/frequency_grid.hpp"
#include "gain/gain.hpp"
#include "gain/template_kernels.hpp"

namespace py = pybind11;

namespace vumo {
namespace {

// numpy.zeros takes calloc'ed memory, whose pages the system maps lazily as zeros: the
// template's +0.0 bins then cost neither a write nor, until read, a page of memory.
py::array_t<double> new_zeroed_template(std::int64_t bins) {
    return py::module_::import("numpy")
        .attr("zeros")(bins, py::dtype::of<double>())
        .cast<py::array_t<double>>();
}

}  // namespace

py::array_t<double> gain_lowpass(double fs, std::int64_t n, double fc, double c, double offset,
                                 double d) {
    check_lowpass_cutoff(fc);
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain = new_zeroed_template(grid.bins);
    fill_lowpass(gain.mutable_data(), grid, fc, RollOff{c, offset, d});
    return gain;
}

py::array_t<double> gain_highpass(double fs, std::int64_t n, double fc, double c, double offset,
                                  double d) {
    check_highpass_cutoff(fc);
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain = new_zeroed_template(grid.bins);
    fill_highpass(gain.mutable_data(), grid, fc, RollOff{c, offset, d});
    return gain;
}

py::array_t<double> gain_bandpass(double fs, std::int64_t n, double fc_low, double fc_high,
                                  double c, double offset, double d) {
    check_bandpass_cutoffs(fc_low, fc_high);
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain = new_zeroed_template(grid.bins);
    fill_bandpass(gain.mutable_data(), grid, fc_low, fc_high, RollOff{c, offset, d});
    return gain;
}

}  // namespace vumo
