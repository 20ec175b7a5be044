// The colour steps: their checks, their draws and how images apply them.
// Masks are never touched.

#include "operations/color/transforms.h"

#include <cmath>
#include <span>

#include "operations/color/byte_maps.h"
#include "operations/color/color_stages.h"
#include "operations/color/composed_jitter.h"
#include "operations/image_step.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

// -0 compares equal to 0, so a (-0, 0) range is inactive too.
bool is_zero_range(RealRange range) { return range.lo == 0.0f && range.hi == 0.0f; }

using kernels::point::ByteMapMode;

// Source and destination are the same span, so the byte map rewrites the raster in place.
CoreStatus byte_map_step(ImageStep& step, ByteMapMode mode, std::uint8_t parameter) {
    return apply_byte_map(step.raster.data, step.raster.data, mode, parameter);
}

// The first step of a compiled run: from the caller's input into a new buffer.
CoreResult<RasterBuffer> byte_map_borrowed(RasterView input, std::uint64_t channels, Workspace& workspace,
                                           ByteMapMode mode, std::uint8_t parameter) {
    // The destination takes the input's height, width and channel count. A failure from the
    // workspace returns before any byte is mapped.
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {input.height, input.width}, channels));
    CORE_TRY(apply_byte_map(input.bytes, destination, mode, parameter));
    // The filled destination is moved into the returned buffer.
    return RasterBuffer{std::move(destination), input.height, input.width};
}

}  // namespace

// ---- ColorJitter ----

CoreResult<plan::ColorJitter> ColorJitter::compile(Config config) {
    // Checks run in this order and the first failure is returned, so a brightness error is
    // reported before any contrast or saturation error.
    CORE_TRY(validate_non_negative_range("ColorJitter brightness", config.brightness));
    CORE_TRY(validate_non_negative_range("ColorJitter contrast", config.contrast));
    CORE_TRY(validate_non_negative_range("ColorJitter saturation", config.saturation));
    const RealRange hue = config.hue;
    // Requires -0.5 <= lo <= hi <= 0.5 with both ends finite; an inverted range such as (0.2, 0.1)
    // is rejected.
    CORE_TRY(check(std::isfinite(hue.lo) && std::isfinite(hue.hi) && -0.5f <= hue.lo && hue.lo <= hue.hi &&
                       hue.hi <= 0.5f,
                   "ColorJitter hue must be an ordered finite range in [-0.5, 0.5]"));
    CORE_TRY(validate_probability(config.p));
    // Once every check passes, the config is returned unchanged as the plan.
    return config;
}

CoreResult<sampled::ColorJitter> ColorJitter::draw(const Plan& plan, SampleContext& context) {
    Sample jitter{};
    // The four values are drawn in this fixed order, and hue is drawn even when its range is (0,
    // 0).
    jitter.brightness = context.uniform(plan.brightness);
    jitter.contrast = context.uniform(plan.contrast);
    jitter.saturation = context.uniform(plan.saturation);
    jitter.hue = context.uniform(plan.hue);
    jitter.hue_active = !is_zero_range(plan.hue);
    jitter.order = {sampled::JITTER_BRIGHTNESS, sampled::JITTER_CONTRAST, sampled::JITTER_SATURATION,
                    sampled::JITTER_HUE};
    // With hue inactive, only the first three codes are shuffled, so hue stays at index 3; with
    // hue active, all four are permuted.
    context.rng.shuffle_order(std::span(jitter.order).first(jitter.hue_active ? 4 : 3));
    return jitter;
}

// RGB rasters use the composed map exactly when the step's lowering node
// names it (hue range (0, 0) in modes reference and compiled). One channel
// composes whenever the hue stage is inactive, in every mode, and is left
// alone when brightness and contrast are both exactly 1.
CoreStatus ColorJitter::apply(const Plan&, const Sample& s, ImageStep& step) {
    const std::span<std::uint8_t> pixels = step.raster.data;
    if (step.channels == 1) {
        // On one channel, saturation and hue have no effect, so brightness and contrast of exactly
        // 1 leave the raster untouched whatever the other two hold.
        if (s.brightness == 1.0f && s.contrast == 1.0f) return {};
        // An active hue range selects the staged path even on one channel, where the hue stage
        // itself is skipped.
        return s.hue_active ? apply_jitter_stages(pixels, 1, s) : apply_composed_jitter(pixels, 1, s);
    }
    // RGB follows the kernel name chosen at lowering, and catalog offers the composed name only
    // for a zero hue range.
    if (step.kernel_name == COMPOSED_COLOR_MATRIX) return apply_composed_jitter(pixels, step.channels, s);
    return apply_jitter_stages(pixels, step.channels, s);
}

