// The blur, sharpen, noise and dropout steps: their checks, their draws and
// how they apply to images (masks are left as they are).

#include "operations/filters/transforms.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "numeric.h"
#include "operations/filters/dropout.h"
#include "operations/filters/gaussian_blur.h"
#include "operations/filters/gaussian_noise.h"
#include "operations/filters/sharpen.h"
#include "operations/image_step.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

// A fractional extent is passed to validate_positive_range as a two-value range. A pixel extent
// needs lo of at least 1 and lo no greater than hi. Its message is built from the label, for
// example "CoarseDropout hole_height_range must be an ordered positive range".
CoreStatus check_hole_extent(std::string_view label, const HoleExtent& extent) {
    if (const auto* fraction = std::get_if<FractionExtent>(&extent)) {
        return validate_positive_range(label, {fraction->lo, fraction->hi}, true);
    }
    const auto& pixels = std::get<PixelExtent>(extent);
    std::string message(label);
    message += " must be an ordered positive range";
    return check(pixels.lo >= 1 && pixels.lo <= pixels.hi, message);
}

// A hole side from a pixel range clipped to the side, or from a fraction of
// the side floored and kept at least one pixel.
std::uint64_t hole_side(const HoleExtent& extent, std::uint64_t side, SampleContext& context) {
    if (const auto* pixels = std::get_if<PixelExtent>(&extent)) {
        // Both ends are clipped to the side before the draw. A range [5, 20] on a side of 8 draws
        // from (5, 8), and [10, 20] on that side gives (8, 8), so the result is 8. This clipping
        // is what keeps `size - height` in draw from wrapping for pixel extents.
        return context.rng.uniform_index(std::min(pixels->lo, side), std::min(pixels->hi, side));
    }
    const auto& fraction = std::get<FractionExtent>(extent);
    const float f = context.uniform({fraction.lo, fraction.hi});
    // Floored before conversion. For example, f = 0.25 on a side of 10 gives floor(2.5) = 2.
    // saturating_u64 then keeps an oversized float from wrapping before clamp_side.
    const float extent_px = std::floor(f * static_cast<float>(side));
    return clamp_side(saturating_u64(extent_px), side);
}

}  // namespace

// ---- CoarseDropout ----

CoreResult<plan::CoarseDropout> CoarseDropout::compile(Config config) {
    // Checked here, before the hole extents, p and fill, so a bad count range is the first error
    // reported.
    CORE_TRY(check(config.num_holes_range.lo >= 1 && config.num_holes_range.lo <= config.num_holes_range.hi,
                   "CoarseDropout num_holes_range must be an ordered positive range"));
    CORE_TRY(check_hole_extent("CoarseDropout hole_height_range", config.hole_height_range));
    CORE_TRY(check_hole_extent("CoarseDropout hole_width_range", config.hole_width_range));
    CORE_TRY(validate_probability(config.p));
    // expand_channels turns the one- or three-value fill bytes into the Fill the plan keeps, and
    // any error from it ends compile.
    const Fill fill = CORE_TRY(expand_channels(config.fill));
    return Plan{config.p, config.num_holes_range, config.hole_height_range, config.hole_width_range, fill};
}

CoreResult<sampled::CoarseDropout> CoarseDropout::draw(const Plan& plan, SampleContext& context) {
    // Every value below comes from the same generator in sequence. Reordering these draws would
    // give different holes from the same generator state.
    const std::uint64_t count = context.rng.uniform_index(plan.num_holes_range.lo, plan.num_holes_range.hi);
    Sample dropout{plan.fill, {}};
    if (count == 0) return dropout;
    try {
        // Refuses a count beyond max_size before reserve. Both exceptions reserve can throw are
        // mapped to the same Runtime message, so a huge num_holes_range fails as an error instead
        // of escaping as an exception.
        if (count > dropout.holes.max_size()) return fail_runtime(DROPOUT_ALLOCATION_MESSAGE);
        dropout.holes.reserve(count);
    } catch (const std::bad_alloc&) {
        return fail_runtime(DROPOUT_ALLOCATION_MESSAGE);
    } catch (const std::length_error&) {
        return fail_runtime(DROPOUT_ALLOCATION_MESSAGE);
    }
    const RasterSize size = context.size;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t height = hole_side(plan.hole_height_range, size.height, context);
        const std::uint64_t width = hole_side(plan.hole_width_range, size.width, context);
        // top lies in [0, side − hole height], so the whole hole fits. For example, a height of 10
        // with a hole height of 4 allows top values 0 to 6.
        const std::uint64_t top = context.rng.uniform_index(0, size.height - height);
        const std::uint64_t left = context.rng.uniform_index(0, size.width - width);
        dropout.holes.push_back({top, left, height, width});
    }
    return dropout;
}

// The plan is unused: the holes and fill were fixed at draw time for context.size, and only the
// working raster and its channel count are needed here.
CoreStatus CoarseDropout::apply(const Plan&, const Sample& sample, ImageStep& step) {
    return fill_dropout_holes(step.raster.data, step.raster.height, step.raster.width, step.channels, sample);
}

