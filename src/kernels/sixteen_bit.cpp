/*
 * Measures a block in one pass while trying to hold it as 16-bit integers, and later subtracts a
 * computed signal from those integers. The float and double overloads share one template per
 * operation. Only a block reported as exact is fit for the subtraction.
 */
#include "kernels/sixteen_bit.hpp"

#include <cmath>

namespace vumo {
namespace {

template <class T>
HeldBlock hold(const T* __restrict x, std::int64_t count, std::int16_t* __restrict held) {
    HeldBlock block;
    // A null held starts as not exact, which skips every write below and is also what the caller
    // gets back.
    block.exact = held != nullptr;
    double peak = 0.0;
    double energy = 0.0;
    const T steps_per_unit = static_cast<T>(32768);
    const T lowest = static_cast<T>(-32768);
    const T highest = static_cast<T>(32767);
    for (std::int64_t i = 0; i < count; ++i) {
        const T value = x[i];
        const double wide = static_cast<double>(value);
        const double magnitude = std::fabs(wide);
        peak = magnitude > peak ? magnitude : peak;
        energy += wide * wide;
        if (block.exact) {
            // Scaling by a power of two is exact: the sample is a step where its scaled value
            // is an integer of 16 bits, and not -0.0 (an integer has no sign of zero).
            const T scaled = value * steps_per_unit;
            // The range test comes first because casting NaN or an out-of-range value to an
            // integer is undefined; 0.5 gives 16384 and passes, 1.0 gives 32768 and fails.
            if (scaled >= lowest && scaled <= highest &&
                scaled == static_cast<T>(static_cast<std::int32_t>(scaled)) &&
                !(value == 0 && std::signbit(value))) {
                held[i] = static_cast<std::int16_t>(scaled);
            } else {
                // No later sample is converted, but peak and energy still cover the whole block.
                block.exact = false;
            }
        }
    }
    block.peak = peak;
    block.energy = energy;
    return block;
}

template <class T>
void subtract(const std::int16_t* __restrict held, std::int64_t count, T* __restrict out) {
    // Exact even in float, whose 24-bit significand holds any 16-bit integer.
    const T step = static_cast<T>(1.0 / 32768.0);
    for (std::int64_t i = 0; i < count; ++i) {
        out[i] = static_cast<T>(held[i]) * step - out[i];
    }
}

}  // namespace

HeldBlock hold_sixteen_bit(const float* x, std::int64_t count, std::int16_t* held) {
    return hold(x, count, held);
}

HeldBlock hold_sixteen_bit(const double* x, std::int64_t count, std::int16_t* held) {
    return hold(x, count, held);
}

void subtract_from_held(const std::int16_t* held, std::int64_t count, float* out) {
    subtract(held, count, out);
}

void subtract_from_held(const std::int16_t* held, std::int64_t count, double* out) {
    subtract(held, count, out);
}

}  // namespace vumo
