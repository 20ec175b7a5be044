/*
 * Declares five crop, pad and flip transforms, each a struct of static members sharing one shape.
 * A config type holds user input, compile validates it into a plan, draw turns the plan and the
 * input size into a per-call sample, and apply, read_borrowed and apply_mask consume that sample
 * for the working raster, a borrowed view and the mask. Constants on each struct tell the
 * surrounding framework its name, kind, configurable fields, lowering and shape rules, mask action
 * and explanation traits. Only PadIfNeeded has a plan type distinct from its config, since its
 * fill is expanded at compile time.
 */
#pragma once
// Crop, pad and flip: RandomCrop, CenterCrop, PadIfNeeded, HorizontalFlip and
// VerticalFlip. Index-only geometry: nothing is rounded or interpolated, and
// masks follow with the very same windows, paddings and flips.

#include <cstdint>
#include <optional>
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
// p passes validate_probability in compile; height and width pass validate_dimensions and must
// also fit the input when drawn.
struct RandomCrop {
    float p;
    std::uint64_t height, width;
};
// The flips keep only a probability; they have no geometry to configure.
struct HorizontalFlip {
    float p;
};
struct VerticalFlip {
    float p;
};
// Same fields as RandomCrop; only the window's placement differs, fixed at the centre.
struct CenterCrop {
    float p;
    std::uint64_t height, width;
};
// Each axis takes exactly one of a positive minimum or a positive divisor, checked per axis by
// compile.
struct PadIfNeeded {
    float p;
    std::optional<std::uint64_t> min_height, min_width;
    std::optional<std::uint64_t> pad_height_divisor, pad_width_divisor;
    // Where the input sits inside the padded raster; Random is the only position that draws.
    PadPosition position;
    // Constant fills the border with fill; any other mode mirrors the input.
    BorderMode border_mode;
    Bytes fill;  // one or three values
};
}  // namespace config

namespace plan {
using RandomCrop = config::RandomCrop;
using HorizontalFlip = config::HorizontalFlip;
using VerticalFlip = config::VerticalFlip;
using CenterCrop = config::CenterCrop;
// Same fields as the config, except that fill is already expanded.
struct PadIfNeeded {
    float p;
    std::optional<std::uint64_t> min_height, min_width;
    std::optional<std::uint64_t> pad_height_divisor, pad_width_divisor;
    PadPosition position;
    BorderMode border_mode;
    // Read in full for RGB; gray reads only the first byte.
    Fill fill;
};
}  // namespace plan

namespace sampled {
// The crop window in input pixels; the defaulted equality compares all four fields.
struct RandomCrop {
    std::uint64_t top, left, height, width;
    bool operator==(const RandomCrop&) const = default;
};
// Empty: a flip has nothing to draw.
struct HorizontalFlip {
    bool operator==(const HorizontalFlip&) const = default;
};
struct VerticalFlip {
    bool operator==(const VerticalFlip&) const = default;
};
// Same layout as RandomCrop's sample, but drawn without randomness.
struct CenterCrop {
    std::uint64_t top, left, height, width;
    bool operator==(const CenterCrop&) const = default;
};
// `height` and `width` are the padded size; the input sits at (top, left).
struct PadIfNeeded {
    std::uint64_t top, left, height, width;
    bool operator==(const PadIfNeeded&) const = default;
};
}  // namespace sampled

// Returned as Invalid by both crops' draw when the plan size exceeds the input on either axis.
inline constexpr const char* CROP_TOO_LARGE_MESSAGE = "crop larger than input";
// Returned by padded_side when an axis has neither a minimum nor a usable divisor.
inline constexpr const char* MISSING_PAD_DIVISOR_MESSAGE = "missing pad divisor";
// Returned when rounding a side up to its divisor would overflow 64 bits.
inline constexpr const char* PADDED_DIMENSIONS_OVERFLOW_MESSAGE = "padded dimensions overflow";
// Returned by compile when the height axis has both, neither, or a zero value.
inline constexpr const char* PAD_HEIGHT_MESSAGE = "PadIfNeeded height requires exactly one positive minimum or divisor";
inline constexpr const char* PAD_WIDTH_MESSAGE = "PadIfNeeded width requires exactly one positive minimum or divisor";
// Returned by PadIfNeeded::apply_mask when the mask does not fit the padded size at its offset.
inline constexpr const char* MASK_PADDING_GEOMETRY_MESSAGE = "invalid sampled mask padding geometry";

