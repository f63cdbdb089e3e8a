// Scaling of interleaved complex spectra by a real gain per bin, over plain pointers.
#pragma once

#include <cstdint>

#include "kernels/interruption.hpp"

namespace vumo {

// spectrum and scaled hold rows * bins complex values as (real, imaginary) double pairs,
// row-major; gain holds bins doubles. Each component is scaled on its own, so an infinite or
// NaN part never leaks into the other one as a full complex product would let it.
// It polls `poll` every millisecond or so and leaves `scaled` incomplete when it throws.
void scale_spectrum_rows(const double* spectrum, const double* gain, double* scaled,
                         std::int64_t rows, std::int64_t bins,
                         const InterruptPoll& poll = InterruptPoll{});

}  // namespace vumo
