// The resizing steps: their checks, their draws, and how masks follow them.
// The image resampling itself is not in this build yet.

#include "operations/resize/transforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "mask.h"
#include "numeric.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

__extension__ typedef unsigned __int128 U128;

// Attempts before RandomResizedCrop falls back to a centred crop.
constexpr int RESIZED_CROP_ATTEMPTS = 10;

}  // namespace

// ---- Resize ----

CoreResult<plan::Resize> Resize::compile(Config config) {
    CORE_TRY(validate_dimensions(config.height, config.width));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Resize> Resize::draw(const Plan& plan, SampleContext&) { return Sample{plan.height, plan.width}; }

CoreStatus Resize::apply(const Plan&, const Sample&, ImageStep&) { return std::unexpected(operation_unavailable(NAME)); }

CoreResult<RasterBuffer> Resize::read_borrowed(const Plan&, const Sample&, RasterView, std::uint64_t, Workspace&) {
    return std::unexpected(operation_unavailable(NAME));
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
    CORE_TRY(validate_dimensions(size.height, size.width));
    CORE_TRY(validate_dimensions(plan.max_size, 1));
    const std::uint64_t longest = std::max(size.height, size.width);
    std::array<std::uint64_t, 2> sides{size.height, size.width};
    for (std::uint64_t& side : sides) {
        const U128 product = U128{plan.max_size} * side;
        U128 scaled = product / longest;
        const U128 remainder = product % longest;
        if (2 * remainder >= longest) ++scaled;
        if (scaled > std::numeric_limits<std::uint64_t>::max()) return fail_invalid(RESIZED_DIMENSIONS_OVERFLOW_MESSAGE);
        side = std::max<std::uint64_t>(static_cast<std::uint64_t>(scaled), 1);
    }
    CORE_TRY(validate_dimensions(sides[0], sides[1]));
    return Sample{sides[0], sides[1]};
}

CoreStatus LongestMaxSize::apply(const Plan&, const Sample&, ImageStep&) {
    return std::unexpected(operation_unavailable(NAME));
}

CoreResult<RasterBuffer> LongestMaxSize::read_borrowed(const Plan&, const Sample&, RasterView, std::uint64_t,
                                                       Workspace&) {
    return std::unexpected(operation_unavailable(NAME));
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
    const double ln_lo = std::log(static_cast<double>(plan.ratio.lo));
    const double ln_hi = std::log(static_cast<double>(plan.ratio.hi));
    const double area = static_cast<double>(h_in) * static_cast<double>(w_in);
    for (int attempt = 0; attempt < RESIZED_CROP_ATTEMPTS; ++attempt) {
        const double target = area * rng.uniform_f64(plan.scale.lo, plan.scale.hi);
        const double aspect = std::exp(rng.uniform_f64(ln_lo, ln_hi));
        const std::uint64_t w = saturating_u64(std::round(std::sqrt(target * aspect)));
        const std::uint64_t h = saturating_u64(std::round(std::sqrt(target / aspect)));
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
    const double ratio = static_cast<double>(w_in) / static_cast<double>(h_in);
    if (ratio < ratio_lo) {
        h = clamp_side(saturating_u64(std::round(static_cast<double>(w_in) / ratio_lo)), h_in);
    } else if (ratio > ratio_hi) {
        w = clamp_side(saturating_u64(std::round(static_cast<double>(h_in) * ratio_hi)), w_in);
    }
    return Sample{plan.height, plan.width, (h_in - h) / 2, (w_in - w) / 2, h, w};
}

CoreStatus RandomResizedCrop::apply(const Plan&, const Sample&, ImageStep&) {
    return std::unexpected(operation_unavailable(NAME));
}

CoreResult<RasterBuffer> RandomResizedCrop::read_borrowed(const Plan&, const Sample&, RasterView, std::uint64_t,
                                                          Workspace&) {
    return std::unexpected(operation_unavailable(NAME));
}

CoreResult<MaskRaster> RandomResizedCrop::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    MaskRaster cropped =
        CORE_TRY(crop_mask(std::move(mask), s.top, s.left, s.crop_height, s.crop_width, context.workspace,
                           context.reuse));
    return resize_mask(std::move(cropped), s.height, s.width, context.workspace, context.reuse);
}

}  // namespace tessalumen::transforms
