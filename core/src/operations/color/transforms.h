/*
 * Declares five colour transforms as descriptors made of static members. Each one bundles its
 * config, plan and sample types, a field table, lowering and mask traits, and its entry points.
 * Every transform passes through compile, which validates a config into a plan, then draw, which
 * turns the plan and a sample context into a per-image sample, then apply, which rewrites an image
 * step's raster with that sample. Invert, Solarize and Posterize also offer read_borrowed, which
 * maps the caller's input into a new buffer. ColorJitter computes its explanation traits from the
 * plan and mode instead of holding a constant.
 */
#pragma once
// Colour: ColorJitter, Grayscale, Invert, Solarize and Posterize change
// sample values without moving pixels, so masks are left untouched.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "../../error.h"
#include "../../execution_mode.h"
#include "../../lowering_types.h"
#include "../../mask_action.h"
#include "../declaration.h"
#include "../explanation_traits.h"
#include "../transform.h"
#include "../transform_kind.h"

namespace tessalumen {

namespace config {
struct ColorJitter {
    // Each compile checks this with validate_probability.
    float p;
    // Each range is checked to be non-negative in compile, and a factor drawn as exactly 1
    // disables its stage.
    RealRange brightness, contrast, saturation;  // multiplicative factors
    // Must lie within [-0.5, 0.5] with lo <= hi. A range of (0, 0) or (-0, 0) makes the hue stage
    // inactive and lets catalog offer the composed kernel.
    RealRange hue;                               // fraction of a full turn
};
struct Grayscale {
    float p;
};
struct Invert {
    float p;
};
struct Solarize {
    float p;
    // Passed to the byte map as its parameter; policies describes the comparison as at-or-above.
    std::uint8_t threshold;
};
struct Posterize {
    float p;
    // compile accepts only 1 to 8.
    std::uint8_t bits;  // bits kept per sample
};
}  // namespace config

namespace plan {
using ColorJitter = config::ColorJitter;
using Grayscale = config::Grayscale;
using Invert = config::Invert;
using Solarize = config::Solarize;
using Posterize = config::Posterize;
}  // namespace plan

namespace sampled {
// Stage codes of `ColorJitter::order`.
inline constexpr std::uint8_t JITTER_BRIGHTNESS = 0;
inline constexpr std::uint8_t JITTER_CONTRAST = 1;
inline constexpr std::uint8_t JITTER_SATURATION = 2;
// Hue has the highest code, and draw starts from codes 0 to 3 in order, so shuffling only the
// first three entries leaves hue last.
inline constexpr std::uint8_t JITTER_HUE = 3;
struct ColorJitter {
    // Each value is drawn uniformly from the plan's range, and hue is drawn even when its stage is
    // inactive.
    float brightness, contrast, saturation, hue;
    std::array<std::uint8_t, 4> order;  // stage codes in execution order
    // draw sets this from whether the plan's hue range is zero, and the one-channel branch of
    // apply uses it to pick the staged or the composed path.
    bool hue_active;                    // false: hue is last and not applied
    // Member-wise equality: two samples match only when all four values, the order and the hue
    // flag match.
    bool operator==(const ColorJitter&) const = default;
};
// Grayscale and Invert samples carry no data, so any two of them compare equal.
struct Grayscale {
    bool operator==(const Grayscale&) const = default;
};
struct Invert {
    bool operator==(const Invert&) const = default;
};
struct Solarize {
    std::uint8_t threshold;  // copied from the plan
    bool operator==(const Solarize&) const = default;
};
struct Posterize {
    std::uint8_t bits;  // copied from the plan
    bool operator==(const Posterize&) const = default;
};
}  // namespace sampled

// Kernel names of ColorJitter with an inactive hue stage, per channel count.
inline constexpr std::string_view COMPOSED_COLOR_MATRIX = "ColorJitter:composed-color-matrix";
// catalog offers this name on one channel, but apply picks the one-channel path from the sample,
// not from this name.
inline constexpr std::string_view GRAY_Q14_COMPOSITION = "ColorJitter:gray-q14-composition";

namespace transforms {

struct ColorJitter {
    static constexpr std::string_view NAME = "ColorJitter";
    static constexpr TransformKind KIND = TransformKind::ColorJitter;
    using Config = config::ColorJitter;
    using Plan = plan::ColorJitter;
    using Sample = sampled::ColorJitter;
    // Each name is paired with the config member it describes; p is not listed.
    static constexpr std::tuple FIELDS{
        Field{"brightness", &Config::brightness},
        Field{"contrast", &Config::contrast},
        Field{"saturation", &Config::saturation},
        Field{"hue", &Config::hue},
    };
    // In place only, because ColorJitter has no read_borrowed, unlike Invert, Solarize and
    // Posterize.
    static constexpr LoweringTraits LOWERING{IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::MultiStageColor};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;

