// Template fills over plain pointers. `gain` holds grid.bins doubles that are +0.0 on entry
// (a calloc'ed buffer, a value-initialised vector): bins whose gain is +0.0 may be left
// unwritten, so the far stop band of a steep roll-off costs nothing, not even a page fault.
#pragma once

#include <cstdint>

#include "kernels/frequency_grid.hpp"
#include "kernels/interruption.hpp"
#include "kernels/roll_off.hpp"

namespace vumo {

// The bins [start, end) that a fill writes as 1.0, when the grid is monotone and the cutoffs
// finite; otherwise `located` is false and the fill evaluates every bin on its own. The fills
// locate their pass band here, and callers may too, to choose how to make the zeroed buffer.
struct PassBand {
    bool located;
    std::int64_t start;
    std::int64_t end;
};

PassBand lowpass_pass_band(const RfftGrid& grid, double fc);
PassBand highpass_pass_band(const RfftGrid& grid, double fc);
PassBand bandpass_pass_band(const RfftGrid& grid, double fc_low, double fc_high);

// A fill polls `poll` every millisecond or so and leaves `gain` incomplete when it throws.
void fill_lowpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape,
                  const InterruptPoll& poll = InterruptPoll{});
void fill_highpass(double* gain, const RfftGrid& grid, double fc, const RollOff& shape,
                   const InterruptPoll& poll = InterruptPoll{});
void fill_bandpass(double* gain, const RfftGrid& grid, double fc_low, double fc_high,
                   const RollOff& shape, const InterruptPoll& poll = InterruptPoll{});

}  // namespace vumo
