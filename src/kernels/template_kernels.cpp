#include "kernels/template_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vumo {
namespace {

// exp rounds every argument below about -745.13 to +0.0; this margin leaves room for pow's
// error of about one ulp and for the final multiply, many times over.
constexpr double kFarBelowUnderflow = -1000.0;

// About a millisecond of work between polls: bins that each cost a pow and an exp, and
// pass-band bins that are a plain store.
constexpr std::int64_t kFormulaBinsPerPoll = std::int64_t{1} << 15;
constexpr std::int64_t kPassBandBinsPerPoll = std::int64_t{1} << 20;

template <class BinGain>
void fill_each_bin(double* gain, const RfftGrid& grid, BinGain bin_gain,
                   const InterruptPoll& poll) {
    PollEvery poll_every{poll, kFormulaBinsPerPoll};
    for (std::int64_t k = 0; k < grid.bins; ++k) {
        gain[k] = bin_gain(grid.frequency(k));
        poll_every.step();
    }
}

void fill_pass_band(double* gain, std::int64_t start, std::int64_t end, const InterruptPoll& poll) {
    in_pieces(start, end, kPassBandBinsPerPoll, poll, [&](std::int64_t begin, std::int64_t stop) {
        std::fill(gain + begin, gain + stop, 1.0);
    });
}

// The shortcuts below need frequencies that never decrease with k and finite cutoffs. The
// grid is monotone whenever its step is finite: k * step is rounded, and rounding is monotone.
bool grid_is_monotone(const RfftGrid& grid) { return std::isfinite(grid.step); }

// Whether a roll-off that has underflowed far enough stays +0.0 for every larger t: needs
// pow(t, d) to grow with t (d > 0, t > 0) and a finite positive coefficient.
bool underflow_is_permanent(const RollOff& shape) {
    return std::isfinite(shape.c) && shape.c > 0.0 && std::isfinite(shape.d) && shape.d > 0.0 &&
           std::isfinite(shape.offset);
}

// Writes the roll-off into `count` stop-band bins, starting at `start` and stepping by
// `direction` (+1 or -1) away from the cutoff, each bin exactly as roll_off gives it, and
// stops once every remaining bin is known to be +0.0, which the buffer already holds.
//
// Why stopping is exact: along the walk the distance never decreases (a monotone grid
// minus a finite cutoff), so neither does t = distance + offset. Once t > 0 and the argument
// pow(t, d) * (-c) is below kFarBelowUnderflow, every later t is at least as large; with
// d > 0 the true t^d is then at least as large too, libm's pow is within about one ulp of it,
// and so every later argument stays far below -745.13 (or is -inf when pow overflows) and exp
// gives exactly +0.0.
template <class DistanceAt>
void fill_roll_off_side(double* gain, std::int64_t start, std::int64_t count,
                        std::int64_t direction, DistanceAt distance_at, const RollOff& shape,
                        const InterruptPoll& poll) {
    const bool may_stop_early = underflow_is_permanent(shape);
    PollEvery poll_every{poll, kFormulaBinsPerPoll};
    for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t k = start + direction * j;
        const double t = distance_at(k) + shape.offset;
        const double argument = roll_off_argument(t, shape);
        gain[k] = std::exp(argument);
        if (may_stop_early && t > 0.0 && argument < kFarBelowUnderflow) {
            return;
        }
        poll_every.step();
    }
}

}  // namespace

PassBand lowpass_pass_band(const RfftGrid& grid, double fc) {
    if (!grid_is_monotone(grid) || !std::isfinite(fc)) {
        return PassBand{false, 0, 0};
    }
    // fc >= f: a prefix of a monotone grid.
    return PassBand{true, 0, first_bin_above(grid, fc)};
}

PassBand highpass_pass_band(const RfftGrid& grid, double fc) {
    if (!grid_is_monotone(grid) || !std::isfinite(fc)) {
        return PassBand{false, 0, 0};
    }
    // f >= fc: a suffix.
    return PassBand{true, first_bin_at_or_above(grid, fc), grid.bins};
}

PassBand bandpass_pass_band(const RfftGrid& grid, double fc_low, double fc_high) {
    if (!grid_is_monotone(grid) || !std::isfinite(fc_low) || !std::isfinite(fc_high)) {
        return PassBand{false, 0, 0};
    }
    return PassBand{true, first_bin_at_or_above(grid, fc_low), first_bin_above(grid, fc_high)};
}

void fill_lowpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape,
                  const InterruptPoll& poll) {
    const PassBand band = lowpass_pass_band(grid, fc);
    if (!band.located) {
        fill_each_bin(gain, grid, [&](double f) { return lowpass_bin_gain(f, fc, shape); }, poll);
        return;
    }
    fill_pass_band(gain, 0, band.end, poll);
    fill_roll_off_side(
        gain, band.end, grid.bins - band.end, +1,
        [&](std::int64_t k) { return grid.frequency(k) - fc; }, shape, poll);
}

void fill_highpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape,
                   const InterruptPoll& poll) {
    const PassBand band = highpass_pass_band(grid, fc);
    if (!band.located) {
        fill_each_bin(gain, grid, [&](double f) { return highpass_bin_gain(f, fc, shape); }, poll);
        return;
    }
    // The stop band is walked down from the cutoff.
    fill_roll_off_side(
        gain, band.start - 1, band.start, -1,
        [&](std::int64_t k) { return fc - grid.frequency(k); }, shape, poll);
    fill_pass_band(gain, band.start, grid.bins, poll);
}

void fill_bandpass(double* gain, const RfftGrid& grid, double fc_low, double fc_high,
                   const RollOff& shape, const InterruptPoll& poll) {
    const PassBand band = bandpass_pass_band(grid, fc_low, fc_high);
    if (!band.located) {
        fill_each_bin(
            gain, grid, [&](double f) { return bandpass_bin_gain(f, fc_low, fc_high, shape); },
            poll);
        return;
    }
    // With finite fc_low < fc_high, a bin below fc_low has a lowpass factor of exactly 1.0 and
    // a bin above fc_high a highpass factor of exactly 1.0; 1.0 * x is x, so each stop band is
    // a one-sided roll-off.
    fill_roll_off_side(
        gain, band.start - 1, band.start, -1,
        [&](std::int64_t k) { return fc_low - grid.frequency(k); }, shape, poll);
    fill_pass_band(gain, band.start, band.end, poll);
    fill_roll_off_side(
        gain, band.end, grid.bins - band.end, +1,
        [&](std::int64_t k) { return grid.frequency(k) - fc_high; }, shape, poll);
}

}  // namespace vumo
