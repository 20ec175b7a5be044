// The crop, pad and flip steps: their checks, their draws, and how images and
// masks apply them.

#include "operations/crop_pad_flip/transforms.h"

#include <algorithm>
#include <utility>

#include "mask.h"
#include "numeric.h"
#include "operations/crop_pad_flip/geometry.h"
#include "operations/image_step.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

// The step gets the window's size as the output size, and the callback copies the window from the
// step's current raster into the destination it is handed.
CoreStatus crop_step(ImageStep& step, CropWindow window) {
    return step.out_of_place({window.height, window.width}, [&](RasterView source, Bytes destination) {
        return random_crop_raw_into(source.bytes, source.height, source.width, step.channels, window,
                                    std::move(destination));
    });
}

// Reads the borrowed view without changing it and writes into a workspace buffer sized for the
// window and channel count.
CoreResult<RasterBuffer> crop_borrowed(CropWindow window, RasterView input, std::uint64_t channels,
                                       Workspace& workspace) {
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {window.height, window.width}, channels));
    return random_crop_raw_into(input.bytes, input.height, input.width, channels, window, std::move(destination));
}

// Exactly one of the minimum and the divisor is given, and it is positive.
CoreStatus check_pad_side(const std::optional<std::uint64_t>& minimum, const std::optional<std::uint64_t>& divisor,
                          std::string_view message) {
    // has_value differing is true only when exactly one is set; both set or neither set fails.
    const bool exactly_one = minimum.has_value() != divisor.has_value();
    // Picks whichever value is set, or 0 when neither is; a set value of 0 (min_height = 0, no
    // divisor) also fails.
    const std::uint64_t given = minimum.value_or(divisor.value_or(0));
    return check(exactly_one && given > 0, message);
}

CoreResult<std::uint64_t> padded_side(std::uint64_t side, const std::optional<std::uint64_t>& minimum,
                                      const std::optional<std::uint64_t>& divisor) {
    // A minimum never shrinks the side: minimum 256 with side 300 keeps 300.
    if (minimum) return std::max(*minimum, side);
    if (!divisor || *divisor == 0) return fail_invalid(MISSING_PAD_DIVISOR_MESSAGE);
    const std::uint64_t d = *divisor;
    // Guards side + (d - 1) against wrapping before rounding up.
    if (side > U64_MAX - (d - 1)) return fail_invalid(PADDED_DIMENSIONS_OVERFLOW_MESSAGE);
    const std::uint64_t rounded = side + (d - 1);
    // Rounds up to a multiple of d: side 100, d 32 gives rounded 131, 131 % 32 = 3, result 128;
    // side 96 gives 127 - 31 = 96.
    return rounded - rounded % d;
}

// The sample's height and width are the padded size, matching PaddingGeometry's padded_height and
// padded_width.
PaddingGeometry padding_of(const sampled::PadIfNeeded& pad) { return {pad.top, pad.left, pad.height, pad.width}; }

// Masks are single-channel, so the flip runs with 1 channel; on success the same mask object is
// returned with its bytes flipped.
CoreResult<MaskRaster> flip_mask(MaskRaster mask, bool horizontal) {
    CORE_TRY(horizontal ? horizontal_flip(mask.data, mask.height, mask.width, 1)
                        : vertical_flip(mask.data, mask.height, mask.width, 1));
    return mask;
}

}  // namespace

// ---- RandomCrop ----

CoreResult<plan::RandomCrop> RandomCrop::compile(Config config) {
    // The plan is the config unchanged once size and probability pass.
    CORE_TRY(validate_dimensions(config.height, config.width));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::RandomCrop> RandomCrop::draw(const Plan& plan, SampleContext& context) {
    const RasterSize size = context.size;
    // A crop larger than the input fails rather than being clamped.
    if (plan.height > size.height || plan.width > size.width) return fail_invalid(CROP_TOO_LARGE_MESSAGE);
    // Input height 100 and crop 64 give top = uniform_index(0, 36).
    const std::uint64_t top = context.rng.uniform_index(0, size.height - plan.height);
    const std::uint64_t left = context.rng.uniform_index(0, size.width - plan.width);
    return Sample{top, left, plan.height, plan.width};
}

CoreStatus RandomCrop::apply(const Plan&, const Sample& s, ImageStep& step) {
    return crop_step(step, {s.top, s.left, s.height, s.width});
}

CoreResult<RasterBuffer> RandomCrop::read_borrowed(const Plan&, const Sample& s, RasterView input,
                                                   std::uint64_t channels, Workspace& workspace) {
    return crop_borrowed({s.top, s.left, s.height, s.width}, input, channels, workspace);
}

// The mask is cut with the same window as the image, so both stay aligned.
CoreResult<MaskRaster> RandomCrop::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    return crop_mask(std::move(mask), s.top, s.left, s.height, s.width, context.workspace, context.reuse);
}

