// The defaults of the shape and search parameters, for every function that takes them. The
// signatures Python shows are made from these values.
#pragma once

namespace vumo::defaults {

constexpr double c = 0.9;
constexpr double offset = 1.0;
constexpr double d = 50.0;

constexpr double initial_d = 10.0;
constexpr double d_increment = 5.0;
constexpr double threshold = 1e-4;
constexpr int max_iter = 200;
constexpr double max_d = 1e6;

}  // namespace vumo::defaults
