#pragma once
// The image remaps of Perspective and GridDistortion: every output pixel
// reads the source through a per-pixel map (the sampled homography, or two
// sampled axis maps) by nearest neighbour or bilinear sampling, with the fill
// or mirrored source values outside the source. The output has the source's
// size. kernels/remap.h and kernels/bilinear.h give the per-pixel rules.

#include <array>
#include <cstdint>
#include <span>

#include "../../error.h"
#include "../../raster.h"
#include "../../workspace.h"
#include "../affine/rotate.h"

namespace tessalumen {

inline constexpr const char* GRID_MAPS_IMAGE_MISMATCH_MESSAGE = "grid maps must match the image dimensions";
inline constexpr const char* REMAP_BUFFERS_MESSAGE = "remapping requires matching RGB buffers";

// Remaps `source` (height x width x channels bytes, channels 1 or 3) through
// the perspective matrix a .. h, 1 (row order) into `output`, 32 columns of a
// row at a time, and returns it as a raster of height x width. A pixel whose
// source point does not exist (denominator not finite or below 1e-8 in
// magnitude, or a non-finite point) takes the fill in either border mode.
// Errors: "image dimensions overflow" (Invalid); "remapping requires
// matching RGB buffers" (Runtime, either channel count) when a buffer does
// not hold height x width x channels bytes. On failure the output buffer is
// released.
[[nodiscard]] CoreResult<RasterBuffer> perspective_raw(std::span<const std::uint8_t> source, std::uint64_t height,
                                                       std::uint64_t width, std::uint64_t channels,
                                                       const std::array<float, 9>& matrix,
                                                       const SamplingSettings& settings, Bytes output);

// Remaps `source` so that output pixel (x, y) reads source point
// (x_map[x], y_map[y]); the per-axis tables go into `axes`. Errors: first
// "grid maps must match the image dimensions" (Runtime) when the x map does
// not hold width values or the y map height values; then those of
// `perspective_raw`; "axis remap allocation failed" (Runtime). On failure
// the output buffer is released.
[[nodiscard]] CoreResult<RasterBuffer> grid_distortion_raw(std::span<const std::uint8_t> source,
                                                           std::uint64_t height, std::uint64_t width,
                                                           std::uint64_t channels, std::span<const float> x_map,
                                                           std::span<const float> y_map,
                                                           const SamplingSettings& settings, Bytes output,
                                                           AxisRemapScratch& axes);

// The nearest (rounded) and bilinear (floor and 8-bit fraction) tables of
// both axis maps, in the workspace's arrays, whose capacity is kept.
// "axis remap allocation failed" (Runtime) when an array cannot grow.
[[nodiscard]] CoreStatus prepare_nearest_axes(std::span<const float> x_map, std::span<const float> y_map,
                                              AxisRemapScratch& axes);
[[nodiscard]] CoreStatus prepare_bilinear_axes(std::span<const float> x_map, std::span<const float> y_map,
                                               AxisRemapScratch& axes);

}  // namespace tessalumen
