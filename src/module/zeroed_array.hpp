// A new one-dimensional float64 NumPy array that holds +0.0 everywhere.
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>

namespace vumo {

// With `mostly_unwritten`, a large array comes from fresh anonymous pages, which the system
// maps lazily as zeros: entries left at +0.0 then cost neither a write nor resident memory
// until read. Otherwise it comes from numpy.zeros, whose recycled memory is cheaper to write
// all over than pages faulted in one by one.
pybind11::array_t<double> new_zeroed_array(std::int64_t length, bool mostly_unwritten);

}  // namespace vumo
