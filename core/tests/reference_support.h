#pragma once
// Pieces the reference evaluations of the filter tests share, each written
// from its definition rather than taken from the code under test.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "parameters.h"

namespace tessalumen::testing_support {

// Seeded random bytes.
inline Bytes random_raster(std::uint64_t length, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// Reflect-101: p mod (2n - 2) taken non-negative, mirrored above n - 1; every
// position is 0 on an axis of length 1.
inline std::uint64_t mirror(std::int64_t p, std::uint64_t n) {
    if (n == 1) return 0;
    const auto period = static_cast<std::int64_t>(2 * n - 2);
    const std::int64_t v = ((p % period) + period) % period;
    return static_cast<std::uint64_t>(v < static_cast<std::int64_t>(n) ? v : period - v);
}

// Half away from zero through f64 (exact for every f32), then saturated; NaN is 0.
inline std::uint8_t to_byte(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::uint8_t>(std::clamp(std::round(static_cast<double>(v)), 0.0, 255.0));
}

}  // namespace tessalumen::testing_support
