// Blur, sharpen, noise and dropout steps inside whole pipelines: the same
// bytes in every execution mode and on every kernel tier, noise reproduced
// from the seed and key alone, and the scratch each mode takes from the
// workspace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "kernel_tier.h"
#include "reference_support.h"
#include "random_stream.h"

namespace tessalumen {
namespace {

using testing_support::random_raster;
using testing_support::to_byte;

// The output of every execution mode is compared against the others.
constexpr ExecutionMode ALL_MODES[] = {ExecutionMode::Reference, ExecutionMode::Compiled, ExecutionMode::StagedFresh,
                                       ExecutionMode::StagedReuse};
// The pipeline seed. It is combined with each call's key through stream_seed, so the key alone
// tells calls apart.
constexpr std::uint64_t SEED = 2718;

// Wraps the steps in a spec with a single image target and compiles it for the given mode. A
// compile error is reported with its message.
CompiledPipeline compile(std::vector<TransformSpec> steps, ExecutionMode mode) {
    auto spec = PipelineSpec::with_target_requirements(std::move(steps),
                                                       {TargetDescriptor{TargetRole::Image, 0, true, false}});
    auto compiled = ExecutionPlan::compile(std::move(spec), mode);
    EXPECT_TRUE(compiled) << compiled.error().message;
    return std::move(*compiled);
}

// Draws every step's parameters for this raster size from the stream derived from SEED and key.
// The same pipeline, size and key always give the same samples.
std::vector<SampledTransform> sample(const CompiledPipeline& pipeline, std::uint64_t height, std::uint64_t width,
                                     std::uint64_t key) {
    auto samples = sample_plans(pipeline.plans, height, width, stream_seed(SEED, key));
    EXPECT_TRUE(samples) << samples.error().message;
    return std::move(*samples);
}

// Samples the pipeline for this call, then runs it on the image. On success it returns the
// output's byte data, and errors are passed through unchanged.
CoreResult<Bytes> run(const CompiledPipeline& pipeline, const Bytes& input, std::uint64_t height, std::uint64_t width,
                      std::uint64_t channels, std::uint64_t key, Workspace& workspace) {
    auto out = pipeline.run_selected_image(input, height, width, sample(pipeline, height, width, key), workspace, true,
                                           false, channels);
    if (!out) return std::unexpected(out.error());
    return std::get<Bytes>(out->hwc->data);
}

// Shared by the dropout pipelines below and by the hole-outside-the-raster test.
const config::CoarseDropout DROPOUT{1.0f, {2, 5}, FractionExtent{0.1f, 0.4f}, PixelExtent{1, 9}, {9, 99, 199}};

// For each pipeline, channel count, size and key, the first tier and mode to run sets the
// baseline. Every other combination must match it byte for byte.
TEST(FilterPipelines, EveryModeAndTierGivesTheSameBytes) {
    const std::vector<std::vector<TransformSpec>> pipelines = {
        // Sharpen first: compiled mode reads the caller's input.
        {config::Sharpen{1.0f, {0.2f, 0.9f}, {0.5f, 1.0f}}, config::GaussianBlur{1.0f, 5, {1.0f, 1.0f}}},
        {config::GaussianBlur{1.0f, 5, {0.5f, 2.5f}}, config::Sharpen{0.5f, {1.0f, 1.0f}, {0.0f, 3.0f}}},
        {config::GaussianNoise{1.0f, {-5.0f, 5.0f}, {0.0f, 40.0f}, true}, DROPOUT},
        {DROPOUT, config::GaussianNoise{1.0f, {0.0f, 0.0f}, {10.0f, 10.0f}, false},
         config::GaussianBlur{1.0f, 7, {1.5f, 1.5f}}},
        {config::GaussianBlur{1.0f, 3, {0.3f, 1.2f}}, config::HorizontalFlip{0.5f},
         config::Sharpen{1.0f, {0.0f, 1.0f}, {0.0f, 1.0f}}},
    };
    for (std::size_t p = 0; p < pipelines.size(); ++p) {
        for (const std::uint64_t channels : {1u, 3u}) {
            for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{17, 23}, {4, 67}, {40, 31}}) {
                const Bytes input = random_raster(height * width * channels, height + width);
                for (const std::uint64_t key : {0u, 1u, 2u}) {
                    // Reset for every key, so outputs are only compared between runs that sampled
                    // identical parameters.
                    std::optional<Bytes> baseline;
                    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
                        testing_support::ScopedKernelTier forced(tier);
                        for (const ExecutionMode mode : ALL_MODES) {
                            const std::string label = "pipeline " + std::to_string(p) + ", " +
                                                      std::to_string(channels) + " channels, " +
                                                      std::to_string(height) + "x" + std::to_string(width) + ", key " +
                                                      std::to_string(key) + ", " +
                                                      std::string(execution_mode_name(mode)) + ", " +
                                                      std::string(kernels::kernel_tier_name(tier));
                            // Each run gets a fresh workspace, so no run sees scratch left by
                            // another.
                            Workspace workspace;
                            auto out = run(compile(pipelines[p], mode), input, height, width, channels, key, workspace);
                            ASSERT_TRUE(out) << label << ": " << out.error().message;
                            if (!baseline) baseline = *out;
                            EXPECT_EQ(*out, *baseline) << label;
                        }
                    }
                }
            }
        }
    }
}

