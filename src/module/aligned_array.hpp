// NumPy arrays may start at any byte: a float64 view of a byte buffer offset by one is valid
// NumPy, and the conversion to a contiguous array keeps it in place. The kernels read whole
// doubles, which such an address makes undefined behaviour (and a fault on a CPU that
// requires alignment), so a misaligned array is copied first.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <pybind11/numpy.h>

namespace vumo {

// The array itself when its data are aligned for T, otherwise a new aligned array with the same
// shape and the same bytes.
template <class T, int Flags>
pybind11::array_t<T, Flags> aligned(const pybind11::array_t<T, Flags>& array) {
    if (array.size() == 0 || reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) == 0) {
        return array;
    }
    const std::vector<pybind11::ssize_t> shape(array.shape(), array.shape() + array.ndim());
    pybind11::array_t<T, Flags> copy(shape);
    std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
    return copy;
}

}  // namespace vumo
