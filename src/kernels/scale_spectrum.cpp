#include "kernels/scale_spectrum.hpp"

#include <algorithm>

namespace vumo {
namespace {

// About a millisecond of memory traffic between polls (16 bytes read and 16 written per value).
constexpr std::int64_t kValuesPerPoll = std::int64_t{1} << 17;

void scale_bins(const double* __restrict in, const double* __restrict gain, double* __restrict out,
                std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) {
        out[2 * k] = in[2 * k] * gain[k];
        out[2 * k + 1] = in[2 * k + 1] * gain[k];
    }
}

}  // namespace

void scale_spectrum_rows(const double* __restrict spectrum, const double* __restrict gain,
                         double* __restrict scaled, std::int64_t rows, std::int64_t bins,
                         const InterruptPoll& poll) {
    // Long rows are scaled in pieces, short rows many at a time, with a poll whenever about
    // kValuesPerPoll values have passed.
    std::int64_t since_poll = 0;
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::int64_t row_start = 2 * row * bins;
        for (std::int64_t k = 0; k < bins;) {
            const std::int64_t count = std::min(bins - k, kValuesPerPoll);
            scale_bins(spectrum + row_start + 2 * k, gain + k, scaled + row_start + 2 * k, count);
            k += count;
            since_poll += count;
            if (since_poll >= kValuesPerPoll) {
                since_poll = 0;
                poll.check();
            }
        }
    }
}

}  // namespace vumo
