// What the execution explanation says of CoarseDropout, GaussianNoise,
// Sharpen and GaussianBlur: their parameter policies, the blur's
// parameter-dependent allocation and the noise's one-channel draws.

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

namespace {

// The normal sampler of the noise stream: 256-layer Ziggurat with the
// Doornik (2005) layer tables; 30 characters by design.
constexpr std::string_view NORMAL_SAMPLER_ID = "ziggurat-256-doornik-2005-v1.0";
static_assert(NORMAL_SAMPLER_ID.size() == 30);

std::string hole_extent(const HoleExtent& extent) {
    if (const auto* pixels = std::get_if<PixelExtent>(&extent)) {
        return "pixels-" + policy::count_range({pixels->lo, pixels->hi});
    }
    const auto& fraction = std::get<FractionExtent>(extent);
    return "fraction-" + policy::range({fraction.lo, fraction.hi});
}

}  // namespace

PolicyList CoarseDropout::policies(const Plan& plan) {
    return {
        {"holes", policy::count_range(plan.num_holes_range)},
        {"hole-height", hole_extent(plan.hole_height_range)},
        {"hole-width", hole_extent(plan.hole_width_range)},
        {"size-rounding", "floor-clamped-to-at-least-one"},
        {"origin", "uniform-inclusive"},
        {"overlap", "allowed"},
        {"fill", policy::fill(plan.fill)},
    };
}

PolicyList GaussianNoise::policies(const Plan& plan) {
    return {
        {"mean-uint8", policy::range(plan.mean)},
        {"std-uint8", policy::range(plan.std)},
        {"distribution", std::string(NORMAL_SAMPLER_ID)},
        {"channels", plan.per_channel ? "independent-rgb" : "shared-rgb"},
        {"rounding", "nearest-then-saturate-uint8"},
    };
}

void GaussianNoise::explain_gray(const Plan&, TransformExplanation& step) {
    for (PolicyExplanation& policy : step.policies) {
        if (policy.name == "channels") policy.value = "one-draw-per-gray-pixel";
    }
}

PolicyList Sharpen::policies(const Plan& plan) {
    return {
        {"alpha", policy::range(plan.alpha)},
        {"lightness", policy::range(plan.lightness)},
        {"kernel", "cross-3x3-sum-one"},
        {"border", "reflect101"},
        {"rounding", "nearest-then-saturate-uint8"},
    };
}

ExplanationTraits GaussianBlur::explanation_traits(const Plan& plan, ExecutionMode) {
    // Two passes: rows into the u16 temporary, then columns back.
    return {vocabulary::FILTER, plan.kernel ? "workspace-u16" : "workspace-u16+sampled-kernel",
            vocabulary::RUNTIME_AVX2_OR_SCALAR, 2, vocabulary::RUNTIME_AVX2_OR_SCALAR};
}

PolicyList GaussianBlur::policies(const Plan& plan) {
    return {
        {"kernel-size", policy::count(plan.kernel_size)},
        {"sigma", policy::range(plan.sigma)},
        {"border", "reflect101"},
    };
}

}  // namespace tessalumen::transforms
