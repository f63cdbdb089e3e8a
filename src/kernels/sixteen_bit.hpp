// A block of samples held as the 16-bit integers it was read from, and given back.
#pragma once

#include <cstdint>

namespace vumo {

// What a pass over a block saw: its largest magnitude, its sum of squares (in double
// precision), and whether every sample is a 16-bit step k * 2^-15 that `held` now holds as k.
struct HeldBlock {
    double peak = 0.0;
    double energy = 0.0;
    bool exact = true;
};

// Measures x[0..count) and, where `held` is not null, writes each sample's step into it while
// every sample so far is one (-0.0 is not: an integer has no sign of zero). Once one is not,
// `exact` is false and `held` is left incomplete. NaN samples add NaN to the energy and leave
// the peak as it was.
HeldBlock hold_sixteen_bit(const float* x, std::int64_t count, std::int16_t* held);
HeldBlock hold_sixteen_bit(const double* x, std::int64_t count, std::int16_t* held);

// out[i] = held[i] * 2^-15 - out[i], in out's precision: the held signal less what was
// computed from it. Both the conversion and the scaling are exact.
void subtract_from_held(const std::int16_t* held, std::int64_t count, float* out);
void subtract_from_held(const std::int16_t* held, std::int64_t count, double* out);

}  // namespace vumo
