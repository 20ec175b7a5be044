// What the execution explanation says of Perspective and GridDistortion:
// their parameter policies.

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

// Each entry pairs a policy key with its text; scale, interpolation, border and fill come from the
// plan, while the fixed strings describe rules coded in transforms.cpp, such as ten solve attempts
// before the identity, and must change together with them.
PolicyList Perspective::policies(const Plan& plan) {
    return {
        {"scale", policy::range(plan.scale)},
        {"corner-displacement", "inward-bounded-fraction"},
        {"degenerate-attempts", "10-then-identity"},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"border", std::string(border_mode_name(plan.border_mode))},
        {"fill", policy::fill(plan.fill)},
        {"sampler", "shared-inverse-q8"},
    };
}

// The small-axis text matches sample_grid_map, which uses min(steps, size - 1) cells, so a 3-pixel
// axis with 5 steps gets 2 cells.
PolicyList GridDistortion::policies(const Plan& plan) {
    return {
        {"steps", policy::count(plan.num_steps)},
        {"distort-limit", policy::range(plan.distort_limit)},
        {"maps", "positive-monotonic-anchored"},
        {"small-axis", "reduce-steps-to-axis-minus-one"},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"border", std::string(border_mode_name(plan.border_mode))},
        {"fill", policy::fill(plan.fill)},
        {"sampler", "shared-inverse-q8"},
    };
}

}  // namespace tessalumen::transforms
