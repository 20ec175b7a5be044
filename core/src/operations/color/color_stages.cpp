/*
 * Applies the ColorJitter stages to an 8-bit raster of one or three channels, one stage record
 * after another. apply_color_stages sends each cache-sized block through every record using the
 * active kernel table, and can also sum the block's final bytes. apply_jitter_stages builds the
 * records from the sampled order. Contrast needs the image's mean at its own position, so the work
 * is split in two: a summing pass up to contrast, then a pass that starts with the contrast record
 * built from those sums.
 */
#include "operations/color/color_stages.h"

#include <algorithm>
#include <array>

#include "kernels/kernel_table.h"

namespace tessalumen {
namespace {

constexpr std::uint64_t RGB = 3;
// 1024 pixels: 3 KiB of RGB, which every stage of a block finds in L1.
constexpr std::uint64_t BLOCK_PIXELS = 1024;

// At most one record per stage code, so no allocation.
struct StageList {
    // Filled by push in call order, and only the first count entries are live; apply_jitter_stages
    // pushes at most four records into any one list.
    std::array<ColorStage, 4> records{};
    std::size_t count = 0;

    void push(ColorStage record) { records[count++] = record; }
    [[nodiscard]] std::span<const ColorStage> view() const { return {records.data(), count}; }
};

// Brightness and contrast are checked on every channel count, but saturation and hue only on
// three, so on one channel those two never produce a record.
bool is_active(ColorStageCode code, const sampled::ColorJitter& s, std::uint64_t channels) {
    switch (code) {
        case ColorStageCode::Brightness: return s.brightness != 1.0f;
        case ColorStageCode::Contrast: return s.contrast != 1.0f;
        case ColorStageCode::Saturation: return channels == RGB && s.saturation != 1.0f;
        case ColorStageCode::Hue: return channels == RGB && s.hue != 0.0f;
    }
    return false;
}

void apply_record(const ColorStage& stage, std::uint8_t* block, std::uint64_t pixels, std::uint64_t channels,
                  const kernels::KernelTable& k) {
    const bool rgb = channels == RGB;
    if (const auto* q14 = std::get_if<kernels::color::Q14Matrix>(&stage)) {
        // A Q14 matrix with a uniform diagonal, or any Q14 on one channel, goes to the per-sample
        // kernel over pixels * channels bytes, treating every byte alike; otherwise the 3x3 kernel
        // runs per pixel.
        if (!rgb || kernels::color::is_uniform_diagonal(*q14)) {
            k.apply_q14_gray(block, pixels * channels, *q14);
        } else {
            k.apply_q14_rgb(block, pixels, *q14);
        }
    } else if (const auto* f64 = std::get_if<kernels::color::F64Matrix>(&stage)) {
        (rgb ? kernels::color::apply_f64_rgb : kernels::color::apply_f64_gray)(block, pixels, *f64);
    } else if (rgb) {
        // Only a HueShift can remain in the variant here, and on one channel it is skipped.
        k.adjust_hue(block, pixels, std::get<HueShift>(stage).shift);
    }
}

}  // namespace

void apply_color_stages(std::span<std::uint8_t> raster, std::uint64_t channels, std::span<const ColorStage> stages,
                        ChannelSums* sums) {
    if (stages.empty() && sums == nullptr) return;
    const kernels::KernelTable& k = kernels::active_kernels();
    const std::uint64_t pixel_count = raster.size() / channels;
    // Example: 2500 pixels give blocks of 1024, 1024 and 452. Each block passes through all stages
    // before its sums are added, so the sums see the output of the last stage.
    for (std::uint64_t first = 0; first < pixel_count; first += BLOCK_PIXELS) {
        const std::uint64_t pixels = std::min(BLOCK_PIXELS, pixel_count - first);
        std::uint8_t* block = raster.data() + first * channels;
        for (const ColorStage& stage : stages) apply_record(stage, block, pixels, channels, k);
        if (sums == nullptr) continue;
        if (channels == RGB) {
            k.add_channel_sums_rgb(block, pixels, *sums);
        } else {
            k.add_channel_sum_gray(block, pixels, (*sums)[0]);
        }
    }
}

CoreStatus apply_jitter_stages(std::span<std::uint8_t> raster, std::uint64_t channels,
                               const sampled::ColorJitter& sample) {
    const auto order = CORE_TRY(stage_order(sample));
    const std::uint64_t pixel_count = raster.size() / channels;
    if (pixel_count == 0) return {};
    StageList before;
    StageList after;
    bool contrast = false;
    for (const ColorStageCode code : order) {
        if (!is_active(code, sample, channels)) continue;
        if (code == ColorStageCode::Contrast) {
            contrast = true;
            continue;
        }
        (contrast ? after : before).push(CORE_TRY(color_stage(code, sample)));
    }
    if (!contrast) {
        apply_color_stages(raster, channels, before.view(), nullptr);
        return {};
    }
    ChannelSums sums{};
    apply_color_stages(raster, channels, before.view(), &sums);
    StageList rest;
    // The contrast record is built from the sums of the image as it stands after the earlier
    // stages, and it runs first in the second pass.
    rest.push(channels == RGB ? contrast_stage_rgb(sample.contrast, sums, pixel_count)
                              : contrast_stage_gray(sample.contrast, sums[0], pixel_count));
    for (const ColorStage& stage : after.view()) rest.push(stage);
    apply_color_stages(raster, channels, rest.view(), nullptr);
    return {};
}

}  // namespace tessalumen
