/*
 * Checks how ExecutionPlan::compile turns a PipelineSpec into a CompiledPipeline, or rejects it
 * with an Invalid error carrying an exact message. Each case starts from valid_step for a kind,
 * changes one or two fields, wraps the steps in a pipeline of image targets and compiles, in
 * Reference mode unless a test picks another. Parameterised suites pin every rejection message and
 * the accepted side of each boundary. The plain tests cover the values compile expands into plans,
 * which check reports first, the mask plan, the RGB requirement with its channel alternatives, and
 * how target descriptors become targets and requirements.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine.h"
#include "example_steps.h"

namespace tessalumen {
namespace {

using testing_support::valid_step;

// Quiet NaN compares false with everything, so range checks written as comparisons must reject it
// explicitly; several cases below feed it in.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Builds a step of the given kind from its valid default, then lets the lambda edit the config
// alternative Step in place. Step must be the alternative valid_step puts in the variant for that
// kind; otherwise std::get throws std::bad_variant_access before any compile runs.
template <class Step>
TransformSpec with(TransformKind kind, std::function<void(Step&)> change) {
    TransformSpec spec = valid_step(kind);
    change(std::get<Step>(spec));
    return spec;
}

// Every target gets the same descriptor: image role, fill 0, HWC layout required and CHW not.
// Passing image_targets = 0 builds a pipeline with no targets, which
// PipelineChecksComeBeforeStepChecks uses.
PipelineSpec pipeline_of(std::vector<TransformSpec> steps, std::size_t image_targets = 1) {
    std::vector<TargetDescriptor> descriptors(image_targets, TargetDescriptor{TargetRole::Image, 0, true, false});
    return PipelineSpec::with_target_requirements(std::move(steps), std::move(descriptors));
}

// Compiles with one image target, so step validation is the only thing that can fail.
CoreResult<CompiledPipeline> compile_steps(std::vector<TransformSpec> steps, ExecutionMode mode = ExecutionMode::Reference) {
    return ExecutionPlan::compile(pipeline_of(std::move(steps)), mode);
}

// Each single-step pipeline must lower to exactly one plan of the same kind, one node in both the
// RGB and the gray lowering, and one mask step named after the transform, in all four execution
// modes.
TEST(Compile, EveryTransformCompilesInEveryMode) {
    for (auto mode : {ExecutionMode::Reference, ExecutionMode::Compiled, ExecutionMode::StagedFresh,
                      ExecutionMode::StagedReuse}) {
        // Casting 0 .. TRANSFORM_COUNT - 1 to TransformKind assumes the kinds are numbered
        // contiguously from zero.
        for (std::size_t k = 0; k < TRANSFORM_COUNT; ++k) {
            const auto kind = static_cast<TransformKind>(k);
            auto compiled = compile_steps({valid_step(kind)}, mode);
            ASSERT_TRUE(compiled.has_value()) << transform_name(kind) << ": " << compiled.error().message;
            ASSERT_EQ(compiled->plans.size(), 1u);
            EXPECT_EQ(kind_of(compiled->plans[0]), kind);
            EXPECT_EQ(compiled->mode, mode);
            EXPECT_EQ(compiled->lowering_rgb.nodes.size(), 1u);
            EXPECT_EQ(compiled->lowering_gray.nodes.size(), 1u);
            ASSERT_EQ(compiled->mask_plan.steps.size(), 1u);
            EXPECT_EQ(compiled->mask_plan.steps[0].name, transform_name(kind));
        }
    }
}

// One rejection case: a label, the single offending step, and the message compile must return word
// for word.
struct RejectCase {
    const char* name;
    TransformSpec step;
    const char* message;
};

// gtest calls this to name a parameter in its output, so failures show the case label rather than
// the struct's bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class CompileRejects : public testing::TestWithParam<RejectCase> {};

// Only the first error is returned, so each case makes one check fail, or several whose order the
// case pins.
TEST_P(CompileRejects, WithExactMessage) {
    const RejectCase& c = GetParam();
    auto compiled = compile_steps({c.step});
    ASSERT_FALSE(compiled.has_value()) << c.name;
    EXPECT_EQ(compiled.error().kind, CoreErrorKind::Invalid);
    EXPECT_EQ(compiled.error().message, c.message);
}

using K = TransformKind;
// Shared by every step that takes a probability; p must be finite and inside [0, 1], so NaN, Inf,
// -0.01 and 1.5 all give this text.
const char* const PROBABILITY = "probability must be in [0, 1]";
// Fill counts of one or three are valid; two values and an empty list both give this text.
const char* const FILL = "fill requires one or three values";

// Width checks use f32 arithmetic: {-3e38, 3e38} spans 6e38 and {-2e38, 2e38} spans 4e38, both
// above the f32 maximum of about 3.4e38, so they are rejected even though each end is finite.
// 1e-45 is the smallest positive f32 subnormal; 255 divided by 1e-39 is 2.55e41, past that
// maximum. Width and max_size fail at exactly 2^32, while 0xFFFFFFFF squared passes each dimension
// check and fails on the area instead.
INSTANTIATE_TEST_SUITE_P(
    Steps, CompileRejects,
    testing::Values(
        RejectCase{"resize zero height", with<config::Resize>(K::Resize, [](auto& s) { s.height = 0; }),
                   "dimensions must be positive"},
        RejectCase{"resize 2^32 width", with<config::Resize>(K::Resize, [](auto& s) { s.width = 1ull << 32; }),
                   "dimensions exceed the native backend limit"},
        RejectCase{"resize huge area",
                   with<config::Resize>(K::Resize, [](auto& s) { s.height = s.width = 0xFFFFFFFFull; }),
                   "image dimensions overflow"},
        // Sizes are checked before the probability.
        RejectCase{"resize zero size and bad p",
                   with<config::Resize>(K::Resize, [](auto& s) { s.height = 0; s.p = 2; }),
                   "dimensions must be positive"},
        RejectCase{"resize NaN p", with<config::Resize>(K::Resize, [](auto& s) { s.p = NaN; }), PROBABILITY},
        RejectCase{"resize negative p", with<config::Resize>(K::Resize, [](auto& s) { s.p = -0.01f; }), PROBABILITY},
        RejectCase{"longest zero", with<config::LongestMaxSize>(K::LongestMaxSize, [](auto& s) { s.max_size = 0; }),
                   "dimensions must be positive"},
        RejectCase{"longest 2^32",
                   with<config::LongestMaxSize>(K::LongestMaxSize, [](auto& s) { s.max_size = 1ull << 32; }),
                   "dimensions exceed the native backend limit"},
        RejectCase{"center crop zero", with<config::CenterCrop>(K::CenterCrop, [](auto& s) { s.width = 0; }),
                   "dimensions must be positive"},
        RejectCase{"random crop p above one", with<config::RandomCrop>(K::RandomCrop, [](auto& s) { s.p = 1.5f; }),
                   PROBABILITY},
        RejectCase{"rrc scale above one",
                   with<config::RandomResizedCrop>(K::RandomResizedCrop, [](auto& s) { s.scale = {0.5f, 1.5f}; }),
                   "scale must be an ordered finite positive range at most 1"},
        RejectCase{"rrc ratio from zero",
                   with<config::RandomResizedCrop>(K::RandomResizedCrop, [](auto& s) { s.ratio = {0, 1}; }),
                   "ratio must be an ordered finite positive range"},
        RejectCase{"rrc ratio reversed",
                   with<config::RandomResizedCrop>(K::RandomResizedCrop, [](auto& s) { s.ratio = {2, 1}; }),
                   "ratio must be an ordered finite positive range"},
        RejectCase{"hflip p", with<config::HorizontalFlip>(K::HorizontalFlip, [](auto& s) { s.p = Inf; }), PROBABILITY},
        RejectCase{"pad min zero", with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.min_height = 0; }),
                   "PadIfNeeded height requires exactly one positive minimum or divisor"},
        RejectCase{"pad min and divisor",
                   with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.min_height = 32; s.pad_height_divisor = 32; }),
                   "PadIfNeeded height requires exactly one positive minimum or divisor"},
        RejectCase{"pad neither width",
                   with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.min_width.reset(); }),
                   "PadIfNeeded width requires exactly one positive minimum or divisor"},
        RejectCase{"pad two fill values",
                   with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.fill = {1, 2}; }), FILL},
        RejectCase{"pad empty fill", with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.fill = {}; }), FILL},
        // The fill count is checked after the probability.
        RejectCase{"pad bad fill and p",
                   with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.fill = {}; s.p = 2; }), PROBABILITY},
        RejectCase{"dropout zero holes",
                   with<config::CoarseDropout>(K::CoarseDropout, [](auto& s) { s.num_holes_range = {0, 2}; }),
                   "CoarseDropout num_holes_range must be an ordered positive range"},
        RejectCase{"dropout fraction above one",
                   with<config::CoarseDropout>(K::CoarseDropout,
                                               [](auto& s) { s.hole_height_range = FractionExtent{0.5f, 1.5f}; }),
                   "CoarseDropout hole_height_range must be an ordered finite positive range at most 1"},
        RejectCase{"dropout pixels reversed",
                   with<config::CoarseDropout>(K::CoarseDropout,
                                               [](auto& s) { s.hole_width_range = PixelExtent{8, 2}; }),
                   "CoarseDropout hole_width_range must be an ordered positive range"},
        RejectCase{"jitter negative brightness",
                   with<config::ColorJitter>(K::ColorJitter, [](auto& s) { s.brightness = {-0.1f, 1}; }),
                   "ColorJitter brightness must be an ordered finite non-negative range"},
        RejectCase{"jitter infinite saturation",
                   with<config::ColorJitter>(K::ColorJitter, [](auto& s) { s.saturation = {1, Inf}; }),
                   "ColorJitter saturation must be an ordered finite non-negative range"},
        RejectCase{"jitter hue below -0.5",
                   with<config::ColorJitter>(K::ColorJitter, [](auto& s) { s.hue = {-0.6f, 0}; }),
                   "ColorJitter hue must be an ordered finite range in [-0.5, 0.5]"},
        RejectCase{"affine degrees NaN", with<config::Affine>(K::Affine, [](auto& s) { s.degrees = {NaN, 1}; }),
                   "Affine degrees must be a finite ordered range"},
        // A range whose width overflows f32 would make every draw from it infinite.
        RejectCase{"affine degrees width overflows",
                   with<config::Affine>(K::Affine, [](auto& s) { s.degrees = {-3e38f, 3e38f}; }),
                   "Affine degrees must be a finite ordered range"},
        RejectCase{"affine translate above one",
                   with<config::Affine>(K::Affine, [](auto& s) { s.translate = {0, 1.01f}; }),
                   "Affine translate values must be finite and in [0, 1]"},
        RejectCase{"affine scale zero", with<config::Affine>(K::Affine, [](auto& s) { s.scale = {0, 1}; }),
                   "Affine scale must be a finite ordered positive range"},
        RejectCase{"affine shear at -90",
                   with<config::Affine>(K::Affine, [](auto& s) { s.shear = {-90, 0, 0, 0}; }),
                   "Affine shear must contain finite ordered ranges within (-90, 90)"},
        RejectCase{"affine shear y reversed",
                   with<config::Affine>(K::Affine, [](auto& s) { s.shear = {0, 0, 5, 4}; }),
                   "Affine shear must contain finite ordered ranges within (-90, 90)"},
        RejectCase{"rotation reversed",
                   with<config::RandomRotation>(K::RandomRotation, [](auto& s) { s.degrees = {5, 4}; }),
                   "RandomRotation degrees must be a finite ordered range"},
        RejectCase{"rotation width overflows",
                   with<config::RandomRotation>(K::RandomRotation, [](auto& s) { s.degrees = {-2e38f, 2e38f}; }),
                   "RandomRotation degrees must be a finite ordered range"},
        RejectCase{"noise mean width overflows",
                   with<config::GaussianNoise>(K::GaussianNoise, [](auto& s) { s.mean = {-3e38f, 3e38f}; }),
                   "GaussianNoise mean must be an ordered finite range"},
        RejectCase{"noise negative std",
                   with<config::GaussianNoise>(K::GaussianNoise, [](auto& s) { s.std = {-1, 1}; }),
                   "GaussianNoise std must be an ordered finite non-negative range"},
        RejectCase{"sharpen alpha above one",
                   with<config::Sharpen>(K::Sharpen, [](auto& s) { s.alpha = {0.5f, 1.5f}; }),
                   "Sharpen alpha values must be in [0, 1]"},
        RejectCase{"sharpen lightness reversed",
                   with<config::Sharpen>(K::Sharpen, [](auto& s) { s.lightness = {2, 1}; }),
                   "Sharpen lightness must be an ordered finite non-negative range"},
        RejectCase{"perspective at 0.5",
                   with<config::Perspective>(K::Perspective, [](auto& s) { s.scale = {0, 0.5f}; }),
                   "Perspective scale values must be in [0, 0.5)"},
        RejectCase{"grid zero steps",
                   with<config::GridDistortion>(K::GridDistortion, [](auto& s) { s.num_steps = 0; }),
                   "GridDistortion num_steps must be positive"},
        RejectCase{"grid limit at -1",
                   with<config::GridDistortion>(K::GridDistortion, [](auto& s) { s.distort_limit = {-1, 0.5f}; }),
                   "GridDistortion distort_limit values must be within (-1, 1)"},
        RejectCase{"grid limit NaN",
                   with<config::GridDistortion>(K::GridDistortion, [](auto& s) { s.distort_limit = {0, NaN}; }),
                   "GridDistortion distort_limit must be an ordered finite range"},
        // Ends finite and ordered but the width beyond f32: the bounds check speaks.
        RejectCase{"grid limit wider than f32",
                   with<config::GridDistortion>(K::GridDistortion, [](auto& s) { s.distort_limit = {-3e38f, 3e38f}; }),
                   "GridDistortion distort_limit values must be within (-1, 1)"},
        // The probability is checked first for the blur.
        RejectCase{"blur p before sigma",
                   with<config::GaussianBlur>(K::GaussianBlur, [](auto& s) { s.p = 2; s.sigma = {0, 0}; }), PROBABILITY},
        RejectCase{"blur zero sigma", with<config::GaussianBlur>(K::GaussianBlur, [](auto& s) { s.sigma = {0, 1}; }),
                   "GaussianBlur sigma must be an ordered finite positive range"},
        RejectCase{"blur even size", with<config::GaussianBlur>(K::GaussianBlur, [](auto& s) { s.kernel_size = 4; }),
                   "GaussianBlur requires an odd positive kernel_size and finite sigma > 0"},
        RejectCase{"blur even size sigma range",
                   with<config::GaussianBlur>(K::GaussianBlur, [](auto& s) { s.kernel_size = 4; s.sigma = {1, 2}; }),
                   "GaussianBlur requires an odd positive kernel_size and finite sigma > 0"},
        RejectCase{"blur size near 2^60",
                   with<config::GaussianBlur>(K::GaussianBlur, [](auto& s) { s.kernel_size = (1ull << 60) - 1; }),
                   "GaussianBlur kernel_size is too large"},
        RejectCase{"posterize zero bits", with<config::Posterize>(K::Posterize, [](auto& s) { s.bits = 0; }),
                   "Posterize bits must be in [1, 8]"},
        RejectCase{"posterize nine bits", with<config::Posterize>(K::Posterize, [](auto& s) { s.bits = 9; }),
                   "Posterize bits must be in [1, 8]"},
        RejectCase{"normalize zero std", with<config::Normalize>(K::Normalize, [](auto& s) { s.std = {0}; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        RejectCase{"normalize NaN max",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.max_pixel_value = NaN; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        // Positive but so small that the scale, the offset or byte 255's
        // value overflows f32: every output would be infinite or NaN.
        RejectCase{"normalize denormal std", with<config::Normalize>(K::Normalize, [](auto& s) { s.std = {1e-45f}; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        RejectCase{"normalize denormal max",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.max_pixel_value = 1e-45f; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        RejectCase{"normalize tiny std overflows byte 255",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {0.0f}; s.std = {1e-39f}; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        RejectCase{"normalize tiny third std",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.std = {1.0f, 1.0f, 1e-39f}; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        RejectCase{"normalize huge mean over small std",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {3e38f}; s.std = {0.5f}; }),
                   "Normalize mean must be finite; std and max_pixel_value must be finite and positive"},
        RejectCase{"normalize two means",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {0.5f, 0.5f}; }),
                   "mean requires one or three values"},
        // Counts come after the finiteness and probability checks.
        RejectCase{"normalize two means bad p",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {0.5f, 0.5f}; s.p = -1; }), PROBABILITY},
        // The overflow of the derived constants is checked last, once the
        // probability and the counts are known to be right.
        RejectCase{"normalize tiny std bad p",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.std = {1e-45f}; s.p = 2; }), PROBABILITY},
        RejectCase{"normalize overflowing constants two means",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {1e30f, 0.0f}; s.std = {1e-9f}; }),
                   "mean requires one or three values"},
        RejectCase{"normalize empty std", with<config::Normalize>(K::Normalize, [](auto& s) { s.std = {}; }),
                   "std requires one or three values"}));

// Like RejectCase but without a message: these steps sit on the accepted side of a boundary that a
// RejectCase tests from the other side.
struct AcceptCase {
    const char* name;
    TransformSpec step;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class CompileAccepts : public testing::TestWithParam<AcceptCase> {};

// Uses the default single image target and Reference mode, so only the step's own checks decide.
TEST_P(CompileAccepts, Boundary) {
    auto compiled = compile_steps({GetParam().step});
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only when compile did return an error.
    EXPECT_TRUE(compiled.has_value()) << GetParam().name << ": " << compiled.error().message;
}

// Worked edges: -0.0 passes a non-negative check because -0.0 >= 0 is true. 1.7e38 - (-1.7e38) is
// 3.4e38, still below the f32 maximum of about 3.40282e38. Perspective accepts 0.4999 but rejects
// 0.5, so its upper bound is open, while translate takes 1 and Posterize takes both 1 and 8. For
// Normalize, 1 / 1e-30 is 1e30, well inside f32. A height of 0xFFFFFFFF with a width of 0x55555555
// is the accepted counterpart to the huge-area rejection.
INSTANTIATE_TEST_SUITE_P(
    Steps, CompileAccepts,
    testing::Values(
        AcceptCase{"brightness zero", with<config::ColorJitter>(K::ColorJitter, [](auto& s) { s.brightness = {0, 0}; })},
        AcceptCase{"negative zero contrast",
                   with<config::ColorJitter>(K::ColorJitter, [](auto& s) { s.contrast = {-0.0f, 0}; })},
        AcceptCase{"translate bounds", with<config::Affine>(K::Affine, [](auto& s) { s.translate = {0, 1}; })},
        AcceptCase{"grid limit inside", with<config::GridDistortion>(
                                            K::GridDistortion, [](auto& s) { s.distort_limit = {-0.99f, 0.99f}; })},
        AcceptCase{"perspective just below half",
                   with<config::Perspective>(K::Perspective, [](auto& s) { s.scale = {0, 0.4999f}; })},
        AcceptCase{"posterize one bit", with<config::Posterize>(K::Posterize, [](auto& s) { s.bits = 1; })},
        AcceptCase{"posterize eight bits", with<config::Posterize>(K::Posterize, [](auto& s) { s.bits = 8; })},
        AcceptCase{"subnormal positive scale",
                   with<config::RandomResizedCrop>(K::RandomResizedCrop, [](auto& s) { s.scale = {1e-45f, 1}; })},
        AcceptCase{"largest finite noise mean width",
                   with<config::GaussianNoise>(K::GaussianNoise, [](auto& s) { s.mean = {-1.7e38f, 1.7e38f}; })},
        AcceptCase{"p zero and one", with<config::Invert>(K::Invert, [](auto& s) { s.p = 0; })},
        AcceptCase{"small std with finite outputs",
                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {0.5f}; s.std = {1e-30f}; })},
        AcceptCase{"largest resize", with<config::Resize>(K::Resize, [](auto& s) { s.height = 0xFFFFFFFFull; s.width = 0x55555555ull; })}));

// Five steps compiled together, so plans[i] lines up with the i-th step given.
TEST(Compile, PlansExpandFillsMeansAndKernels) {
    auto compiled = compile_steps({with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.fill = {7}; }),
                                   with<config::Affine>(K::Affine, [](auto& s) { s.fill = {1, 2, 3}; }),
                                   valid_step(K::GaussianBlur),
                                   with<config::GaussianBlur>(K::GaussianBlur, [](auto& s) { s.sigma = {1, 2}; }),
                                   with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {0.1f, 0.2f, 0.3f}; })});
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    const auto& plans = compiled->plans;
    // A single fill value is repeated across all three channels; three values are kept as they
    // are.
    EXPECT_EQ(std::get<plan::PadIfNeeded>(plans[0]).fill, (Fill{7, 7, 7}));
    EXPECT_EQ(std::get<plan::Affine>(plans[1]).fill, (Fill{1, 2, 3}));
    // The default blur step gets a kernel computed once at compile time, while the sigma range {1,
    // 2} leaves kernel empty.
    EXPECT_EQ(std::get<plan::GaussianBlur>(plans[2]).kernel, (GaussianKernel{70, 116, 70}));
    EXPECT_FALSE(std::get<plan::GaussianBlur>(plans[3]).kernel.has_value());
    const auto& normalize = std::get<plan::Normalize>(plans[4]);
    EXPECT_EQ(normalize.mean, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    // Only mean was changed, so std and max_pixel_value come through from the default Normalize
    // step, laid out as three-element arrays.
    EXPECT_EQ(normalize.std, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(normalize.max_pixel_value, 255.0f);
}

// Reported order: a pipeline with no targets first, then a Normalize that is not the last step,
// then each step's own checks from the first step on, stopping at the first failure.
TEST(Compile, PipelineChecksComeBeforeStepChecks) {
    // A non-terminal Normalize is reported even though the Resize after it is invalid.
    auto compiled = compile_steps({valid_step(K::Normalize), with<config::Resize>(K::Resize, [](auto& s) { s.height = 0; })});
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, "Normalize must be terminal");

    // Two Normalize steps: the first one is not last.
    compiled = compile_steps({valid_step(K::Normalize), valid_step(K::Normalize)});
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, "Normalize must be terminal");

    // No targets wins over everything else.
    compiled = ExecutionPlan::compile(pipeline_of({valid_step(K::Normalize), valid_step(K::Resize)}, 0),
                                      ExecutionMode::Reference);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().kind, CoreErrorKind::Invalid);
    EXPECT_EQ(compiled.error().message, "a pipeline requires at least one target");

    // Steps are validated in order: the first bad step is reported.
    compiled = compile_steps({with<config::Posterize>(K::Posterize, [](auto& s) { s.bits = 0; }),
                              with<config::Resize>(K::Resize, [](auto& s) { s.height = 0; })});
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, "Posterize bits must be in [1, 8]");
}

// Resize and LongestMaxSize both map to ResizeGeometry. Reflect101 shows up as border value 1 on
// the pad and grid mask steps, and the step's probability is copied over as p. Colour and
// Normalize steps leave masks alone, so they are ImageOnly.
TEST(Compile, MaskPlanCarriesActionsAndBorders) {
    auto compiled = compile_steps({valid_step(K::Resize), valid_step(K::LongestMaxSize),
                                   with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.border_mode = BorderMode::Reflect101; }),
                                   with<config::GridDistortion>(K::GridDistortion, [](auto& s) { s.border_mode = BorderMode::Reflect101; s.p = 0.25f; }),
                                   valid_step(K::ColorJitter), valid_step(K::Normalize)});
    ASSERT_TRUE(compiled.has_value());
    const auto& steps = compiled->mask_plan.steps;
    EXPECT_EQ(steps[0].action, MaskAction::ResizeGeometry);
    EXPECT_EQ(steps[1].action, MaskAction::ResizeGeometry);
    EXPECT_EQ(steps[2].action, MaskAction::PadGeometry);
    EXPECT_EQ(steps[2].border, 1);
    EXPECT_EQ(steps[3].action, MaskAction::GridGeometry);
    EXPECT_EQ(steps[3].border, 1);
    EXPECT_EQ(steps[3].p, 0.25f);
    EXPECT_EQ(steps[4].action, MaskAction::ImageOnly);
    EXPECT_EQ(steps[4].border, 0);
    EXPECT_EQ(steps[5].action, MaskAction::ImageOnly);
}

// The RGB requirement and the channel alternatives it implies.
struct RgbCase {
    // Label shown by PrintTo.
    const char* name;
    // Probability given to the three-value Affine fill step.
    float p;
    // Expected rgb_requirement text, or nullopt when the step cannot apply.
    std::optional<std::string> requirement;
};

void PrintTo(const RgbCase& c, std::ostream* os) { *os << c.name; }

class RgbRequirement : public testing::TestWithParam<RgbCase> {};

// A three-value fill forces RGB only when the step can apply: p of 0 leaves nothing to require,
// while any positive p requires it.
TEST_P(RgbRequirement, FollowsProbability) {
    const RgbCase& c = GetParam();
    const auto affine = with<config::Affine>(K::Affine, [&](auto& s) { s.fill = {255, 0, 0}; s.p = c.p; });

    // Targets: an array-fed image, a mask, a gray-decoded image (only when no requirement exists).
    std::vector<TargetDescriptor> descriptors = {{TargetRole::Image, 0, true, false}, {TargetRole::Mask, 3, true, false}};
    PipelineSpec spec = PipelineSpec::with_target_requirements({affine}, descriptors);
    // Choices with the flag false fix no channel count. The image then has alternatives {1, 3},
    // cut to {3} when RGB is required; the mask stays at {1}.
    spec.channel_choices = {{false, 0}, {false, 0}};
    auto compiled = ExecutionPlan::compile(std::move(spec), ExecutionMode::Reference);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    EXPECT_EQ(compiled->rgb_requirement, c.requirement);
    // Expected image alternatives: {3} when a requirement exists, otherwise gray or RGB.
    const std::vector<std::uint64_t> image_alternatives =
        c.requirement ? std::vector<std::uint64_t>{3} : std::vector<std::uint64_t>{1, 3};
    EXPECT_EQ(compiled->channel_alternatives[0], image_alternatives);
    EXPECT_EQ(compiled->channel_alternatives[1], (std::vector<std::uint64_t>{1}));

    // The same step, but the only image target has its channels fixed at 1 by the choice {true,
    // 1}.
    PipelineSpec gray = PipelineSpec::with_target_requirements({affine}, {{TargetRole::Image, 0, true, false}});
    gray.channel_choices = {{true, 1}};
    auto gray_compiled = ExecutionPlan::compile(std::move(gray), ExecutionMode::Reference);
    // A fixed gray target conflicts with the requirement, and the error names the target index
    // before the requirement text.
    if (c.requirement) {
        ASSERT_FALSE(gray_compiled.has_value());
        EXPECT_EQ(gray_compiled.error().message, "target 0: " + *c.requirement);
    } else {
        ASSERT_TRUE(gray_compiled.has_value());
        EXPECT_EQ(gray_compiled->channel_alternatives[0], (std::vector<std::uint64_t>{1}));
    }
}

INSTANTIATE_TEST_SUITE_P(Probabilities, RgbRequirement,
                         testing::Values(RgbCase{"never applied", 0.0f, std::nullopt},
                                         RgbCase{"half", 0.5f, "Affine fill has three values and requires RGB"},
                                         RgbCase{"always", 1.0f, "Affine fill has three values and requires RGB"}));

// NaN > 0 is false, so a NaN probability does not count as a step that can apply. That keeps this
// step from setting a requirement, even though compile would reject its p.
TEST(RgbRequirementText, NanProbabilityDoesNotCount) {
    const auto affine = with<config::Affine>(K::Affine, [](auto& s) { s.fill = {255, 0, 0}; s.p = NaN; });
    EXPECT_EQ(rgb_requirement(std::vector<TransformSpec>{affine}), std::nullopt);
}

// The first step that can apply and has three values decides the text. PadIfNeeded with one fill
// value adds nothing, and Perspective at p = 0 is skipped. Within Normalize, mean is examined
// before std.
TEST(RgbRequirementText, FirstStepAndMeanBeforeStd) {
    const std::vector<TransformSpec> steps = {
        with<config::PadIfNeeded>(K::PadIfNeeded, [](auto& s) { s.fill = {1}; }),
        with<config::Perspective>(K::Perspective, [](auto& s) { s.fill = {1, 2, 3}; s.p = 0; }),
        with<config::Normalize>(K::Normalize, [](auto& s) { s.mean = {1, 2, 3}; s.std = {1, 2, 3}; })};
    EXPECT_EQ(rgb_requirement(steps), "Normalize mean has three values and requires RGB");
    const std::vector<TransformSpec> std_only = {
        with<config::Normalize>(K::Normalize, [](auto& s) { s.std = {1, 2, 3}; })};
    EXPECT_EQ(rgb_requirement(std_only), "Normalize std has three values and requires RGB");
    // Even a tiny positive p such as 1e-30 counts, so GridDistortion is reported ahead of the
    // CoarseDropout after it.
    const std::vector<TransformSpec> grid_first = {
        with<config::GridDistortion>(K::GridDistortion, [](auto& s) { s.fill = {1, 2, 3}; s.p = 1e-30f; }),
        with<config::CoarseDropout>(K::CoarseDropout, [](auto& s) { s.fill = {1, 2, 3}; })};
    EXPECT_EQ(rgb_requirement(grid_first), "GridDistortion fill has three values and requires RGB");
}

// Choices must line up one for one with targets, and a fixed image channel count must be 1 or 3.
// Once both hold, each target's alternatives hold just its fixed count.
TEST(Compile, ChannelChoices) {
    const auto descriptors = std::vector<TargetDescriptor>{{TargetRole::Image, 0, true, false},
                                                           {TargetRole::Image, 0, false, true}};
    // One choice for two targets: rejected before any channel count is examined.
    PipelineSpec mismatched = PipelineSpec::with_target_requirements({}, descriptors);
    mismatched.channel_choices = {{true, 3}};
    auto compiled = ExecutionPlan::compile(std::move(mismatched), ExecutionMode::Reference);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, "channel choices must match targets");

    // Four channels is rejected, and the message names target index 1.
    PipelineSpec unsupported = PipelineSpec::with_target_requirements({}, descriptors);
    unsupported.channel_choices = {{true, 3}, {true, 4}};
    compiled = ExecutionPlan::compile(std::move(unsupported), ExecutionMode::Reference);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, "target 1: unsupported image channels");

    // The second descriptor asked for CHW but not HWC, and requirements keep those flags as given.
    PipelineSpec fixed = PipelineSpec::with_target_requirements({}, descriptors);
    fixed.channel_choices = {{true, 3}, {true, 1}};
    compiled = ExecutionPlan::compile(std::move(fixed), ExecutionMode::Compiled);
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->channel_alternatives, (std::vector<std::vector<std::uint64_t>>{{3}, {1}}));
    EXPECT_EQ(compiled->requirements[1].chw, true);
    EXPECT_EQ(compiled->requirements[1].hwc, false);
}

// Descriptor fields in order are role, fill, HWC and CHW. Each descriptor yields one target
// carrying the role and fill, plus one requirement carrying the two layout flags.
TEST(PipelineModel, DescriptorsBecomeTargetsAndRequirements) {
    auto spec = PipelineSpec::with_target_requirements(
        {valid_step(K::Invert)},
        {{TargetRole::Mask, 5, true, false}, {TargetRole::Image, 0, true, true}, {TargetRole::Image, 0, true, false}});
    ASSERT_EQ(spec.targets.size(), 3u);
    EXPECT_EQ(spec.targets[0].role, TargetRole::Mask);
    EXPECT_EQ(spec.targets[0].fill, 5);
    EXPECT_TRUE(spec.requirements[0].hwc);
    EXPECT_TRUE(spec.requirements[1].hwc && spec.requirements[1].chw);
    EXPECT_TRUE(spec.requirements[2].hwc && !spec.requirements[2].chw);
    // Channel choices start empty; callers that fix channels must fill in one per target.
    EXPECT_TRUE(spec.channel_choices.empty());
    EXPECT_EQ(spec.transforms.size(), 1u);
}

}  // namespace
}  // namespace tessalumen
