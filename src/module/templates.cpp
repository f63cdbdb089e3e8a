// Validate, create the NumPy result, and hand the fill its pointer.
#include "kernels/cutoff_checks.hpp"
#include "kernels/frequency_grid.hpp"
#include "kernels/template_kernels.hpp"
#include "module/gain.hpp"
#include "module/python_signals.hpp"
#include "module/zeroed_array.hpp"

namespace py = pybind11;

namespace vumo {
namespace {

// Builds the grid (testing fs, then n), creates the zeroed result and fills it; the cutoffs
// have been tested before.
template <class LocatePassBand, class Fill>
py::array_t<double> make_template(double fs, std::int64_t n,
                                  LocatePassBand locate_pass_band, Fill fill) {
    const RfftGrid grid = rfft_freqs(n, fs);
    // A narrow pass band usually means a mostly zero stop band that the fill never writes.
    const PassBand band = locate_pass_band(grid);
    const bool mostly_unwritten = band.located && band.end - band.start < grid.bins / 2;
    py::array_t<double> gain = new_zeroed_array(grid.bins, mostly_unwritten);
    run_interruptible([&](const InterruptPoll& poll) { fill(gain.mutable_data(), grid, poll); });
    return gain;
}

}  // namespace

py::array_t<double> gain_lowpass(double fs, std::int64_t n, double fc, double c, double offset,
                                 double d) {
    check_lowpass_cutoff(fc);
    return make_template(
        fs, n, [&](const RfftGrid& grid) { return lowpass_pass_band(grid, fc); },
        [&](double* gain, const RfftGrid& grid, const InterruptPoll& poll) {
            fill_lowpass(gain, grid, fc, RollOff{c, offset, d}, poll);
        });
}

py::array_t<double> gain_highpass(double fs, std::int64_t n, double fc, double c, double offset,
                                  double d) {
    check_highpass_cutoff(fc);
    return make_template(
        fs, n, [&](const RfftGrid& grid) { return highpass_pass_band(grid, fc); },
        [&](double* gain, const RfftGrid& grid, const InterruptPoll& poll) {
            fill_highpass(gain, grid, fc, RollOff{c, offset, d}, poll);
        });
}

py::array_t<double> gain_bandpass(double fs, std::int64_t n, double fc_low, double fc_high,
                                  double c, double offset, double d) {
    check_bandpass_cutoffs(fc_low, fc_high);
    return make_template(
        fs, n,
        [&](const RfftGrid& grid) { return bandpass_pass_band(grid, fc_low, fc_high); },
        [&](double* gain, const RfftGrid& grid, const InterruptPoll& poll) {
            fill_bandpass(gain, grid, fc_low, fc_high, RollOff{c, offset, d}, poll);
        });
}

}  // namespace vumo
