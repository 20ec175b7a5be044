#pragma once
// ColorJitter stage by stage: the sampled stages applied one after another,
// each rounding every pixel to 8 bits before the next one reads it.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "color_stage.h"

namespace tessalumen {

// Applies `stages` in list order to every pixel of the raster (`channels` 1
// or 3; a hue stage leaves one channel unchanged). With `sums`, adds the
// final bytes of every pixel to them. With no stages it only sums. The raster
// is walked in blocks small enough to stay in the first-level cache, each
// block passing through every stage before the next block is read.
void apply_color_stages(std::span<std::uint8_t> raster, std::uint64_t channels, std::span<const ColorStage> stages,
                        ChannelSums* sums);

// Stage-by-stage ColorJitter. The active stages are those of the sampled
// order whose factor is not exactly 1 (brightness, contrast, saturation) or
// whose shift is not 0 (hue); on one channel only brightness and contrast act.
// Without a contrast stage all records are applied in one pass. With one at
// position k, the stages before it are applied while summing the channels
// (k = 0 only sums the input), the contrast record is built from those sums,
// and it is applied with the stages after it in a second pass.
[[nodiscard]] CoreStatus apply_jitter_stages(std::span<std::uint8_t> raster, std::uint64_t channels,
                                             const sampled::ColorJitter& sample);

}  // namespace tessalumen
