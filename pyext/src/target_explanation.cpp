/*
 * Describes one target in strings: the layouts, copies and buffers it goes through from
 * acquisition to each output's delivery, derived from its route, the explanation record of its
 * channel variant and the execution mode. target_record and alternative_record choose that record
 * and adjust its input layout. explain_target then joins the acquisition copy, the record's copies
 * and buffers, any terminal CHW copy and one OutputExplanation per output. Predicates over step
 * statuses ("never", "conditional", "always") decide whether a final Normalize writes CHW
 * directly, and so whether a layout copy is listed. Nothing here runs the pipeline.
 */
#include "target_explanation.h"

#include <algorithm>

namespace tessalumen::py {
namespace {

constexpr std::string_view NEVER = "never";
constexpr std::string_view ALWAYS = "always";
constexpr std::string_view UINT8 = "uint8";
constexpr std::string_view ENCODED = "encoded";
constexpr std::string_view GRAY = "gray";
constexpr std::string_view PYTHON_OUTPUT = "target-python-output";
// Copy counts are strings so that they can also hold ranges such as "0-or-1".
constexpr CopyExplanation ENCODED_TO_BYTES{PYTHON_OUTPUT, "1", "per-encoded-output",
                                           "copy-compressed-buffer-into-Python-bytes"};
constexpr CopyExplanation WRITTEN_FILE{PYTHON_OUTPUT, "0", "per-written-output", "no-Python-raster-transfer"};

bool is_tensor(const OutputRoute& output) { return std::holds_alternative<ReturnTensor>(output.kind); }
bool is_return(const OutputRoute& output) {
    return std::holds_alternative<ReturnArray>(output.kind) || is_tensor(output);
}
// Every output that is neither an array nor a tensor counts as encoding, so written files count
// too.
bool is_encoding(const OutputRoute& output) { return !is_return(output); }

bool all_tensor(const TargetRoute& route) {
    // An empty output list is not all-tensor.
    return !route.outputs.empty() && std::ranges::all_of(route.outputs, is_tensor);
}

// Scans from the end and returns the first step whose status is not "never", which is the last
// step that can run. Returns null when every step is "never" or there are no steps.
const TransformExplanation* last_running_step(std::span<const TransformExplanation> steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->status != NEVER) return &*it;
    }
    return nullptr;
}

bool ends_in_normalize(std::span<const TransformExplanation> steps) {
    const TransformExplanation* last = last_running_step(steps);
    return last != nullptr && last->name == transforms::Normalize::NAME;
}

bool is_gray(const PipelineExplanation& record) { return record.input.channels == GRAY; }

std::string_view output_layout(const TargetRoute& route, const OutputRoute& output,
                               const PipelineExplanation& record) {
    if (route.role == TargetRole::Mask) return "HW";
    if (is_tensor(output)) return "CHW";
    // Gray input from an array may arrive as HW or as HWC with one channel, while decoded gray is
    // HW.
    if (is_gray(record)) return route.source == SourceKind::Array ? "HW-or-HWC1" : "HW";
    if (record.input.layout == "HW-or-HWC") return "HW-or-HWC";
    return "HWC";
}

