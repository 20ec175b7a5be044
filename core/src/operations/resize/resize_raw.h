#pragma once
// The one image operation of the resizing steps: a whole raster resampled to
// a new size by the workspace's resampler (resampler.h), nearest neighbour or
// the bilinear filter with or without antialias.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "../../parameters.h"
#include "../../raster.h"
#include "../../resampler_state.h"

namespace tessalumen {

inline constexpr const char* RESIZE_DIMENSIONS_MESSAGE = "resize dimensions must be positive";

// Resamples the source raster (height x width x channels bytes) onto
// output_height x output_width pixels in `destination`, whose length is set
// to exactly that many samples (its capacity is reused), and returns it.
// `antialias` only matters for Bilinear. Errors, in order:
//   "resize dimensions must be positive" (Invalid) when an output side is 0;
//   "image requires one or three channels" (Invalid);
//   "image dimensions overflow" (Invalid) when a size product overflows;
//   the resampler's description (Invalid) when the source is empty, a side
//     reaches 2^32, or its length is not height x width x channels;
//   "output allocation failed" (Runtime);
//   the resampler's description (Runtime) when it fails to resample.
// On failure `destination` is released.
[[nodiscard]] CoreResult<RasterBuffer> resize_raw(std::span<const std::uint8_t> source, std::uint64_t height,
                                                  std::uint64_t width, std::uint64_t channels,
                                                  RasterSize output, Interpolation interpolation, bool antialias,
                                                  ResamplerState& resampler, Bytes destination);

}  // namespace tessalumen
