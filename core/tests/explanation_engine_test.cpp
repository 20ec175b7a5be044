// The explanation holds to what the engine does: for random pipelines in
// every mode and channel variant, the reported native-entry copy count and
// borrowed first step match what the image runs did, counted by the entry
// counters of test builds. Pipelines are drawn from the transforms whose
// image steps this build runs, so the test widens as operations land.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "random_stream.h"

#ifndef TESSALUMEN_ENGINE_COUNTERS
#error "the explanation check needs the entry counters of test builds"
#endif

namespace tessalumen {
namespace {

// The four modes; each trial draws one of them at random.
constexpr ExecutionMode ALL_MODES[] = {ExecutionMode::Reference, ExecutionMode::Compiled, ExecutionMode::StagedFresh,
                                       ExecutionMode::StagedReuse};

// Draws random valid steps from one seeded Mersenne Twister. The seed fixes every step,
// probability, layout, mode and raster size drawn through it.
class StepGenerator {
public:
    explicit StepGenerator(std::uint32_t seed) : rng_(seed) {}

    // One draw in four gives 0 and one in four gives 1. The other half is a value between 0.05 and
    // 0.95, so steps that always skip, always apply or sometimes apply all appear often.
    float probability() {
        switch (below(4)) {
            case 0: return 0.0f;
            case 1: return 1.0f;
            default: return real(0.05f, 0.95f);
        }
    }

    // A valid configuration of `kind` for small images, single-valued fills
    // and statistics so that gray images are accepted.
    TransformSpec step(TransformKind kind) {
        const float p = probability();
        const auto interpolation = below(2) ? Interpolation::Bilinear : Interpolation::Nearest;
        const auto border = below(2) ? BorderMode::Reflect101 : BorderMode::Constant;
        // One byte, which one-channel images accept.
        const Bytes fill = {static_cast<std::uint8_t>(below(256))};
        switch (kind) {
            case TransformKind::Resize: return config::Resize{p, side(), side(), interpolation, below(2) == 1};
            case TransformKind::LongestMaxSize: return config::LongestMaxSize{p, side(), interpolation, false};
            // Crop sides from 1 to 3, below the smallest raster side of 6 that the test draws.
            // Earlier resizes down to 2 can still leave a raster smaller than the crop.
            case TransformKind::RandomCrop: return config::RandomCrop{p, 1 + below(3), 1 + below(3)};
            case TransformKind::RandomResizedCrop:
                return config::RandomResizedCrop{p, side(), side(), {0.3f, 1}, {0.75f, 1.25f}, interpolation, true};
            case TransformKind::HorizontalFlip: return config::HorizontalFlip{p};
            case TransformKind::VerticalFlip: return config::VerticalFlip{p};
            case TransformKind::CenterCrop: return config::CenterCrop{p, 1 + below(3), 1 + below(3)};
            case TransformKind::PadIfNeeded:
                if (below(2)) return config::PadIfNeeded{p, side(), side(), {}, {}, PadPosition::Random, border, fill};
                // The other pad form, with both of its fields from 1 to 5, centred.
                return config::PadIfNeeded{p, {}, {}, 1 + below(5), 1 + below(5), PadPosition::Center, border, fill};
            case TransformKind::CoarseDropout:
                return config::CoarseDropout{p, {1, 3}, PixelExtent{1, 2}, FractionExtent{0.1f, 0.5f}, fill};
            case TransformKind::ColorJitter:
                return config::ColorJitter{p, {0.8f, 1.2f}, below(2) ? RealRange{1, 1} : RealRange{0.5f, 1.5f},
                                           {0.5f, 1.5f}, below(2) ? RealRange{0, 0} : RealRange{-0.1f, 0.1f}};
            case TransformKind::Affine:
                return config::Affine{p, {-20, 20}, {0.1f, 0.1f}, {0.9f, 1.1f}, {-5, 5, -5, 5}, interpolation, border,
                                      fill};
            case TransformKind::RandomRotation: return config::RandomRotation{p, {-30, 30}, interpolation, border, fill};
            case TransformKind::GaussianNoise: return config::GaussianNoise{p, {-2, 2}, {0, 8}, below(2) == 1};
            case TransformKind::Sharpen: return config::Sharpen{p, {0, 0.5f}, {0.5f, 1}};
            case TransformKind::Perspective: return config::Perspective{p, {0, 0.2f}, interpolation, border, fill};
            case TransformKind::GridDistortion:
                return config::GridDistortion{p, 1 + below(4), {-0.3f, 0.3f}, interpolation, border, fill};
            case TransformKind::GaussianBlur:
                return config::GaussianBlur{p, 3, below(2) ? RealRange{1, 1} : RealRange{0.5f, 1.5f}};
            case TransformKind::Grayscale: return config::Grayscale{p};
            case TransformKind::Invert: return config::Invert{p};
            case TransformKind::Solarize: return config::Solarize{p, static_cast<std::uint8_t>(below(256))};
            case TransformKind::Posterize: return config::Posterize{p, static_cast<std::uint8_t>(1 + below(8))};
            case TransformKind::Normalize: return config::Normalize{p, {0.5f}, {0.25f}, 255};
        }
        return config::Invert{p};
    }

