// The stop-band roll-off and the gain of one bin for each template shape. These few lines
// are the whole formula; the template fills and the exponent search both evaluate bins here.
#pragma once

#include <cmath>

namespace vumo {

struct RollOff {
    double c;       // roll-off coefficient
    double offset;  // added to the distance past the cutoff
    double d;       // exponent
};

// pow(t, d) * (-c) for t = distance + offset: the argument of exp in the roll-off. The order
// matters: the NaN of 0 * inf (c = 0 with an overflowing pow) and of a negative base with a
// non-integral exponent come from it.
inline double roll_off_argument(double t, const RollOff& shape) {
    return std::pow(t, shape.d) * (-shape.c);
}

inline double roll_off(double distance, const RollOff& shape) {
    return std::exp(roll_off_argument(distance + shape.offset, shape));
}

// The pass-band tests are written so that a NaN frequency or cutoff fails them and takes
// the roll-off branch.
inline double lowpass_bin_gain(double f, double fc, const RollOff& shape) {
    return fc >= f ? 1.0 : roll_off(f - fc, shape);
}

inline double highpass_bin_gain(double f, double fc, const RollOff& shape) {
    return f >= fc ? 1.0 : roll_off(fc - f, shape);
}

inline double bandpass_bin_gain(double f, double fc_low, double fc_high, const RollOff& shape) {
    const double highpass_factor = highpass_bin_gain(f, fc_low, shape);
    const double lowpass_factor = lowpass_bin_gain(f, fc_high, shape);
    return lowpass_factor * highpass_factor;
}

}  // namespace vumo
