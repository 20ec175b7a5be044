// Blur, sharpen, noise and dropout operations against memcpy of their output
// bytes (against_memcpy.h), on 224 x 224 and 1920 x 1080 RGB rasters, each
// through the active kernel table; and the normal sampler on its own, in
// draws per second (`items_per_second`), one draw at a time and a block at a
// time, so the noise step can be read against the draws it has to make.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "against_memcpy.h"
#include "operations/filters/dropout.h"
#include "operations/filters/gaussian_blur.h"
#include "operations/filters/gaussian_noise.h"
#include "operations/filters/sharpen.h"
#include "plan/gaussian_kernel.h"
#include "random_stream.h"
#include "workspace.h"

namespace tessalumen {
namespace {

using bench::against_memcpy;

constexpr std::uint64_t RGB = 3;

struct Raster {
    std::uint64_t height, width;
    Bytes bytes;
};

Raster random_rgb(const benchmark::State& state) {
    const auto height = static_cast<std::uint64_t>(state.range(0));
    const auto width = static_cast<std::uint64_t>(state.range(1));
    std::mt19937_64 rng(height * width);
    Bytes bytes(height * width * RGB);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return {height, width, std::move(bytes)};
}

void blur(benchmark::State& state, std::uint64_t kernel_size, float sigma) {
    Raster r = random_rgb(state);
    const GaussianKernel kernel = *make_gaussian_kernel(kernel_size, sigma);
    BlurTemporary temporary;
    against_memcpy(state, r.bytes.size(), [&] {
        auto status = gaussian_blur_in_place(r.bytes, r.height, r.width, RGB, kernel, temporary);
        benchmark::DoNotOptimize(status);
    });
}

// The 5 x 5 path, and the general path with seven taps.
void BM_GaussianBlur5(benchmark::State& state) { blur(state, 5, 2.0f); }
void BM_GaussianBlur7(benchmark::State& state) { blur(state, 7, 1.5f); }

void BM_Sharpen(benchmark::State& state) {
    const Raster r = random_rgb(state);
    Bytes output(r.bytes.size());
    against_memcpy(state, r.bytes.size(), [&] {
        auto result = sharpen_raw(r.bytes, r.height, r.width, RGB, std::move(output), 0.35f, 0.75f);
        output = std::move(result->data);
    });
}

void noise(benchmark::State& state, bool per_channel) {
    Raster r = random_rgb(state);
    Workspace workspace;
    const std::span<float> block = *workspace.noise_block();
    sampled::GaussianNoise sample{1, 0.0f, 0.44f * 255.0f, per_channel};
    against_memcpy(state, r.bytes.size(), [&] {
        ++sample.noise_seed;
        auto status = add_gaussian_noise(r.bytes, r.height, r.width, RGB, sample, block);
        benchmark::DoNotOptimize(status);
    });
    const std::uint64_t draws = per_channel ? r.bytes.size() : r.height * r.width;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * draws));
}

// One deviate per sample, and one per pixel.
void BM_GaussianNoiseIndependent(benchmark::State& state) { noise(state, true); }
void BM_GaussianNoiseShared(benchmark::State& state) { noise(state, false); }

// The draws of independent noise on the raster, without applying them, a
// block at a time through `fill(stream, block)`.
template <class Fill>
void normal_draws(benchmark::State& state, Fill&& fill) {
    const Raster r = random_rgb(state);
    std::vector<float> block(Workspace::NOISE_BLOCK_LENGTH);
    StreamRng stream = StreamRng::from_seed(1);
    against_memcpy(state, r.bytes.size(), [&] {
        for (std::uint64_t done = 0; done < r.bytes.size(); done += block.size()) {
            const std::uint64_t n = std::min<std::uint64_t>(block.size(), r.bytes.size() - done);
            fill(stream, std::span<float>(block).first(n));
        }
        benchmark::DoNotOptimize(block.data());
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes.size()));
}

void BM_NormalDrawsInBlocks(benchmark::State& state) {
    normal_draws(state, [](StreamRng& stream, std::span<float> values) { stream.fill_standard_normal(values); });
}

void BM_NormalDrawsOneAtATime(benchmark::State& state) {
    normal_draws(state, [](StreamRng& stream, std::span<float> values) {
        for (float& v : values) v = static_cast<float>(stream.standard_normal());
    });
}

// Four holes of a tenth of each side.
void BM_CoarseDropout(benchmark::State& state) {
    Raster r = random_rgb(state);
    const std::uint64_t h = r.height / 10;
    const std::uint64_t w = r.width / 10;
    const sampled::CoarseDropout dropout{{0, 0, 0},
                                         {{0, 0, h, w}, {h, 3 * w, h, w}, {5 * h, 5 * w, h, w}, {9 * h, 9 * w, h, w}}};
    against_memcpy(state, r.bytes.size(), [&] {
        auto status = fill_dropout_holes(r.bytes, r.height, r.width, RGB, dropout);
        benchmark::DoNotOptimize(status);
    });
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({224, 224})->Args({1080, 1920})->UseManualTime(); }

BENCHMARK(BM_GaussianBlur5)->Apply(sizes);
BENCHMARK(BM_GaussianBlur7)->Apply(sizes);
BENCHMARK(BM_Sharpen)->Apply(sizes);
BENCHMARK(BM_GaussianNoiseIndependent)->Apply(sizes);
BENCHMARK(BM_GaussianNoiseShared)->Apply(sizes);
BENCHMARK(BM_NormalDrawsInBlocks)->Apply(sizes);
BENCHMARK(BM_NormalDrawsOneAtATime)->Apply(sizes);
BENCHMARK(BM_CoarseDropout)->Apply(sizes);

}  // namespace
}  // namespace tessalumen
