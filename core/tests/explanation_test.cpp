// The explanation records: step fields from the transform and its lowering
// node, totals, buffers, the output dtype, the mask plan, the gray variant and
// the configured texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"

namespace tessalumen {
namespace {

using enum ExecutionMode;
using Texts = std::vector<std::string_view>;

// Wraps the steps in a spec whose only target requirement is one image descriptor, then compiles
// it. The default is Reference mode, so tests that name no mode explain a reference plan. A failed
// compile is reported through EXPECT_TRUE with the error message.
CompiledPipeline compile(std::vector<TransformSpec> steps, ExecutionMode mode = Reference) {
    auto spec = PipelineSpec::with_target_requirements(std::move(steps),
                                                       {TargetDescriptor{TargetRole::Image, 0, true, false}});
    auto compiled = ExecutionPlan::compile(std::move(spec), mode);
    EXPECT_TRUE(compiled) << compiled.error().message;
    return std::move(*compiled);
}

// Probability comes first. The second and fourth ranges are pinned to {1, 1}, which leaves
// contrast and hue as the only ranges a case varies. The tables below treat contrast {1, 1} as no
// contrast and a hue range of zeros as no hue.
config::ColorJitter jitter(RealRange contrast, RealRange hue, float p = 1) {
    return {p, {1, 1}, contrast, {1, 1}, hue};
}
// A one-value mean and std, with 255 as the last field; the configured-texts test shows that field
// as max-pixel-value. Only the probability varies between cases.
config::Normalize normalize(float p) { return {p, {0.5f}, {0.25f}, 255}; }
// Pads to 8 by 8 with a centred position and a fill of {0}; callers pick the border mode and the
// probability. The fill reappears as the fill policy in the configured-texts test.
config::PadIfNeeded pad(BorderMode border, float p = 1) {
    return {p, 8, 8, std::nullopt, std::nullopt, PadPosition::Center, border, {0}};
}

// Looks a buffer up by name through a projection on BufferExplanation::name and yields the first
// match, or nullptr when no buffer has that name. The pointer refers into e.buffers, so it is only
// usable while e lives.
const BufferExplanation* buffer_named(const PipelineExplanation& e, std::string_view name) {
    const auto it = std::ranges::find(e.buffers, name, &BufferExplanation::name);
    return it == e.buffers.end() ? nullptr : &*it;
}

// Collects the buffer names in record order as string_views into e's own strings. The views dangle
// once e is destroyed, so they must be compared while e is still in scope, as the tests below do.
Texts buffer_names(const PipelineExplanation& e) {
    Texts names;
    for (const auto& b : e.buffers) names.push_back(b.name);
    return names;
}

// Each case compiles a one-step pipeline and checks every field of its single step record against
// one row of the table. It also checks the two pipeline totals that a single step fixes.
TEST(Explanation, StepFieldsFromTransformAndLowering) {
    // The table rows below fill these fields by position. So passes is the step's pixel_passes,
    // input is its input_materialization, form is its kernel_form and slot is its output_slot.
    struct Expected {
        std::string_view category, status, execution;
        std::uint64_t passes;
        std::string_view allocation, fallback, input, form, slot;
        Texts scratch;
        std::string_view reason;
    };
    struct Case {
        const char* label;
        TransformSpec step;
        ExecutionMode mode;
        Expected expected;
    };
    // The rows pair contrasting settings. The same crop borrows its input under Compiled at
    // probability 0.5 but copies it under Reference. Probability 0 turns any step into a skipped
    // never step with zero passes. A blur sigma range of {1, 2} instead of {1, 1} adds
    // +sampled-kernel to the allocation. Jitter passes grow from 1 with contrast pinned, to 2 with
    // a contrast range, to 4 under StagedReuse. A hue range of {-0.0, 0} still counts as no hue,
    // while a real hue range switches both the fallback and the reason.
    const std::vector<Case> cases = {
        {"compiled crop reads the input", config::RandomCrop{0.5f, 2, 2}, Compiled,
         {"geometry", "conditional", "out-of-place", 1, "workspace-u8", "portable-scalar", "borrowed-input",
          "borrowed-to-owned", "working-u8", {}, "benchmark-policy:elide-entry-copy"}},
        {"reference crop copies", config::RandomCrop{1, 2, 2}, Reference,
         {"geometry", "always", "out-of-place", 1, "workspace-u8", "portable-scalar", "owned-input-copy",
          "owned-to-owned", "scratch-u8", {}, "semantic-legality:owned-to-owned"}},
        {"never step", config::RandomCrop{0, 2, 2}, Compiled,
         {"geometry", "never", "skipped", 0, "none", "none", "not-required", "skipped", "unchanged-u8", {},
          "probability-zero"}},
        {"flip in place", config::HorizontalFlip{0.5f}, Compiled,
         {"geometry", "conditional", "in-place", 1, "none", "runtime-avx2-or-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {}, "semantic-legality:owned-in-place"}},
        {"affine copies first", config::Affine{1, {0, 0}, {0, 0}, {1, 1}, {0, 0, 0, 0}, Interpolation::Nearest,
                                               BorderMode::Constant, {0}},
         Compiled,
         {"geometry", "always", "out-of-place", 1, "workspace-u8", "runtime-avx2-or-scalar", "owned-input-copy",
          "owned-to-owned", "scratch-u8", {}, "benchmark-policy:affine-copy-then-transform"}},
        {"blur with its kernel", config::GaussianBlur{1, 3, {1, 1}}, Reference,
         {"filter", "always", "in-place", 2, "workspace-u16", "runtime-avx2-or-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {"blur-temp"}, "semantic-legality:owned-in-place"}},
        {"blur with a sampled kernel", config::GaussianBlur{1, 3, {1, 2}}, Reference,
         {"filter", "always", "in-place", 2, "workspace-u16+sampled-kernel", "runtime-avx2-or-scalar",
          "owned-input-copy", "owned-in-place", "working-u8", {"blur-temp"}, "semantic-legality:owned-in-place"}},
        {"noise", config::GaussianNoise{1, {0, 0}, {1, 2}, false}, Reference,
         {"noise", "always", "in-place", 1, "sampled-rng-substream+workspace-f32-block", "runtime-avx2-or-scalar",
          "owned-input-copy", "owned-in-place", "working-u8", {"noise-f32-block"},
          "semantic-legality:owned-in-place"}},
        {"grid", config::GridDistortion{1, 4, {0, 0}, Interpolation::Nearest, BorderMode::Constant, {0}}, Reference,
         {"geometry", "always", "out-of-place", 1, "sampled-coordinate-maps+workspace-axis-remap+workspace-u8",
          "runtime-avx2-or-scalar", "owned-input-copy", "owned-to-owned", "scratch-u8", {"axis-remap"},
          "semantic-legality:owned-to-owned"}},
        {"dropout", config::CoarseDropout{1, {1, 2}, PixelExtent{1, 2}, PixelExtent{1, 2}, {0}}, Reference,
         {"dropout", "always", "in-place", 1, "sampled-rectangles", "portable-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {}, "semantic-legality:owned-in-place"}},
        {"lone normalize", normalize(1), Compiled,
         {"dtype", "always", "terminal", 1, "owned-f32-output", "runtime-avx2-or-scalar", "borrowed-input",
          "borrowed-to-owned", "output-f32-hwc", {}, "benchmark-policy:elide-entry-copy"}},
        {"jitter without hue", jitter({1, 1}, {0, 0}), Reference,
         {"color", "always", "in-place", 1, "none", "runtime-avx2-or-numeric-safety-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {}, "benchmark-policy:composed-color-matrix"}},
        {"jitter with contrast", jitter({0.8f, 1.2f}, {0, 0}), Compiled,
         {"color", "always", "in-place", 2, "none", "runtime-avx2-or-numeric-safety-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {}, "benchmark-policy:composed-color-matrix"}},
        {"staged jitter with contrast", jitter({0.8f, 1.2f}, {-0.0f, 0}), StagedReuse,
         {"color", "always", "in-place", 4, "none", "runtime-avx2-or-numeric-safety-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {}, "benchmark-policy:composed-color-matrix"}},
        {"staged jitter with hue", jitter({1, 1}, {-0.1f, 0.1f}), StagedFresh,
         {"color", "always", "in-place", 1, "none", "hue-runtime-avx2-or-portable-scalar", "owned-input-copy",
          "owned-in-place", "working-u8", {}, "semantic-legality:owned-in-place"}},
    };
    for (const Case& c : cases) {
        // explain() is called on the temporary pipeline and returns the record by value, so e
        // outlives the pipeline.
        const PipelineExplanation e = compile({c.step}, c.mode).explain();
        // ASSERT rather than EXPECT guards the steps[0] access below. It ends the whole test, so
        // no later case runs after a miscount.
        ASSERT_EQ(e.steps.size(), 1u) << c.label;
        const TransformExplanation& s = e.steps[0];
        const Expected& x = c.expected;
        // Name and probability are not in the table. They are derived from the spec itself through
        // transform_name(kind_of(...)) and probability_of, so these lines check that the record
        // carries them unchanged.
        EXPECT_EQ(s.name, transform_name(kind_of(c.step))) << c.label;
        EXPECT_EQ(s.probability, probability_of(c.step)) << c.label;
        EXPECT_EQ(s.category, x.category) << c.label;
        EXPECT_EQ(s.status, x.status) << c.label;
        EXPECT_EQ(s.execution, x.execution) << c.label;
        EXPECT_EQ(s.pixel_passes, x.passes) << c.label;
        EXPECT_EQ(s.allocation, x.allocation) << c.label;
        EXPECT_EQ(s.fallback, x.fallback) << c.label;
        EXPECT_EQ(s.input_materialization, x.input) << c.label;
        EXPECT_EQ(s.kernel_form, x.form) << c.label;
        EXPECT_EQ(s.output_slot, x.slot) << c.label;
        EXPECT_EQ(s.scratch_slots, x.scratch) << c.label;
        EXPECT_EQ(s.selection_reason, x.reason) << c.label;
        // With one step, the pipeline's pixel-pass total must equal that step's count: for example
        // 2 for either blur row and 0 for the never row.
        EXPECT_EQ(e.pixel_passes, x.passes) << c.label;
        // The pipeline pass count counts steps that may run. A never step gives 0, while an always
        // step and a conditional step each give 1.
        EXPECT_EQ(e.passes, x.status == "never" ? 0u : 1u) << c.label;
    }
}

// A step with probability 0 is skipped at run time, yet its record keeps the configured policies.
// Here there are two, and the first is formatted from the crop's 3 and 5 as 3x5.
TEST(Explanation, NeverStepKeepsItsPolicies) {
    const PipelineExplanation e = compile({config::RandomCrop{0, 3, 5}}).explain();
    // Asserting the count guards the index used on the next line.
    ASSERT_EQ(e.steps[0].policies.size(), 2u);
    EXPECT_EQ(e.steps[0].policies[0].value, "3x5");
}

// Each case checks the output dtype, the ordered list of buffer names, the condition on working-u8
// and the list of optimisations.
TEST(Explanation, OutputDtypeAndBuffers) {
    struct Case {
        const char* label;
        std::vector<TransformSpec> steps;
        ExecutionMode mode;
        std::string_view dtype;
        std::string_view working;
        Texts buffers;
        Texts optimizations;
    };
    // The shared expectation for the Compiled cases whose plan skips the entry copy. Reference
    // cases and the never normalize expect an empty list.
    const Texts elision = {"input-copy-elision"};
    // Normalize decides the output dtype. Always applied gives float32, probability 0.5 gives
    // uint8-or-float32, and probability 0 leaves uint8 and adds no output-f32 buffer. A lone
    // Compiled normalize makes working-u8 not-required or sample-dependent. Once a crop runs
    // first, working-u8 is always needed, though the elision is still listed. Steps that can never
    // run add no scratch, while a conditional blur still adds blur-temp.
    const std::vector<Case> cases = {
        {"empty", {}, Compiled, "uint8", "always", {"input", "working-u8"}, {}},
        {"lone normalize elided", {normalize(1)}, Compiled, "float32", "not-required",
         {"input", "working-u8", "output-f32"}, elision},
        {"lone normalize copied", {normalize(1)}, Reference, "float32", "always",
         {"input", "working-u8", "output-f32"}, {}},
        {"lone conditional normalize", {normalize(0.5f)}, Compiled, "uint8-or-float32", "sample-dependent",
         {"input", "working-u8", "output-f32"}, elision},
        {"never normalize", {normalize(0)}, Compiled, "uint8", "always", {"input", "working-u8"}, {}},
        {"normalize after a borrowed crop", {config::RandomCrop{1, 2, 2}, normalize(1)}, Compiled, "float32",
         "always", {"input", "working-u8", "output-f32"}, elision},
        {"crop then blur and noise", {config::RandomCrop{1, 2, 2}, config::GaussianBlur{0.5f, 3, {1, 1}},
                                      config::GaussianNoise{1, {0, 0}, {1, 1}, true}},
         Reference, "uint8", "always", {"input", "working-u8", "scratch-u8", "blur-temp", "noise-f32-block"}, {}},
        {"never steps add no scratch", {config::RandomCrop{0, 2, 2}, config::GaussianBlur{0, 3, {1, 1}}},
         Reference, "uint8", "always", {"input", "working-u8"}, {}},
        {"grid", {config::GridDistortion{1, 4, {0, 0}, Interpolation::Nearest, BorderMode::Constant, {0}}},
         Compiled, "uint8", "always", {"input", "working-u8", "axis-remap"}, elision},
    };
    for (const Case& c : cases) {
        const PipelineExplanation e = compile(c.steps, c.mode).explain();
        EXPECT_EQ(e.output_dtype, c.dtype) << c.label;
        EXPECT_EQ(buffer_names(e), c.buffers) << c.label;
        // ASSERT keeps the next line from dereferencing a null pointer. Every case expects a
        // working-u8 buffer, the empty pipeline included.
        ASSERT_NE(buffer_named(e, "working-u8"), nullptr) << c.label;
        EXPECT_EQ(buffer_named(e, "working-u8")->condition, c.working) << c.label;
        EXPECT_EQ(e.optimizations, c.optimizations) << c.label;
    }
}

// Compiled in the default Reference mode: a crop, an always-applied blur and a conditional
// normalize. Each buffer kind appears once, and each conditional buffer names the step that brings
// it into use.
TEST(Explanation, BufferRecordsInFull) {
    const PipelineExplanation e =
        compile({config::RandomCrop{1, 2, 2}, config::GaussianBlur{1, 3, {1, 1}}, normalize(0.5f)}).explain();
    // Fields in order are name, dtype, layout, an ownership text and a condition. The input is
    // borrowed only for the call, the workspace buffers are owned and reusable per run, and
    // output-f32 is the owned output.
    const std::vector<BufferExplanation> expected = {
        {"input", "uint8", "HWC", "borrowed-for-call", "always"},
        {"working-u8", "uint8", "HWC", "owned-per-run-workspace-reusable", "always"},
        {"scratch-u8", "uint8", "HWC", "owned-per-run-workspace-reusable", "out-of-place-step-applied"},
        {"blur-temp", "uint16", "HWC", "owned-per-run-workspace-reusable", "GaussianBlur-applied"},
        {"output-f32", "float32", "HWC", "owned-output", "Normalize-applied"},
    };
    EXPECT_EQ(e.buffers, expected);
    // Reference mode always makes the single entry copy that establishes the owned working buffer,
    // counted as 1.
    const std::vector<CopyExplanation> copies = {
        {"native-entry", "1", "always", "establish-owned-working-buffer"}};
    EXPECT_EQ(e.copies, copies);
    // The input contract describes a caller-owned, borrowed uint8 HWC buffer in RGB.
    EXPECT_EQ(e.input, (ImageContract{"borrowed-buffer", "uint8", "HWC", "RGB", true, "caller"}));
    EXPECT_EQ(e.mode, "reference");
    EXPECT_EQ(e.sampling, "native-plan-before-execution");
    EXPECT_EQ(e.transforms, (Texts{"RandomCrop", "GaussianBlur", "Normalize"}));
    // Summed from the step rows of the first test: crop 1, blur 2 and normalize 1 give 4. The
    // normalize counts even though it runs only with probability 0.5.
    EXPECT_EQ(e.pixel_passes, 1u + 2u + 1u);
    EXPECT_TRUE(e.fusions.empty());
}

// The entry copy depends on the first step and the mode. Under Compiled, an always-applied crop
// elides it (0, always-elided), and a conditional crop makes it 0-or-1 and sample-dependent. A
// never crop cannot stand in, so the copy is made. Staged mode copies even when the crop always
// runs.
TEST(Explanation, CopiesFollowTheEntryDecision) {
    struct Case {
        const char* label;
        std::vector<TransformSpec> steps;
        ExecutionMode mode;
        CopyExplanation copy;
    };
    const std::vector<Case> cases = {
        {"always applied first crop", {config::RandomCrop{1, 2, 2}}, Compiled,
         {"native-entry", "0", "always-elided", "establish-owned-working-buffer"}},
        {"conditional first crop", {config::RandomCrop{0.5f, 2, 2}}, Compiled,
         {"native-entry", "0-or-1", "sample-dependent", "establish-owned-working-buffer"}},
        {"never first crop", {config::RandomCrop{0, 2, 2}}, Compiled,
         {"native-entry", "1", "always", "establish-owned-working-buffer"}},
        {"staged mode", {config::RandomCrop{1, 2, 2}}, StagedFresh,
         {"native-entry", "1", "always", "establish-owned-working-buffer"}},
    };
    for (const Case& c : cases) {
        const PipelineExplanation e = compile(c.steps, c.mode).explain();
        EXPECT_EQ(e.copies, std::vector<CopyExplanation>{c.copy}) << c.label;
    }
}

// The pipeline's fallback list holds one entry per distinct text. Flip and invert share one
// fallback, so two steps give one entry, and steps that never run contribute nothing.
TEST(Explanation, FallbacksAndSpecializations) {
    EXPECT_EQ(compile({config::HorizontalFlip{1}, config::Invert{1}}).explain().fallbacks,
              (Texts{"runtime-avx2-or-scalar"}));
    EXPECT_EQ(compile({config::HorizontalFlip{0}, config::Invert{0}}).explain().fallbacks, Texts{});
    // Three steps with three different fallbacks give three entries.
    EXPECT_EQ(compile({config::VerticalFlip{1}, config::Resize{1, 2, 2, Interpolation::Nearest, false},
                       config::HorizontalFlip{1}})
                  .explain()
                  .fallbacks,
              (Texts{"portable", "portable-scalar", "runtime-avx2-or-scalar"}));

    // Two jitters with pinned ranges under Compiled, the second at probability 0. The
    // three-channel record lists a single composed-matrix specialisation, and the one-channel
    // record swaps it for the gray Q14 form.
    const auto specialised = compile({jitter({1, 1}, {0, 0}), jitter({1, 1}, {0, 0}, 0)}, Compiled);
    EXPECT_EQ(specialised.explain().unit_specializations, (Texts{"ColorJitter:composed-color-matrix"}));
    EXPECT_EQ(specialised.explain_channels(1).unit_specializations, (Texts{"ColorJitter:gray-q14-composition"}));
    // StagedReuse lists no unit specialisation for the same jitter. A one-channel Reference
    // normalize gets the single-channel form.
    EXPECT_EQ(compile({jitter({1, 1}, {0, 0})}, StagedReuse).explain().unit_specializations, Texts{});
    EXPECT_EQ(compile({normalize(1)}, Reference).explain_channels(1).unit_specializations,
              (Texts{"single-channel-normalize"}));
}

// Each mask step records a name, a kind, a method, a pass count and a flag, and the pipeline's
// mask passes are checked as a total.
TEST(Explanation, MaskPlan) {
    const auto e = compile({config::Resize{1, 4, 4, Interpolation::Bilinear, true},
                            config::RandomResizedCrop{1, 4, 4, {0.5f, 1}, {1, 1}, Interpolation::Bilinear, false},
                            pad(BorderMode::Reflect101), pad(BorderMode::Constant, 0.5f),
                            config::RandomRotation{0, {0, 1}, Interpolation::Nearest, BorderMode::Reflect101, {0}},
                            config::Perspective{1, {0, 0.1f}, Interpolation::Nearest, BorderMode::Constant, {0}},
                            config::HorizontalFlip{1}, config::CenterCrop{1, 2, 2}, config::Invert{1}})
                       .explain();
    // Resize and RandomResizedCrop map the mask with nearest sampling and no antialias, although
    // the image uses bilinear. Pads, rotation and perspective share offsets or geometry and carry
    // their border in the method text. The never rotation stays listed with 0 passes. Invert is
    // image-only and not applied.
    const std::vector<MaskStepExplanation> expected = {
        {"Resize", "geometric", "nearest-no-antialias", 1, false},
        {"RandomResizedCrop", "geometric", "nearest-no-antialias", 2, false},
        {"PadIfNeeded", "geometric", "shared-offsets-reflect101", 1, true},
        {"PadIfNeeded", "geometric", "shared-offsets-constant-scalar-fill", 1, true},
        {"RandomRotation", "geometric", "shared-geometry-nearest-reflect101", 0, true},
        {"Perspective", "geometric", "shared-geometry-nearest-constant-scalar-fill", 1, true},
        {"HorizontalFlip", "geometric", "shared-flip", 1, false},
        {"CenterCrop", "geometric", "shared-crop", 1, false},
        {"Invert", "image-only", "not-applied", 0, false},
    };
    EXPECT_EQ(e.mask_plan.steps, expected);
    // The mask total starts at one pass and adds each step's count: 1 + (1 + 2 + 1 + 1 + 0 + 1 + 1
    // + 1 + 0) = 9. The empty pipeline below shows that starting 1 with no steps.
    EXPECT_EQ(e.mask_plan.pixel_passes, 1u + 1 + 2 + 1 + 1 + 0 + 1 + 1 + 1 + 0);
    EXPECT_EQ(compile({}).explain().mask_plan, (MaskPlanExplanation{{}, 1}));
}

// A Reference pipeline whose gray record differs from the RGB one step by step. Channel-dependent
// steps become identities or gray forms, while the others keep their fallbacks.
TEST(Explanation, GrayVariant) {
    const auto pipeline = compile({config::Grayscale{1}, jitter({1, 1}, {-0.2f, 0.2f}), jitter({0.5f, 1}, {0, 0}),
                                   config::GaussianNoise{1, {0, 0}, {1, 1}, true},
                                   config::Perspective{0.5f, {0, 0.1f}, Interpolation::Nearest,
                                                       BorderMode::Constant, {0}},
                                   config::HorizontalFlip{0}, config::Invert{1}},
                                  Reference);
    const PipelineExplanation gray = pipeline.explain_channels(1);
    const PipelineExplanation rgb = pipeline.explain_channels(3);
    // explain() equals the three-channel variant, so the stored record is the RGB one.
    EXPECT_EQ(rgb, pipeline.explain());

    // On one channel Grayscale has nothing to do: it is an identity, with no passes, no fallback
    // and a single channels policy.
    const TransformExplanation& grayscale = gray.steps[0];
    EXPECT_EQ(grayscale.execution, "identity");
    EXPECT_EQ(grayscale.pixel_passes, 0u);
    EXPECT_EQ(grayscale.fallback, "none");
    EXPECT_EQ(grayscale.policies, (PolicyList{{"channels", "identity-one-channel"}}));

    // Both jitters carry this policy last on gray, since only brightness and contrast can change a
    // single channel.
    const PolicyExplanation components{"gray-components", "brightness-and-contrast; hue-and-saturation-are-identities"};
    // The hue-only jitter reduces to an identity on gray, with no passes and no fallback.
    EXPECT_EQ(gray.steps[1].execution, "identity");
    EXPECT_EQ(gray.steps[1].pixel_passes, 0u);
    EXPECT_EQ(gray.steps[1].fallback, "none");
    EXPECT_EQ(gray.steps[1].policies.back(), components);
    // The contrast jitter keeps its two passes but runs a portable scalar gray form.
    EXPECT_EQ(gray.steps[2].execution, "gray-brightness-contrast-preserve-numeric-barriers");
    EXPECT_EQ(gray.steps[2].pixel_passes, 2u);
    EXPECT_EQ(gray.steps[2].fallback, "portable-scalar");
    EXPECT_EQ(gray.steps[2].policies.back(), components);
    // The noise step draws once per gray pixel, against the independent-rgb value the RGB record
    // shows at the end.
    EXPECT_EQ(gray.steps[3].policies[3].value, "one-draw-per-gray-pixel");
    EXPECT_EQ(gray.steps[3].fallback, "runtime-avx2-or-scalar");
    // The conditional perspective keeps a coordinate-based fallback, the never flip has none, and
    // invert keeps its vector-or-scalar fallback.
    EXPECT_EQ(gray.steps[4].fallback, "runtime-vector-coordinates-or-scalar");
    EXPECT_EQ(gray.steps[5].fallback, "none");  // never: untouched
    EXPECT_EQ(gray.steps[6].fallback, "runtime-avx2-or-scalar");

    // Gray pass total, step by step: grayscale 0, hue jitter 0, contrast jitter 2, noise 1,
    // perspective 1, never flip 0 and invert 1, giving 5.
    EXPECT_EQ(gray.pixel_passes, 0u + 0 + 2 + 1 + 1 + 0 + 1);
    EXPECT_EQ(gray.fallbacks, (Texts{"portable-scalar", "runtime-avx2-or-scalar",
                                     "runtime-vector-coordinates-or-scalar"}));
    EXPECT_EQ(gray.input.layout, "HW-or-HWC1");
    EXPECT_EQ(gray.input.channels, "gray");
    // The pass count of steps that may run is the same for gray and RGB, although the identity
    // steps do no pixel work.
    EXPECT_EQ(gray.passes, rgb.passes);
    EXPECT_EQ(rgb.steps[0].execution, "in-place");
    EXPECT_EQ(rgb.steps[3].policies[3].value, "independent-rgb");
}

// A never pad, an affine with a three-value fill, and a normalize with three means and one std.
// The records show each step's fill, mean and std as configured, in both the RGB and the
// one-channel variants.
TEST(Explanation, ConfiguredTextsMergeIntoPolicies) {
    const auto pipeline = compile({pad(BorderMode::Constant, 0),
                                   config::Affine{1, {0, 0}, {0, 0}, {1, 1}, {0, 0, 0, 0}, Interpolation::Nearest,
                                                  BorderMode::Constant, {255, 0, 0}},
                                   config::Normalize{1, {0.485f, 0.456f, 0.406f}, {2}, 1}});
    // The pad's fill policy reads [0], the configured one-value fill, although the stored plan
    // record below holds [0,0,0]. Integer lists print without spaces. Float lists put a space
    // after each comma and print whole values as in [2.0].
    for (const PipelineExplanation& e : {pipeline.explain(), pipeline.explain_channels(1)}) {
        EXPECT_EQ(e.steps[0].policies.back(), (PolicyExplanation{"fill", "[0]"}));
        // Index 6 is the affine step's fill policy; its earlier policies are not checked here.
        EXPECT_EQ(e.steps[1].policies[6], (PolicyExplanation{"fill", "[255,0,0]"}));
        // Normalize has exactly these three policies in this order, with the max pixel value
        // printed as 1.
        EXPECT_EQ(e.steps[2].policies, (PolicyList{{"max-pixel-value", "1"},
                                                   {"mean", "[0.485, 0.456, 0.406]"},
                                                   {"std", "[2.0]"}}));
    }
    // The stored record keeps the plan's policies; every request is a fresh copy.
    EXPECT_EQ(pipeline.explanation.steps[0].policies.back().value, "[0,0,0]");
    EXPECT_EQ(pipeline.explain(), pipeline.explain());
}

}  // namespace
}  // namespace tessalumen
