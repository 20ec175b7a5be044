// What the execution explanation says of the colour transforms: their
// parameter policies, the parameter-dependent traits of ColorJitter and what
// one channel changes for Grayscale and ColorJitter.

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

namespace {

constexpr std::string_view IDENTITY = "identity";

bool is_unit(RealRange range) { return range.lo == 1.0f && range.hi == 1.0f; }

}  // namespace

ExplanationTraits ColorJitter::explanation_traits(const Plan& plan, ExecutionMode mode) {
    // Contrast reads the image's mean before it maps: one more pass. The
    // staged modes run every stage as a pass of its own, so there it is four.
    std::uint64_t passes = is_unit(plan.contrast) ? 1 : 2;
    if (passes == 2 && (mode == ExecutionMode::StagedFresh || mode == ExecutionMode::StagedReuse)) passes = 4;
    // -0 compares equal to 0: a (-0, 0) hue range has no hue stage.
    const bool hue = plan.hue.lo != 0.0f || plan.hue.hi != 0.0f;
    return {vocabulary::COLOR, vocabulary::NONE,
            hue ? "hue-runtime-avx2-or-portable-scalar" : "runtime-avx2-or-numeric-safety-scalar", passes,
            vocabulary::PORTABLE_SCALAR};
}

PolicyList ColorJitter::policies(const Plan& plan) {
    return {
        {"brightness", policy::range(plan.brightness)},
        {"contrast", policy::range(plan.contrast)},
        {"saturation", policy::range(plan.saturation)},
        {"hue", policy::range(plan.hue)},
        {"order", "uniform-random-permutation"},
    };
}

void ColorJitter::explain_gray(const Plan& plan, TransformExplanation& step) {
    if (is_unit(plan.brightness) && is_unit(plan.contrast)) {
        step.execution = IDENTITY;
        step.pixel_passes = 0;
        step.fallback = vocabulary::NONE;
    } else {
        step.execution = "gray-brightness-contrast-preserve-numeric-barriers";
    }
    step.policies.push_back({"gray-components", "brightness-and-contrast; hue-and-saturation-are-identities"});
}

PolicyList Grayscale::policies(const Plan&) {
    return {
        {"coefficients", "bt601-q8"},
        {"channels", "replicate-rgb"},
    };
}

void Grayscale::explain_gray(const Plan&, TransformExplanation& step) {
    step.execution = IDENTITY;
    step.pixel_passes = 0;
    step.fallback = vocabulary::NONE;
    step.policies = {{"channels", "identity-one-channel"}};
}

PolicyList Invert::policies(const Plan&) { return {}; }

PolicyList Solarize::policies(const Plan& plan) {
    return {
        {"threshold", policy::count(plan.threshold)},
        {"comparison", "at-or-above"},
    };
}

PolicyList Posterize::policies(const Plan& plan) { return {{"bits", policy::count(plan.bits)}}; }

}  // namespace tessalumen::transforms
