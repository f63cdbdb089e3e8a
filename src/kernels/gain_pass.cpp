#include "kernels/gain_pass.hpp"

namespace vumo {
namespace {

// Independent running sums, so that the additions of one run do not wait for each other; the
// order in which the values are summed is fixed by the layout alone.
constexpr int kLanes = 16;

struct Sums {
    double values[kLanes] = {};

    double total() const {
        double sum = 0.0;
        for (double value : values) {
            sum += value;
        }
        return sum;
    }
};

template <class T>
double square(T value) {
    const double wide = static_cast<double>(value);
    return wide * wide;
}

// Adds the squares of `count` values to the running sums, value i to sum i % kLanes: a loop
// the compiler turns into vector instructions, whose sums do not depend on their width.
template <class T>
void add_squares(const T* __restrict values, std::int64_t count, Sums& sums) {
    // The running sums in locals, which the compiler keeps in registers through the loop.
    double local[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
        local[lane] = sums.values[lane];
    }
    std::int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int lane = 0; lane < kLanes; ++lane) {
            local[lane] += square(values[i + lane]);
        }
    }
    for (int lane = 0; i < count; ++i, ++lane) {
        local[lane] += square(values[i]);
    }
    for (int lane = 0; lane < kLanes; ++lane) {
        sums.values[lane] = local[lane];
    }
}

// A pair of parts (real, imaginary) per bin: the row in pieces that stay in the first-level
// cache while each is read three times (squares, multiply, squares).
template <class T>
void scale_pairs(T* __restrict row, const T* __restrict gain, std::int64_t bins, Sums& before,
                 Sums& kept) {
    constexpr std::int64_t kBinsPerPiece = 256;
    for (std::int64_t first = 0; first < bins; first += kBinsPerPiece) {
        const std::int64_t count = bins - first < kBinsPerPiece ? bins - first : kBinsPerPiece;
        T* piece = row + 2 * first;
        const T* piece_gain = gain + first;
        add_squares(piece, 2 * count, before);
        for (std::int64_t k = 0; k < count; ++k) {
            piece[2 * k] = piece[2 * k] * piece_gain[k];
            piece[2 * k + 1] = piece[2 * k + 1] * piece_gain[k];
        }
        add_squares(piece, 2 * count, kept);
    }
}

// A pair of parts per bin, with each gain given twice (beside itself): the multiply is one
// contiguous run of values and gains, in the same cache-sized pieces as scale_pairs.
template <class T>
void scale_interleaved(T* __restrict row, const T* __restrict twice, std::int64_t count,
                       Sums& before, Sums& kept) {
    constexpr std::int64_t kValuesPerPiece = 512;
    for (std::int64_t first = 0; first < count; first += kValuesPerPiece) {
        const std::int64_t size = count - first < kValuesPerPiece ? count - first : kValuesPerPiece;
        T* piece = row + first;
        const T* piece_gain = twice + first;
        add_squares(piece, size, before);
        for (std::int64_t i = 0; i < size; ++i) {
            piece[i] = piece[i] * piece_gain[i];
        }
        add_squares(piece, size, kept);
    }
}

template <class T>
void scale_row_any_width(T* __restrict row, const T* __restrict gain, std::int64_t bins,
                         std::int64_t width, Sums& before, Sums& kept) {
    for (std::int64_t k = 0; k < bins; ++k) {
        const T g = gain[k];
        T* bin = row + k * width;
        for (std::int64_t part = 0; part < width; ++part) {
            const T value = bin[part];
            const T scaled = value * g;
            bin[part] = scaled;
            before.values[part % kLanes] += square(value);
            kept.values[part % kLanes] += square(scaled);
        }
    }
}

template <class T>
double bin_power(const T* bin, std::int64_t width) {
    double power = 0.0;
    for (std::int64_t part = 0; part < width; ++part) {
        power += square(bin[part]);
    }
    return power;
}

template <class T>
GainPassSums apply(T* parts, const T* gain, std::int64_t rows, std::int64_t bins,
                   std::int64_t width, bool gain_twice) {
    GainPassSums sums;
    if (rows <= 0 || bins <= 0 || width <= 0) {
        return sums;
    }
    Sums before;
    Sums kept;
    for (std::int64_t r = 0; r < rows; ++r) {
        T* row = parts + r * bins * width;
        // Read before the gain changes them.
        sums.first_bin += bin_power(row, width);
        sums.last_bin += bin_power(row + (bins - 1) * width, width);
        if (gain_twice) {
            scale_interleaved(row, gain, 2 * bins, before, kept);
        } else if (width == 2) {
            scale_pairs(row, gain, bins, before, kept);
        } else {
            scale_row_any_width(row, gain, bins, width, before, kept);
        }
    }
    sums.before = before.total();
    sums.kept = kept.total();
    return sums;
}

}  // namespace


GainPassSums apply_gain_measured(float* parts, const float* gain, std::int64_t rows,
                                 std::int64_t bins, std::int64_t width, bool gain_twice) {
    return apply(parts, gain, rows, bins, width, gain_twice);
}

GainPassSums apply_gain_measured(double* parts, const double* gain, std::int64_t rows,
                                 std::int64_t bins, std::int64_t width, bool gain_twice) {
    return apply(parts, gain, rows, bins, width, gain_twice);
}

}  // namespace vumo