    // Returns the config as the plan once the three factor ranges, the hue bounds and the
    // probability pass.
    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The four factors, then the order of the active stages.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    // Chooses the composed or the staged application from the channel count, the hue flag and the
    // step's kernel name; every path writes in place.
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    // A hue range of (0, 0) offers the composed kernel of the channel count.
    [[nodiscard]] static std::vector<KernelCandidate> catalog(const Plan& plan, std::uint64_t channels);
    // Passes and fallback follow the contrast and hue ranges and the mode.
    [[nodiscard]] static ExplanationTraits explanation_traits(const Plan& plan, ExecutionMode mode);
    // Lists the four ranges and a uniform-random-permutation order.
    [[nodiscard]] static PolicyList policies(const Plan& plan);
    // One channel keeps brightness and contrast only.
    static void explain_gray(const Plan& plan, TransformExplanation& step);
};

struct Grayscale {
    static constexpr std::string_view NAME = "Grayscale";
    static constexpr TransformKind KIND = TransformKind::Grayscale;
    using Config = config::Grayscale;
    using Plan = plan::Grayscale;
    using Sample = sampled::Grayscale;
    static constexpr std::tuple<> FIELDS{};
    // In place, like ColorJitter; Grayscale declares no read_borrowed.
    static constexpr LoweringTraits LOWERING{IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    // Fixed traits with one pass, unlike ColorJitter, whose pass count depends on the contrast
    // range and the mode.
    static constexpr ExplanationTraits EXPLANATION{vocabulary::COLOR, vocabulary::NONE,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};

    // Only p is checked.
    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    // One channel is already gray.
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
    // An identity on one channel.
    static void explain_gray(const Plan& plan, TransformExplanation& step);
};

struct Invert {
    static constexpr std::string_view NAME = "Invert";
    static constexpr TransformKind KIND = TransformKind::Invert;
    using Config = config::Invert;
    using Plan = plan::Invert;
    using Sample = sampled::Invert;
    static constexpr std::tuple<> FIELDS{};
    // Borrowed or in place: read_borrowed serves a first step that reads the caller's input, and
    // apply rewrites a raster the step already holds.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::COLOR, vocabulary::NONE,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    // Writes the inverted bytes into a destination taken from the workspace, shaped like the
    // input.
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    // Always empty, because Invert has no parameters.
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct Solarize {
    static constexpr std::string_view NAME = "Solarize";
    static constexpr TransformKind KIND = TransformKind::Solarize;
    using Config = config::Solarize;
    using Plan = plan::Solarize;
    using Sample = sampled::Solarize;
    static constexpr std::tuple FIELDS{Field{"threshold", &Config::threshold}};
    static constexpr LoweringTraits LOWERING{BORROWED_OR_IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::COLOR, vocabulary::NONE,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR};

    // Every threshold byte is valid.
    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // Draws nothing random.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    // Reports the threshold and the at-or-above comparison.
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct Posterize {
    static constexpr std::string_view NAME = "Posterize";
    static constexpr TransformKind KIND = TransformKind::Posterize;
    using Config = config::Posterize;
    using Plan = plan::Posterize;
    using Sample = sampled::Posterize;
    // bits is the only field.
    static constexpr std::tuple FIELDS{Field{"bits", &Config::bits}};
    static constexpr LoweringTraits LOWERING{BORROWED_OR_IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::COLOR, vocabulary::NONE,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // Returns the plan's bits as the sample without drawing anything.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    // Reports bits only.
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
