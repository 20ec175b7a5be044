#pragma once
// Sharpening of a uint8 HWC raster into a second buffer of the same size
// (kernels/sharpen.h gives the per-sample formula and its rounding).

#include <cstdint>
#include <span>

#include "../../error.h"
#include "../../parameters.h"
#include "../../raster.h"

namespace tessalumen {

inline constexpr const char* SHARPEN_BUFFERS_MESSAGE = "sharpen requires matching RGB buffers";

// Sharpens `input` (height x width x channels bytes, channels 1 or 3) into
// `output` and returns it as a raster of height x width. Errors:
//   "image dimensions overflow" (Invalid);
//   "sharpen requires matching RGB buffers" (Runtime, for either channel
//     count) when the input or the output does not hold exactly
//     height x width x channels bytes.
// On failure the output buffer is released.
[[nodiscard]] CoreResult<RasterBuffer> sharpen_raw(std::span<const std::uint8_t> input, std::uint64_t height,
                                                   std::uint64_t width, std::uint64_t channels, Bytes output,
                                                   float alpha, float lightness);

}  // namespace tessalumen
