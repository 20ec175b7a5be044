#pragma once
// ColorJitter as one composed map: the brightness, contrast and saturation
// stages folded into a single linear map that touches every pixel once.
//
// Starting from the identity (matrix I, offset vector 0), each stage in the
// sampled order whose factor is not exactly 1 updates the map; hue is skipped
// (the composed path runs only when the hue stage is inactive):
//   brightness b: M = b M, o = b o
//   contrast c:   g = w . (M mu + o), from the input's channel means
//                 mu_k = sum_k / N; then M = c M, o_r = c o_r + (1 - c) g
//   saturation s: M = S M, o = S o, with S the saturation matrix
// One channel keeps a scale a and an offset o instead: brightness multiplies
// both, contrast takes g = a mu + o.
//
// The f32 operation order, fixed here because a different order can move a
// Q14 coefficient by one unit:
//   (M mu + o)_r = ((M_r0 mu_0 + M_r1 mu_1) + M_r2 mu_2) + o_r
//   g            = w_2 y_2 + (w_1 y_1 + w_0 y_0)     (y = M mu + o; the
//                  order of the stage-by-stage contrast mean)
//   c o_r + (1 - c) g, each product rounded before the sum
//   (S M)_rc     = ((S_r0 M_0c + S_r1 M_1c) + S_r2 M_2c), likewise S o
//   one channel: g = a mu + o, then c o + (1 - c) g
// The map is quantized to Q14 with the red channel's offset (the three
// offsets are equal up to rounding). When that is not safe, the composition
// is repeated in f64 (factors, means and weights in f64, S as its f32 values
// widened) and applied in f64. Rounding to 8 bits thus happens once, and the
// contrast mean is the one predicted from the input; the result can differ
// from the stage-by-stage path by rounding.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "color_stage.h"

namespace tessalumen {

// The record of the composed map of an RGB raster of N pixels whose channel
// sums are `sums` (read only when contrast is not 1).
[[nodiscard]] CoreResult<ColorStage> composed_rgb_record(const sampled::ColorJitter& sample, const ChannelSums& sums,
                                                         std::uint64_t pixel_count);
// The same for a one-channel raster of N samples with sum `sum`: only
// brightness and contrast act.
[[nodiscard]] CoreResult<ColorStage> composed_gray_record(const sampled::ColorJitter& sample, std::uint64_t sum,
                                                          std::uint64_t sample_count);

// Composes and applies the map to the raster (`channels` 1 or 3); a raster is
// read once more beforehand to sum its channels when contrast is not 1. With
// every factor exactly 1 the raster is left untouched.
[[nodiscard]] CoreStatus apply_composed_jitter(std::span<std::uint8_t> raster, std::uint64_t channels,
                                               const sampled::ColorJitter& sample);

}  // namespace tessalumen