// The noise of a call follows from the pipeline seed and the call key alone:
// the step's sampled seed starts a fresh stream whose deviates, rounded to
// f32, are added in the stated order.
TEST(FilterPipelines, NoiseIsReproducedFromTheSeedAndKey) {
    constexpr std::uint64_t H = 19, W = 37;
    const Bytes input = random_raster(H * W * 3, 1);
    // With per_channel set, every channel draws its own deviate. Otherwise one deviate per pixel
    // is shared by all three channels. The stream is therefore consumed three times per pixel in
    // the first case and once in the second.
    for (const bool per_channel : {true, false}) {
        const CompiledPipeline pipeline = compile({config::GaussianNoise{1.0f, {-2.0f, 2.0f}, {5.0f, 30.0f}, per_channel}},
                                                  ExecutionMode::Compiled);
        for (const std::uint64_t key : {0u, 41u}) {
            const auto samples = sample(pipeline, H, W, key);
            // The pipeline has a single step, so the first sample is the noise step.
            const auto& noise = std::get<sampled::GaussianNoise>(samples[0]);
            // A new stream from the sampled noise seed lets the expected bytes be rebuilt without
            // running the pipeline.
            StreamRng stream = StreamRng::from_seed(noise.noise_seed);
            Bytes expected = input;
            for (std::size_t p = 0; p < H * W; ++p) {
                // The shared deviate is drawn once per pixel, before its channels. In per-channel
                // mode none is drawn here, so the stream order matches one deviate per channel.
                const auto shared = per_channel ? 0.0f : static_cast<float>(stream.standard_normal());
                for (std::size_t c = 0; c < 3; ++c) {
                    std::uint8_t& b = expected[p * 3 + c];
                    if (per_channel) {
                        const auto z = static_cast<float>(stream.standard_normal());
                        // Float addition is not associative, so the reference keeps each mode's
                        // order exactly. Per channel computes (b + mean) + std * z, while the
                        // shared form computes b + (std * shared + mean).
                        b = to_byte((static_cast<float>(b) + noise.mean) + noise.std * z);
                    } else {
                        b = to_byte(static_cast<float>(b) + (noise.std * shared + noise.mean));
                    }
                }
            }
            Workspace workspace;
            auto out = run(pipeline, input, H, W, 3, key, workspace);
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(*out, expected) << "per channel " << per_channel << ", key " << key;
        }
    }
}

// Blur temporary and noise block: taken from the workspace when buffers are
// reused, the blur's made per step in staged-fresh; a second call of the
// same size grows nothing.
TEST(FilterPipelines, ScratchComesFromTheWorkspaceWhereReused) {
    constexpr std::uint64_t H = 30, W = 20;
    const Bytes input = random_raster(H * W * 3, 2);
    for (const ExecutionMode mode : ALL_MODES) {
        const CompiledPipeline pipeline = compile(
            {config::GaussianBlur{1.0f, 5, {0.5f, 2.0f}}, config::GaussianNoise{1.0f, {0.0f, 0.0f}, {3.0f, 3.0f}, true}},
            mode);
        Workspace workspace;
        ASSERT_TRUE(run(pipeline, input, H, W, 3, 0, workspace));
        const RetainedCapacities first = workspace.retained_capacities();
        // Every mode except StagedFresh is expected to take the blur temporary from the workspace.
        const bool reuse = mode != ExecutionMode::StagedFresh;
        // When reused, the blur temporary holds one value per byte of the image: 30 * 20 * 3 =
        // 1800.
        EXPECT_EQ(first.blur_values, reuse ? H * W * 3 : 0) << execution_mode_name(mode);
        // The noise block has the same fixed length in every mode.
        EXPECT_EQ(first.noise_values, Workspace::NOISE_BLOCK_LENGTH) << execution_mode_name(mode);
        // A second call at the same size with a different key must not grow either buffer.
        ASSERT_TRUE(run(pipeline, input, H, W, 3, 1, workspace));
        const RetainedCapacities second = workspace.retained_capacities();
        EXPECT_EQ(second.blur_values, first.blur_values) << execution_mode_name(mode);
        EXPECT_EQ(second.noise_values, first.noise_values) << execution_mode_name(mode);
    }
}

TEST(FilterPipelines, DropoutHoleOutsideTheRasterFailsTheRun) {
    const CompiledPipeline pipeline = compile({DROPOUT}, ExecutionMode::Reference);
    // Hand-built samples skip sampling. The second hole starts at row 3 with height 2, reaching
    // row 5 of a 4-row raster.
    const std::vector<SampledTransform> samples = {sampled::CoarseDropout{{1, 2, 3}, {{0, 0, 2, 2}, {3, 0, 2, 2}}}};
    const Bytes input(4 * 4 * 3, 0);
    Workspace workspace;
    auto out = pipeline.run_selected_image(input, 4, 4, samples, workspace, true, false, 3);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, CoreErrorKind::Runtime);
    EXPECT_EQ(out.error().message, "sampled dropout hole exceeds input");
}

}  // namespace
}  // namespace tessalumen