    // A uniform integer from 0 to n - 1. Each call advances the shared generator.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    float real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    // Sides from 2 to 11 for resizes, resized crops and pads.
    std::uint64_t side() { return 2 + below(10); }

private:
    std::mt19937 rng_;
};

// Returns the compile result for the caller to assert on. hwc and chw set the layouts requested by
// the single image target.
CoreResult<CompiledPipeline> compile(std::vector<TransformSpec> steps, ExecutionMode mode, bool hwc, bool chw) {
    return ExecutionPlan::compile(
        PipelineSpec::with_target_requirements(std::move(steps), {TargetDescriptor{TargetRole::Image, 0, hwc, chw}}),
        mode);
}

// first_applied is true when the first sampled step is not skipped.
struct RunResult {
    CoreResult<ImageOutput> output;
    Workspace::EntryCounters counters;
    bool first_applied;
};

// Runs on constant bytes of 77 with samples seeded from 99 and key. The counters come from a
// workspace made for this call, so they count this run only.
RunResult run(const CompiledPipeline& pipeline, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
              std::uint64_t key) {
    const Bytes input(height * width * channels, 77);
    auto samples = sample_plans(pipeline.plans, height, width, stream_seed(99, key));
    // A sampling error becomes the output error, with zeroed counters, and the caller skips that
    // run.
    if (!samples) return {std::unexpected(samples.error()), {}, false};
    Workspace workspace;
    const auto& requirements = pipeline.requirements[0];
    auto output = pipeline.run_selected_image(input, height, width, *samples, workspace, requirements.hwc,
                                              requirements.chw, channels);
    // An empty sample list gives first_applied false, so an empty pipeline never counts as
    // applying a first step.
    return {std::move(output), workspace.entry_counters, !samples->empty() && !is_skipped(samples->front())};
}

TEST(ExplanationMatchesEngine, EntryCopiesAndBorrowedFirstSteps) {
    StepGenerator generator(2024);
    std::size_t runs = 0;
    std::size_t borrowed_runs = 0;
    // 600 trials of 0 to 3 drawn steps. A Normalize drawn before the last position is dropped, so
    // a pipeline can end up shorter than drawn.
    for (int trial = 0; trial < 600; ++trial) {
        std::vector<TransformSpec> steps;
        const std::uint64_t count = generator.below(4);
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto kind = static_cast<TransformKind>(generator.below(TRANSFORM_COUNT));
            // Normalize ends a pipeline.
            if (kind == TransformKind::Normalize && i + 1 != count) continue;
            steps.push_back(generator.step(kind));
        }
        // HWC is asked for in two draws of three. When it is not, CHW is forced on, so every run
        // requests at least one layout.
        const bool hwc = generator.below(3) != 0;
        const bool chw = !hwc || generator.below(2) == 1;
        const ExecutionMode mode = ALL_MODES[generator.below(4)];
        auto pipeline = compile(steps, mode, hwc, chw);
        ASSERT_TRUE(pipeline) << pipeline.error().message;

        for (std::uint64_t channels : {1u, 3u}) {
            // The explanation for this channel count. copies.at(0).count is its entry copy count
            // as text, and a first step of "borrowed-input" reports a borrowed read.
            const PipelineExplanation e = pipeline->explain_channels(channels);
            const std::string_view count_text = e.copies.at(0).count;
            const bool reports_borrowed = !e.steps.empty() && e.steps[0].input_materialization == "borrowed-input";
            for (std::uint64_t key = 0; key < 4; ++key) {
                // Heights and widths from 6 to 13, drawn from the same generator as the steps.
                const RunResult result = run(*pipeline, 6 + generator.below(8), 6 + generator.below(8), channels, key);
                // Sampling may refuse a crop larger than the raster the steps before left.
                if (!result.output) continue;
                ++runs;
                const std::string label = "trial " + std::to_string(trial) + ", " + std::to_string(channels) +
                                          " channels, key " + std::to_string(key) + ", mode " +
                                          std::string(e.mode) + ", copies " + std::string(count_text);
                // A reported "0-or-1" depends on whether the call applies the first step.
                const std::uint64_t copies = count_text == "0"   ? 0
                                             : count_text == "1" ? 1
                                                                 : (result.first_applied ? 0 : 1);
                // A borrowed read is expected only when the explanation reports one and the first
                // step really runs; a skipped first step reads nothing borrowed.
                const bool borrowed = reports_borrowed && result.first_applied;
                borrowed_runs += borrowed ? 1 : 0;
                // Both counters exist only in builds with TESSALUMEN_ENGINE_COUNTERS, which the
                // file requires at compile time.
                EXPECT_EQ(result.counters.input_copies, copies) << label;
                EXPECT_EQ(result.counters.borrowed_reads, borrowed ? 1u : 0u) << label;
            }
        }
    }
    // Enough runs, and both entry forms among them, for the check to mean something.
    EXPECT_GT(runs, 2000u);
    // At least 150 of the runs must have read the input in borrowed form.
    EXPECT_GT(borrowed_runs, 150u) << "of " << runs << " runs";
}

}  // namespace
}  // namespace tessalumen
