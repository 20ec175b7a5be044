// The resizing steps: their checks, their draws, and how images and masks
// apply them.

#include "operations/resize/transforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "mask.h"
#include "numeric.h"
#include "operations/crop_pad_flip/geometry.h"
#include "operations/image_step.h"
#include "operations/resize/resize_raw.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

// A wide type for LongestMaxSize::draw, where max_size times a side can exceed 64 bits before the
// division.
__extension__ typedef unsigned __int128 U128;

// Attempts before RandomResizedCrop falls back to a centred crop.
constexpr int RESIZED_CROP_ATTEMPTS = 10;

// The owned path, shared by Resize and LongestMaxSize. The step's out-of-place helper gives the
// lambda the current raster and a destination for the output size. The step's channel count and
// the workspace resampler do the rest.
template <class Plan>
CoreStatus resize_step(const Plan& plan, RasterSize output, ImageStep& step) {
    return step.out_of_place(output, [&](RasterView source, Bytes destination) {
        return resize_raw(source.bytes, source.height, source.width, step.channels, output, plan.interpolation,
                          plan.antialias, step.workspace.resampler, std::move(destination));
    });
}

// The borrowed path: the input is only read, so the output goes into a destination taken from the
// workspace for the output size and channel count.
template <class Plan>
CoreResult<RasterBuffer> resize_borrowed(const Plan& plan, RasterSize output, RasterView input,
                                         std::uint64_t channels, Workspace& workspace) {
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, output, channels));
    return resize_raw(input.bytes, input.height, input.width, channels, output, plan.interpolation, plan.antialias,
                      workspace.resampler, std::move(destination));
}

// Puts the sample's window fields into the order the crop helpers take: top, left, height, width.
CropWindow crop_window_of(const sampled::RandomResizedCrop& s) { return {s.top, s.left, s.crop_height, s.crop_width}; }

}  // namespace

// ---- Resize ----

CoreResult<plan::Resize> Resize::compile(Config config) {
    CORE_TRY(validate_dimensions(config.height, config.width));
    CORE_TRY(validate_probability(config.p));
    return config;
}

// Nothing is drawn; every image gets the configured size.
CoreResult<sampled::Resize> Resize::draw(const Plan& plan, SampleContext&) { return Sample{plan.height, plan.width}; }

CoreStatus Resize::apply(const Plan& plan, const Sample& s, ImageStep& step) {
    return resize_step(plan, output_size(s), step);
}

CoreResult<RasterBuffer> Resize::read_borrowed(const Plan& plan, const Sample& s, RasterView input,
                                               std::uint64_t channels, Workspace& workspace) {
    return resize_borrowed(plan, output_size(s), input, channels, workspace);
}

CoreResult<MaskRaster> Resize::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    return resize_mask(std::move(mask), s.height, s.width, context.workspace, context.reuse);
}

// ---- LongestMaxSize ----

