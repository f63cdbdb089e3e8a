// Template fills over plain pointers. `gain` holds grid.bins doubles that are +0.0 on entry
// (a calloc'ed buffer, a value-initialised vector): bins whose gain is +0.0 may be left
// unwritten, so the far stop band of a steep roll-off costs nothing, not even a page fault.
#pragma once

#include "gain/frequency_grid.hpp"
#include "gain/roll_off.hpp"

namespace vumo {

void fill_lowpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape);
void fill_highpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape);
void fill_bandpass(double* gain, const RfftGrid& grid, double fc_low, double fc_high,
                   const RollOff& shape);

}  // namespace vumo
