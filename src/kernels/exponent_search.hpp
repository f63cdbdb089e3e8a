// The stepped search for the roll-off exponent, over plain numbers.
#pragma once

#include <cstdint>

#include "kernels/frequency_grid.hpp"
#include "kernels/interruption.hpp"

namespace vumo {

struct SearchControls {
    double initial_d;
    double d_increment;
    double threshold;
    int max_iter;
    double max_d;
};

// Shape parameters other than the exponent, which the search varies.
struct FixedShape {
    double c;
    double offset;
};

double search_lowpass_exponent(const RfftGrid& grid, double fc, const FixedShape& shape,
                               const SearchControls& controls,
                               const InterruptPoll& poll = InterruptPoll{});
double search_highpass_exponent(const RfftGrid& grid, double fc, const FixedShape& shape,
                                const SearchControls& controls,
                                const InterruptPoll& poll = InterruptPoll{});
double search_bandpass_exponent(const RfftGrid& grid, double fc_low, double fc_high,
                                const FixedShape& shape, const SearchControls& controls,
                                const InterruptPoll& poll = InterruptPoll{});

}  // namespace vumo
