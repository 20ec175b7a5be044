// Whole pipeline calls: the signature checks and their order, one sampling
// shared by every target, the ndim rule, and adoption of owned masks.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine.h"

namespace tessalumen {
namespace {

// All calls use this seed; tests vary the key argument of apply_targets where sampling must
// differ.
constexpr std::uint64_t SEED = 77;

// The flags choose output layouts: the default asks for HWC only, and (false, true) later yields a
// float CHW output.
TargetDescriptor image_target(bool hwc = true, bool chw = false) { return {TargetRole::Image, 0, hwc, chw}; }
// The mask fill belongs to the signature; a different fill at call time is rejected as a role
// mismatch.
TargetDescriptor mask_target(std::uint8_t fill) { return {TargetRole::Mask, fill, true, false}; }

// The spec carries requirements derived from the descriptors. EXPECT_TRUE reports a failed compile
// with its message.
CompiledPipeline compile(std::vector<TransformSpec> steps, std::vector<TargetDescriptor> targets,
                         ExecutionMode mode = ExecutionMode::Reference, std::vector<ChannelChoice> choices = {}) {
    auto spec = PipelineSpec::with_target_requirements(std::move(steps), std::move(targets));
    spec.channel_choices = std::move(choices);
    auto compiled = ExecutionPlan::compile(std::move(spec), mode);
    EXPECT_TRUE(compiled) << compiled.error().message;
    return std::move(*compiled);
}

Bytes random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(length);
    // Values are multiples of 30 from 0 to 180 (generator() % 7 * 30), so images have repeated
    // levels, and a seed always gives the same bytes.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator() % 7 * 30);
    return bytes;
}

// ndim defaults to 3 for HWC colour inputs; gray inputs pass 1 channel and ndim 2.
TargetInput image_input(Bytes data, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                        std::uint64_t ndim = 3) {
    return {std::move(data), ndim, channels, height, width, TargetRole::Image, 0};
}

// Masks are always rank 2 with one channel.
TargetInput mask_input(Bytes data, std::uint64_t height, std::uint64_t width, std::uint8_t fill) {
    return {std::move(data), 2, 1, height, width, TargetRole::Mask, fill};
}

// std::get throws if the raster holds another alternative, which fails the test.
const Bytes& u8(const OutputRaster& raster) { return std::get<Bytes>(raster.data); }

TEST(ApplyTargets, SignatureChecksInOrder) {
    // Each case pairs a pipeline and its inputs with the exact error kind and message expected.
    struct Case {
        const char* label;
        CompiledPipeline pipeline;
        std::vector<TargetInput> inputs;
        CoreErrorKind kind;
        std::string message;
    };
    const std::vector<TransformSpec> flip{config::HorizontalFlip{1}};
    const auto image_and_mask = [&] { return compile(flip, {image_target(), mask_target(5)}); };
    // Buffers are zero-filled and exactly h * w * 3 long, so only the field each case changes is
    // wrong.
    const auto rgb = [](std::uint64_t h, std::uint64_t w) { return image_input(Bytes(h * w * 3), h, w, 3); };
    const auto mask = [](std::uint64_t h, std::uint64_t w, std::uint8_t fill = 5) {
        return mask_input(Bytes(h * w), h, w, fill);
    };
    // Moves each argument into the vector, so owned byte buffers are not copied.
    const auto vec = [](auto... inputs) {
        std::vector<TargetInput> v;
        (v.push_back(std::move(inputs)), ...);
        return v;
    };

    std::vector<Case> cases;
    // One descriptor but two inputs: the count check fails first.
    cases.push_back({"too many inputs", compile(flip, {image_target()}), vec(rgb(4, 4), rgb(4, 4)),
                     CoreErrorKind::Invalid, "target input count does not match the pipeline signature"});
    {
        CompiledPipeline lost_requirement = image_and_mask();
        // Dropping the last requirement makes the pipeline disagree with itself, which is expected
        // as a Runtime error, not Invalid.
        lost_requirement.requirements.pop_back();
        cases.push_back({"requirements", std::move(lost_requirement), vec(rgb(4, 4), mask(4, 4)),
                         CoreErrorKind::Runtime, "target requirements do not match the pipeline signature"});
        // Clearing both keeps them consistent, so with zero inputs the failure is the
        // at-least-one-target rule.
        CompiledPipeline no_targets = image_and_mask();
        no_targets.targets.clear();
        no_targets.requirements.clear();
        cases.push_back({"no targets", std::move(no_targets), {}, CoreErrorKind::Invalid,
                         "a pipeline call requires at least one target"});
    }
    // Height 0, with buffers of length 0 that match it.
    cases.push_back({"empty frame", image_and_mask(), vec(rgb(0, 4), mask(0, 4)), CoreErrorKind::Invalid,
                     "target dimensions must be positive"});
    cases.push_back({"image for a mask", image_and_mask(), vec(rgb(4, 4), rgb(4, 4)), CoreErrorKind::Invalid,
                     "target 1 role does not match the pipeline signature"});
    // Same shape and rank, but fill 6 where the descriptor says 5 still counts as a role mismatch.
    cases.push_back({"other mask fill", image_and_mask(), vec(rgb(4, 4), mask(4, 4, 6)), CoreErrorKind::Invalid,
                     "target 1 role does not match the pipeline signature"});
    // Target 0 fixes the frame at 4x4; width 3 on target 1 breaks it.
    cases.push_back({"one pixel narrower", image_and_mask(), vec(rgb(4, 4), mask(4, 3)), CoreErrorKind::Invalid,
                     "target 1 dimensions do not match the initial coordinate frame"});
    {
        // A mask of correct size but ndim 3.
        TargetInput deep_mask = mask(4, 4);
        deep_mask.ndim = 3;
        cases.push_back({"mask of rank 3", image_and_mask(), vec(rgb(4, 4), std::move(deep_mask)),
                         CoreErrorKind::Invalid, "target 1 has incompatible channels and rank"});
        // Three channels with ndim 2 are refused.
        TargetInput flat_rgb = rgb(4, 4);
        flat_rgb.ndim = 2;
        cases.push_back({"RGB of rank 2", image_and_mask(), vec(std::move(flat_rgb), mask(4, 4)),
                         CoreErrorKind::Invalid, "target 0 has incompatible channels and rank"});
        // 32 bytes matches 4 * 4 * 2, so two channels are refused by the channel-and-rank rule
        // itself.
        cases.push_back({"two channels", image_and_mask(), vec(image_input(Bytes(32), 4, 4, 2), mask(4, 4)),
                         CoreErrorKind::Invalid, "target 0 has incompatible channels and rank"});
    }
    // A three-value mean on a gray input: the message carries the target index and names the step.
    cases.push_back({"gray under an RGB normalize",
                     compile({config::Normalize{1, {0.1f, 0.2f, 0.3f}, {1}, 255}}, {image_target()}),
                     vec(image_input(Bytes(16), 4, 4, 1, 2)), CoreErrorKind::Invalid,
                     "target 0: Normalize mean has three values and requires RGB"});
    // Per the expected messages, a choice fixing one channel refuses RGB, and one fixing three
    // refuses gray.
    cases.push_back({"RGB where decoding fixed gray",
                     compile(flip, {image_target()}, ExecutionMode::Reference, {ChannelChoice{true, 1}}),
                     vec(rgb(4, 4)), CoreErrorKind::Invalid, "target 0: image requires one or three supported channels"});
    cases.push_back({"gray where decoding fixed RGB",
                     compile(flip, {image_target()}, ExecutionMode::Reference, {ChannelChoice{true, 3}}),
                     vec(image_input(Bytes(16), 4, 4, 1, 2)), CoreErrorKind::Invalid,
                     "target 0: grayscale is not configured for this target"});
    // 47 bytes where 4 * 4 * 3 = 48 are needed.
    cases.push_back({"short image buffer", image_and_mask(), vec(image_input(Bytes(47), 4, 4, 3), mask(4, 4)),
                     CoreErrorKind::Invalid, "target 0 buffer does not match its role and shape"});
    // 17 bytes against 4 * 4 = 16: a buffer that is too long fails just as one that is too short.
    cases.push_back({"long mask buffer", image_and_mask(), vec(rgb(4, 4), mask_input(Bytes(17), 4, 4, 5)),
                     CoreErrorKind::Invalid, "target 1 buffer does not match its role and shape"});
    // Both layout flags are false.
    cases.push_back({"no layout", compile(flip, {image_target(false, false)}), vec(rgb(4, 4)),
                     CoreErrorKind::Invalid, "target 0 requires at least one image layout"});
    // The first failing check wins: the frame mismatch of target 1 comes before
    // the buffer of target 2.
    cases.push_back({"first failure wins", compile(flip, {image_target(), image_target(), mask_target(5)}),
                     vec(rgb(4, 4), rgb(4, 5), mask_input(Bytes(3), 4, 4, 5)), CoreErrorKind::Invalid,
                     "target 1 dimensions do not match the initial coordinate frame"});

    // A fresh workspace per case, so no case can affect the next.
    for (Case& c : cases) {
        Workspace workspace;
        // The inputs are moved out of the case, which is fine because each case runs once.
        auto out = c.pipeline.apply_targets(std::move(c.inputs), SEED, 0, workspace);
        ASSERT_FALSE(out) << c.label;
        EXPECT_EQ(out.error().kind, c.kind) << c.label;
        EXPECT_EQ(out.error().message, c.message) << c.label;
    }
}

// An RGB image whose red channel equals a gray image and a mask: after any
// call, in any mode, the three outputs must still agree, because all targets
// follow the one sample of the call.
TEST(ApplyTargets, EveryTargetFollowsTheSameSample) {
    // Several steps have probabilities below 1, so different keys should give different output
    // sizes.
    constexpr std::uint64_t H = 13, W = 19;
    const std::vector<TransformSpec> steps{
        config::RandomCrop{0.8f, 9, 11},
        config::HorizontalFlip{0.5f},
        config::VerticalFlip{0.5f},
        config::PadIfNeeded{0.7f, 12, 16, std::nullopt, std::nullopt, PadPosition::Random, BorderMode::Reflect101, {9}},
        config::PadIfNeeded{1.0f, std::nullopt, std::nullopt, 8, 8, PadPosition::Random, BorderMode::Constant, {9}},
    };
    // labels serves as both the gray image and the mask, and becomes the red channel of the RGB
    // image.
    const Bytes labels = random_bytes(H * W, 4);
    Bytes rgb(H * W * 3);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        rgb[i * 3] = labels[i];
        rgb[i * 3 + 1] = static_cast<std::uint8_t>(i);
        // Green and blue differ from red; blue = 255 - label never equals a multiple of 30, so a
        // channel mix-up would show.
        rgb[i * 3 + 2] = static_cast<std::uint8_t>(255 - labels[i]);
    }
    // Every execution mode must keep the same agreement between targets.
    for (const ExecutionMode mode :
         {ExecutionMode::Reference, ExecutionMode::Compiled, ExecutionMode::StagedFresh, ExecutionMode::StagedReuse}) {
        const CompiledPipeline pipeline =
            compile(steps, {image_target(), image_target(true, true), mask_target(9)}, mode);
        // Reusing one workspace across the 24 calls exercises buffers that earlier calls left in
        // the pool.
        Workspace workspace;  // shared across calls: stale pooled bytes must not leak into results
        std::set<std::pair<std::uint64_t, std::uint64_t>> sizes;
        // Same seed, different keys: each key samples its own geometry.
        for (std::uint64_t key = 0; key < 24; ++key) {
            std::vector<TargetInput> inputs;
            inputs.push_back(image_input(rgb, H, W, 3));
            inputs.push_back(image_input(labels, H, W, 1, 2));
            inputs.push_back(mask_input(labels, H, W, 9));
            auto out = pipeline.apply_targets(std::move(inputs), SEED, key, workspace);
            ASSERT_TRUE(out) << out.error().message;
            ASSERT_EQ(out->size(), 3u);
            const auto& color = std::get<ImageOutput>((*out)[0]);
            const auto& gray = std::get<ImageOutput>((*out)[1]);
            const auto& mask = std::get<MaskOutput>((*out)[2]);
            // Target 0 asked for HWC only, and target 1 for both layouts.
            ASSERT_TRUE(color.hwc && !color.chw && gray.hwc && gray.chw);
            EXPECT_EQ(color.hwc->ndim, 3u);
            EXPECT_EQ(gray.hwc->ndim, 2u);  // the input's rank
            EXPECT_EQ(gray.chw->ndim, 3u);
            EXPECT_EQ(mask.height, gray.hwc->height);
            EXPECT_EQ(mask.width, gray.hwc->width);
            // With one channel, HWC and CHW order coincide, so both gray layouts must equal the
            // mask byte for byte.
            EXPECT_EQ(mask.data, u8(*gray.hwc)) << "key " << key;
            EXPECT_EQ(mask.data, u8(*gray.chw)) << "key " << key;
            const Bytes& color_bytes = u8(*color.hwc);
            ASSERT_EQ(color_bytes.size(), mask.data.size() * 3);
            for (std::size_t i = 0; i < mask.data.size(); ++i) {
                // ASSERT stops at the first mismatching pixel, so one bad key does not flood the
                // log.
                ASSERT_EQ(color_bytes[i * 3], mask.data[i]) << "key " << key << " pixel " << i;
            }
            sizes.insert({mask.height, mask.width});
        }
        EXPECT_GT(sizes.size(), 1u);  // the keys really sampled different geometry
    }
}