// ---- HorizontalFlip ----

CoreResult<plan::HorizontalFlip> HorizontalFlip::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

// Flip samples carry nothing, and this draw uses no random numbers.
CoreResult<sampled::HorizontalFlip> HorizontalFlip::draw(const Plan&, SampleContext&) { return Sample{}; }

CoreStatus HorizontalFlip::apply(const Plan&, const Sample&, ImageStep& step) {
    // Flips the step's working raster in place; the size does not change.
    return horizontal_flip(step.raster.data, step.raster.height, step.raster.width, step.channels);
}

CoreResult<MaskRaster> HorizontalFlip::apply_mask(const Sample&, MaskRaster mask, const MaskContext&) {
    return flip_mask(std::move(mask), true);
}

// ---- VerticalFlip ----

CoreResult<plan::VerticalFlip> VerticalFlip::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::VerticalFlip> VerticalFlip::draw(const Plan&, SampleContext&) { return Sample{}; }

CoreStatus VerticalFlip::apply(const Plan&, const Sample&, ImageStep& step) {
    return vertical_flip(step.raster.data, step.raster.height, step.raster.width, step.channels);
}

// Writes the rows reversed into a workspace buffer of the input's size, leaving the borrowed input
// untouched.
CoreResult<RasterBuffer> VerticalFlip::read_borrowed(const Plan&, const Sample&, RasterView input,
                                                     std::uint64_t channels, Workspace& workspace) {
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {input.height, input.width}, channels));
    CORE_TRY(vertical_flip_into_channels(input.bytes, destination, input.height, input.width, channels));
    return RasterBuffer{std::move(destination), input.height, input.width};
}

CoreResult<MaskRaster> VerticalFlip::apply_mask(const Sample&, MaskRaster mask, const MaskContext&) {
    return flip_mask(std::move(mask), false);
}

// ---- CenterCrop ----

CoreResult<plan::CenterCrop> CenterCrop::compile(Config config) {
    CORE_TRY(validate_dimensions(config.height, config.width));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::CenterCrop> CenterCrop::draw(const Plan& plan, SampleContext& context) {
    const RasterSize size = context.size;
    if (plan.height > size.height || plan.width > size.width) return fail_invalid(CROP_TOO_LARGE_MESSAGE);
    // Floor halving puts the odd remainder at the bottom and right: width 101 and crop 64 give
    // left 18 and 19 columns to the right.
    return Sample{(size.height - plan.height) / 2, (size.width - plan.width) / 2, plan.height, plan.width};
}

CoreStatus CenterCrop::apply(const Plan&, const Sample& s, ImageStep& step) {
    return crop_step(step, {s.top, s.left, s.height, s.width});
}

CoreResult<RasterBuffer> CenterCrop::read_borrowed(const Plan&, const Sample& s, RasterView input,
                                                   std::uint64_t channels, Workspace& workspace) {
    return crop_borrowed({s.top, s.left, s.height, s.width}, input, channels, workspace);
}

CoreResult<MaskRaster> CenterCrop::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    return crop_mask(std::move(mask), s.top, s.left, s.height, s.width, context.workspace, context.reuse);
}

// ---- PadIfNeeded ----

CoreResult<plan::PadIfNeeded> PadIfNeeded::compile(Config config) {
    // Each axis is checked on its own, so height may use a minimum while width uses a divisor.
    CORE_TRY(check_pad_side(config.min_height, config.pad_height_divisor, PAD_HEIGHT_MESSAGE));
    CORE_TRY(check_pad_side(config.min_width, config.pad_width_divisor, PAD_WIDTH_MESSAGE));
    CORE_TRY(validate_probability(config.p));
    // Config fill is Bytes; the plan stores the expanded Fill that pad_raw reads.
    const Fill fill = CORE_TRY(expand_channels(config.fill));
    return Plan{config.p,        config.min_height,  config.min_width, config.pad_height_divisor,
                config.pad_width_divisor, config.position, config.border_mode, fill};
}