CoreResult<plan::LongestMaxSize> LongestMaxSize::compile(Config config) {
    CORE_TRY(validate_dimension(config.max_size));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Resize> LongestMaxSize::draw(const Plan& plan, SampleContext& context) {
    const RasterSize size = context.size;
    // An empty input is refused here; otherwise longest would be zero and the division below would
    // be undefined.
    CORE_TRY(validate_dimensions(size.height, size.width));
    CORE_TRY(validate_dimensions(plan.max_size, 1));
    const std::uint64_t longest = std::max(size.height, size.width);
    std::array<std::uint64_t, 2> sides{size.height, size.width};
    for (std::uint64_t& side : sides) {
        // Example: a 301 x 500 input with max_size 224 gives 224 * 301 = 67424, quotient 134 and
        // remainder 424; 848 >= 500, so the height rounds up to 135, and the width is exactly 224.
        const U128 product = U128{plan.max_size} * side;
        U128 scaled = product / longest;
        const U128 remainder = product % longest;
        if (2 * remainder >= longest) ++scaled;
        if (scaled > std::numeric_limits<std::uint64_t>::max()) return fail_invalid(RESIZED_DIMENSIONS_OVERFLOW_MESSAGE);
        // The floor of 1 keeps a thin image from losing a side: 1 x 1000 with max_size 100 gives
        // quotient 0 and remainder 100, and 200 < 1000 leaves it at 0, so it is raised to 1.
        side = std::max<std::uint64_t>(static_cast<std::uint64_t>(scaled), 1);
    }
    CORE_TRY(validate_dimensions(sides[0], sides[1]));
    return Sample{sides[0], sides[1]};
}

CoreStatus LongestMaxSize::apply(const Plan& plan, const Sample& s, ImageStep& step) {
    return resize_step(plan, output_size(s), step);
}

CoreResult<RasterBuffer> LongestMaxSize::read_borrowed(const Plan& plan, const Sample& s, RasterView input,
                                                       std::uint64_t channels, Workspace& workspace) {
    return resize_borrowed(plan, output_size(s), input, channels, workspace);
}

CoreResult<MaskRaster> LongestMaxSize::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    return resize_mask(std::move(mask), s.height, s.width, context.workspace, context.reuse);
}

// ---- RandomResizedCrop ----

