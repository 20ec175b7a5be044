/*
 * Declares four steps, each split into three stages. A config struct is checked by compile into a
 * plan; draw turns the plan into a sampled struct using a SampleContext; apply uses the plan and
 * sample to modify an ImageStep. Sampled structs default their equality, so two draws can be
 * compared field by field. The static FIELDS tuples name the configurable members, and the
 * LOWERING traits name how each step's buffers are handled. Noise, dropout and blur are IN_PLACE,
 * while Sharpen is BORROWED_OR_OWNED and also offers read_borrowed.
 */
#pragma once
// Blur, sharpen, noise and dropout: GaussianBlur, Sharpen, GaussianNoise and
// CoarseDropout change sample values without moving pixels, so masks are left
// untouched.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "../../error.h"
#include "../../execution_mode.h"
#include "../../lowering_types.h"
#include "../../mask_action.h"
#include "../../plan/gaussian_kernel.h"
#include "../declaration.h"
#include "../explanation_traits.h"
#include "../transform.h"
#include "../transform_kind.h"

namespace tessalumen {

namespace config {
// compile requires num_holes_range to have lo of at least 1 and lo no greater than hi, a valid
// probability p, and hole extents that pass check_hole_extent.
struct CoarseDropout {
    float p;
    CountRange num_holes_range;
    HoleExtent hole_height_range, hole_width_range;
    Bytes fill;  // one or three values
};
struct GaussianNoise {
    float p;
    // compile requires a finite mean range and a non-negative std range; per_channel is copied
    // unchecked.
    RealRange mean, std;  // in 8-bit sample units
    bool per_channel;
};
struct Sharpen {
    float p;
    // compile keeps alpha within [0, 1] and lightness non-negative.
    RealRange alpha, lightness;
};
struct GaussianBlur {
    float p;
    std::uint64_t kernel_size;
    // kernel_size is not checked on its own; it is validated through make_gaussian_kernel.
    RealRange sigma;
};
}  // namespace config

namespace plan {
// Same as the config except that fill has been expanded by expand_channels.
struct CoarseDropout {
    float p;
    CountRange num_holes_range;
    HoleExtent hole_height_range, hole_width_range;
    Fill fill;
};
using GaussianNoise = config::GaussianNoise;
using Sharpen = config::Sharpen;
// kernel_size and sigma stay in the plan so that apply can build a kernel from each drawn sigma
// when the range is wide.
struct GaussianBlur {
    float p;
    std::uint64_t kernel_size;
    RealRange sigma;
    std::optional<GaussianKernel> kernel;  // present exactly when sigma.lo == sigma.hi
};
}  // namespace plan

namespace sampled {
// A rectangle in pixels. draw keeps top + height within the raster height and left + width within
// the raster width.
struct DropoutHole {
    std::uint64_t top, left, height, width;
    bool operator==(const DropoutHole&) const = default;
};
struct CoarseDropout {
    Fill fill;                       // copied from the plan
    std::vector<DropoutHole> holes;  // may overlap; empty when no hole was drawn
    bool operator==(const CoarseDropout&) const = default;
};
struct GaussianNoise {
    std::uint64_t noise_seed;  // seeds the noise stream, restarted per target
    float mean, std;
    bool per_channel;  // copied from the plan
    bool operator==(const GaussianNoise&) const = default;
};
struct Sharpen {
    // Drawn uniformly from the plan ranges, so alpha lies in [0, 1] and lightness is non-negative.
    float alpha, lightness;
    bool operator==(const Sharpen&) const = default;
};
struct GaussianBlur {
    // Drawn from plan.sigma on every call; it is read by apply only when the plan holds no kernel.
    float sigma;
    bool operator==(const GaussianBlur&) const = default;
};
}  // namespace sampled

// Returned by CoarseDropout::draw when the hole count exceeds the vector's max_size or reserving
// space throws.
inline constexpr const char* DROPOUT_ALLOCATION_MESSAGE = "dropout sample allocation failed";

namespace transforms {

struct CoarseDropout {
    static constexpr std::string_view NAME = "CoarseDropout";
    static constexpr TransformKind KIND = TransformKind::CoarseDropout;
    using Config = config::CoarseDropout;
    using Plan = plan::CoarseDropout;
    using Sample = sampled::CoarseDropout;
    // Each hole extent is a variant of pixel and fraction extents, so HoleField carries two names
    // for it: a unit and a range.
    static constexpr std::tuple FIELDS{
        Field{"num_holes_range", &Config::num_holes_range},
        HoleField{"hole_height_unit", "hole_height_range", &Config::hole_height_range},
        HoleField{"hole_width_unit", "hole_width_range", &Config::hole_width_range},
        Field{"fill", &Config::fill},
    };
    // In place with no output slot, because apply writes the holes straight into the working
    // raster.
    static constexpr LoweringTraits LOWERING{IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{"dropout", "sampled-rectangles", vocabulary::PORTABLE_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The hole count, then per hole its height, width, top and left.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct GaussianNoise {
    static constexpr std::string_view NAME = "GaussianNoise";
    static constexpr TransformKind KIND = TransformKind::GaussianNoise;
    using Config = config::GaussianNoise;
    using Plan = plan::GaussianNoise;
    using Sample = sampled::GaussianNoise;
    static constexpr std::tuple FIELDS{
        Field{"mean", &Config::mean},
        Field{"std", &Config::std},
        Field{"per_channel", &Config::per_channel},
    };
    // The NoiseF32Block slot matches the workspace.noise_block scratch that apply takes.
    static constexpr LoweringTraits LOWERING{IN_PLACE, OutputSlot::NoiseF32Block, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{"noise", "sampled-rng-substream+workspace-f32-block",
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // Mean, std, then one raw word that seeds the noise stream.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
    // One channel draws one value per pixel.
    static void explain_gray(const Plan& plan, TransformExplanation& step);
};

struct Sharpen {
    static constexpr std::string_view NAME = "Sharpen";
    static constexpr TransformKind KIND = TransformKind::Sharpen;
    using Config = config::Sharpen;
    using Plan = plan::Sharpen;
    using Sample = sampled::Sharpen;
    static constexpr std::tuple FIELDS{Field{"alpha", &Config::alpha}, Field{"lightness", &Config::lightness}};
    // The two entry points match this form: apply works on an owned working raster through
    // out_of_place, and read_borrowed reads the caller's input.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::ResamplingOrConvolution};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::FILTER, vocabulary::WORKSPACE_U8,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct GaussianBlur {
    static constexpr std::string_view NAME = "GaussianBlur";
    static constexpr TransformKind KIND = TransformKind::GaussianBlur;
    using Config = config::GaussianBlur;
    using Plan = plan::GaussianBlur;
    using Sample = sampled::GaussianBlur;
    static constexpr std::tuple FIELDS{Field{"kernel_size", &Config::kernel_size}, Field{"sigma", &Config::sigma}};
    // The BlurTemp slot matches workspace.blur_temporary, which apply uses when step.reuse is set.
    static constexpr LoweringTraits LOWERING{IN_PLACE, OutputSlot::BlurTemp, ShapeRule::SameAsInput,
                                             OperationClass::ResamplingOrConvolution};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;

    // Keeps the kernel when the sigma range is a single value; otherwise
    // builds the kernels of both ends only to reject a range they fail for.
    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    // A sigma range allocates its kernel per call.
    [[nodiscard]] static ExplanationTraits explanation_traits(const Plan& plan, ExecutionMode mode);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
