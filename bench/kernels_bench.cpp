// Layout kernels against memcpy of the same output bytes (against_memcpy.h),
// on 224 x 224 and 1024 x 1024 RGB rasters.
//
// Variants: `Op` is the operation the engine calls (allocating its result
// where the operation does); `Loop` is the active kernel table's inner loop
// writing into a preallocated buffer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "against_memcpy.h"
#include "kernels/kernel_table.h"
#include "kernels/layout.h"
#include "operations/crop_pad_flip/geometry.h"
#include "operations/normalize/layouts.h"

namespace tessalumen {
namespace {

using bench::against_memcpy;

// Seeds the generator with the side length, so each size gets the same bytes on every run. The
// buffer holds side*side*3 interleaved RGB bytes, e.g. 150528 for 224.
Bytes random_rgb(std::uint64_t side) {
    std::mt19937_64 rng(side);
    Bytes bytes(side * side * 3);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// The same raster is flipped on every iteration, so it alternates between mirrored and original,
// which does not change the work per call.
void BM_HorizontalFlipRgbInPlace(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    Bytes raster = random_rgb(side);
    against_memcpy(state, raster.size(), [&] {
        auto status = horizontal_flip(raster, side, side, 3);
        benchmark::DoNotOptimize(status);
    });
}

void BM_HwcToChwU8Op(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const Bytes raster = random_rgb(side);
    // The Op variant allocates its planar result inside the timed lambda, so that allocation
    // counts against the memcpy baseline.
    against_memcpy(state, raster.size(), [&] {
        auto planar = channels_u8_to_chw(raster, side, side, 3);
        benchmark::DoNotOptimize(planar);
    });
}

void BM_HwcToChwU8Loop(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const Bytes raster = random_rgb(side);
    Bytes planar(raster.size());
    const kernels::KernelTable& table = kernels::active_kernels();
    // The Loop variant writes into `planar`, allocated once outside the timing, and is given a
    // pixel count (side*side) rather than a byte count.
    against_memcpy(state, raster.size(), [&] {
        table.hwc_u8_to_chw(raster.data(), planar.data(), side * side);
        benchmark::DoNotOptimize(planar.data());
    });
}

// Per-channel mean and standard deviation, applied to values scaled by 255.0.
constexpr std::array<float, 3> MEAN = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> STD = {0.229f, 0.224f, 0.225f};

void BM_NormalizeToChwF32Op(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const Bytes raster = random_rgb(side);
    // The baseline is a memcpy of the float output, four times the input bytes, e.g. 224*224*3*4 =
    // 602112 bytes.
    against_memcpy(state, raster.size() * sizeof(float), [&] {
        auto values = normalize_channels_to_chw(raster, side, side, MEAN, 255.0f, STD);
        benchmark::DoNotOptimize(values);
    });
}

void BM_NormalizeToChwF32Loop(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const Bytes raster = random_rgb(side);
    std::vector<float> values(raster.size());
    // The constants are computed once, outside the timed lambda, so only the table's loop is
    // measured.
    const auto constants = kernels::layout::normalize_constants(MEAN, STD, 255.0f);
    const kernels::KernelTable& table = kernels::active_kernels();
    against_memcpy(state, raster.size() * sizeof(float), [&] {
        table.normalize_hwc_to_chw(raster.data(), values.data(), side * side, constants);
        benchmark::DoNotOptimize(values.data());
    });
}

// UseManualTime makes the reported time the kernel's own SetIterationTime values, excluding the
// memcpy done in each iteration.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(224)->Arg(1024)->UseManualTime(); }

BENCHMARK(BM_HorizontalFlipRgbInPlace)->Apply(sizes);
BENCHMARK(BM_HwcToChwU8Op)->Apply(sizes);
BENCHMARK(BM_HwcToChwU8Loop)->Apply(sizes);
BENCHMARK(BM_NormalizeToChwF32Op)->Apply(sizes);
BENCHMARK(BM_NormalizeToChwF32Loop)->Apply(sizes);

}  // namespace
}  // namespace tessalumen