std::string_view terminal_layout(const TargetRoute& route, const OutputRoute& output,
                                 const PipelineExplanation& record, ExecutionMode mode) {
    if (route.role == TargetRole::Mask) return "semantic-HW-raster";
    if (!is_tensor(output)) return "semantic-HWC-raster";
    // A tensor next to array or encoded outputs is laid out from the HWC raster they share.
    if (!all_tensor(route)) return "from-shared-HWC-raster";
    // For an all-tensor RGB target, compiled mode with a final Normalize gives direct-CHW when its
    // status is "always" and the sample-dependent answer when it is "conditional". Non-compiled
    // mode gives the terminal copy. Gray takes the single-channel layout unless it is non-compiled
    // and ends in Normalize.
    const auto status = effective_terminal_normalize_status(record.steps);
    const bool compiled = mode == ExecutionMode::Compiled;
    if (is_gray(record) && (compiled || !status)) return "single-channel-owned-layout";
    if (!compiled) return "terminal-HWC-to-CHW-copy";
    constexpr std::string_view SAMPLE_DEPENDENT = "sample-dependent-direct-CHW-or-terminal-copy";
    if (status) return *status == ALWAYS ? "direct-CHW" : SAMPLE_DEPENDENT;
    const auto has = [&](std::string_view s) {
        return std::ranges::any_of(record.steps, [&](const auto& step) { return step.status == s; });
    };
    // No Normalize ends the run here. A conditional step makes the result depend on the sample,
    // and any "always" step forces the copy.
    if (has("conditional")) return SAMPLE_DEPENDENT;
    if (!has(ALWAYS)) return "direct-CHW";  // every step never, or none
    return "terminal-HWC-to-CHW-copy";
}

// A return output is isolated from a later sibling that receives the same
// result: for images a later output of the same type, for masks any later
// returned array.
bool has_later_sibling(const TargetRoute& route, std::size_t index) {
    const OutputRoute& output = route.outputs[index];
    for (std::size_t j = index + 1; j < route.outputs.size(); ++j) {
        const OutputRoute& later = route.outputs[j];
        // For example, image outputs [array, tensor, array]: only output 0 has a sibling, at index
        // 2. For a mask with the same outputs, outputs 0 and 1 both have one.
        const bool sibling = route.role == TargetRole::Mask ? is_return(later)
                                                            : later.kind.index() == output.kind.index();
        if (sibling) return true;
    }
    return false;
}

OutputExplanation explain_output(const TargetRoute& route, std::size_t index, const PipelineExplanation& record,
                                 ExecutionMode mode) {
    const OutputRoute& output = route.outputs[index];
    OutputExplanation e;
    e.layout = output_layout(route, output, record);
    e.dtype = route.role == TargetRole::Mask ? UINT8 : record.output_dtype;
    e.terminal_layout = terminal_layout(route, output, record, mode);
    constexpr std::string_view DELIVERY = "output-delivery";
    // Matches delivery, where the last raster sink takes the moved result and earlier ones take
    // copies, so a later sibling means this output is a copy.
    if (is_return(output)) {
        e.copies.push_back(has_later_sibling(route, index)
                               ? CopyExplanation{DELIVERY, "1", ALWAYS, "isolate-returned-sibling-storage"}
                               : CopyExplanation{DELIVERY, "0", ALWAYS, "transfer-owned-terminal-artifact"});
    } else if (std::holds_alternative<EncodeBytes>(output.kind)) {
        e.copies.push_back({DELIVERY, "1", ALWAYS, "copy-compressed-buffer-into-Python-bytes"});
    }
    // A returned output hands over or copies the terminal raster, while an encoding output only
    // borrows it during encoding.
    e.buffers.push_back({"terminal-raster", e.dtype, e.layout,
                         is_return(output) ? "transferred-or-isolated" : "borrowed-during-encoding", ALWAYS});
    if (is_encoding(output)) e.buffers.push_back({"encoded-output", UINT8, ENCODED, "owned-per-output", ALWAYS});
    return e;
}

CopyExplanation acquisition_copy(SourceKind source) {
    constexpr std::string_view STAGE = "target-acquisition";
    switch (source) {
        case SourceKind::Array:
            // An array costs a copy only when it is not contiguous.
            return {STAGE, "0-or-1", "non-contiguous-input", "normalize-array-into-call-owned-storage"};
        case SourceKind::Encoded: return {STAGE, "1", ALWAYS, "snapshot-compressed-input-into-call-owned-storage"};
        case SourceKind::Path: return {STAGE, "0", ALWAYS, "read-file-directly-into-call-owned-storage"};
    }
    return {};
}