namespace transforms {

struct RandomCrop {
    static constexpr std::string_view NAME = "RandomCrop";
    static constexpr TransformKind KIND = TransformKind::RandomCrop;
    using Config = config::RandomCrop;
    using Plan = plan::RandomCrop;
    using Sample = sampled::RandomCrop;
    // Binds configuration field names to config members; the flips use an empty tuple.
    static constexpr std::tuple FIELDS{Field{"height", &Config::height}, Field{"width", &Config::width}};
    // The output size is the configured crop size, which output_size reads back from the sample.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::FixedByConfiguration,
                                             OperationClass::IndexOrPoint};
    // Masks follow the image through apply_mask with the same sampled window.
    static constexpr MaskAction MASK_ACTION = MaskAction::RandomCropGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::PORTABLE_SCALAR, 1, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The window's origin, uniform over every position inside the raster.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    // The output is the window's size, independent of the input size.
    [[nodiscard]] static RasterSize output_size(const Sample& sample) { return {sample.height, sample.width}; }
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct HorizontalFlip {
    static constexpr std::string_view NAME = "HorizontalFlip";
    static constexpr TransformKind KIND = TransformKind::HorizontalFlip;
    // The only transform here that declares a default probability.
    static constexpr float DEFAULT_P = 0.5f;
    using Config = config::HorizontalFlip;
    using Plan = plan::HorizontalFlip;
    using Sample = sampled::HorizontalFlip;
    static constexpr std::tuple<> FIELDS{};
    // Declares no read_borrowed; the flip runs only on the working raster, where apply changes it
    // in place.
    static constexpr LoweringTraits LOWERING{IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::FlipHorizontal;
    // Names the runtime choice between AVX2 and scalar forms that horizontal_flip makes through
    // the kernel table.
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::NONE,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct VerticalFlip {
    static constexpr std::string_view NAME = "VerticalFlip";
    static constexpr TransformKind KIND = TransformKind::VerticalFlip;
    using Config = config::VerticalFlip;
    using Plan = plan::VerticalFlip;
    using Sample = sampled::VerticalFlip;
    static constexpr std::tuple<> FIELDS{};
    // Unlike the horizontal flip, also declares read_borrowed, which writes reversed rows into a
    // new buffer.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_IN_PLACE, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::IndexOrPoint};
    // apply_mask flips the mask's rows with the same vertical flip.
    static constexpr MaskAction MASK_ACTION = MaskAction::FlipVertical;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::NONE,
                                                   vocabulary::PORTABLE_SCALAR, 1, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct CenterCrop {
    static constexpr std::string_view NAME = "CenterCrop";
    static constexpr TransformKind KIND = TransformKind::CenterCrop;
    using Config = config::CenterCrop;
    using Plan = plan::CenterCrop;
    using Sample = sampled::CenterCrop;
    // Same field binding as RandomCrop.
    static constexpr std::tuple FIELDS{Field{"height", &Config::height}, Field{"width", &Config::width}};
    // The output size is fixed by configuration, as for RandomCrop.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::FixedByConfiguration,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::CenterCropGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::PORTABLE_SCALAR, 1, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The odd remainder goes to the bottom and right; nothing is drawn.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static RasterSize output_size(const Sample& sample) { return {sample.height, sample.width}; }
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct PadIfNeeded {
    static constexpr std::string_view NAME = "PadIfNeeded";
    static constexpr TransformKind KIND = TransformKind::PadIfNeeded;
    using Config = config::PadIfNeeded;
    using Plan = plan::PadIfNeeded;
    using Sample = sampled::PadIfNeeded;
    // Binds all seven configuration fields; fill binds to the raw config bytes, not the expanded
    // plan fill.
    static constexpr std::tuple FIELDS{
        Field{"min_height", &Config::min_height},
        Field{"min_width", &Config::min_width},
        Field{"pad_height_divisor", &Config::pad_height_divisor},
        Field{"pad_width_divisor", &Config::pad_width_divisor},
        Field{"position", &Config::position},
        Field{"border_mode", &Config::border_mode},
        Field{"fill", &Config::fill},
    };
    // The output size is computed from the input at draw time (minimum or rounded side), not fixed
    // by configuration.
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::ComputedFromInput,
                                             OperationClass::IndexOrPoint};
    // apply_mask pads the mask with its own fill label, mirroring when the mask context's border
    // is not Constant.
    static constexpr MaskAction MASK_ACTION = MaskAction::PadGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::PORTABLE_SCALAR, 1, vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The padded size per axis (the minimum, or the size rounded up to the
    // divisor) and where the input sits; only the random position draws.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    // The padded size taken from the sample.
    [[nodiscard]] static RasterSize output_size(const Sample& sample) { return {sample.height, sample.width}; }
    // A padded size equal to the current size leaves the working raster untouched.
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    // Uses the sample's offsets and padded size, checks the mask fits, and pads it to match the
    // image.
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    // Reports per-axis sizing, position, border mode and fill.
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