// ---- GaussianNoise ----

CoreResult<plan::GaussianNoise> GaussianNoise::compile(Config config) {
    CORE_TRY(validate_finite_range("GaussianNoise mean", config.mean));
    CORE_TRY(validate_non_negative_range("GaussianNoise std", config.std));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::GaussianNoise> GaussianNoise::draw(const Plan& plan, SampleContext& context) {
    // mean and std are drawn into locals first, so the raw seed word comes third from the
    // generator even though it is the first field of Sample.
    const float mean = context.uniform(plan.mean);
    const float std = context.uniform(plan.std);
    return Sample{context.rng.next_word(), mean, std, plan.per_channel};
}

CoreStatus GaussianNoise::apply(const Plan&, const Sample& sample, ImageStep& step) {
    // The f32 scratch block comes from the workspace; if it cannot be had, the raster is left
    // untouched.
    const std::span<float> block = CORE_TRY(step.workspace.noise_block());
    return add_gaussian_noise(step.raster.data, step.raster.height, step.raster.width, step.channels, sample, block);
}

// ---- Sharpen ----

CoreResult<plan::Sharpen> Sharpen::compile(Config config) {
    CORE_TRY(validate_non_negative_range("Sharpen alpha", config.alpha));
    // Together with the non-negative check this keeps every alpha in [0, 1]. lightness is only
    // required to be non-negative.
    CORE_TRY(check(config.alpha.hi <= 1.0f, "Sharpen alpha values must be in [0, 1]"));
    CORE_TRY(validate_non_negative_range("Sharpen lightness", config.lightness));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Sharpen> Sharpen::draw(const Plan& plan, SampleContext& context) {
    // alpha is drawn before lightness; braced initialisation would keep this order too, since it
    // evaluates left to right.
    const float alpha = context.uniform(plan.alpha);
    return Sample{alpha, context.uniform(plan.lightness)};
}

CoreStatus Sharpen::apply(const Plan&, const Sample& sample, ImageStep& step) {
    // The result has the same height and width. out_of_place swaps it in only after sharpen_raw
    // succeeds, so a failed sharpen leaves the working raster as it was.
    return step.out_of_place({step.raster.height, step.raster.width}, [&](RasterView source, Bytes destination) {
        return sharpen_raw(source.bytes, source.height, source.width, step.channels, std::move(destination),
                           sample.alpha, sample.lightness);
    });
}

CoreResult<RasterBuffer> Sharpen::read_borrowed(const Plan&, const Sample& sample, RasterView input,
                                                std::uint64_t channels, Workspace& workspace) {
    // Reads the caller's view directly and writes into a fresh workspace buffer of the same size,
    // which becomes the returned raster.
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {input.height, input.width}, channels));
    return sharpen_raw(input.bytes, input.height, input.width, channels, std::move(destination), sample.alpha,
                       sample.lightness);
}

// ---- GaussianBlur ----

CoreResult<plan::GaussianBlur> GaussianBlur::compile(Config config) {
    // p is checked before sigma, so a bad probability is reported first. kernel_size is checked
    // only through make_gaussian_kernel.
    CORE_TRY(validate_probability(config.p));
    CORE_TRY(validate_positive_range("GaussianBlur sigma", config.sigma, false));
    Plan blur{config.p, config.kernel_size, config.sigma, std::nullopt};
    if (config.sigma.lo == config.sigma.hi) {
        blur.kernel = CORE_TRY(make_gaussian_kernel(config.kernel_size, config.sigma.lo));
    } else {
        // Each built kernel is discarded; only an error from either end is kept.
        for (float sigma : {config.sigma.lo, config.sigma.hi}) CORE_TRY(make_gaussian_kernel(config.kernel_size, sigma));
    }
    return blur;
}

CoreResult<sampled::GaussianBlur> GaussianBlur::draw(const Plan& plan, SampleContext& context) {
    return Sample{context.uniform(plan.sigma)};
}

// The plan's kernel when the sigma is fixed, else one built for this step.
// The temporary comes from the workspace when buffers are reused, else it is
// made for this step and released after it.
CoreStatus GaussianBlur::apply(const Plan& plan, const Sample& sample, ImageStep& step) {
    GaussianKernel built;
    // built is filled only when the plan holds no kernel. The reference below binds to whichever
    // one exists, and both outlive the blur call.
    if (!plan.kernel) built = CORE_TRY(make_gaussian_kernel(plan.kernel_size, sample.sigma));
    const GaussianKernel& kernel = plan.kernel ? *plan.kernel : built;
    RasterBuffer& raster = step.raster;
    if (step.reuse) {
        return gaussian_blur_in_place(raster.data, raster.height, raster.width, step.channels, kernel,
                                      step.workspace.blur_temporary);
    }
    BlurTemporary temporary;
    return gaussian_blur_in_place(raster.data, raster.height, raster.width, step.channels, kernel, temporary);
}

}  // namespace tessalumen::transforms
