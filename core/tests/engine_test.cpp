// The image step loop: equal results in every execution mode and on every
// kernel tier, the buffer discipline of each mode, the terminal Normalize
// paths, and the errors of samples that do not fit the pipeline or raster.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "example_steps.h"
#include "kernel_tier.h"
#include "random_stream.h"

namespace tessalumen {
namespace {

// The four execution modes. Reference comes first, so in EveryModeAndTierGivesTheSameResult the
// baseline is always a Reference run.
constexpr ExecutionMode ALL_MODES[] = {ExecutionMode::Reference, ExecutionMode::Compiled, ExecutionMode::StagedFresh,
                                       ExecutionMode::StagedReuse};

// Wraps the steps in a spec with a single image target, index 0, that asks for both HWC and CHW,
// then compiles it in the given mode. A failed compile is reported with its error message.
CompiledPipeline compile(std::vector<TransformSpec> steps, ExecutionMode mode) {
    auto spec = PipelineSpec::with_target_requirements(std::move(steps),
                                                       {TargetDescriptor{TargetRole::Image, 0, true, true}});
    auto compiled = ExecutionPlan::compile(std::move(spec), mode);
    EXPECT_TRUE(compiled) << compiled.error().message;
    return std::move(*compiled);
}

// Draws one sampled plan per step for a height by width raster. The seed depends only on key, so
// one key gives the same samples to every mode and tier that a test compares.
std::vector<SampledTransform> sample(const CompiledPipeline& pipeline, std::uint64_t height, std::uint64_t width,
                                     std::uint64_t key) {
    auto samples = sample_plans(pipeline.plans, height, width, stream_seed(1234, key));
    EXPECT_TRUE(samples) << samples.error().message;
    return std::move(*samples);
}

// Deterministic test bytes: the same seed and length always give the same buffer, each byte being
// the low eight bits of one Mersenne Twister draw.
Bytes random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Typed views of a raster's data. std::get throws std::bad_variant_access if the raster holds the
// other element type.
const Bytes& u8(const OutputRaster& raster) { return std::get<Bytes>(raster.data); }
const Floats& f32(const OutputRaster& raster) { return std::get<Floats>(raster.data); }

// Rasters compared element for element; floats by their bits.
void expect_same_raster(const std::optional<OutputRaster>& a, const std::optional<OutputRaster>& b,
                        const std::string& label) {
    // An ASSERT here returns only from this helper, and the caller's loop goes on. Two absent
    // rasters count as equal.
    ASSERT_EQ(a.has_value(), b.has_value()) << label;
    if (!a) return;
    EXPECT_EQ(a->kind, b->kind) << label;
    EXPECT_EQ(a->channels, b->channels) << label;
    EXPECT_EQ(a->ndim, b->ndim) << label;
    EXPECT_EQ(a->height, b->height) << label;
    EXPECT_EQ(a->width, b->width) << label;
    // Index 0 is read as the byte alternative and any other index as floats. Comparing float bytes
    // with memcmp makes 0.0f and -0.0f differ, and makes a NaN equal only to a NaN with the same
    // bits.
    ASSERT_EQ(a->data.index(), b->data.index()) << label;
    if (a->data.index() == 0) {
        EXPECT_EQ(u8(*a), u8(*b)) << label;
    } else {
        const auto& x = f32(*a);
        const auto& y = f32(*b);
        ASSERT_EQ(x.size(), y.size()) << label;
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << label;
    }
}

// Pipelines whose first step takes each borrowed form of compiled mode (crop,
// vertical flip, pad) or none (horizontal flip), with optional Normalize.
std::vector<std::vector<TransformSpec>> pipelines_under_test(bool normalize) {
    // reflect_pad sets the first two size fields and leaves the next two empty, with a random
    // position and a one-byte fill. divisor_pad does the reverse, centred, with a constant border
    // and a three-byte fill.
    const auto reflect_pad = config::PadIfNeeded{1.0f, 12, 20, std::nullopt, std::nullopt, PadPosition::Random,
                                                 BorderMode::Reflect101, {7}};
    const auto divisor_pad = config::PadIfNeeded{1.0f, std::nullopt, std::nullopt, 8, 8, PadPosition::Center,
                                                 BorderMode::Constant, {1, 2, 3}};
    // Sizes fit the test rasters 17x23, 9x67 and 31x13. A leading RandomCrop of 9 by 13 fits the
    // smallest height, 9, and the smallest width, 13. In the first pipeline, reflect_pad brings
    // the raster to at least 12 by 20, so the later 11 by 17 CenterCrop fits.
    std::vector<std::vector<TransformSpec>> pipelines{
        {config::RandomCrop{1.0f, 9, 13}, config::HorizontalFlip{1.0f}, config::VerticalFlip{0.5f}, reflect_pad,
         config::CenterCrop{0.7f, 11, 17}, divisor_pad},
        {config::VerticalFlip{0.5f}, config::HorizontalFlip{0.5f}, config::RandomCrop{0.5f, 7, 7}},
        {divisor_pad, config::CenterCrop{0.5f, 8, 8}, reflect_pad},
        {config::CenterCrop{1.0f, 5, 7}, config::VerticalFlip{1.0f}},
        {config::HorizontalFlip{1.0f}, config::PadIfNeeded{0.5f, 40, 9, std::nullopt, std::nullopt,
                                                           PadPosition::BottomLeft, BorderMode::Reflect101, {0}}},
    };
    // Normalize is appended after every other step, since it ends a pipeline, and turns the byte
    // results into floats.
    if (normalize) {
        for (auto& steps : pipelines) steps.push_back(config::Normalize{1.0f, {0.485f}, {0.229f}, 255.0f});
    }
    return pipelines;
}

// A workspace whose two pooled buffers are full of a pattern no step writes,
// with lengths far below their capacities, so that every buffer a step takes
// starts out holding garbage.
Workspace poisoned_workspace() {
    // Each buffer holds 65536 bytes of 0xA5 and is then shrunk to length 1, so the pattern remains
    // only in the allocation past the length.
    constexpr std::size_t CAPACITY = std::size_t{1} << 16;
    Workspace workspace;
    for (int i = 0; i < 2; ++i) {
        Bytes buffer(CAPACITY, 0xA5);
        buffer.resize(1);
        // Both buffers go into the workspace's byte pool, where later steps may take them.
        workspace.recycle_u8(std::move(buffer));
    }
    return workspace;
}

// Step buffers are not cleared before a kernel fills them, so no operation may
// rely on zeroed memory: every registered transform that runs in this build,
// alone and between other steps, gives the same images and masks from a
// poisoned workspace as from a fresh one.
TEST(Engine, ResultsDoNotDependOnWhatTheWorkspaceBuffersHeld) {
    // A 24 by 29 raster. The 20 by 23 RandomCrop of the longer pipeline fits inside it.
    constexpr std::uint64_t H = 24;
    constexpr std::uint64_t W = 29;
    int compared = 0;
    // Each index below TRANSFORM_COUNT is cast to a kind, so the loop covers every kind numbered 0
    // to TRANSFORM_COUNT - 1.
    for (std::size_t k = 0; k < TRANSFORM_COUNT; ++k) {
        const TransformSpec step = testing_support::valid_step(static_cast<TransformKind>(k));
        // Normalize must end a pipeline, so it is tested only alone. Every other step also runs
        // between a crop and a vertical flip, where its input is the crop's output rather than the
        // caller's bytes.
        const bool terminal = std::holds_alternative<config::Normalize>(step);
        std::vector<std::vector<TransformSpec>> pipelines{{step}};
        if (!terminal) pipelines.push_back({config::RandomCrop{1, 20, 23}, step, config::VerticalFlip{1}});
        for (const auto& steps : pipelines) {
            for (const ExecutionMode mode : ALL_MODES) {
                for (const std::uint64_t channels : {1u, 3u}) {
                    // Two targets, image 0 and a mask with index 9, each asking for HWC only. The
                    // mask is one channel with the image's height and width.
                    auto spec = PipelineSpec::with_target_requirements(
                        steps, {TargetDescriptor{TargetRole::Image, 0, true, false},
                                TargetDescriptor{TargetRole::Mask, 9, true, false}});
                    auto pipeline = ExecutionPlan::compile(std::move(spec), mode);
                    ASSERT_TRUE(pipeline) << pipeline.error().message;
                    // Fixed seeds 11 and 12 give both runs the same image and mask bytes.
                    const Bytes image = random_bytes(H * W * channels, 11);
                    const Bytes mask = random_bytes(H * W, 12);
                    // The workspace is taken by value, so each call runs on its own pool. The
                    // inputs are rebuilt on every call because apply_targets takes them by move.
                    const auto run = [&](Workspace workspace) {
                        std::vector<TargetInput> inputs;
                        inputs.push_back({image, channels == 1 ? 2u : 3u, channels, H, W, TargetRole::Image, 0});
                        inputs.push_back({mask, 2, 1, H, W, TargetRole::Mask, 9});
                        return pipeline->apply_targets(std::move(inputs), 5, 3, workspace);
                    };
                    const auto fresh = run(Workspace{});
                    const auto poisoned = run(poisoned_workspace());
                    const std::string label = std::string(transform_name(static_cast<TransformKind>(k))) + ", " +
                                              std::to_string(steps.size()) + " steps, mode " +
                                              std::string(execution_mode_name(mode)) + ", " +
                                              std::to_string(channels) + " channels";
                    // Either both runs succeed or both fail. A difference in success alone would
                    // show that the result depends on the pool.
                    ASSERT_EQ(fresh.has_value(), poisoned.has_value()) << label;
                    if (!fresh) {
                        // A step that refuses this raster fails the same way either way.
                        EXPECT_EQ(fresh.error().message, poisoned.error().message) << label;
                        continue;
                    }
                    // Outputs follow target order: the image first, the mask second.
                    const auto& a = std::get<ImageOutput>((*fresh)[0]);
                    const auto& b = std::get<ImageOutput>((*poisoned)[0]);
                    expect_same_raster(a.hwc, b.hwc, label);
                    EXPECT_EQ(std::get<MaskOutput>((*fresh)[1]).data, std::get<MaskOutput>((*poisoned)[1]).data)
                        << label;
                    ++compared;
                }
            }
        }
    }
    // Guards against a pass in which every combination was refused and nothing was compared.
    EXPECT_GT(compared, 0);
}

// Every mode, on the scalar tier and the dispatched tier, gives the result of
// reference mode on the scalar tier, for every layout a target may ask for.
TEST(Engine, EveryModeAndTierGivesTheSameResult) {
    struct Layouts {
        bool hwc, chw;
    };
    // Ten pipelines: the five from pipelines_under_test without Normalize, then the same five
    // ending in Normalize.
    std::vector<std::vector<TransformSpec>> pipelines = pipelines_under_test(false);
    for (auto& steps : pipelines_under_test(true)) pipelines.push_back(std::move(steps));
    for (std::size_t p = 0; p < pipelines.size(); ++p) {
        for (const std::uint64_t channels : {1u, 3u}) {
            // The input seed is height times width (391, 603 and 403), so each size gets its own
            // bytes. Those bytes are shared by every key, layout, tier and mode.
            for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{17, 23}, {9, 67}, {31, 13}}) {
                const Bytes input = random_bytes(height * width * channels, static_cast<std::uint32_t>(height * width));
                for (const std::uint64_t key : {0u, 1u, 2u, 3u}) {
                    // HWC only, CHW only, and both.
                    for (const Layouts need : {Layouts{true, false}, Layouts{false, true}, Layouts{true, true}}) {
                        const std::string label = "pipeline " + std::to_string(p) + ", channels " +
                                                  std::to_string(channels) + ", " + std::to_string(height) + "x" +
                                                  std::to_string(width) + ", key " + std::to_string(key) +
                                                  ", hwc " + std::to_string(need.hwc) + ", chw " +
                                                  std::to_string(need.chw);
                        // Set by the first run of each combination, made on the first tier that
                        // supported_tiers yields, in Reference mode. Every later run must match it
                        // bit for bit.
                        std::optional<ImageOutput> baseline;
                        for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
                            // The forced tier applies to the runs of this iteration.
                            testing_support::ScopedKernelTier forced(tier);
                            for (const ExecutionMode mode : ALL_MODES) {
                                // Compiled and sampled again for each mode and tier. The key is
                                // the same, so the samples are too, and any difference can come
                                // only from the mode or the kernels.
                                const CompiledPipeline pipeline = compile(pipelines[p], mode);
                                const auto samples = sample(pipeline, height, width, key);
                                Workspace workspace;
                                auto out = pipeline.run_selected_image(input, height, width, samples, workspace,
                                                                       need.hwc, need.chw, channels);
                                ASSERT_TRUE(out) << label << ": " << out.error().message;
                                // Only the layouts asked for are produced.
                                EXPECT_EQ(out->hwc.has_value(), need.hwc) << label;
                                EXPECT_EQ(out->chw.has_value(), need.chw) << label;
                                if (!baseline) {
                                    baseline = std::move(*out);
                                    continue;
                                }
                                const std::string where = label + ", mode " + std::string(execution_mode_name(mode)) +
                                                          ", tier " + std::string(kernels::kernel_tier_name(tier));
                                expect_same_raster(out->hwc, baseline->hwc, where + " (hwc)");
                                expect_same_raster(out->chw, baseline->chw, where + " (chw)");
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(Engine, BothLayoutsHoldTheSameSamples) {
    const CompiledPipeline pipeline = compile({config::HorizontalFlip{1.0f}}, ExecutionMode::Compiled);
    const Bytes input = random_bytes(4 * 5 * 3, 9);
    Workspace workspace;
    auto out = pipeline.run_selected_image(input, 4, 5, sample(pipeline, 4, 5, 0), workspace, true, true, 3);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->hwc && out->chw);
    EXPECT_EQ(out->hwc->kind, RasterKind::U8Hwc);
    EXPECT_EQ(out->chw->kind, RasterKind::U8Chw);
    // Horizontal flip of a 4x5, three-channel image: output column x holds input column 4 - x. HWC
    // index is (y*5+x)*3+c; CHW planes are 4*5 = 20 long, so the index is c*20+y*5+x. For y=1,
    // x=0, c=2 the original is at 29, the HWC value at 17 and the CHW value at 45.
    for (std::uint64_t y = 0; y < 4; ++y) {
        for (std::uint64_t x = 0; x < 5; ++x) {
            for (std::uint64_t c = 0; c < 3; ++c) {
                const std::uint8_t original = input[(y * 5 + (4 - x)) * 3 + c];
                EXPECT_EQ(u8(*out->hwc)[(y * 5 + x) * 3 + c], original);
                EXPECT_EQ(u8(*out->chw)[c * 20 + y * 5 + x], original);
            }
        }
    }
}

// What a run takes from and gives back to the workspace's byte pool, which
// starts with one spare buffer of 64 KiB.
TEST(Engine, BufferDisciplineOfEachMode) {
    // A 16 by 16, three-channel input of 768 bytes.
    constexpr std::uint64_t H = 16, W = 16, C = 3;
    const Bytes input = random_bytes(H * W * C, 5);
    // pooled_after is how many byte buffers the pool holds after the run. result_kind is the kind
    // of the single raster that run_image returns.
    struct Case {
        const char* label;
        ExecutionMode mode;
        std::vector<TransformSpec> steps;
        std::vector<SampledTransform> samples;
        bool hwc, chw;
        std::size_t pooled_after;
        bool spare_untouched;  // the spare buffer is still pooled, at the same address
        RasterKind result_kind;
    };
    const auto crop = [](float p) { return config::RandomCrop{p, 8, 8}; };
    // An 8 by 8 window at offsets 2 and 3, inside the 16 by 16 input.
    const sampled::RandomCrop window{2, 3, 8, 8};
    // A 16 by 16 pad, the same size as the input, so on its own it has nothing to add.
    const config::PadIfNeeded pad_to_16{1.0f, 16, 16, std::nullopt, std::nullopt, PadPosition::Center,
                                        BorderMode::Constant, {0}};
    // In the staged-fresh case, pad offsets of 4 and 4 place the 8 by 8 crop inside 16 by 16 (4 +
    // 8 + 4 = 16). Normalize makes the result a float raster.
    std::vector<Case> cases;
    // The crop reads the caller's input: one buffer taken, none given back.
    cases.push_back({"compiled crop applied", ExecutionMode::Compiled, {crop(1.0f)}, {window}, true, false, 0, false,
                     RasterKind::U8Hwc});
    // Skipped: the input is copied, the pool is not touched.
    cases.push_back({"compiled crop skipped", ExecutionMode::Compiled, {crop(0.0f)}, {sampled::Skipped{}}, true, false,
                     1, true, RasterKind::U8Hwc});
    // Entry copy, the crop takes the spare and the copy goes back to the pool.
    cases.push_back({"reference crop", ExecutionMode::Reference, {crop(1.0f)}, {window}, true, false, 1, false,
                     RasterKind::U8Hwc});
    // Staged-reuse is expected to leave the pool as reference mode does: one buffer, but not the
    // spare.
    cases.push_back({"staged-reuse crop", ExecutionMode::StagedReuse, {crop(1.0f)}, {window}, true, false, 1, false,
                     RasterKind::U8Hwc});
    // Fresh buffers for every step: the pool is left exactly as it was.
    cases.push_back({"staged-fresh crop, flip, pad, normalize", ExecutionMode::StagedFresh,
                     {crop(1.0f), config::HorizontalFlip{1.0f}, pad_to_16,
                      config::Normalize{1.0f, {0.5f}, {0.5f}, 255.0f}},
                     {window, sampled::HorizontalFlip{}, sampled::PadIfNeeded{4, 4, 16, 16}, sampled::Normalize{}},
                     true, true, 1, true, RasterKind::F32Hwc});
    // A pad to the current size does nothing at all.
    cases.push_back({"reference pad to the same size", ExecutionMode::Reference, {pad_to_16},
                     {sampled::PadIfNeeded{0, 0, 16, 16}}, true, false, 1, true, RasterKind::U8Hwc});
    // Every step skipped with only CHW wanted: converted straight from the input.
    cases.push_back({"compiled all skipped, chw only", ExecutionMode::Compiled,
                     {config::HorizontalFlip{0.0f}, crop(0.0f)}, {sampled::Skipped{}, sampled::Skipped{}}, false, true,
                     1, true, RasterKind::U8Chw});
    // The lone Normalize reads the input directly.
    cases.push_back({"compiled single normalize", ExecutionMode::Compiled,
                     {config::Normalize{1.0f, {0.5f}, {0.5f}, 255.0f}}, {sampled::Normalize{}}, false, true, 1, true,
                     RasterKind::F32Chw});

    // Each case gets a new workspace whose pool holds one 64 KiB spare. Its address is recorded to
    // tell afterwards whether the run took it.
    for (const Case& c : cases) {
        const CompiledPipeline pipeline = compile(c.steps, c.mode);
        Workspace workspace;
        workspace.recycle_u8(Bytes(1 << 16));
        const std::uint8_t* spare = workspace.pooled_u8()[0].data();
        // run_image takes the channel count as a template argument.
        auto result = pipeline.run_image<C>(input, H, W, c.samples, workspace, c.hwc, c.chw);
        ASSERT_TRUE(result) << c.label << ": " << result.error().message;
        EXPECT_EQ(result->kind, c.result_kind) << c.label;
        EXPECT_EQ(result->ndim, 3u) << c.label;
        const auto pooled = workspace.pooled_u8();
        EXPECT_EQ(pooled.size(), c.pooled_after) << c.label;
        // The spare counts as kept only if the first pooled buffer is the same allocation and
        // still has its 1 << 16 capacity.
        const bool spare_kept = !pooled.empty() && pooled[0].data() == spare && pooled[0].capacity() == (1u << 16);
        EXPECT_EQ(spare_kept, c.spare_untouched) << c.label;
        // A byte result must not alias the caller's input, even when nothing changed it.
        if (const Bytes* data = std::get_if<Bytes>(&result->data)) {
            EXPECT_NE(data->data(), input.data()) << c.label;
        }
    }
}

// Every step has probability 0, Normalize included, so the results stay bytes.
TEST(Engine, AllSkippedReturnsACopyOfTheInputInEveryMode) {
    const Bytes input = random_bytes(5 * 7 * 3, 3);
    for (const ExecutionMode mode : ALL_MODES) {
        const CompiledPipeline pipeline = compile(
            {config::RandomCrop{0.0f, 2, 2}, config::HorizontalFlip{0.0f}, config::Normalize{0.0f, {0.5f}, {0.5f}, 255}},
            mode);
        Workspace workspace;
        auto out = pipeline.run_selected_image(input, 5, 7, sample(pipeline, 5, 7, 0), workspace, true, true, 3);
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->hwc && out->chw);
        EXPECT_EQ(u8(*out->hwc), input);
        // The contents are equal, but the buffer is a separate one.
        EXPECT_NE(u8(*out->hwc).data(), input.data());
        // Planes are 5 * 7 = 35 bytes long, so index 35 opens the second plane, which holds
        // channel 1 of each pixel. input[1] is channel 1 of pixel 0.
        EXPECT_EQ(u8(*out->chw)[35], input[1]);  // green plane starts with pixel 0's green
    }
}

// The raw bit pattern of a float, so comparisons tell +0 from -0 and need no tolerance.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The exact f32 bits of Normalize through each path of the engine: the lone
// Normalize read from the input, the terminal step after a flip, HWC results
// and CHW results (direct in compiled mode, copied otherwise).
TEST(Engine, NormalizeBitsThroughEveryPath) {
    struct Case {
        float mean, std;
        std::uint8_t byte;
        std::uint32_t expected;
    };
    // Each expected value is the exact f32 bit pattern for one byte under one mean and std, with a
    // max of 255.
    const Case cases[] = {{0.5f, 0.5f, 128, 0x3b808100}, {0.0f, 1.0f, 3, 0x3c40c0c2}, {0.0f, 1.0f, 0, 0x00000000}};
    for (const Case& c : cases) {
        for (const ExecutionMode mode : ALL_MODES) {
            for (const bool lone : {true, false}) {
                std::vector<TransformSpec> steps;
                if (!lone) steps.push_back(config::HorizontalFlip{1.0f});
                steps.push_back(config::Normalize{1.0f, {c.mean}, {c.std}, 255.0f});
                const CompiledPipeline pipeline = compile(std::move(steps), mode);
                const auto samples = sample(pipeline, 3, 3, 0);
                for (const std::uint64_t channels : {1u, 3u}) {
                    // Every byte equals c.byte, so a flip changes nothing and every output element
                    // must carry the same bits in either layout.
                    const Bytes input(9 * channels, c.byte);
                    for (const bool hwc : {true, false}) {
                        Workspace workspace;
                        // CHW is always requested, HWC only in half the runs. This covers the
                        // CHW-only path and the path that produces both.
                        auto out = pipeline.run_selected_image(input, 3, 3, samples, workspace, hwc, true, channels);
                        ASSERT_TRUE(out) << out.error().message;
                        ASSERT_TRUE(out->chw);
                        EXPECT_EQ(out->chw->kind, RasterKind::F32Chw);
                        std::vector<const OutputRaster*> rasters{&*out->chw};
                        if (hwc) rasters.push_back(&*out->hwc);
                        for (const OutputRaster* raster : rasters) {
                            ASSERT_EQ(f32(*raster).size(), 9 * channels);
                            for (const float v : f32(*raster)) ASSERT_EQ(bits(v), c.expected) << c.expected;
                        }
                    }
                }
            }
        }
    }
}

TEST(Engine, GrayIdentitiesNeedNoKernel) {
    const Bytes input = random_bytes(4 * 6, 11);
    // On a one-channel 4 by 6 image, a grayscale step and a jitter whose first two ranges are
    // fixed at 1 must leave the bytes unchanged, even though the last two ranges vary.
    const CompiledPipeline pipeline =
        compile({config::Grayscale{1.0f}, config::ColorJitter{1.0f, {1, 1}, {1, 1}, {0.5f, 1.5f}, {-0.2f, 0.2f}}},
                ExecutionMode::Reference);
    const auto samples = sample(pipeline, 4, 6, 0);
    Workspace workspace;
    // One channel with HWC only; the result must equal the input byte for byte.
    auto gray = pipeline.run_selected_image(input, 4, 6, samples, workspace, true, false, 1);
    ASSERT_TRUE(gray) << gray.error().message;
    EXPECT_EQ(u8(*gray->hwc), input);
}

TEST(Engine, ErrorsOfSamplesRastersAndMissingOperations) {
    // The largest uint64, used to push offsets and sizes past any raster or to make size products
    // overflow.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* label;
        ExecutionMode mode;
        std::vector<TransformSpec> steps;
        std::vector<SampledTransform> samples;  // empty: sampled from the pipeline
        std::uint64_t channels;
        CoreErrorKind kind;
        std::string message;
        // The default of 48 = 4 * 4 * 3 bytes fits a 4 by 4, three-channel raster. "short input"
        // gives 47, and the one-channel resize case gives 16.
        std::size_t input_length = 4 * 4 * 3;
    };
    const auto ref = ExecutionMode::Reference;
    const auto compiled = ExecutionMode::Compiled;
    // Worked cases: the crop at first offset 3 with size 2 reaches 5, past a side of 4. The pad at
    // offset 6 plus the 4-pixel raster reaches 10, past its target of 8. huge / 2 times 3 exceeds
    // the uint64 range.
    std::vector<Case> cases = {
        {"two channels", ref, {config::HorizontalFlip{1}}, {}, 2, CoreErrorKind::Invalid,
         "image requires one or three channels"},
        {"short input", ref, {config::HorizontalFlip{1}}, {}, 3, CoreErrorKind::Invalid, "invalid raster buffer", 47},
        {"foreign sample", ref, {config::HorizontalFlip{1}}, {sampled::VerticalFlip{}}, 3, CoreErrorKind::Runtime,
         "sampled plan does not match pipeline"},
        {"missing sample", ref, {config::HorizontalFlip{1}, config::VerticalFlip{1}}, {sampled::HorizontalFlip{}}, 3,
         CoreErrorKind::Runtime, "sampled plan does not match pipeline"},
        {"extra sample", compiled, {config::HorizontalFlip{1}}, {sampled::HorizontalFlip{}, sampled::Normalize{}}, 3,
         CoreErrorKind::Runtime, "sampled plan does not match pipeline"},
        {"foreign first sample", compiled, {config::RandomCrop{1, 2, 2}}, {sampled::CenterCrop{0, 0, 2, 2}}, 3,
         CoreErrorKind::Runtime, "selected borrowed-to-owned lowering does not match sampled plan"},
        {"crop outside the raster", ref, {config::RandomCrop{1, 2, 2}}, {sampled::RandomCrop{3, 0, 2, 2}}, 3,
         CoreErrorKind::Runtime, "sampled crop exceeds input"},
        {"borrowed crop outside the raster", compiled, {config::RandomCrop{1, 2, 2}},
         {sampled::RandomCrop{0, huge, 2, 2}}, 3, CoreErrorKind::Runtime, "sampled crop exceeds input"},
        {"crop size overflows", ref, {config::RandomCrop{1, 2, 2}}, {sampled::RandomCrop{0, 0, huge, 2}}, 3,
         CoreErrorKind::Invalid, "image dimensions overflow"},
        {"pad size overflows", ref,
         {config::PadIfNeeded{1, 8, 8, std::nullopt, std::nullopt, PadPosition::Center, BorderMode::Constant, {0}}},
         {sampled::PadIfNeeded{0, 0, huge / 2, 3}}, 3, CoreErrorKind::Invalid, "image dimensions overflow"},
        {"pad that cuts the raster", ref,
         {config::PadIfNeeded{1, 8, 8, std::nullopt, std::nullopt, PadPosition::Center, BorderMode::Constant, {0}}},
         {sampled::PadIfNeeded{6, 0, 8, 8}}, 3, CoreErrorKind::Runtime, "invalid sampled padding geometry"},
        {"empty resize", ref, {config::HorizontalFlip{1}, config::Resize{1, 2, 2, Interpolation::Bilinear, true}},
         {sampled::HorizontalFlip{}, sampled::Resize{0, 2}}, 3, CoreErrorKind::Invalid,
         "resize dimensions must be positive"},
        {"borrowed resize size overflows", compiled, {config::Resize{1, 2, 2, Interpolation::Bilinear, false}},
         {sampled::Resize{huge, 2}}, 1, CoreErrorKind::Invalid, "image dimensions overflow", 16},
        {"resized crop outside the raster", compiled,
         {config::RandomResizedCrop{1, 2, 2, {0.5f, 1}, {1, 1}, Interpolation::Bilinear, true}},
         {sampled::RandomResizedCrop{2, 2, 3, 0, 2, 2}}, 3, CoreErrorKind::Runtime, "sampled crop exceeds input"},
    };
    for (Case& c : cases) {
        const CompiledPipeline pipeline = compile(c.steps, c.mode);
        // Cases without samples draw them for a 4 by 4 raster with key 0. Those cases fail on the
        // input itself.
        if (c.samples.empty()) c.samples = sample(pipeline, 4, 4, 0);
        const Bytes input = random_bytes(c.input_length, 1);
        Workspace workspace;
        // Every case runs on a 4 by 4 raster asking for HWC only. Both the error kind and the
        // exact message must match.
        auto out = pipeline.run_selected_image(input, 4, 4, c.samples, workspace, true, false, c.channels);
        ASSERT_FALSE(out) << c.label;
        EXPECT_EQ(out.error().kind, c.kind) << c.label;
        EXPECT_EQ(out.error().message, c.message) << c.label;
    }
}

}  // namespace
}  // namespace tessalumen
