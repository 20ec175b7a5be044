#pragma once
// Border rules shared by padding, warps, remapping, blur and sharpening.
//
// Reflect-101 mirrors an axis of n samples without repeating the edge sample
// (..., 2, 1, 0, 1, 2, ...): the period is 2n - 2, any distance outside the
// axis is covered, and every coordinate maps to 0 when n = 1. n is the side of
// an existing raster, so 2n - 2 cannot overflow.

#include <cstdint>

namespace tessalumen::kernels::border {

// The index of coordinate i >= 0.
[[nodiscard]] constexpr std::uint64_t reflect101_at(std::uint64_t i, std::uint64_t n) {
    if (n <= 1) return 0;
    const std::uint64_t period = 2 * n - 2;
    const std::uint64_t m = i % period;
    return m < n ? m : period - m;
}

// The index of coordinate -distance (distance >= 1).
[[nodiscard]] constexpr std::uint64_t reflect101_before(std::uint64_t distance, std::uint64_t n) {
    if (n <= 1) return 0;
    const std::uint64_t period = 2 * n - 2;
    // -distance mod period, taken in [0, period).
    const std::uint64_t m = period - 1 - (distance - 1) % period;
    return m < n ? m : period - m;
}

// The index of any signed coordinate.
[[nodiscard]] constexpr std::uint64_t reflect101(std::int64_t i, std::uint64_t n) {
    if (i >= 0) return reflect101_at(static_cast<std::uint64_t>(i), n);
    // |i| without overflow, also for the most negative value.
    return reflect101_before(static_cast<std::uint64_t>(-(i + 1)) + 1, n);
}

}  // namespace tessalumen::kernels::border
