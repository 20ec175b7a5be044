#pragma once
// A step's named parameter policies: each transform states its own
// (`policies` in operations/<family>/policies.cpp); this reaches them from a
// compiled step.

#include "../explanation_model.h"
#include "../plan.h"

namespace tessalumen {

[[nodiscard]] inline PolicyList transform_policies(const TransformPlan& plan) {
    return std::visit([]<class Plan>(const Plan& step) { return TransformOfPlan<Plan>::policies(step); }, plan);
}

}  // namespace tessalumen
