#pragma once
// The stage records of ColorJitter and how each stage's map is built.
//
// A linear stage is a 3x3 matrix (output channel by input channel) and one
// offset shared by the three channels, formed in f32 and, for the f64
// fallback, as the same values widened to f64 with an offset computed in f64.
// Its record is the Q14 form when quantize_safe_q14 accepts it, else the F64
// form; a hue stage keeps its shift. A one-channel raster reads only the first
// diagonal entry and the offset of a linear record.
//
// Stage maps, with u = 1 - factor (products and sums in f32, in this order):
//   brightness b:       b I, offset 0
//   contrast c, mean g: c I, offset (1 - c) g
//   saturation s:       row r = s [r = c] + w_c u over columns c, with the gray
//                       weights w = (0.299, 0.587, 0.114), each w_c u formed
//                       first; offset 0
//   hue h:              the shift h

#include <array>
#include <cstdint>
#include <variant>

#include "../../error.h"
#include "../../kernels/color.h"
#include "transforms.h"

namespace tessalumen {

inline constexpr const char* JITTER_ORDER_MESSAGE = "sampled ColorJitter order is not a permutation of its stages";
inline constexpr const char* CONTRAST_NEEDS_MEAN_MESSAGE = "a contrast stage is built from the raster's mean";

// The gray weights, in both precisions.
inline constexpr std::array<float, 3> GRAY_WEIGHTS_F32 = {0.299f, 0.587f, 0.114f};
inline constexpr std::array<double, 3> GRAY_WEIGHTS_F64 = {0.299, 0.587, 0.114};

enum class ColorStageCode : std::uint8_t {
    Brightness = sampled::JITTER_BRIGHTNESS,
    Contrast = sampled::JITTER_CONTRAST,
    Saturation = sampled::JITTER_SATURATION,
    Hue = sampled::JITTER_HUE,
};

struct HueShift {
    float shift;  // fraction of a full turn
};

using ColorStage = std::variant<kernels::color::Q14Matrix, kernels::color::F64Matrix, HueShift>;

// Running channel sums (R, G, B; a one-channel raster uses the first).
using ChannelSums = std::array<std::uint64_t, 3>;

// A linear map in f32 and its f64 counterpart.
struct LinearMap {
    std::array<float, 9> matrix;
    float offset;
    std::array<double, 9> matrix64;
    double offset64;
};

// The Q14 record of `map` when it is safe, else its F64 record.
[[nodiscard]] ColorStage linear_record(const LinearMap& map);

// The saturation matrix of factor s in f32 (row-major).
[[nodiscard]] std::array<float, 9> saturation_matrix(float saturation);

// The record of a brightness, saturation or hue stage with the sampled
// factors. Contrast records need the raster's mean (contrast_stage_*); asking
// for one here is an internal error (Runtime).
[[nodiscard]] CoreResult<ColorStage> color_stage(ColorStageCode code, const sampled::ColorJitter& factors);

// Contrast c of an RGB raster of N pixels with channel sums (sR, sG, sB):
//   f32 mean g = ((f32)sB * 0.114 / N) + (((f32)sG * 0.587 / N) + ((f32)sR * 0.299 / N))
//   f64 offset (1 - c) * ((sB * 0.114 + (sG * 0.587 + sR * 0.299)) / N)
[[nodiscard]] ColorStage contrast_stage_rgb(float contrast, const ChannelSums& sums, std::uint64_t pixel_count);
// Contrast c of a one-channel raster: mean (f32)sum / (f32)N, offset mean * (1 - c)
// (f64: the same in f64).
[[nodiscard]] ColorStage contrast_stage_gray(float contrast, std::uint64_t sum, std::uint64_t sample_count);

// The sampled order as stage codes, checked to be a permutation of the four.
[[nodiscard]] CoreResult<std::array<ColorStageCode, 4>> stage_order(const sampled::ColorJitter& sample);

}  // namespace tessalumen