CoreResult<sampled::PadIfNeeded> PadIfNeeded::draw(const Plan& plan, SampleContext& context) {
    const RasterSize size = context.size;
    const std::uint64_t height = CORE_TRY(padded_side(size.height, plan.min_height, plan.pad_height_divisor));
    const std::uint64_t width = CORE_TRY(padded_side(size.width, plan.min_width, plan.pad_width_divisor));
    // The padded size must itself pass the dimension checks before any offset is derived.
    CORE_TRY(validate_dimensions(height, width));
    // Cannot underflow: padded_side returns the max with a minimum or rounds up, never below the
    // input side.
    const std::uint64_t dy = height - size.height;
    const std::uint64_t dx = width - size.width;
    std::uint64_t top = 0;
    std::uint64_t left = 0;
    switch (plan.position) {
        // Centre gives the extra row or column to the bottom and right: dy 5 gives top 2 and 3
        // rows below.
        case PadPosition::Center: top = dy / 2, left = dx / 2; break;
        case PadPosition::TopLeft: break;
        case PadPosition::TopRight: left = dx; break;
        case PadPosition::BottomLeft: top = dy; break;
        case PadPosition::BottomRight: top = dy, left = dx; break;
        case PadPosition::Random:
            // The generator is consulted only on axes with slack, so an axis needing no padding
            // uses no random number.
            if (dy > 0) top = context.rng.uniform_index(0, dy);
            if (dx > 0) left = context.rng.uniform_index(0, dx);
            break;
    }
    return Sample{top, left, height, width};
}

CoreStatus PadIfNeeded::apply(const Plan& plan, const Sample& s, ImageStep& step) {
    // An equal size skips the copy entirely; the sample's offsets are then both zero.
    if (s.height == step.raster.height && s.width == step.raster.width) return {};
    return step.out_of_place({s.height, s.width}, [&](RasterView source, Bytes destination) {
        return pad_raw(source.bytes, source.height, source.width, step.channels, padding_of(s), plan.border_mode,
                       plan.fill, std::move(destination));
    });
}

CoreResult<RasterBuffer> PadIfNeeded::read_borrowed(const Plan& plan, const Sample& s, RasterView input,
                                                    std::uint64_t channels, Workspace& workspace) {
    // There is no equal-size shortcut here; a same-size sample still copies through pad_raw into
    // the workspace buffer.
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {s.height, s.width}, channels));
    return pad_raw(input.bytes, input.height, input.width, channels, padding_of(s), plan.border_mode, plan.fill,
                   std::move(destination));
}

// Masks pad with their own fill label, never with the step's fill colour.
CoreResult<MaskRaster> PadIfNeeded::apply_mask(const Sample& pad, MaskRaster mask, const MaskContext& context) {
    // Unchanged size returns the mask itself with no copy.
    if (pad.height == mask.height && pad.width == mask.width) return mask;
    std::uint64_t bottom = 0;
    std::uint64_t right = 0;
    // Checked overflow-safe adds confirm the mask fits inside the padded size at its offset before
    // any buffer is taken.
    if (__builtin_add_overflow(mask.height, pad.top, &bottom) || bottom > pad.height ||
        __builtin_add_overflow(mask.width, pad.left, &right) || right > pad.width) {
        return fail_runtime(MASK_PADDING_GEOMETRY_MESSAGE);
    }
    std::uint64_t length = 0;
    // One byte per mask pixel, so the staged buffer length is the padded height times width.
    if (__builtin_mul_overflow(pad.height, pad.width, &length)) return fail_invalid(MASK_DIMENSIONS_OVERFLOW_MESSAGE);
    // Any border other than Constant is treated as reflection and passed to pad_raw as Reflect101.
    const bool reflect = context.border != static_cast<std::uint8_t>(BorderMode::Constant);
    // Reflection forms signed output-minus-offset coordinates; checked before
    // any buffer exists.
    if (reflect && (pad.top > I64_MAX_AS_U64 || pad.left > I64_MAX_AS_U64 || pad.height > I64_MAX_AS_U64 ||
                    pad.width > I64_MAX_AS_U64)) {
        return fail_invalid(PADDING_DIMENSIONS_OVERFLOW_MESSAGE);
    }
    // The staged buffer is moved into pad_raw, whose set_length adjusts it to the padded size.
    Bytes destination = CORE_TRY(context.workspace.take_staged_u8(length, context.reuse));
    RasterBuffer padded = CORE_TRY(pad_raw(mask.data, mask.height, mask.width, 1, padding_of(pad),
                                           reflect ? BorderMode::Reflect101 : BorderMode::Constant,
                                           Fill{context.fill, context.fill, context.fill}, std::move(destination)));
    // The padded bytes replace the mask's data through replace_mask with the same context.
    return replace_mask(std::move(mask), std::move(padded), context);
}

}  // namespace tessalumen::transforms
