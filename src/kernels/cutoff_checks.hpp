// Cutoff validation shared by the templates and the exponent searches. Each test rejects
// only values for which its comparison is true, so NaN cutoffs pass.
#pragma once

#include <stdexcept>

namespace vumo {

inline void check_lowpass_cutoff(double fc) {
    if (fc <= 0.0) {
        throw std::invalid_argument("fc must be > 0 for lowpass");
    }
}

inline void check_highpass_cutoff(double fc) {
    if (fc <= 0.0) {
        throw std::invalid_argument("fc must be > 0 for highpass");
    }
}

inline void check_bandpass_cutoffs(double fc_low, double fc_high) {
    if (fc_low <= 0.0 || fc_high <= 0.0) {
        throw std::invalid_argument("cutoffs must be > 0 for bandpass");
    }
    if (fc_low >= fc_high) {
        throw std::invalid_argument("fc_low must be < fc_high for bandpass");
    }
}

}  // namespace vumo