std::vector<BufferExplanation> source_buffers(SourceKind source, std::string_view layout) {
    const BufferExplanation decoded{"target-decoded-input", UINT8, layout, "call-owned", ALWAYS};
    switch (source) {
        case SourceKind::Path: return {{"target-encoded-input", UINT8, ENCODED, "call-owned-file-read", ALWAYS}, decoded};
        case SourceKind::Encoded:
            return {{"target-encoded-input", UINT8, ENCODED, "call-owned-snapshot", ALWAYS}, decoded};
        case SourceKind::Array:
            // Arrays are not decoded, so they list one input buffer and no decoded one.
            return {{"target-array-input", UINT8, layout, "borrowed-or-normalized-for-call", ALWAYS}};
    }
    return {};
}

}  // namespace

PipelineExplanation target_record(const CompiledPipeline& pipeline, const TargetRoute& route,
                                  std::span<const std::uint64_t> alternatives) {
    // Masks ignore the alternatives and use the default record.
    if (route.role == TargetRole::Mask) return pipeline.explain();
    const bool only = alternatives.size() == 1;
    // For example, alternatives {1} give the 1-channel record with layout HW-or-HWC for an array
    // and HW otherwise. {3} keeps the default record with HWC. {1, 3} keeps the default record,
    // with HW-or-HWC for an array and HW otherwise.
    PipelineExplanation record = only && alternatives[0] == 1 ? pipeline.explain_channels(1) : pipeline.explain();
    if (only && alternatives[0] == 3) {
        record.input.layout = "HWC";
    } else {
        record.input.layout = route.source == SourceKind::Array ? "HW-or-HWC" : "HW";
    }
    return record;
}

PipelineExplanation alternative_record(const CompiledPipeline& pipeline, const TargetRoute& route,
                                       std::uint64_t channels) {
    PipelineExplanation record = pipeline.explain_channels(channels);
    // Only 1-channel input from a non-array source is pinned to HW; any other record keeps the
    // layout that explain_channels gave it.
    if (channels == 1 && route.source != SourceKind::Array) record.input.layout = "HW";
    return record;
}

std::optional<std::string_view> effective_terminal_normalize_status(std::span<const TransformExplanation> steps) {
    const TransformExplanation* last = last_running_step(steps);
    // A run that ends in any other step, or in which nothing can run, has no effective terminal
    // Normalize.
    if (last == nullptr || last->name != transforms::Normalize::NAME) return std::nullopt;
    return last->status;
}

bool uses_direct_normalize_chw(const TargetRoute& route, const PipelineExplanation& record, ExecutionMode mode) {
    if (route.role == TargetRole::Mask) return false;
    // The engine's own rule for a target whose outputs are all tensors.
    const TargetDescriptor needs = route.descriptor();
    // All three must hold: every output is a tensor, the engine writes CHW directly for this mode
    // and the descriptor's HWC and CHW needs, and Normalize is the last step that can run.
    return all_tensor(route) && writes_chw_directly(mode, needs.hwc, needs.chw) && ends_in_normalize(record.steps);
}

std::optional<CopyExplanation> terminal_chw_copy(const TargetRoute& route, const PipelineExplanation& record,
                                                 ExecutionMode mode) {
    constexpr std::string_view STAGE = "terminal-layout";
    if (route.role == TargetRole::Mask || std::ranges::none_of(route.outputs, is_tensor)) return std::nullopt;
    // A gray all-tensor target lists no copy unless it runs non-compiled and ends in Normalize,
    // the same cases terminal_layout calls single-channel-owned.
    if (is_gray(record) && all_tensor(route)) {
        if (mode == ExecutionMode::Compiled || !ends_in_normalize(record.steps)) return std::nullopt;
    }
    if (uses_direct_normalize_chw(route, record, mode)) {
        // A Normalize that always runs writes CHW directly. A conditional one leaves a possible
        // copy for the runs in which it is skipped.
        if (effective_terminal_normalize_status(record.steps) == ALWAYS) return std::nullopt;
        return CopyExplanation{STAGE, "0-or-1", "sample-dependent",
                               "materialize-contiguous-CHW-when-Normalize-is-skipped"};
    }
    return CopyExplanation{STAGE, "1", ALWAYS, "materialize-contiguous-CHW-raster"};
}