// Two calls with separate workspaces and the same seed and key must give byte-equal image and
// mask.
TEST(ApplyTargets, SameKeySameOutputs) {
    const CompiledPipeline pipeline =
        compile({config::RandomCrop{1, 5, 5}, config::HorizontalFlip{0.5f}}, {image_target(), mask_target(0)});
    const Bytes image = random_bytes(8 * 8 * 3, 1);
    const Bytes mask = random_bytes(8 * 8, 2);
    std::vector<Bytes> first;
    for (int call = 0; call < 2; ++call) {
        Workspace workspace;
        std::vector<TargetInput> inputs;
        inputs.push_back(image_input(image, 8, 8, 3));
        inputs.push_back(mask_input(mask, 8, 8, 0));
        auto out = pipeline.apply_targets(std::move(inputs), SEED, 41, workspace);
        ASSERT_TRUE(out);
        const Bytes& a = u8(*std::get<ImageOutput>((*out)[0]).hwc);
        const Bytes& b = std::get<MaskOutput>((*out)[1]).data;
        if (call == 0) {
            // Copies the first call's results before out is destroyed at the end of the iteration.
            first = {a, b};
        } else {
            EXPECT_EQ(a, first[0]);
            EXPECT_EQ(b, first[1]);
        }
    }
}

