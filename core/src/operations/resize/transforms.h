/*
 * Declares the three resampling transforms as static types that pair a config, a plan and a
 * per-image sample with the hooks generic machinery calls. Types fix the order: compile validates
 * a config into a plan, draw turns a plan and the input's context into a sample, and the image and
 * mask hooks take that same sample so image and mask get the same geometry. The plans here are the
 * configs themselves, so compile only checks and passes them through. Resize and LongestMaxSize
 * share one sample type that holds only the output size.
 */
#pragma once
// Resize, LongestMaxSize and RandomResizedCrop: the transforms that change
// the raster size by resampling (RandomResizedCrop crops first). Masks follow
// with nearest-neighbour resizing to the same sizes.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "../../error.h"
#include "../../lowering_types.h"
#include "../../mask_action.h"
#include "../declaration.h"
#include "../explanation_traits.h"
#include "../transform.h"
#include "../transform_kind.h"

namespace tessalumen {

namespace config {
// p goes through validate_probability and both sides through validate_dimensions in compile.
struct Resize {
    float p;
    std::uint64_t height, width;
    Interpolation interpolation;
    bool antialias;
};
// max_size is the length the longer input side is scaled to, up or down.
struct LongestMaxSize {
    float p;
    std::uint64_t max_size;
    Interpolation interpolation;
    bool antialias;
};
struct RandomResizedCrop {
    float p;
    // The final output size, which can differ from the crop window size drawn per image.
    std::uint64_t height, width;
    RealRange scale;  // crop area as a fraction of the input area
    RealRange ratio;  // crop aspect ratio
    Interpolation interpolation;
    bool antialias;
};
}  // namespace config

namespace plan {
using Resize = config::Resize;
using LongestMaxSize = config::LongestMaxSize;
using RandomResizedCrop = config::RandomResizedCrop;
}  // namespace plan

namespace sampled {
// Resize and LongestMaxSize: the output size.
struct Resize {
    // Samples from draw have both sides at least 1: Resize copies validated config sides, and
    // LongestMaxSize raises any side to 1 and validates the result.
    std::uint64_t height, width;
    bool operator==(const Resize&) const = default;
};
// Crop the window (top, left, crop_height, crop_width), resize it to (height, width).
struct RandomResizedCrop {
    // A window from one of the sampling attempts satisfies top + crop_height <= input height and
    // left + crop_width <= input width.
    std::uint64_t height, width;
    std::uint64_t top, left, crop_height, crop_width;
    bool operator==(const RandomResizedCrop&) const = default;
};
}  // namespace sampled

// LongestMaxSize::draw returns this when a rounded side does not fit in 64 bits.
inline constexpr const char* RESIZED_DIMENSIONS_OVERFLOW_MESSAGE = "resized dimensions overflow";

namespace transforms {

struct Resize {
    static constexpr std::string_view NAME = "Resize";
    static constexpr TransformKind KIND = TransformKind::Resize;
    using Config = config::Resize;
    using Plan = plan::Resize;
    using Sample = sampled::Resize;
    // Names and member pointers of the configurable parameters; p is not among them.
    static constexpr std::tuple FIELDS{
        Field{"height", &Config::height},
        Field{"width", &Config::width},
        Field{"interpolation", &Config::interpolation},
        Field{"antialias", &Config::antialias},
    };
    // FixedByConfiguration: the output shape follows from the config alone, whatever the input
    // size.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::FixedByConfiguration,
                                             OperationClass::ResamplingOrConvolution};
    static constexpr MaskAction MASK_ACTION = MaskAction::ResizeGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::PORTABLE, 1, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    // The output size that apply and read_borrowed pass to the resizer and to destination
    // allocation.
    [[nodiscard]] static RasterSize output_size(const Sample& sample) { return {sample.height, sample.width}; }
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct LongestMaxSize {
    static constexpr std::string_view NAME = "LongestMaxSize";
    static constexpr TransformKind KIND = TransformKind::LongestMaxSize;
    using Config = config::LongestMaxSize;
    using Plan = plan::LongestMaxSize;
    using Sample = sampled::Resize;
    static constexpr std::tuple FIELDS{
        Field{"max_size", &Config::max_size},
        Field{"interpolation", &Config::interpolation},
        Field{"antialias", &Config::antialias},
    };
    // ComputedFromInput: unlike Resize, the output size depends on the input's sides, worked out
    // in draw.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::ComputedFromInput,
                                             OperationClass::ResamplingOrConvolution};
    static constexpr MaskAction MASK_ACTION = MaskAction::ResizeGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::PORTABLE, 1, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The longer side becomes exactly `max_size` and the other one follows in
    // proportion, rounded half up on the exact quotient; nothing is drawn.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    // Same conversion as Resize, since both use sampled::Resize.
    [[nodiscard]] static RasterSize output_size(const Sample& sample) { return {sample.height, sample.width}; }
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct RandomResizedCrop {
    static constexpr std::string_view NAME = "RandomResizedCrop";
    static constexpr TransformKind KIND = TransformKind::RandomResizedCrop;
    using Config = config::RandomResizedCrop;
    using Plan = plan::RandomResizedCrop;
    using Sample = sampled::RandomResizedCrop;
    static constexpr std::tuple FIELDS{
        Field{"height", &Config::height},
        Field{"width", &Config::width},
        Field{"scale", &Config::scale},
        Field{"ratio", &Config::ratio},
        Field{"interpolation", &Config::interpolation},
        Field{"antialias", &Config::antialias},
    };
    // Unlike Resize and LongestMaxSize, this lowering names an output slot.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, OutputSlot::ScratchU8,
                                             ShapeRule::FixedByConfiguration, OperationClass::ResamplingOrConvolution};
    static constexpr MaskAction MASK_ACTION = MaskAction::ResizedCropGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::PORTABLE, 2, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // Up to ten attempts at a window of a drawn area and log-uniform aspect
    // ratio that fits the raster; failing those, the largest centred window
    // whose ratio is in range.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static RasterSize output_size(const Sample& sample) { return {sample.height, sample.width}; }
    // Does not go through the shared resize helper: it crops into one staged buffer and resizes
    // into a second before replacing the raster.
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    // Crops the mask to the sample's window, then resizes it to the sample's output size.
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
