#pragma once
// Dropout holes filled on a uint8 HWC raster in place.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "transforms.h"

namespace tessalumen {

inline constexpr const char* DROPOUT_HOLE_EXCEEDS_MESSAGE = "sampled dropout hole exceeds input";

// For each hole in list order: checks that top + height <= height of the
// raster and left + width <= its width (sums saturating), then sets every
// pixel of the hole to the fill (all three bytes on three channels, the first
// byte on one). Overlapping holes overwrite each other with the same fill.
// Errors: "image dimensions overflow" and "invalid raster buffer" (Invalid)
// for a raster that does not hold height x width x channels bytes, checked
// first; "sampled dropout hole exceeds input" (Runtime), after which the
// holes before the failing one stay filled.
[[nodiscard]] CoreStatus fill_dropout_holes(std::span<std::uint8_t> raster, std::uint64_t height,
                                            std::uint64_t width, std::uint64_t channels,
                                            const sampled::CoarseDropout& dropout);

}  // namespace tessalumen
