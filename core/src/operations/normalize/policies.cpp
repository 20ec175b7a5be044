// What the execution explanation says of Normalize: its parameter policies
// (the configured mean and std are added by the explanation as given).

#include "../../plan/policy_format.h"
#include "transforms.h"

namespace tessalumen::transforms {

PolicyList Normalize::policies(const Plan& plan) { return {{"max-pixel-value", policy::real(plan.max_pixel_value)}}; }

}  // namespace tessalumen::transforms
