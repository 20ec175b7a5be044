// Colour operations against memcpy of the same output bytes (against_memcpy.h),
// on 224 x 224 and 1024 x 1024 RGB rasters of random bytes.
//
// `Op` cases run what the engine runs for the step (in place on a raster that
// keeps being transformed, which does not change the work done); `Loop` cases
// run one kernel-table entry.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "against_memcpy.h"
#include "kernels/kernel_table.h"
#include "operations/color/byte_maps.h"
#include "operations/color/color_stage.h"
#include "operations/color/color_stages.h"
#include "operations/color/composed_jitter.h"

namespace tessalumen {
namespace {

using Clock = std::chrono::steady_clock;

Bytes random_rgb(std::uint64_t side) {
    std::mt19937_64 rng(side);
    Bytes bytes(side * side * 3);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

using bench::against_memcpy;

// Brightness 1.3, contrast 0.8, saturation 1.2 and, when `hue`, a hue shift
// of 0.05, in an order that puts contrast third (two passes over the raster).
sampled::ColorJitter jitter_sample(bool hue) {
    return {1.3f, 0.8f, 1.2f, hue ? 0.05f : 0.0f, {2, 0, 1, 3}, hue};
}

void BM_ColorJitterStagedOp(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    const auto sample = jitter_sample(true);
    against_memcpy(state, raster.size(), [&] {
        auto status = apply_jitter_stages(raster, 3, sample);
        benchmark::DoNotOptimize(status);
    });
}

void BM_ColorJitterComposedOp(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    const auto sample = jitter_sample(false);
    against_memcpy(state, raster.size(), [&] {
        auto status = apply_composed_jitter(raster, 3, sample);
        benchmark::DoNotOptimize(status);
    });
}

void BM_HueLoop(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    const kernels::KernelTable& table = kernels::active_kernels();
    against_memcpy(state, raster.size(), [&] { table.adjust_hue(raster.data(), side * side, 0.05f); });
}

void BM_Q14RgbLoop(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    const auto record = std::get<kernels::color::Q14Matrix>(*color_stage(ColorStageCode::Saturation, jitter_sample(false)));
    const kernels::KernelTable& table = kernels::active_kernels();
    against_memcpy(state, raster.size(), [&] { table.apply_q14_rgb(raster.data(), side * side, record); });
}

void BM_ChannelSumsRgbLoop(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const Bytes raster = random_rgb(side);
    const kernels::KernelTable& table = kernels::active_kernels();
    against_memcpy(state, raster.size(), [&] {
        ChannelSums sums{};
        table.add_channel_sums_rgb(raster.data(), side * side, sums);
        benchmark::DoNotOptimize(sums);
    });
}

void BM_GrayscaleOp(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    against_memcpy(state, raster.size(), [&] { grayscale_in_place(raster, 3); });
}

void BM_SolarizeInPlaceOp(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    against_memcpy(state, raster.size(), [&] {
        auto status = apply_byte_map(raster, raster, kernels::point::ByteMapMode::Solarize, 128);
        benchmark::DoNotOptimize(status);
    });
}

// The borrowed first step: from the caller's raster into another buffer.
void BM_PosterizeIntoOp(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const Bytes source = random_rgb(side);
    Bytes destination(source.size());
    against_memcpy(state, source.size(), [&] {
        auto status = apply_byte_map(source, destination, kernels::point::ByteMapMode::Posterize, 4);
        benchmark::DoNotOptimize(status);
    });
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(224)->Arg(1024)->UseManualTime(); }

BENCHMARK(BM_ColorJitterStagedOp)->Apply(sizes);
BENCHMARK(BM_ColorJitterComposedOp)->Apply(sizes);
BENCHMARK(BM_HueLoop)->Apply(sizes);
BENCHMARK(BM_Q14RgbLoop)->Apply(sizes);
BENCHMARK(BM_ChannelSumsRgbLoop)->Apply(sizes);
BENCHMARK(BM_GrayscaleOp)->Apply(sizes);
BENCHMARK(BM_SolarizeInPlaceOp)->Apply(sizes);
BENCHMARK(BM_PosterizeIntoOp)->Apply(sizes);

}  // namespace
}  // namespace tessalumen
