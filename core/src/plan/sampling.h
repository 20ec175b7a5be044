#pragma once
// One call's concrete parameters: a `SampledTransform` per step, in step
// order, drawn from the call stream against a running size that starts at
// the first target's size and follows the geometric steps. Every target of
// the call executes the same list, which keeps masks aligned with images.
//
// Each transform's record and draws are defined with the transform
// (operations/<family>); static settings (interpolation, border, kernel
// size, normalisation) stay in the step's `TransformPlan`.

#include <cstdint>
#include <span>
#include <vector>

#include "../error.h"
#include "../plan.h"

namespace tessalumen {

inline constexpr const char* SAMPLED_PLAN_ALLOCATION_MESSAGE = "sampled plan allocation failed";

// Samples every step of one call: plans in pipeline order, the first target's
// height and width, and the call's `stream_seed`. Returns one record per plan
// (an empty pipeline gives an empty list) or the first error.
[[nodiscard]] CoreResult<std::vector<SampledTransform>> sample_plans(
    std::span<const TransformPlan> plans, std::uint64_t height, std::uint64_t width, std::uint64_t stream_seed);

}  // namespace tessalumen