CoreResult<plan::RandomResizedCrop> RandomResizedCrop::compile(Config config) {
    CORE_TRY(validate_dimensions(config.height, config.width));
    CORE_TRY(validate_positive_range("scale", config.scale, true));
    CORE_TRY(validate_positive_range("ratio", config.ratio, false));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::RandomResizedCrop> RandomResizedCrop::draw(const Plan& plan, SampleContext& context) {
    const std::uint64_t h_in = context.size.height;
    const std::uint64_t w_in = context.size.width;
    StreamRng& rng = context.rng;
    // The aspect ratio is drawn uniformly in log space, so r and 1/r are equally likely on a
    // symmetric range. The logs need both ends positive, which compile checks with
    // validate_positive_range.
    const double ln_lo = std::log(static_cast<double>(plan.ratio.lo));
    const double ln_hi = std::log(static_cast<double>(plan.ratio.hi));
    const double area = static_cast<double>(h_in) * static_cast<double>(w_in);
    for (int attempt = 0; attempt < RESIZED_CROP_ATTEMPTS; ++attempt) {
        // Example: a 400 x 600 input has area 240000. A scale draw of 0.5 and an aspect of 1.5
        // give w = round(sqrt(180000)) = 424 and h = round(sqrt(80000)) = 283. Both fit, so top is
        // drawn between 0 and 117 and left between 0 and 176.
        const double target = area * rng.uniform_f64(plan.scale.lo, plan.scale.hi);
        const double aspect = std::exp(rng.uniform_f64(ln_lo, ln_hi));
        // Results too large for 64 bits saturate instead of wrapping, and any that miss the raster
        // just fail the bounds test below.
        const std::uint64_t w = saturating_u64(std::round(std::sqrt(target * aspect)));
        const std::uint64_t h = saturating_u64(std::round(std::sqrt(target / aspect)));
        // A failed attempt still uses up its random draws, so each attempt and the later draws see
        // a different stream position.
        if (h >= 1 && h <= h_in && w >= 1 && w <= w_in) {
            const std::uint64_t top = rng.uniform_index(0, h_in - h);
            const std::uint64_t left = rng.uniform_index(0, w_in - w);
            return Sample{plan.height, plan.width, top, left, h, w};
        }
    }
    // No attempt fitted: the largest centred crop whose ratio is in range.
    std::uint64_t h = h_in;
    std::uint64_t w = w_in;
    const double ratio_lo = static_cast<double>(plan.ratio.lo);
    const double ratio_hi = static_cast<double>(plan.ratio.hi);
    // Example: a 100 x 400 input has ratio 4. With the range [0.75, 4/3], the ratio is above hi,
    // so the width becomes round(100 * 4/3) = 133 and left is (400 - 133) / 2 = 133. A ratio
    // already in range keeps the whole image.
    const double ratio = static_cast<double>(w_in) / static_cast<double>(h_in);
    if (ratio < ratio_lo) {
        h = clamp_side(saturating_u64(std::round(static_cast<double>(w_in) / ratio_lo)), h_in);
    } else if (ratio > ratio_hi) {
        w = clamp_side(saturating_u64(std::round(static_cast<double>(h_in) * ratio_hi)), w_in);
    }
    // Integer halving puts an odd leftover pixel on the bottom or right side.
    return Sample{plan.height, plan.width, (h_in - h) / 2, (w_in - w) / 2, h, w};
}

// Crop into one taken buffer, resize from it into another; then the replaced
// working buffer goes back, and the crop buffer after it.
CoreStatus RandomResizedCrop::apply(const Plan& plan, const Sample& s, ImageStep& step) {
    RasterBuffer& raster = step.raster;
    Workspace& workspace = step.workspace;
    // Both buffers are sized from the sample before anything is written; an overflowing window
    // size fails here before any allocation.
    const std::uint64_t crop_length = CORE_TRY(raster_sample_count(s.crop_height, s.crop_width, step.channels));
    Bytes crop_buffer = CORE_TRY(workspace.take_staged_u8(crop_length, step.reuse));
    RasterBuffer crop = CORE_TRY(random_crop_raw_into(raster.data, raster.height, raster.width, step.channels,
                                                      crop_window_of(s), std::move(crop_buffer)));
    const RasterSize output = output_size(s);
    const std::uint64_t output_length = CORE_TRY(raster_sample_count(output.height, output.width, step.channels));
    Bytes destination = CORE_TRY(workspace.take_staged_u8(output_length, step.reuse));
    RasterBuffer resized = CORE_TRY(resize_raw(crop.data, crop.height, crop.width, step.channels, output,
                                               plan.interpolation, plan.antialias, workspace.resampler,
                                               std::move(destination)));
    // The step's raster is only given up after the crop and the resize have both succeeded. A
    // failure at any earlier CORE_TRY returns with the raster unchanged.
    workspace.recycle_staged_u8(std::move(raster.data), step.reuse);
    workspace.recycle_staged_u8(std::move(crop.data), step.reuse);
    raster = std::move(resized);
    return {};
}

CoreResult<RasterBuffer> RandomResizedCrop::read_borrowed(const Plan& plan, const Sample& s, RasterView input,
                                                          std::uint64_t channels, Workspace& workspace) {
    // The borrowed input cannot be reused, so the crop goes into a taken destination too. Only
    // that intermediate buffer is recycled, once the resize has read it; the resized result goes
    // to the caller.
    Bytes crop_buffer = CORE_TRY(take_borrowed_destination(workspace, {s.crop_height, s.crop_width}, channels));
    RasterBuffer crop = CORE_TRY(random_crop_raw_into(input.bytes, input.height, input.width, channels,
                                                      crop_window_of(s), std::move(crop_buffer)));
    const RasterView cropped{crop.data, crop.height, crop.width};
    RasterBuffer resized = CORE_TRY(resize_borrowed(plan, output_size(s), cropped, channels, workspace));
    workspace.recycle_u8(std::move(crop.data));
    return resized;
}

// The same window and output size as the image are used, crop first and then resize, so the mask
// stays aligned with the image.
CoreResult<MaskRaster> RandomResizedCrop::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    MaskRaster cropped =
        CORE_TRY(crop_mask(std::move(mask), s.top, s.left, s.crop_height, s.crop_width, context.workspace,
                           context.reuse));
    return resize_mask(std::move(cropped), s.height, s.width, context.workspace, context.reuse);
}

}  // namespace tessalumen::transforms
