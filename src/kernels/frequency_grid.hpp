// The frequency grid of a real FFT: bin k of n samples at rate fs lies at k * (fs / n).
#pragma once

#include <cstdint>
#include <stdexcept>

namespace vumo {

// A description of the grid rather than the grid itself: entry k is computed where it is
// needed, as the product of k and one step, exactly as a stored grid would hold it.
struct RfftGrid {
    std::int64_t bins;  // n / 2 + 1
    double step;        // fs / n, computed once

    double frequency(std::int64_t k) const { return static_cast<double>(k) * step; }
};

// Validates fs (first) and n, in that order, and describes their grid.
inline RfftGrid rfft_freqs(std::int64_t n, double fs) {
    if (fs <= 0.0) {
        throw std::invalid_argument("fs must be > 0");
    }
    if (n < 2) {
        throw std::invalid_argument("n must be >= 2");
    }
    return RfftGrid{n / 2 + 1, fs / static_cast<double>(n)};
}

// First bin whose frequency is not below v (N when there is none). The predicate f < v is
// false for NaN on either side, so it stays partitioned even on a NaN grid or cutoff and the
// result is the one a binary search over a stored grid gives.
inline std::int64_t first_bin_at_or_above(const RfftGrid& grid, double v) {
    std::int64_t low = 0;
    std::int64_t high = grid.bins;
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (grid.frequency(mid) < v) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

// First bin whose frequency is above v (N when there is none).
inline std::int64_t first_bin_above(const RfftGrid& grid, double v) {
    std::int64_t low = 0;
    std::int64_t high = grid.bins;
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (v < grid.frequency(mid)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

}  // namespace vumo
