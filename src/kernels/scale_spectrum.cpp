#include "kernels/scale_spectrum.hpp"

namespace vumo {

void scale_spectrum_rows(const double* __restrict spectrum, const double* __restrict gain,
                         double* __restrict scaled, std::int64_t rows, std::int64_t bins) {
    for (std::int64_t row = 0; row < rows; ++row) {
        const double* in = spectrum + 2 * row * bins;
        double* out = scaled + 2 * row * bins;
        for (std::int64_t k = 0; k < bins; ++k) {
            out[2 * k] = in[2 * k] * gain[k];
            out[2 * k + 1] = in[2 * k + 1] * gain[k];
        }
    }
}

}  // namespace vumo
