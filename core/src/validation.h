#pragma once
// The checks of compilation and the raster checks the operations share. Each
// returns nothing or a CoreError with its fixed message; compilation checks
// fail with kind Invalid.

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "parameters.h"

namespace tessalumen {

inline constexpr const char* PROBABILITY_MESSAGE = "probability must be in [0, 1]";
inline constexpr const char* DIMENSIONS_NOT_POSITIVE_MESSAGE = "dimensions must be positive";
inline constexpr const char* DIMENSIONS_TOO_LARGE_MESSAGE = "dimensions exceed the native backend limit";
inline constexpr const char* DIMENSIONS_OVERFLOW_MESSAGE = "image dimensions overflow";
inline constexpr const char* FILL_COUNT_MESSAGE = "fill requires one or three values";

// Checks shared by every operation that sizes, reads or allocates a raster.
inline constexpr const char* IMAGE_CHANNELS_MESSAGE = "image requires one or three channels";
inline constexpr const char* INVALID_RASTER_BUFFER_MESSAGE = "invalid raster buffer";
inline constexpr const char* OUTPUT_ALLOCATION_MESSAGE = "output allocation failed";

// Configured sizes stay below 2^32 and height * width * 3 fits in 64 bits.
inline constexpr std::uint64_t MAX_DIMENSION = std::uint64_t{1} << 32;
inline constexpr std::uint64_t MAX_PIXEL_COUNT = 0x5555555555555555ull;

// `message` (Invalid) unless `ok`.
[[nodiscard]] CoreStatus check(bool ok, std::string_view message);

// A finite p with 0 <= p <= 1.
[[nodiscard]] CoreStatus validate_probability(float p);
[[nodiscard]] CoreStatus validate_dimensions(std::uint64_t height, std::uint64_t width);
// One configured size: positive and below 2^32.
[[nodiscard]] CoreStatus validate_dimension(std::uint64_t size);
// Both ends strictly positive and finite, lo <= hi, and hi <= 1 when `at_most_one`:
// "<label> must be an ordered finite positive range[ at most 1]".
[[nodiscard]] CoreStatus validate_positive_range(std::string_view label, RealRange range, bool at_most_one);
// Both ends finite and not negative (zero and -0 count), lo <= hi:
// "<label> must be an ordered finite non-negative range".
[[nodiscard]] CoreStatus validate_non_negative_range(std::string_view label, RealRange range);
// Both ends finite, lo <= hi, and a width hi - lo finite in f32, so a uniform
// draw stays finite: "<label> must be an ordered finite range".
[[nodiscard]] CoreStatus validate_finite_range(std::string_view label, RealRange range);
[[nodiscard]] bool is_finite_range(RealRange range);
// The same message for the ends alone (finite, lo <= hi), for a range whose
// next check bounds both ends and so keeps the width finite.
[[nodiscard]] CoreStatus validate_ordered_finite_ends(std::string_view label, RealRange range);
[[nodiscard]] bool is_positive_finite(float value);
// One value becomes three copies; three stay; any other count fails.
[[nodiscard]] CoreResult<Fill> expand_channels(std::span<const std::uint8_t> values);

// 1 (gray) or 3 (RGB) channels, else IMAGE_CHANNELS_MESSAGE (Invalid).
[[nodiscard]] CoreStatus check_image_channels(std::uint64_t channels);
// height * width * channels, or "image dimensions overflow" (Invalid).
[[nodiscard]] CoreResult<std::uint64_t> raster_sample_count(std::uint64_t height, std::uint64_t width,
                                                            std::uint64_t channels);

}  // namespace tessalumen
