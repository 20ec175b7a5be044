#pragma once
// The explanation builder: how a compiled pipeline will execute, derived from
// its plans, its mode, one channel variant's lowering plan and the mask plan
// (records in explanation_model.h). Pure: it draws nothing, reads no image and
// cannot fail except by exhausting memory. `CompiledPipeline::explain` and
// `explain_channels` (engine.h) serve the requests.

#include <span>

#include "configured_text.h"
#include "execution_mode.h"
#include "explanation_model.h"
#include "mask.h"
#include "optimization.h"
#include "plan.h"

namespace tessalumen::explanation {

// The explanation of `plans` lowered by `lowering` (the 3-channel or the
// 1-channel plan) in `mode`, with masks following `mask_plan`.
[[nodiscard]] PipelineExplanation build(std::span<const TransformPlan> plans, ExecutionMode mode,
                                        const LoweringPlan& lowering, const MaskPlan& mask_plan);

// The 1-channel variant: `build` with the 1-channel lowering, a gray input
// contract, the gray fallbacks and what one channel changes per transform
// (Grayscale and a brightness- and contrast-free ColorJitter do nothing).
[[nodiscard]] PipelineExplanation build_gray(std::span<const TransformPlan> plans, ExecutionMode mode,
                                             const LoweringPlan& lowering, const MaskPlan& mask_plan);

// Merges each step's configured (key, value) texts into its policies: a
// policy of the same name takes the configured value, other keys are
// appended in order.
void merge_configured(PipelineExplanation& explanation, std::span<const ConfiguredTexts> configured);

}  // namespace tessalumen::explanation
