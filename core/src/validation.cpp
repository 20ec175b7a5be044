/*
 * Implements the shared validation checks. Each returns an empty status on success or an Invalid
 * CoreError with a fixed or label-prefixed message. The range checks combine private predicates on
 * the ends with a rule text appended to the caller's label, so every range failure reads "<label>
 * must be ...". The dimension checks bound each side and the pixel count so that later products
 * fit in 64 bits. raster_sample_count detects overflow of the full product itself rather than
 * relying on those bounds.
 */
#include "validation.h"

#include <cmath>
#include <string>

namespace tessalumen {
namespace {

// Shared by validate_finite_range and validate_ordered_finite_ends, so both fail with identical
// text although they test different things.
constexpr std::string_view FINITE_RANGE_RULE = " must be an ordered finite range";

std::string labelled(std::string_view label, std::string_view rule) {
    std::string message(label);
    message += rule;
    return message;
}

// -0.0f passes because it compares equal to 0. NaN fails both tests.
bool is_non_negative_finite(float v) { return std::isfinite(v) && v >= 0.0f; }

// Tests the ends only: {-3e38, 3e38} passes here although hi - lo overflows to infinity in f32.
bool has_ordered_finite_ends(RealRange r) { return std::isfinite(r.lo) && std::isfinite(r.hi) && r.lo <= r.hi; }

}  // namespace

CoreStatus check(bool ok, std::string_view message) {
    if (!ok) return fail_invalid(message);
    return {};
}

CoreStatus validate_probability(float p) { return check(std::isfinite(p) && p >= 0.0f && p <= 1.0f, PROBABILITY_MESSAGE); }

CoreStatus validate_dimensions(std::uint64_t height, std::uint64_t width) {
    // The checks run in order and the first failure returns, so height 0 with width 2^40 reports
    // "not positive", not "too large".
    if (height == 0 || width == 0) return fail_invalid(DIMENSIONS_NOT_POSITIVE_MESSAGE);
    if (height >= MAX_DIMENSION || width >= MAX_DIMENSION) return fail_invalid(DIMENSIONS_TOO_LARGE_MESSAGE);
    // Both sides are below 2^32, so the product cannot wrap.
    if (height * width > MAX_PIXEL_COUNT) return fail_invalid(DIMENSIONS_OVERFLOW_MESSAGE);
    return {};
}

CoreStatus validate_dimension(std::uint64_t size) {
    if (size == 0) return fail_invalid(DIMENSIONS_NOT_POSITIVE_MESSAGE);
    if (size >= MAX_DIMENSION) return fail_invalid(DIMENSIONS_TOO_LARGE_MESSAGE);
    return {};
}

bool is_positive_finite(float value) { return std::isfinite(value) && value > 0.0f; }

// NaN fails is_positive_finite. at_most_one only adds hi <= 1: {0.5, 1.0} passes with it and {0.5,
// 1.5} fails.
CoreStatus validate_positive_range(std::string_view label, RealRange range, bool at_most_one) {
    if (is_positive_finite(range.lo) && is_positive_finite(range.hi) && range.lo <= range.hi &&
        (!at_most_one || range.hi <= 1.0f)) {
        return {};
    }
    std::string message = labelled(label, " must be an ordered finite positive range");
    // The suffix matches the extra condition, so the message names the bound that applied.
    if (at_most_one) message += " at most 1";
    return fail_invalid(message);
}

CoreStatus validate_non_negative_range(std::string_view label, RealRange range) {
    return check(is_non_negative_finite(range.lo) && is_non_negative_finite(range.hi) && range.lo <= range.hi,
                 labelled(label, " must be an ordered finite non-negative range"));
}

// Adds the width test to the end checks: {-3e38, 3e38} has finite, ordered ends, but hi - lo is
// +inf, so it fails.
bool is_finite_range(RealRange r) { return has_ordered_finite_ends(r) && std::isfinite(r.hi - r.lo); }

CoreStatus validate_finite_range(std::string_view label, RealRange range) {
    return check(is_finite_range(range), labelled(label, FINITE_RANGE_RULE));
}

CoreStatus validate_ordered_finite_ends(std::string_view label, RealRange range) {
    return check(has_ordered_finite_ends(range), labelled(label, FINITE_RANGE_RULE));
}

// A span {7} yields Fill{7, 7, 7}. Empty or two-element spans fail with FILL_COUNT_MESSAGE.
CoreResult<Fill> expand_channels(std::span<const std::uint8_t> values) {
    if (values.size() == 1) return Fill{values[0], values[0], values[0]};
    if (values.size() == 3) return Fill{values[0], values[1], values[2]};
    return fail_invalid(FILL_COUNT_MESSAGE);
}

CoreStatus check_image_channels(std::uint64_t channels) {
    return check(channels == 1 || channels == 3, IMAGE_CHANNELS_MESSAGE);
}

CoreResult<std::uint64_t> raster_sample_count(std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
    std::uint64_t pixels = 0;
    std::uint64_t samples = 0;
    // The builtin returns true when the true product does not fit. Because of the short-circuit,
    // the second multiply runs only when the first fitted.
    if (__builtin_mul_overflow(height, width, &pixels) || __builtin_mul_overflow(pixels, channels, &samples)) {
        return fail_invalid(DIMENSIONS_OVERFLOW_MESSAGE);
    }
    return samples;
}

}  // namespace tessalumen
