// A libFuzzer target over the numeric kernels, which work on plain pointers and numbers: the
// template fills, the exponent searches and the spectrum scaling. The fuzz input supplies every
// parameter; each buffer is exactly as long as the kernel may touch, so AddressSanitizer sees
// any access past it. What is checked holds for every input:
//  - a fill equals the per-bin formula of roll_off.hpp in every bin (bit for bit, any NaN for
//    NaN), whichever shortcut it took;
//  - with c >= 0 and offset >= 0 every template value lies in [0, 1] or is NaN;
//  - a search returns initial_d plus j increments by repeated addition, for some j no larger
//    than max_iter, and every exponent before it was at most max_d;
//  - the spectrum scaling multiplies each component by the gain of its bin.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernels/exponent_search.hpp"
#include "kernels/frequency_grid.hpp"
#include "kernels/roll_off.hpp"
#include "kernels/template_kernels.hpp"
#include "kernels/scale_spectrum.hpp"

namespace {

using vumo::RfftGrid;
using vumo::RollOff;

constexpr std::int64_t kMaxN = 1 << 14;
constexpr int kMaxIter = 64;
constexpr std::int64_t kMaxSide = 64;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Bit for bit, except that any NaN matches any NaN.
bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Ordinary values most of the time, and the ones that break formulas: zeros of both signs,
// infinities, NaN, subnormals, huge values and arbitrary bit patterns.
double any_double(FuzzedDataProvider& data) {
    static constexpr double kSpecial[] = {0.0,
                                          -0.0,
                                          1.0,
                                          -1.0,
                                          0.5,
                                          2.0,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::max(),
                                          1000.0,
                                          -1000.0};
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const auto bits = data.ConsumeIntegral<std::uint64_t>();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case 1:
            return data.PickValueInArray(kSpecial);
        case 2:
            return data.ConsumeFloatingPointInRange<double>(-100.0, 100.0);
        default:
            return data.ConsumeFloatingPointInRange<double>(0.0, 4.0);
    }
}

// A cutoff on a grid point, one ulp beside one, or any value.
double any_cutoff(FuzzedDataProvider& data, const RfftGrid& grid) {
    if (data.ConsumeBool()) {
        const double on_grid =
            grid.frequency(data.ConsumeIntegralInRange<std::int64_t>(0, grid.bins - 1));
        switch (data.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                return on_grid;
            case 1:
                return std::nextafter(on_grid, -std::numeric_limits<double>::infinity());
            default:
                return std::nextafter(on_grid, std::numeric_limits<double>::infinity());
        }
    }
    return any_double(data);
}

enum class Shape { lowpass, highpass, bandpass };

struct Case {
    RfftGrid grid;
    Shape shape;
    double fc_low;  // the cutoff of the one-sided shapes
    double fc_high;
};

bool draw_case(FuzzedDataProvider& data, Case& drawn) {
    const auto n = data.ConsumeIntegralInRange<std::int64_t>(2, kMaxN);
    const double fs = data.ConsumeBool() ? static_cast<double>(n) * any_double(data)
                                         : any_double(data);
    try {
        drawn.grid = vumo::rfft_freqs(n, fs);
    } catch (const std::invalid_argument&) {
        return false;
    }
    drawn.shape = static_cast<Shape>(data.ConsumeIntegralInRange<int>(0, 2));
    drawn.fc_low = any_cutoff(data, drawn.grid);
    drawn.fc_high = any_cutoff(data, drawn.grid);
    // The Python layer refuses these; the kernels are only ever handed valid cutoffs.
    if (drawn.shape == Shape::bandpass) {
        return !(drawn.fc_low <= 0.0 || drawn.fc_high <= 0.0 || drawn.fc_low >= drawn.fc_high);
    }
    return !(drawn.fc_low <= 0.0);
}

double bin_gain(const Case& drawn, double f, const RollOff& roll) {
    switch (drawn.shape) {
        case Shape::lowpass:
            return vumo::lowpass_bin_gain(f, drawn.fc_low, roll);
        case Shape::highpass:
            return vumo::highpass_bin_gain(f, drawn.fc_low, roll);
        default:
            return vumo::bandpass_bin_gain(f, drawn.fc_low, drawn.fc_high, roll);
    }
}

