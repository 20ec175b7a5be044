// The colour steps: their checks and their draws. Their image operations are
// not in this build yet, except where one channel makes a step an identity.

#include "operations/color/transforms.h"

#include <cmath>
#include <span>

#include "operations/image_step.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

// -0 compares equal to 0, so a (-0, 0) range is inactive too.
bool is_zero_range(RealRange range) { return range.lo == 0.0f && range.hi == 0.0f; }

}  // namespace

// ---- ColorJitter ----

CoreResult<plan::ColorJitter> ColorJitter::compile(Config config) {
    CORE_TRY(validate_non_negative_range("ColorJitter brightness", config.brightness));
    CORE_TRY(validate_non_negative_range("ColorJitter contrast", config.contrast));
    CORE_TRY(validate_non_negative_range("ColorJitter saturation", config.saturation));
    const RealRange hue = config.hue;
    CORE_TRY(check(std::isfinite(hue.lo) && std::isfinite(hue.hi) && -0.5f <= hue.lo && hue.lo <= hue.hi &&
                       hue.hi <= 0.5f,
                   "ColorJitter hue must be an ordered finite range in [-0.5, 0.5]"));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::ColorJitter> ColorJitter::draw(const Plan& plan, SampleContext& context) {
    Sample jitter{};
    jitter.brightness = context.uniform(plan.brightness);
    jitter.contrast = context.uniform(plan.contrast);
    jitter.saturation = context.uniform(plan.saturation);
    jitter.hue = context.uniform(plan.hue);
    jitter.hue_active = !is_zero_range(plan.hue);
    jitter.order = {sampled::JITTER_BRIGHTNESS, sampled::JITTER_CONTRAST, sampled::JITTER_SATURATION,
                    sampled::JITTER_HUE};
    context.rng.shuffle_order(std::span(jitter.order).first(jitter.hue_active ? 4 : 3));
    return jitter;
}

CoreStatus ColorJitter::apply(const Plan&, const Sample& s, ImageStep& step) {
    // Saturation and hue are identities on one channel; with both remaining
    // factors exactly 1 the step changes nothing.
    if (step.channels == 1 && s.brightness == 1.0f && s.contrast == 1.0f) return {};
    return std::unexpected(operation_unavailable(NAME));
}

std::vector<KernelCandidate> ColorJitter::catalog(const Plan& plan, std::uint64_t channels) {
    if (is_zero_range(plan.hue)) {
        return {{channels == 3 ? COMPOSED_COLOR_MATRIX : GRAY_Q14_COMPOSITION, KernelForm::OwnedInPlace}};
    }
    return {{std::nullopt, KernelForm::OwnedInPlace}};
}

// ---- Grayscale ----

CoreResult<plan::Grayscale> Grayscale::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Grayscale> Grayscale::draw(const Plan&, SampleContext&) { return Sample{}; }

CoreStatus Grayscale::apply(const Plan&, const Sample&, ImageStep& step) {
    if (step.channels == 1) return {};
    return std::unexpected(operation_unavailable(NAME));
}

// ---- Invert ----

CoreResult<plan::Invert> Invert::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Invert> Invert::draw(const Plan&, SampleContext&) { return Sample{}; }

CoreStatus Invert::apply(const Plan&, const Sample&, ImageStep&) { return std::unexpected(operation_unavailable(NAME)); }

CoreResult<RasterBuffer> Invert::read_borrowed(const Plan&, const Sample&, RasterView, std::uint64_t, Workspace&) {
    return std::unexpected(operation_unavailable(NAME));
}

// ---- Solarize ----

CoreResult<plan::Solarize> Solarize::compile(Config config) {
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Solarize> Solarize::draw(const Plan& plan, SampleContext&) { return Sample{plan.threshold}; }

CoreStatus Solarize::apply(const Plan&, const Sample&, ImageStep&) {
    return std::unexpected(operation_unavailable(NAME));
}

CoreResult<RasterBuffer> Solarize::read_borrowed(const Plan&, const Sample&, RasterView, std::uint64_t, Workspace&) {
    return std::unexpected(operation_unavailable(NAME));
}

// ---- Posterize ----

CoreResult<plan::Posterize> Posterize::compile(Config config) {
    CORE_TRY(check(config.bits >= 1 && config.bits <= 8, "Posterize bits must be in [1, 8]"));
    CORE_TRY(validate_probability(config.p));
    return config;
}

CoreResult<sampled::Posterize> Posterize::draw(const Plan& plan, SampleContext&) { return Sample{plan.bits}; }

CoreStatus Posterize::apply(const Plan&, const Sample&, ImageStep&) {
    return std::unexpected(operation_unavailable(NAME));
}

CoreResult<RasterBuffer> Posterize::read_borrowed(const Plan&, const Sample&, RasterView, std::uint64_t,
                                                  Workspace&) {
    return std::unexpected(operation_unavailable(NAME));
}

}  // namespace tessalumen::transforms
