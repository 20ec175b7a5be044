/*
 * Builds the report of how a compiled pipeline will run, without running it. `build` makes one
 * record per step from the transform's traits and its plan, then overlays the matching lowering
 * node, then derives the totals, the output dtype, the buffer list, the entry copy and the mask
 * plan. `build_gray` runs `build` over the 1-channel lowering and then replaces each applied
 * step's fallback with its gray one, letting a transform adjust its own record. `merge_configured`
 * overlays the configured texts on the step policies. The `CompiledPipeline::explain*` methods
 * join these on demand: the 3-channel record is copied from the stored one, while the gray record
 * is rebuilt on every call.
 */
#include "explanation.h"

#include <algorithm>

#include "engine.h"

namespace tessalumen::explanation {
namespace {

// Status texts that later code compares by value (apply_node, the pass count, build_gray), so they
// must stay distinct.
constexpr std::string_view NEVER = "never";
constexpr std::string_view ALWAYS = "always";
constexpr std::string_view CONDITIONAL = "conditional";
// Fields of a step that no lowering node describes.
constexpr std::string_view UNPLANNED = "unplanned";
constexpr std::string_view NORMALIZE = transforms::Normalize::NAME;

constexpr std::string_view UINT8 = "uint8";
constexpr std::string_view FLOAT32 = "float32";
constexpr std::string_view HWC = "HWC";
constexpr std::string_view WORKSPACE_REUSABLE = "owned-per-run-workspace-reusable";
constexpr std::string_view NOT_REQUIRED = "not-required";

// Transforms whose traits depend on the plan and mode compute them; all others use their fixed
// EXPLANATION constant.
template <class T>
ExplanationTraits traits_of(const typename T::Plan& plan, ExecutionMode mode) {
    if constexpr (registry::HasPlanExplanation<T>) {
        return T::explanation_traits(plan, mode);
    } else {
        return T::EXPLANATION;
    }
}

// Follows from the lowering traits: the terminal step, a step that may run
// in place, or one that writes a new raster.
template <class T>
constexpr std::string_view execution_of() {
    if constexpr (registry::Terminal<T>) {
        return "terminal";
    } else if constexpr (T::LOWERING.allows(KernelForm::OwnedInPlace)) {
        return "in-place";
    } else {
        return "out-of-place";
    }
}

// Exact comparisons: p = 0.5 gives conditional, and so does NaN, because it equals neither 0 nor
// 1.
std::string_view status_of(float p) {
    if (p == 0.0f) return NEVER;
    if (p == 1.0f) return ALWAYS;
    return CONDITIONAL;
}

// The lowering fields start as "unplanned" and stay so only for a step with no lowering node;
// apply_node overwrites them.
TransformExplanation base_step(const TransformPlan& plan, ExecutionMode mode) {
    return std::visit(
        [&]<class Plan>(const Plan& step) {
            using T = TransformOfPlan<Plan>;
            const ExplanationTraits traits = traits_of<T>(step, mode);
            TransformExplanation e;
            e.name = T::NAME;
            e.category = traits.category;
            e.probability = step.p;
            e.status = status_of(step.p);
            e.execution = execution_of<T>();
            e.pixel_passes = traits.pixel_passes;
            e.allocation = traits.allocation;
            e.fallback = traits.fallback;
            e.input_materialization = UNPLANNED;
            e.kernel_form = UNPLANNED;
            e.output_slot = UNPLANNED;
            e.selection_reason = UNPLANNED;
            e.policies = T::policies(step);
            return e;
        },
        plan);
}

// Copies the node's lowering choices onto the step; a never-applied step then has every run field
// reset to the skipped values.
void apply_node(TransformExplanation& step, const LoweringNode& node) {
    step.input_materialization = input_materialization_text(node.input_materialization);
    step.kernel_form = kernel_form_text(node.kernel_form);
    step.output_slot = output_slot_text(node.output_slot);
    for (OutputSlot slot : node.scratch_slots) step.scratch_slots.push_back(output_slot_text(slot));
    step.selection_reason = node.selection_reason;
    if (step.status == NEVER) {
        // Policies stay: they describe the configuration, not the run.
        step.execution = "skipped";
        step.pixel_passes = 0;
        step.allocation = "none";
        step.fallback = "none";
        step.input_materialization = "not-required";
        step.kernel_form = "skipped";
        step.output_slot = "unchanged-u8";
        step.scratch_slots.clear();
        step.selection_reason = "probability-zero";
    }
}

// Collects every fallback other than "none", sorted and deduplicated; for example {"b", "none",
// "a", "b"} gives {"a", "b"}.
std::vector<std::string_view> fallbacks_of(const std::vector<TransformExplanation>& steps) {
    std::vector<std::string_view> fallbacks;
    for (const TransformExplanation& step : steps) {
        if (step.fallback != "none") fallbacks.push_back(step.fallback);
    }
    std::ranges::sort(fallbacks);
    const auto duplicates = std::ranges::unique(fallbacks);
    fallbacks.erase(duplicates.begin(), duplicates.end());
    return fallbacks;
}

// Skipped steps add nothing, because apply_node set their passes to 0.
std::uint64_t pixel_passes_of(const std::vector<TransformExplanation>& steps) {
    std::uint64_t passes = 0;
    for (const TransformExplanation& step : steps) passes += step.pixel_passes;
    return passes;
}

// Any border value other than Reflect101 gets the constant-fill text.
std::string_view border_policy(std::uint8_t border, std::string_view reflect, std::string_view constant) {
    return border == static_cast<std::uint8_t>(BorderMode::Reflect101) ? reflect : constant;
}

// Starts as a geometric step of one pass with no fill; each action then overrides the policy, the
// pass count or the classification.
MaskStepExplanation mask_step(const MaskStep& step) {
    MaskStepExplanation e{step.name, "geometric", {}, 1, false};
    switch (step.action) {
        case MaskAction::ResizeGeometry: e.raster_policy = "nearest-no-antialias"; break;
        case MaskAction::ResizedCropGeometry:
            e.raster_policy = "nearest-no-antialias";
            e.pixel_passes = 2;  // crop, then resize
            break;
        case MaskAction::RandomCropGeometry:
        case MaskAction::CenterCropGeometry: e.raster_policy = "shared-crop"; break;
        case MaskAction::FlipHorizontal:
        case MaskAction::FlipVertical: e.raster_policy = "shared-flip"; break;
        case MaskAction::PadGeometry:
            e.raster_policy =
                border_policy(step.border, "shared-offsets-reflect101", "shared-offsets-constant-scalar-fill");
            e.uses_fill = true;
            break;
        case MaskAction::AffineGeometry:
        case MaskAction::RotationGeometry:
        case MaskAction::PerspectiveGeometry:
        case MaskAction::GridGeometry:
            e.raster_policy = border_policy(step.border, "shared-geometry-nearest-reflect101",
                                            "shared-geometry-nearest-constant-scalar-fill");
            e.uses_fill = true;
            break;
        case MaskAction::ImageOnly:
            e.classification = "image-only";
            e.raster_policy = "not-applied";
            e.pixel_passes = 0;
            break;
    }
    // A step with p of zero or NaN keeps its policy text but counts no passes.
    if (!(step.p > 0.0f)) e.pixel_passes = 0;
    return e;
}

MaskPlanExplanation mask_plan_of(const MaskPlan& plan) {
    // The mask's entry pass is always counted, so an empty mask plan reports 1.
    MaskPlanExplanation e{{}, 1};  // the mask's own entry pass
    for (const MaskStep& step : plan.steps) {
        e.steps.push_back(mask_step(step));
        e.pixel_passes += e.steps.back().pixel_passes;
    }
    return e;
}

// The workspace areas besides the working raster, in this order, each listed
// when some applied step writes it or uses it as scratch.
struct ScratchBuffer {
    OutputSlot slot;
    BufferExplanation buffer;
};
// The order of this array is the order in which the scratch buffers appear in the explanation.
constexpr ScratchBuffer SCRATCH_BUFFERS[] = {
    {OutputSlot::ScratchU8, {"scratch-u8", UINT8, HWC, WORKSPACE_REUSABLE, "out-of-place-step-applied"}},
    {OutputSlot::BlurTemp, {"blur-temp", "uint16", HWC, WORKSPACE_REUSABLE, "GaussianBlur-applied"}},
    {OutputSlot::NoiseF32Block, {"noise-f32-block", FLOAT32, "block", WORKSPACE_REUSABLE, "GaussianNoise-applied"}},
    {OutputSlot::AxisRemap, {"axis-remap", FLOAT32, "axes", WORKSPACE_REUSABLE, "GridDistortion-applied"}},
};

// Only steps that have a lowering node and p > 0 count; the slot matches either as the node's
// output or as one of its scratch slots.
bool slot_used(std::span<const TransformPlan> plans, const LoweringPlan& lowering, OutputSlot slot) {
    const std::size_t planned = std::min(plans.size(), lowering.nodes.size());
    for (std::size_t i = 0; i < planned; ++i) {
        if (!(probability_of(plans[i]) > 0.0f)) continue;
        const LoweringNode& node = lowering.nodes[i];
        if (node.output_slot == slot || std::ranges::find(node.scratch_slots, slot) != node.scratch_slots.end()) {
            return true;
        }
    }
    return false;
}

}  // namespace

PipelineExplanation build(std::span<const TransformPlan> plans, ExecutionMode mode, const LoweringPlan& lowering,
                          const MaskPlan& mask_plan) {
    PipelineExplanation e;
    const std::size_t planned = std::min(plans.size(), lowering.nodes.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        e.transforms.push_back(transform_name(kind_of(plans[i])));
        e.steps.push_back(base_step(plans[i], mode));
        if (i < planned) apply_node(e.steps.back(), lowering.nodes[i]);
    }
    // Counts the steps whose status is not never; for example, p values {0, 0.5, 1} give 2 passes.
    e.passes = static_cast<std::uint64_t>(std::ranges::count_if(e.steps, [](const auto& s) { return s.status != NEVER; }));
    e.pixel_passes = pixel_passes_of(e.steps);

    // The terminal Normalize decides the output dtype and the float buffer.
    std::optional<float> normalize_p;
    // Only the first Normalize within the lowered steps is considered.
    for (std::size_t i = 0; i < planned; ++i) {
        if (std::holds_alternative<plan::Normalize>(plans[i])) {
            normalize_p = probability_of(plans[i]);
            break;
        }
    }
    // No Normalize or p = 0 gives uint8, p = 1 gives float32, and any other p leaves the dtype up
    // to the draw.
    e.output_dtype = !normalize_p || *normalize_p == 0.0f ? UINT8
                     : *normalize_p == 1.0f               ? FLOAT32
                                                          : std::string_view("uint8-or-float32");

    e.buffers.push_back({"input", UINT8, HWC, "borrowed-for-call", ALWAYS});
    std::string_view working_condition = ALWAYS;
    if (normalize_p && *normalize_p == 1.0f && lowering.input_copy_elided) {
        // A lone Normalize reads the caller's input straight into the float result.
        working_condition = plans.size() == 1 ? NOT_REQUIRED : ALWAYS;
    } else if (normalize_p && plans.size() == 1 && lowering.entry_copy_count == "0-or-1") {
        working_condition = "sample-dependent";
    }
    e.buffers.push_back({"working-u8", UINT8, HWC, WORKSPACE_REUSABLE, working_condition});
    for (const ScratchBuffer& scratch : SCRATCH_BUFFERS) {
        if (slot_used(plans, lowering, scratch.slot)) e.buffers.push_back(scratch.buffer);
    }
    // The float output buffer is listed whenever Normalize can apply at all.
    if (normalize_p && *normalize_p > 0.0f) {
        e.buffers.push_back({"output-f32", FLOAT32, HWC, "owned-output", "Normalize-applied"});
    }

    // Lists the kernel names of applied, lowered steps in step order; a duplicated name is listed
    // again.
    for (std::size_t i = 0; i < planned; ++i) {
        const auto& label = lowering.nodes[i].kernel_name;
        if (probability_of(plans[i]) > 0.0f && label) e.unit_specializations.push_back(*label);
    }
    if (lowering.input_copy_elided) e.optimizations.push_back("input-copy-elision");
    e.copies.push_back({"native-entry", lowering.entry_copy_count, lowering.entry_copy_condition,
                        "establish-owned-working-buffer"});
    e.fallbacks = fallbacks_of(e.steps);
    e.mask_plan = mask_plan_of(mask_plan);
    e.input = {"borrowed-buffer", UINT8, HWC, "RGB", true, "caller"};
    e.mode = execution_mode_name(mode);
    e.sampling = "native-plan-before-execution";
    return e;
}

// Steps beyond the lowering still receive their gray fallback, because only status never is
// skipped here.
PipelineExplanation build_gray(std::span<const TransformPlan> plans, ExecutionMode mode,
                               const LoweringPlan& lowering, const MaskPlan& mask_plan) {
    PipelineExplanation e = build(plans, mode, lowering, mask_plan);
    e.input.layout = "HW-or-HWC1";
    e.input.channels = "gray";
    for (std::size_t i = 0; i < plans.size(); ++i) {
        TransformExplanation& step = e.steps[i];
        if (step.status == NEVER) continue;
        std::visit(
            [&]<class Plan>(const Plan& plan) {
                using T = TransformOfPlan<Plan>;
                step.fallback = traits_of<T>(plan, mode).gray_fallback;
                // An optional per-transform hook, found by the requires check, that adjusts the
                // record for gray input.
                if constexpr (requires { T::explain_gray(plan, step); }) T::explain_gray(plan, step);
            },
            plans[i]);
    }
    // Recomputed because the gray fallbacks and the hooks may have changed the steps.
    e.pixel_passes = pixel_passes_of(e.steps);
    e.fallbacks = fallbacks_of(e.steps);
    return e;
}

// A configured key replaces the value of the policy with the same name, or is appended when none
// matches. If a key repeats within one list, its last value wins. Lists beyond the step count are
// ignored.
void merge_configured(PipelineExplanation& explanation, std::span<const ConfiguredTexts> configured) {
    const std::size_t count = std::min(explanation.steps.size(), configured.size());
    for (std::size_t i = 0; i < count; ++i) {
        PolicyList& policies = explanation.steps[i].policies;
        for (const auto& [key, value] : configured[i]) {
            const auto same = std::ranges::find(policies, key, &PolicyExplanation::name);
            if (same != policies.end()) {
                same->value = value;
            } else {
                policies.push_back({key, value});
            }
        }
    }
}

}  // namespace tessalumen::explanation

namespace tessalumen {

// The stored explanation is copied into the by-value parameter, so merging never changes the
// shared record.
PipelineExplanation CompiledPipeline::explain() const { return configured_explanation(explanation); }

PipelineExplanation CompiledPipeline::explain_channels(std::uint64_t channels) const {
    if (channels == 3) return explain();
    // The gray record is rebuilt from the 1-channel lowering on every call instead of being
    // stored.
    return configured_explanation(tessalumen::explanation::build_gray(plans, mode, lowering_gray, mask_plan));
}

PipelineExplanation CompiledPipeline::configured_explanation(PipelineExplanation record) const {
    tessalumen::explanation::merge_configured(record, configured_texts);
    return record;
}

}  // namespace tessalumen
