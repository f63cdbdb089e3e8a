// The spectrum gain multiply as Python sees it.
#pragma once

#include <complex>

#include <pybind11/numpy.h>

namespace vumo {

using SpectrumArray =
    pybind11::array_t<std::complex<double>, pybind11::array::c_style | pybind11::array::forcecast>;
using GainArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

pybind11::array_t<std::complex<double>> apply_gain_rfft(const SpectrumArray& X,
                                                        const GainArray& gain);

}  // namespace vumo
