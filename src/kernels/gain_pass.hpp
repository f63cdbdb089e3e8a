// One pass over a block of spectra: the gain applied in place, and the energies a call tallies.
#pragma once

#include <cstdint>

namespace vumo {

// What a pass over spectra measured: sums of squares of every real and imaginary part before
// and after the gain, and of the first and last bins' parts before it (the bins that stand
// for one frequency only in Parseval's sum). Each sum is taken in double precision.
struct GainPassSums {
    double before = 0.0;
    double kept = 0.0;
    double first_bin = 0.0;
    double last_bin = 0.0;
};

// parts holds rows * bins * width values, row-major: each bin's `width` values (real and
// imaginary parts of one or more interleaved spectra) are multiplied by gain[bin], in place.
// Each value is scaled on its own, exactly as an elementwise multiply scales it: an infinity
// or NaN never leaks into another part. With gain_twice (width 2 only), gain holds each bin's
// gain twice in a row, once for each part: 2 * bins values.
GainPassSums apply_gain_measured(float* parts, const float* gain, std::int64_t rows,
                                 std::int64_t bins, std::int64_t width, bool gain_twice);
GainPassSums apply_gain_measured(double* parts, const double* gain, std::int64_t rows,
                                 std::int64_t bins, std::int64_t width, bool gain_twice);

}  // namespace vumo
