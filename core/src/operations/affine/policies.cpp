// What the execution explanation says of Affine and RandomRotation: their
// parameter policies.

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

// A translate of (x, y) is listed as the symmetric ranges [-x,x]x[-y,y], each bound as
// policy::real prints it. The shear has four entries: the first two give the x range and the last
// two the y range.
PolicyList Affine::policies(const Plan& plan) {
    const std::string x = policy::real(plan.translate[0]);
    const std::string y = policy::real(plan.translate[1]);
    return {
        {"degrees", policy::range(plan.degrees)},
        {"translate-fraction", "[-" + x + "," + x + "]x[-" + y + "," + y + "]"},
        {"scale", policy::range(plan.scale)},
        {"shear-degrees", policy::range({plan.shear[0], plan.shear[1]}) + "x" +
                              policy::range({plan.shear[2], plan.shear[3]})},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"border", std::string(border_mode_name(plan.border_mode))},
        {"fill", policy::fill(plan.fill)},
    };
}

// Rotation lists only its angle range and sampling settings, and names Affine as the kernel that
// carries it out.
PolicyList RandomRotation::policies(const Plan& plan) {
    return {
        {"degrees", policy::range(plan.degrees)},
        {"interpolation", std::string(interpolation_name(plan.interpolation))},
        {"border", std::string(border_mode_name(plan.border_mode))},
        {"fill", policy::fill(plan.fill)},
        {"kernel", "Affine"},
    };
}

}  // namespace tessalumen::transforms