TargetExplanation explain_target(const TargetRoute& route, const PipelineExplanation& record, ExecutionMode mode) {
    const bool mask = route.role == TargetRole::Mask;
    TargetExplanation e;
    e.input_layout = mask ? std::string_view("HW") : record.input.layout;
    const std::uint64_t mask_passes = record.mask_plan.pixel_passes;
    // A mask reports one pass fewer than its mask plan, clamped at zero so the unsigned value
    // cannot wrap: 3 gives 2, and 0 gives 0.
    e.pixel_passes = mask ? (mask_passes > 0 ? mask_passes - 1 : 0) : record.pixel_passes;

    // Copies are listed in run order: acquisition, then the mask entry or the record's copies plus
    // any terminal copy, then one Python delivery copy per output.
    e.copies.push_back(acquisition_copy(route.source));
    if (mask) {
        e.copies.push_back(route.source == SourceKind::Array
                               ? CopyExplanation{"target-native-entry", "0-or-1", "contiguous-array-input",
                                                 "establish-owned-mask-result"}
                               : CopyExplanation{"target-native-entry", "0", ALWAYS,
                                                 "adopt-call-owned-mask-storage"});
    } else {
        e.copies.insert(e.copies.end(), record.copies.begin(), record.copies.end());
        if (auto copy = terminal_chw_copy(route, record, mode)) e.copies.push_back(*copy);
    }
    for (const OutputRoute& output : route.outputs) {
        if (is_return(output)) {
            e.copies.push_back(mask ? CopyExplanation{PYTHON_OUTPUT, "1", "per-return-output",
                                                      "isolate-returned-mask-storage"}
                                    : CopyExplanation{PYTHON_OUTPUT, "0-or-1", "sibling-return-isolation",
                                                      "transfer-or-isolate-returned-storage"});
        } else {
            e.copies.push_back(std::holds_alternative<EncodeBytes>(output.kind) ? ENCODED_TO_BYTES : WRITTEN_FILE);
        }
    }

    e.buffers = source_buffers(route.source, e.input_layout);
    if (!mask) {
        const bool nothing_runs =
            std::ranges::all_of(record.steps, [](const auto& step) { return step.status == NEVER; });
        const bool direct = uses_direct_normalize_chw(route, record, mode);
        for (BufferExplanation buffer : record.buffers) {
            // Record buffers are copied and adjusted: the working uint8 buffer is not required
            // when a compiled run has no step that can run, and the float output is CHW when
            // Normalize writes it directly.
            if (buffer.name == "working-u8" && mode == ExecutionMode::Compiled && nothing_runs) {
                buffer.condition = "not-required";
            }
            if (buffer.name == "output-f32" && direct) buffer.layout = "CHW";
            e.buffers.push_back(buffer);
        }
    }
    // Every target lists one result buffer: uint8 HW for a mask, and the record's dtype with a
    // per-output layout for an image.
    e.buffers.push_back({"target-result", mask ? UINT8 : record.output_dtype, mask ? "HW" : "per-output",
                         "owned-per-run", ALWAYS});
    // A single encoded-output buffer is listed when any output encodes, however many outputs do.
    if (std::ranges::any_of(route.outputs, is_encoding)) {
        e.buffers.push_back({"target-encoded-output", UINT8, ENCODED, "call-owned", ALWAYS});
    }

    // Outputs are explained in declaration order, and the index lets has_later_sibling look only
    // at the outputs after it.
    for (std::size_t i = 0; i < route.outputs.size(); ++i) e.outputs.push_back(explain_output(route, i, record, mode));
    return e;
}

}  // namespace tessalumen::py
