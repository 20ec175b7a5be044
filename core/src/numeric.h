#pragma once
// Conversions and integer arithmetic that saturate instead of wrapping or
// invoking undefined behaviour.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessalumen {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t I64_MAX_AS_U64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

// Real to unsigned 64-bit, truncating: NaN and values not above zero give 0,
// values beyond the type's range give its maximum.
[[nodiscard]] inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return U64_MAX;
    return static_cast<std::uint64_t>(v);
}

// Real to signed 64-bit, truncating: NaN gives 0, values beyond the type's
// range give its minimum or maximum.
[[nodiscard]] inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace tessalumen
