// The three gain templates and the three exponent searches as Python sees them.
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>

namespace vumo {

// Returns one gain per rFFT bin. With a finite cutoff and grid step, bins up to and including fc
// hold exactly 1.0 and the roll-off starts above it.
pybind11::array_t<double> gain_lowpass(double fs, std::int64_t n, double fc, double c,
                                       double offset, double d);
pybind11::array_t<double> gain_highpass(double fs, std::int64_t n, double fc, double c,
                                        double offset, double d);
// The pass band includes both cutoffs, and one c, offset and d shape the roll-off on either side.
pybind11::array_t<double> gain_bandpass(double fs, std::int64_t n, double fc_low, double fc_high,
                                        double c, double offset, double d);

// There is no d here, since it is the result. The order of these parameters must match the
// argument names registered in module.cpp, which are bound by position.
double auto_d_lowpass(double fs, std::int64_t n, double fc, double c, double offset,
                      double initial_d, double d_increment, double threshold, int max_iter,
                      double max_d);
double auto_d_highpass(double fs, std::int64_t n, double fc, double c, double offset,
                       double initial_d, double d_increment, double threshold, int max_iter,
                       double max_d);
double auto_d_bandpass(double fs, std::int64_t n, double fc_low, double fc_high, double c,
                       double offset, double initial_d, double d_increment, double threshold,
                       int max_iter, double max_d);

}  // namespace vumo
