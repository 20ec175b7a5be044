// What the execution explanation says of the crop, pad and flip transforms:
// their parameter policies.

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

// The origin policy describes draw, which takes each coordinate from uniform_index(0, input -
// crop).
PolicyList RandomCrop::policies(const Plan& plan) {
    return {
        {"size", policy::size(plan.height, plan.width)},
        {"origin", "uniform-inclusive"},
    };
}

// Flips carry no parameters to report.
PolicyList HorizontalFlip::policies(const Plan&) { return {}; }

PolicyList VerticalFlip::policies(const Plan&) { return {}; }

// The bottom-right remainder matches draw's floor halving: a 101-row input cropped to 64 starts at
// row 18, leaving 19 rows below.
PolicyList CenterCrop::policies(const Plan& plan) {
    return {
        {"size", policy::size(plan.height, plan.width)},
        {"odd-remainder", "bottom-right"},
    };
}

// Each axis reports whichever of its minimum or divisor compile accepted.
PolicyList PadIfNeeded::policies(const Plan& plan) {
    return {
        {"height", policy::pad_axis(plan.min_height, plan.pad_height_divisor)},
        {"width", policy::pad_axis(plan.min_width, plan.pad_width_divisor)},
        {"position", std::string(pad_position_name(plan.position))},
        {"border", std::string(border_mode_name(plan.border_mode))},
        {"fill", policy::fill(plan.fill)},
    };
}

}  // namespace tessalumen::transforms
