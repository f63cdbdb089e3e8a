#include "kernels/exponent_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/roll_off.hpp"

namespace vumo {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// An iteration evaluates two to four bins, each a pow and an exp: about a millisecond of
// iterations between polls.
constexpr std::int64_t kIterationsPerPoll = std::int64_t{1} << 13;

// Raises d from initial_d by repeated addition until the edge slope changes by no more than
// the threshold, or a limit is reached. A NaN slope difference, d or max_d also stops it,
// through comparisons written to fail on NaN.
template <class EdgeSlopeAt>
double search_exponent(const SearchControls& controls, const InterruptPoll& poll,
                       EdgeSlopeAt edge_slope_at) {
    double d = controls.initial_d;
    if (controls.max_iter <= 0) {
        return d;
    }
    double previous_slope = 0.0;
    int iteration = 0;
    PollEvery poll_every{poll, kIterationsPerPoll};
    while (true) {
        if (!(controls.max_d >= d)) {
            return d;
        }
        const double slope = edge_slope_at(d);
        if (!(std::fabs(slope - previous_slope) > controls.threshold)) {
            return d;
        }
        previous_slope = slope;
        const double next_d = d + controls.d_increment;
        // When the increment no longer changes d, every later iteration repeats this one
        // exactly (same d, same slope, a difference of 0), and whichever rule ends the search,
        // it returns this same d.
        if (same_bits(next_d, d)) {
            return next_d;
        }
        d = next_d;
        ++iteration;
        if (iteration >= controls.max_iter) {
            return d;
        }
        poll_every.step();
    }
}

// The probe bin of a cutoff: the first bin at or above it, or the last bin.
std::int64_t probe_bin(const RfftGrid& grid, double cutoff) {
    return std::min(first_bin_at_or_above(grid, cutoff), grid.bins - 1);
}

// Two adjacent bins whose gain step measures an edge.
struct BinPair {
    std::int64_t lower;
    std::int64_t upper;
};

// The upper edge reads its probe and the bin above; with only two bins there is no bin above
// the probe k = 1, and the only adjacent pair there is stands in.
BinPair upper_edge_pair(const RfftGrid& grid, std::int64_t k) {
    return k + 1 < grid.bins ? BinPair{k, k + 1} : BinPair{k - 1, k};
}

}  // namespace

double search_lowpass_exponent(const RfftGrid& grid, double fc, const FixedShape& shape,
                               const SearchControls& controls, const InterruptPoll& poll) {
    // For two bins this clamps to k = 0, the only pair |G[0] - G[1]|.
    const std::int64_t k = std::min(std::max(probe_bin(grid, fc), std::int64_t{1}), grid.bins - 2);
    const double f_probe = grid.frequency(k);
    const double f_above = grid.frequency(k + 1);
    return search_exponent(controls, poll, [&](double d) {
        const RollOff roll{shape.c, shape.offset, d};
        return std::fabs(lowpass_bin_gain(f_probe, fc, roll) - lowpass_bin_gain(f_above, fc, roll));
    });
}

double search_highpass_exponent(const RfftGrid& grid, double fc, const FixedShape& shape,
                                const SearchControls& controls, const InterruptPoll& poll) {
    // For two bins the clamp gives k = 0, which has no bin below; the only adjacent pair,
    // |G[1] - G[0]|, stands in.
    const std::int64_t k = std::max(
        std::min(std::max(probe_bin(grid, fc), std::int64_t{1}), grid.bins - 2), std::int64_t{1});
    const double f_probe = grid.frequency(k);
    const double f_below = grid.frequency(k - 1);
    return search_exponent(controls, poll, [&](double d) {
        const RollOff roll{shape.c, shape.offset, d};
        return std::fabs(highpass_bin_gain(f_probe, fc, roll) -
                         highpass_bin_gain(f_below, fc, roll));
    });
}

double search_bandpass_exponent(const RfftGrid& grid, double fc_low, double fc_high,
                                const FixedShape& shape, const SearchControls& controls,
                                const InterruptPoll& poll) {
    const std::int64_t k_low =
        std::max(std::min(probe_bin(grid, fc_low), grid.bins - 2), std::int64_t{1});
    const std::int64_t k_high =
        std::max(std::min(probe_bin(grid, fc_high), grid.bins - 2), std::int64_t{1});
    const BinPair upper = upper_edge_pair(grid, k_high);
    const double f_low_probe = grid.frequency(k_low);
    const double f_low_below = grid.frequency(k_low - 1);
    const double f_high_probe = grid.frequency(upper.lower);
    const double f_high_above = grid.frequency(upper.upper);
    return search_exponent(controls, poll, [&](double d) {
        const RollOff roll{shape.c, shape.offset, d};
        const auto gain_at = [&](double f) { return bandpass_bin_gain(f, fc_low, fc_high, roll); };
        const double lower_step = std::fabs(gain_at(f_low_probe) - gain_at(f_low_below));
        const double upper_step = std::fabs(gain_at(f_high_probe) - gain_at(f_high_above));
        return (lower_step + upper_step) * 0.5;
    });
}

}  // namespace vumo
