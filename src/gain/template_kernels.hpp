// Template fills over plain pointers: `gain` holds grid.bins doubles.
#pragma once

#include "gain/frequency_grid.hpp"
#include "gain/roll_off.hpp"

namespace vumo {

void fill_lowpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape);
void fill_highpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape);
void fill_bandpass(double* gain, const RfftGrid& grid, double fc_low, double fc_high,
                   const RollOff& shape);

}  // namespace vumo
