// What the execution explanation says of Resize, LongestMaxSize and
// RandomResizedCrop: their parameter policies.

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

// Resize reports its plan as it stands: the configured output size, the interpolation name and the
// antialias setting.
PolicyList Resize::policies(const Plan& plan) {
    return {
        {"size", policy::size(plan.height, plan.width)},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"antialias", std::string(policy::antialias(plan.antialias))},
    };
}

// The rounding and upscaling entries are fixed strings that describe LongestMaxSize::draw, which
// rounds the scaled side half up and also enlarges inputs whose longer side is below max_size.
PolicyList LongestMaxSize::policies(const Plan& plan) {
    return {
        {"max-size", policy::count(plan.max_size)},
        {"rounding", "nearest-half-up"},
        {"upscaling", "enabled"},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"antialias", std::string(policy::antialias(plan.antialias))},
    };
}

// The literal "10" restates RESIZED_CROP_ATTEMPTS in transforms.cpp, and the fallback names the
// centred crop clamped to the ratio range; nothing links them, so they must change together.
PolicyList RandomResizedCrop::policies(const Plan& plan) {
    return {
        {"size", policy::size(plan.height, plan.width)},
        {"scale", policy::range(plan.scale)},
        {"ratio", policy::range(plan.ratio)},
        {"sampling-attempts", "10"},
        {"fallback", "centered-ratio-clamp"},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"antialias", std::string(policy::antialias(plan.antialias))},
    };
}

}  // namespace tessalumen::transforms
