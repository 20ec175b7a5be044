#pragma once
// Result layouts of a finished 8-bit raster: the planar (CHW) byte copy, the
// terminal Normalize into f32 samples (HWC or CHW), and the planar copy of an
// f32 HWC result. Each function allocates exactly one result of the final size
// and never modifies its input; an empty input gives an empty result without
// allocating.
//
// Normalized sample, per channel c, bit for bit:
//   scale_c  = 1 / (max_pixel_value * std_c)   (the product rounded to f32 first)
//   offset_c = (-mean_c) / std_c
//   out      = f32(byte) * scale_c + offset_c  (the product rounded before the sum)
// The algebraically equal (byte / max_pixel_value - mean) / std rounds
// differently and is not used. One-channel rasters use mean[0] and std[0].

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "../../error.h"
#include "../../model.h"
#include "transforms.h"

namespace tessalumen {

inline constexpr const char* INVALID_RGB_BUFFER_MESSAGE = "invalid RGB buffer";
inline constexpr const char* NOT_FLOAT_RESULT_MESSAGE = "normalize result must be a float raster";

// ---- Buffers of the final layout ----

// Planar copy of an HWC raster with `channels` 1 or 3. Errors:
// "image dimensions overflow", "invalid RGB buffer" (3 channels) or
// "invalid raster buffer" (1 channel), all Invalid; "output allocation
// failed" (Runtime). Other channel counts fail with
// "image requires one or three channels" (Invalid).
[[nodiscard]] CoreResult<Bytes> channels_u8_to_chw(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                   std::uint64_t width, std::uint64_t channels);

// One channel: every byte normalized with mean, std and max_pixel_value, in order.
[[nodiscard]] CoreResult<Floats> normalize_channels(std::span<const std::uint8_t> bytes, float mean,
                                                                float std, float max_pixel_value);

// Three channels, interleaved in and out. Converts exactly the bytes given
// (no shape check); a trailing partial pixel uses the channels in order.
[[nodiscard]] CoreResult<Floats> normalize_channels(std::span<const std::uint8_t> bytes,
                                                                const std::array<float, 3>& mean,
                                                                const std::array<float, 3>& std,
                                                                float max_pixel_value);

// Three channels, planar out. Errors: "image dimensions overflow",
// "invalid RGB buffer" (Invalid), "output allocation failed" (Runtime).
[[nodiscard]] CoreResult<Floats> normalize_channels_to_chw(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t height, std::uint64_t width,
                                                                       const std::array<float, 3>& mean,
                                                                       float max_pixel_value,
                                                                       const std::array<float, 3>& std);

// ---- Result rasters ----

// A `U8Chw` raster (ndim 3) made from the HWC source; for one channel the data
// equals the source. Errors: "image requires one or three channels",
// "image dimensions overflow", "invalid RGB buffer" (3 channels) or
// "invalid raster buffer" (1 channel) when the length is not
// height x width x channels (all Invalid); "output allocation failed" (Runtime).
[[nodiscard]] CoreResult<OutputRaster> u8_chw_raster(std::span<const std::uint8_t> source,
                                                     std::uint64_t height, std::uint64_t width,
                                                     std::uint64_t channels);

// The Normalize step applied to the HWC source, as an `F32Hwc` or an `F32Chw`
// raster (`kind`; ndim 3). One channel writes the same data for both kinds.
// Errors as for `u8_chw_raster`; a `kind` of U8Hwc or U8Chw fails with
// "normalize result must be a float raster" (Runtime).
[[nodiscard]] CoreResult<OutputRaster> normalize_raster(std::span<const std::uint8_t> source,
                                                        std::uint64_t height, std::uint64_t width,
                                                        std::uint64_t channels, const plan::Normalize& step,
                                                        RasterKind kind);

// The planar `F32Chw` copy of an `F32Hwc` result (ndim 3): element (c, y, x)
// of the copy is element (y, x, c) of `hwc`. Errors: "image requires one or
// three channels" and "image dimensions overflow" (Invalid), "invalid raster
// buffer" (Invalid) when `hwc` does not hold height x width x channels values,
// "output allocation failed" (Runtime).
[[nodiscard]] CoreResult<OutputRaster> f32_chw_copy(std::span<const float> hwc, std::uint64_t height,
                                                    std::uint64_t width, std::uint64_t channels);

}  // namespace tessalumen