TEST(ApplyTargets, OwnedMasksAreAdoptedAndBorrowedOnesCopied) {
    const CompiledPipeline pipeline =
        compile({config::Normalize{1, {0.5f}, {0.5f}, 255}}, {image_target(false, true), mask_target(3), mask_target(3)});
    Bytes owned = random_bytes(6 * 4, 7);
    // The address is taken before the move; an adopted buffer keeps it.
    const std::uint8_t* owned_address = owned.data();
    const Bytes borrowed = random_bytes(6 * 4, 8);
    const Bytes image = random_bytes(6 * 4 * 3, 9);
    std::vector<TargetInput> inputs;
    // A span input borrows the caller's bytes instead of owning them.
    inputs.push_back({std::span<const std::uint8_t>(image), 3, 3, 6, 4, TargetRole::Image, 0});
    inputs.push_back(mask_input(std::move(owned), 6, 4, 3));
    inputs.push_back({std::span<const std::uint8_t>(borrowed), 2, 1, 6, 4, TargetRole::Mask, 3});
    Workspace workspace;
    auto out = pipeline.apply_targets(std::move(inputs), SEED, 0, workspace);
    ASSERT_TRUE(out) << out.error().message;
    // The owned mask comes back in the very same allocation.
    EXPECT_EQ(std::get<MaskOutput>((*out)[1]).data.data(), owned_address);
    const Bytes& copied = std::get<MaskOutput>((*out)[2]).data;
    EXPECT_EQ(copied, borrowed);
    // The borrowed mask comes back with equal bytes but in a new allocation.
    EXPECT_NE(copied.data(), borrowed.data());
    // The image target asked for CHW only, and Normalize yields a float raster.
    EXPECT_EQ(std::get<ImageOutput>((*out)[0]).chw->kind, RasterKind::F32Chw);
}

TEST(ApplyTargets, AFailingTargetEndsTheCall) {
    // An image-only failure: a lowering that claims the flip reads the input.
    CompiledPipeline pipeline = compile({config::HorizontalFlip{1}}, {mask_target(0), image_target(), mask_target(0)},
                                        ExecutionMode::Compiled);
    // Setting borrowed_prefix to 1 on the RGB lowering makes it disagree with the sampled plan, so
    // only the image target can fail.
    pipeline.lowering_rgb.borrowed_prefix = 1;
    std::vector<TargetInput> inputs;
    inputs.push_back(mask_input(Bytes(12), 3, 4, 0));
    inputs.push_back(image_input(Bytes(36), 3, 4, 3));
    inputs.push_back(mask_input(Bytes(12), 3, 4, 0));
    Workspace workspace;
    // The masks on either side succeed on their own, yet the whole call fails and returns no
    // outputs.
    auto out = pipeline.apply_targets(std::move(inputs), SEED, 0, workspace);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, CoreErrorKind::Runtime);
    EXPECT_EQ(out.error().message, "selected borrowed-to-owned lowering does not match sampled plan");
}

}  // namespace
}  // namespace tessalumen
