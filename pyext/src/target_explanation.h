#pragma once
// How each declared target is acquired, shaped, copied and delivered: the
// per-target part of the execution explanation, computed from the target's
// route and the explanation record of its channel variant. Pure C++; the
// dictionary conversion is explain.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/engine.h"
#include "core/src/explanation_model.h"
#include "target_route.h"

namespace tessalumen::py {

struct OutputExplanation {
    std::string_view layout;
    std::string_view dtype;
    std::string_view terminal_layout;
    std::vector<CopyExplanation> copies;
    std::vector<BufferExplanation> buffers;
};

struct TargetExplanation {
    std::string_view input_layout;
    std::uint64_t pixel_passes;
    std::vector<CopyExplanation> copies;
    std::vector<BufferExplanation> buffers;
    std::vector<OutputExplanation> outputs;  // one per declared output, in order
};

// The record a target's entry describes: masks the 3-channel record;
// images the 1-channel record when 1 is their only alternative, else the
// 3-channel one, with the input layout the target's alternatives allow.
[[nodiscard]] PipelineExplanation target_record(const CompiledPipeline& pipeline, const TargetRoute& route,
                                                std::span<const std::uint64_t> alternatives);
// The record of one channel alternative of an image target.
[[nodiscard]] PipelineExplanation alternative_record(const CompiledPipeline& pipeline, const TargetRoute& route,
                                                     std::uint64_t channels);

// The status ("always" or "conditional") of a Normalize that ends every run
// in which any step runs; none when another step or no step comes last.
[[nodiscard]] std::optional<std::string_view> effective_terminal_normalize_status(
    std::span<const TransformExplanation> steps);

// Whether the target's Normalize writes its CHW result directly.
[[nodiscard]] bool uses_direct_normalize_chw(const TargetRoute& route, const PipelineExplanation& record,
                                             ExecutionMode mode);

// The copy that lays out a tensor output's CHW raster, if the target makes one.
[[nodiscard]] std::optional<CopyExplanation> terminal_chw_copy(const TargetRoute& route,
                                                               const PipelineExplanation& record, ExecutionMode mode);

[[nodiscard]] TargetExplanation explain_target(const TargetRoute& route, const PipelineExplanation& record,
                                               ExecutionMode mode);

}  // namespace tessalumen::py
