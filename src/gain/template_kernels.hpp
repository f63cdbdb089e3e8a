// Template fills over plain pointers. `gain` holds grid.bins doubles that are +0.0 on entry
// (a calloc'ed buffer, a value-initialised vector): bins whose gain is +0.0 may be left
// unwritten, so the far stop band of a steep roll-off costs nothing, not even a page fault.
#pragma once

#include <cstdint>

#include "gain/frequency_grid.hpp"
#include "gain/roll_off.hpp"

namespace vumo {

// How many bins each fill writes as 1.0, its pass band; all bins where that is not known in
// advance (a NaN grid or cutoff). Lets the caller choose how to make the zeroed buffer.
std::int64_t lowpass_pass_band_bins(const RfftGrid& grid, double fc);
std::int64_t highpass_pass_band_bins(const RfftGrid& grid, double fc);
std::int64_t bandpass_pass_band_bins(const RfftGrid& grid, double fc_low, double fc_high);

void fill_lowpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape);
void fill_highpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape);
void fill_bandpass(double* gain, const RfftGrid& grid, double fc_low, double fc_high,
                   const RollOff& shape);

}  // namespace vumo
