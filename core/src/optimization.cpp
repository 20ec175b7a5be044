/*
 * Lowers each validated step into a LoweringNode that records its kernel form, input source and
 * output slot. It then works out whether compiled mode can skip copying the caller's input.
 * compile_channels visits every TransformPlan as its transform type. lower_step takes that type's
 * candidate kernels, rejects a catalog that contradicts its LOWERING traits, picks one candidate
 * by mode and step position, and fills the node. Only the first node can borrow the input, so the
 * entry-copy summary depends on that node's form and probability.
 */
#include "optimization.h"

#include <exception>
#include <string>
#include <vector>

namespace tessalumen {
namespace {

// The missing-kernel message gets the transform's NAME appended.
constexpr const char* LOWERING_ALLOCATION_MESSAGE = "lowering plan allocation failed";
constexpr const char* CATALOG_CONTRADICTION_MESSAGE = "kernel catalog contradicts transform capabilities";
constexpr const char* NO_KERNEL_MESSAGE = "no selected kernel implementation for ";

using enum KernelForm;

// The candidate kernels of one step, in preference order: the transform's own
// catalog where its kernels depend on the parameters, else its generic kernel
// in each of its legal forms.
template <class T>
std::vector<KernelCandidate> catalog_of(const typename T::Plan& plan, std::uint64_t channels) {
    // Uses the transform's own catalog only when T::catalog can be called with these arguments;
    // otherwise it gives one unnamed candidate per legal form, in LOWERING order.
    if constexpr (requires { T::catalog(plan, channels); }) {
        return T::catalog(plan, channels);
    } else {
        std::vector<KernelCandidate> candidates;
        for (KernelForm form : T::LOWERING.legal_forms) candidates.push_back({std::nullopt, form});
        return candidates;
    }
}

// Returns null when no candidate has the form; catalog order is preference order, so the earliest
// match wins.
const KernelCandidate* first_with_form(const std::vector<KernelCandidate>& candidates, KernelForm form) {
    for (const KernelCandidate& c : candidates) {
        if (c.form == form) return &c;
    }
    return nullptr;
}

// The first qualifying candidate in catalog order: in compiled mode the first
// step reads the caller's input when it can; the affine warps copy first and
// never run in place; every other step runs in place when it can.
template <class T>
const KernelCandidate* choose_candidate(const std::vector<KernelCandidate>& candidates, ExecutionMode mode,
                                        std::size_t index) {
    constexpr bool copy_then_transform = registry::CopiesThenTransforms<T>;
    // Only index 0 in compiled mode may borrow, since later steps read the previous output;
    // copy-then-transform steps never borrow.
    if (mode == ExecutionMode::Compiled && index == 0 && !copy_then_transform) {
        if (const KernelCandidate* c = first_with_form(candidates, BorrowedToOwned)) return c;
    }
    // Such a step accepts only owned-to-owned; without it the result is null and lower_step
    // reports that no kernel was found.
    if (copy_then_transform) return first_with_form(candidates, OwnedToOwned);
    if (const KernelCandidate* c = first_with_form(candidates, OwnedInPlace)) return c;
    return first_with_form(candidates, OwnedToOwned);
}

template <class T>
OutputSlot output_slot_of(const typename T::Plan& plan, KernelForm form) {
    // The terminal slot follows the probability: p 1 always writes the f32 output, p 0 never
    // passes the gate and leaves the working u8 raster, and any other p may give either.
    if constexpr (registry::Terminal<T>) {
        if (plan.p == 1.0f) return OutputSlot::OutputF32Hwc;
        if (plan.p == 0.0f) return OutputSlot::WorkingU8;
        return OutputSlot::OutputF32HwcOrWorkingU8;
    }
    // Only owned-to-owned writes scratch; in-place and borrowed-to-owned results land in the
    // working raster.
    return form == OwnedToOwned ? OutputSlot::ScratchU8 : OutputSlot::WorkingU8;
}

template <class T>
std::string_view selection_reason_of(const KernelCandidate& chosen) {
    // Checked in order: the copy-then-transform reason outranks a kernel name, which outranks the
    // form-based reasons.
    if (registry::CopiesThenTransforms<T> && chosen.form == OwnedToOwned) {
        return "benchmark-policy:affine-copy-then-transform";
    }
    if (chosen.kernel_name) return "benchmark-policy:composed-color-matrix";
    switch (chosen.form) {
        case BorrowedToOwned: return "benchmark-policy:elide-entry-copy";
        case OwnedToOwned: return "semantic-legality:owned-to-owned";
        case OwnedInPlace: return "semantic-legality:owned-in-place";
    }
    return {};
}

template <class T>
CoreResult<LoweringNode> lower_step(const typename T::Plan& plan, std::size_t index, ExecutionMode mode,
                                    std::uint64_t channels) {
    constexpr LoweringTraits traits = T::LOWERING;
    const std::vector<KernelCandidate> candidates = catalog_of<T>(plan, channels);
    // One forbidden form fails the whole step, even when another candidate would qualify.
    for (const KernelCandidate& c : candidates) {
        if (!traits.allows(c.form)) return fail_runtime(CATALOG_CONTRADICTION_MESSAGE);
    }
    const KernelCandidate* chosen = choose_candidate<T>(candidates, mode, index);
    if (chosen == nullptr) return fail_runtime(std::string(NO_KERNEL_MESSAGE) + std::string(T::NAME));

    LoweringNode node{};
    if (traits.scratch_slot) node.scratch_slots.push_back(*traits.scratch_slot);
    node.legal_forms = traits.legal_forms;
    node.shape_rule = traits.shape_rule;
    node.operation_class = traits.operation_class;
    node.selection_reason = selection_reason_of<T>(*chosen);
    const bool staged = mode == ExecutionMode::StagedFresh || mode == ExecutionMode::StagedReuse;
    // Staged modes never report a named kernel.
    node.kernel_name = staged ? std::nullopt : chosen->kernel_name;
    node.kernel_form = chosen->form;
    // Borrowing reads the caller's input; otherwise step 0 works on a copy of it and later steps
    // on the previous output.
    node.input_materialization = chosen->form == BorrowedToOwned ? InputMaterialization::BorrowedInput
                                 : index == 0                    ? InputMaterialization::OwnedInputCopy
                                                                 : InputMaterialization::PreviousOutput;
    node.output_slot = output_slot_of<T>(plan, chosen->form);
    return node;
}

}  // namespace

// These are the explanation spellings; a value outside the enumeration gives an empty view.
std::string_view kernel_form_text(KernelForm form) {
    switch (form) {
        case BorrowedToOwned: return "borrowed-to-owned";
        case OwnedToOwned: return "owned-to-owned";
        case OwnedInPlace: return "owned-in-place";
    }
    return {};
}

std::string_view input_materialization_text(InputMaterialization input) {
    switch (input) {
        case InputMaterialization::BorrowedInput: return "borrowed-input";
        case InputMaterialization::OwnedInputCopy: return "owned-input-copy";
        case InputMaterialization::PreviousOutput: return "previous-output";
    }
    return {};
}

std::string_view output_slot_text(OutputSlot slot) {
    switch (slot) {
        case OutputSlot::WorkingU8: return "working-u8";
        case OutputSlot::ScratchU8: return "scratch-u8";
        case OutputSlot::BlurTemp: return "blur-temp";
        case OutputSlot::NoiseF32Block: return "noise-f32-block";
        case OutputSlot::AxisRemap: return "axis-remap";
        case OutputSlot::OutputF32Hwc: return "output-f32-hwc";
        case OutputSlot::OutputF32HwcOrWorkingU8: return "output-f32-hwc-or-working-u8";
    }
    return {};
}

CoreResult<LoweringPlan> LoweringPlan::compile_channels(std::span<const TransformPlan> plans, ExecutionMode mode,
                                                        std::uint64_t channels) {
    // The defaults mean one unconditional entry copy and no borrowed prefix; an empty pipeline
    // returns them with no nodes.
    LoweringPlan lowering{{}, "1", "always", false, 0};
    if (plans.empty()) return lowering;
    try {
        lowering.nodes.reserve(plans.size());
        for (std::size_t i = 0; i < plans.size(); ++i) {
            lowering.nodes.push_back(CORE_TRY(std::visit(
                [&]<class Plan>(const Plan& plan) { return lower_step<TransformOfPlan<Plan>>(plan, i, mode, channels); },
                plans[i])));
        }
    } catch (const std::exception&) {
        // Exceptions from reserve or push_back become one allocation error.
        return fail_runtime(LOWERING_ALLOCATION_MESSAGE);
    }

    if (mode == ExecutionMode::Compiled && lowering.nodes.front().kernel_form == BorrowedToOwned) {
        lowering.borrowed_prefix = 1;
        const float p = probability_of(plans.front());
        // With p 1 the borrowing step always runs, so no entry copy is made; with p strictly
        // between 0 and 1 the copy depends on the call's draw. At p 0 the one-copy defaults stay,
        // though borrowed_prefix is 1.
        if (p == 1.0f) {
            lowering.entry_copy_count = "0";
            lowering.entry_copy_condition = "always-elided";
            lowering.input_copy_elided = true;
        } else if (p != 0.0f) {
            lowering.entry_copy_count = "0-or-1";
            lowering.entry_copy_condition = "sample-dependent";
            lowering.input_copy_elided = true;
        }
    }
    return lowering;
}

}  // namespace tessalumen