void check_fill(FuzzedDataProvider& data) {
    Case drawn{};
    if (!draw_case(data, drawn)) {
        return;
    }
    const RollOff roll{any_double(data), any_double(data), any_double(data)};
    // The fills' contract: a buffer of grid.bins doubles that are +0.0 on entry.
    const auto bins = static_cast<std::size_t>(drawn.grid.bins);
    std::unique_ptr<double[]> gain(new double[bins]());
    switch (drawn.shape) {
        case Shape::lowpass:
            vumo::fill_lowpass(gain.get(), drawn.grid, drawn.fc_low, roll);
            break;
        case Shape::highpass:
            vumo::fill_highpass(gain.get(), drawn.grid, drawn.fc_low, roll);
            break;
        case Shape::bandpass:
            vumo::fill_bandpass(gain.get(), drawn.grid, drawn.fc_low, drawn.fc_high, roll);
            break;
    }
    const bool bounded = roll.c >= 0.0 && roll.offset >= 0.0;
    for (std::int64_t k = 0; k < drawn.grid.bins; ++k) {
        const double value = gain[static_cast<std::size_t>(k)];
        require(same_value(value, bin_gain(drawn, drawn.grid.frequency(k), roll)),
                "fill differs from the per-bin formula");
        require(!bounded || std::isnan(value) || (value >= 0.0 && value <= 1.0),
                "template value outside [0, 1] with c >= 0 and offset >= 0");
    }
}

void check_search(FuzzedDataProvider& data) {
    Case drawn{};
    if (!draw_case(data, drawn)) {
        return;
    }
    const vumo::FixedShape shape{any_double(data), any_double(data)};
    const vumo::SearchControls controls{any_double(data), any_double(data), any_double(data),
                                        data.ConsumeIntegralInRange<int>(-2, kMaxIter),
                                        any_double(data)};
    double found = 0.0;
    switch (drawn.shape) {
        case Shape::lowpass:
            found = vumo::search_lowpass_exponent(drawn.grid, drawn.fc_low, shape, controls);
            break;
        case Shape::highpass:
            found = vumo::search_highpass_exponent(drawn.grid, drawn.fc_low, shape, controls);
            break;
        case Shape::bandpass:
            found = vumo::search_bandpass_exponent(drawn.grid, drawn.fc_low, drawn.fc_high,
                                                   shape, controls);
            break;
    }
    const int steps = controls.max_iter > 0 ? controls.max_iter : 0;
    double d = controls.initial_d;
    for (int j = 0; j <= steps; ++j) {
        if (same_value(found, d)) {
            return;
        }
        require(controls.max_d >= d, "the search went on past an exponent above max_d");
        d = d + controls.d_increment;
    }
    require(false, "the search returned no exponent of its sequence");
}

void check_scaling(FuzzedDataProvider& data) {
    const auto rows = data.ConsumeIntegralInRange<std::int64_t>(0, kMaxSide);
    const auto bins = data.ConsumeIntegralInRange<std::int64_t>(0, kMaxSide);
    const auto values = static_cast<std::size_t>(2 * rows * bins);
    std::unique_ptr<double[]> spectrum(new double[values]);
    std::unique_ptr<double[]> gain(new double[static_cast<std::size_t>(bins)]);
    std::unique_ptr<double[]> scaled(new double[values]);
    for (std::size_t i = 0; i < values; ++i) {
        spectrum[i] = any_double(data);
    }
    for (std::int64_t k = 0; k < bins; ++k) {
        gain[static_cast<std::size_t>(k)] = any_double(data);
    }
    vumo::scale_spectrum_rows(spectrum.get(), gain.get(), scaled.get(), rows, bins);
    for (std::size_t i = 0; i < values; ++i) {
        const double g = gain[(i / 2) % static_cast<std::size_t>(bins)];
        require(same_value(scaled[i], spectrum[i] * g), "a component scaled by the wrong gain");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    switch (data.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            check_fill(data);
            break;
        case 1:
            check_search(data);
            break;
        default:
            check_scaling(data);
            break;
    }
    return 0;
}