std::vector<KernelCandidate> ColorJitter::catalog(const Plan& plan, std::uint64_t channels) {
    if (is_zero_range(plan.hue)) {
        // A zero hue range offers the composed kernel name for the channel count; otherwise the
        // candidate carries no kernel name.
        return {{channels == 3 ? COMPOSED_COLOR_MATRIX : GRAY_Q14_COMPOSITION, KernelForm::OwnedInPlace}};
    }
    return {{std::nullopt, KernelForm::OwnedInPlace}};
}

// ---- Grayscale ----

CoreResult<plan::Grayscale> Grayscale::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

// Grayscale draws nothing, so the sample is empty and the context is not used.
CoreResult<sampled::Grayscale> Grayscale::draw(const Plan&, SampleContext&) { return Sample{}; }

CoreStatus Grayscale::apply(const Plan&, const Sample&, ImageStep& step) {
    // The conversion reports no error, so the status is always success.
    grayscale_in_place(step.raster.data, step.channels);
    return {};
}

// ---- Invert ----

CoreResult<plan::Invert> Invert::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Invert> Invert::draw(const Plan&, SampleContext&) { return Sample{}; }

CoreStatus Invert::apply(const Plan&, const Sample&, ImageStep& step) {
    // Invert has no parameter, so 0 is passed as the parameter byte.
    return byte_map_step(step, ByteMapMode::Invert, 0);
}

CoreResult<RasterBuffer> Invert::read_borrowed(const Plan&, const Sample&, RasterView input, std::uint64_t channels,
                                               Workspace& workspace) {
    return byte_map_borrowed(input, channels, workspace, ByteMapMode::Invert, 0);
}

// ---- Solarize ----

CoreResult<plan::Solarize> Solarize::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

// No randomness: the sample is the plan's fixed threshold.
CoreResult<sampled::Solarize> Solarize::draw(const Plan& plan, SampleContext&) { return Sample{plan.threshold}; }

CoreStatus Solarize::apply(const Plan&, const Sample& s, ImageStep& step) {
    return byte_map_step(step, ByteMapMode::Solarize, s.threshold);
}

CoreResult<RasterBuffer> Solarize::read_borrowed(const Plan&, const Sample& s, RasterView input,
                                                 std::uint64_t channels, Workspace& workspace) {
    return byte_map_borrowed(input, channels, workspace, ByteMapMode::Solarize, s.threshold);
}

// ---- Posterize ----

CoreResult<plan::Posterize> Posterize::compile(Config config) {
    // Bits outside 1 to 8 are rejected before the probability is checked, so a config wrong in
    // both reports bits.
    CORE_TRY(check(config.bits >= 1 && config.bits <= 8, "Posterize bits must be in [1, 8]"));
    CORE_TRY(validate_probability(config.p));
    return config;
}

// No randomness: the sample is the plan's fixed bit count.
CoreResult<sampled::Posterize> Posterize::draw(const Plan& plan, SampleContext&) { return Sample{plan.bits}; }

CoreStatus Posterize::apply(const Plan&, const Sample& s, ImageStep& step) {
    return byte_map_step(step, ByteMapMode::Posterize, s.bits);
}

CoreResult<RasterBuffer> Posterize::read_borrowed(const Plan&, const Sample& s, RasterView input,
                                                  std::uint64_t channels, Workspace& workspace) {
    // The same byte map as apply, but read from the borrowed input into a new buffer.
    return byte_map_borrowed(input, channels, workspace, ByteMapMode::Posterize, s.bits);
}

}  // namespace tessalumen::transforms
