#pragma once
// Lowering: how every step of a pipeline touches memory, decided once per
// channel variant at compile time. The engine follows three decisions (the
// elided entry copy of compiled mode, the direct single-Normalize path and the
// composed colour matrix of 3-channel ColorJitter); the rest describes what
// the step loop does anyway and feeds the execution explanation.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "execution_mode.h"
#include "lowering_types.h"
#include "plan.h"

namespace tessalumen {

struct LoweringNode {
    std::vector<OutputSlot> scratch_slots;  // empty or one slot
    std::span<const KernelForm> legal_forms;
    ShapeRule shape_rule;
    OperationClass operation_class;
    std::string_view selection_reason;
    std::optional<std::string_view> kernel_name;
    InputMaterialization input_materialization;
    KernelForm kernel_form;
    OutputSlot output_slot;
};

struct LoweringPlan {
    std::vector<LoweringNode> nodes;  // one per step
    std::string_view entry_copy_count;      // "1", "0" or "0-or-1"
    std::string_view entry_copy_condition;  // "always", "always-elided" or "sample-dependent"
    bool input_copy_elided;
    std::uint64_t borrowed_prefix;  // 0 or 1 leading steps that may read the caller's input

    [[nodiscard]] static CoreResult<LoweringPlan> compile_channels(std::span<const TransformPlan> plans,
                                                                   ExecutionMode mode, std::uint64_t channels);
};

}  // namespace tessalumen
