// Validate, create the NumPy result, and hand the fill its pointer.
#include "gain/cutoff_checks.hpp"
#include "gain/frequency_grid.hpp"
#include "gain/gain.hpp"
#include "gain/template_kernels.hpp"

namespace py = pybind11;

namespace vumo {

py::array_t<double> gain_lowpass(double fs, std::int64_t n, double fc, double c, double offset,
                                 double d) {
    check_lowpass_cutoff(fc);
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain(grid.bins);
    fill_lowpass(gain.mutable_data(), grid, fc, RollOff{c, offset, d});
    return gain;
}

py::array_t<double> gain_highpass(double fs, std::int64_t n, double fc, double c, double offset,
                                  double d) {
    check_highpass_cutoff(fc);
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain(grid.bins);
    fill_highpass(gain.mutable_data(), grid, fc, RollOff{c, offset, d});
    return gain;
}

py::array_t<double> gain_bandpass(double fs, std::int64_t n, double fc_low, double fc_high,
                                  double c, double offset, double d) {
    check_bandpass_cutoffs(fc_low, fc_high);
    const RfftGrid grid = rfft_freqs(n, fs);
    py::array_t<double> gain(grid.bins);
    fill_bandpass(gain.mutable_data(), grid, fc_low, fc_high, RollOff{c, offset, d});
    return gain;
}

}  // namespace vumo
