// Validate exactly as the matching template does, then run the search.
#include "kernels/cutoff_checks.hpp"
#include "kernels/exponent_search.hpp"
#include "kernels/frequency_grid.hpp"
#include "module/gain.hpp"
#include "module/python_signals.hpp"

namespace vumo {

double auto_d_lowpass(double fs, std::int64_t n, double fc, double c, double offset,
                      double initial_d, double d_increment, double threshold, int max_iter,
                      double max_d) {
    // The cutoff is tested before the grid is built, so with several bad arguments the cutoff's
    // error is the one raised, as in gain_lowpass.
    check_lowpass_cutoff(fc);
    const RfftGrid grid = rfft_freqs(n, fs);
    // The lambda's result passes straight through as the return value; if a signal handler raises
    // during the search, its Python exception leaves here instead.
    return run_interruptible([&](const InterruptPoll& poll) {
        // The shape carries only c and offset, because the exponent is what the search varies and
        // returns. Both braced lists are filled by position, so their order must follow the
        // members of the structs.
        return search_lowpass_exponent(
            grid, fc, FixedShape{c, offset},
            SearchControls{initial_d, d_increment, threshold, max_iter, max_d}, poll);
    });
}

double auto_d_highpass(double fs, std::int64_t n, double fc, double c, double offset,
                       double initial_d, double d_increment, double threshold, int max_iter,
                       double max_d) {
    check_highpass_cutoff(fc);
    const RfftGrid grid = rfft_freqs(n, fs);
    return run_interruptible([&](const InterruptPoll& poll) {
        return search_highpass_exponent(
            grid, fc, FixedShape{c, offset},
            SearchControls{initial_d, d_increment, threshold, max_iter, max_d}, poll);
    });
}

double auto_d_bandpass(double fs, std::int64_t n, double fc_low, double fc_high, double c,
                       double offset, double initial_d, double d_increment, double threshold,
                       int max_iter, double max_d) {
    // Both cutoffs go into one check, ahead of the tests of fs and n.
    check_bandpass_cutoffs(fc_low, fc_high);
    const RfftGrid grid = rfft_freqs(n, fs);
    return run_interruptible([&](const InterruptPoll& poll) {
        // The same controls serve a two-cutoff search, which yields a single exponent for both
        // sides of the band.
        return search_bandpass_exponent(
            grid, fc_low, fc_high, FixedShape{c, offset},
            SearchControls{initial_d, d_increment, threshold, max_iter, max_d}, poll);
    });
}

}  // namespace vumo
