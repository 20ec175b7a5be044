#pragma once
// Gaussian noise added to a uint8 HWC raster in place (kernels/noise.h gives
// the per-sample arithmetic).
//
// The deviates come from a noise stream seeded with the sampled noise seed
// itself (StreamRng::from_seed, not passed through stream_seed), restarted
// for every target, so every image target of a call receives the same
// sequence. Each deviate is rounded to f32 as it is stored in the block.
// Independent noise (one-channel rasters, and three-channel rasters with the
// per-channel flag) takes one deviate per byte in raster order; shared noise
// (three channels, flag clear) one per pixel in pixel order. The bytes or
// pixels are processed a block at a time: the block is filled, then applied.
// Deviates are consumed in raster order, so the block length never changes
// the result.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "transforms.h"

namespace tessalumen {

// Errors: "image dimensions overflow" (Invalid); "invalid raster buffer"
// (Invalid) when the raster does not hold height x width x channels bytes;
// "noise workspace allocation failed" (Runtime) for an empty block.
[[nodiscard]] CoreStatus add_gaussian_noise(std::span<std::uint8_t> raster, std::uint64_t height,
                                            std::uint64_t width, std::uint64_t channels,
                                            const sampled::GaussianNoise& noise, std::span<float> block);

}  // namespace tessalumen
