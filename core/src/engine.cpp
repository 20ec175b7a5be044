// The image step loop: one image target through the compiled steps of a call,
// with the entry rules of each execution mode, pooled or fresh step buffers,
// the terminal Normalize and the result layouts a target asks for. Each
// applied step runs its transform's own image step (operations/<family>).

#include "engine.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "operations/image_step.h"
#include "operations/normalize/layouts.h"
#include "validation.h"

namespace tessalumen {
namespace {

// Used by `deliver` when a raster already in CHW layout reaches a target that also needs HWC, and
// as its return for a kind outside the enumerators.
constexpr const char* DIRECT_CHW_WITH_HWC_MESSAGE = "direct CHW output cannot satisfy an HWC requirement";
constexpr const char* SAMPLED_PLAN_MISMATCH_MESSAGE = "sampled plan does not match pipeline";
constexpr const char* BORROWED_MISMATCH_MESSAGE = "selected borrowed-to-owned lowering does not match sampled plan";
constexpr const char* RESULT_DATA_MISMATCH_MESSAGE = "result raster data does not match its kind";

using Working = RasterBuffer;

// Allocation failures while copying (bad_alloc or length_error) become a Runtime error instead of
// an exception; any other exception still propagates.
CoreResult<Working> copy_of_input(std::span<const std::uint8_t> input, std::uint64_t height, std::uint64_t width) {
    try {
        return Working{copy_of(input), height, width};
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
}

// One applied, non-terminal step on the working raster. The sample must be
// the record the step's transform draws.
CoreStatus apply_step(const TransformPlan& plan, const SampledTransform& sample, ImageStep& step) {
    // The visit selects the plan's alternative and names its transform T; the sampled record must
    // hold T::Sample, or the run fails as a mismatch. A transform without an image step is the
    // terminal one, which the loop handles before it calls here.
    return std::visit(
        [&]<class Plan>(const Plan& step_plan) -> CoreStatus {
            using T = TransformOfPlan<Plan>;
            const auto* record = std::get_if<typename T::Sample>(&sample);
            if (record == nullptr) return fail_runtime(SAMPLED_PLAN_MISMATCH_MESSAGE);
            if constexpr (registry::HasImageStep<T>) {
                return T::apply(step_plan, *record, step);
            } else {
                // Terminal: the loop handles it before dispatching any step here.
                return fail_runtime(SAMPLED_PLAN_MISMATCH_MESSAGE);
            }
        },
        plan);
}

// The first step of a compiled-mode run reading the caller's input directly
// into a workspace buffer, so that no entry copy is made.
CoreResult<Working> borrowed_first_step(const TransformPlan& plan, const SampledTransform& sample,
                                        RasterView input, std::uint64_t channels, Workspace& workspace) {
    // Same dispatch as apply_step, but calls the transform's read_borrowed, which reads the
    // caller's input view directly and returns an owned working raster built with the workspace. A
    // transform without a borrowed step fails as a mismatch.
    return std::visit(
        [&]<class Plan>(const Plan& step_plan) -> CoreResult<Working> {
            using T = TransformOfPlan<Plan>;
            const auto* record = std::get_if<typename T::Sample>(&sample);
            if (record == nullptr) return fail_runtime(BORROWED_MISMATCH_MESSAGE);
            if constexpr (registry::HasBorrowedStep<T>) {
                return T::read_borrowed(step_plan, *record, input, channels, workspace);
            } else {
                return fail_runtime(BORROWED_MISMATCH_MESSAGE);
            }
        },
        plan);
}

// What a run does at entry, counted in test builds only.
enum class EntryEvent : std::uint8_t { InputCopy, BorrowedRead };

// Compiles to nothing unless TESSALUMEN_ENGINE_COUNTERS is defined, which is why both parameters
// are marked maybe_unused.
void note_entry([[maybe_unused]] Workspace& workspace, [[maybe_unused]] EntryEvent event) {
#ifdef TESSALUMEN_ENGINE_COUNTERS
    switch (event) {
        case EntryEvent::InputCopy: ++workspace.entry_counters.input_copies; break;
        case EntryEvent::BorrowedRead: ++workspace.entry_counters.borrowed_reads; break;
    }
#endif
}

// all_of is true on an empty list, so a pipeline with no steps counts as fully skipped.
bool every_step_skipped(std::span<const SampledTransform> samples) {
    return std::ranges::all_of(samples, [](const SampledTransform& s) { return is_skipped(s); });
}

// Moves the working bytes into the result without copying them; the 3 is the raster's ndim.
OutputRaster u8_hwc_result(Working working, std::uint64_t channels) {
    return OutputRaster{RasterKind::U8Hwc, channels, 3, working.height, working.width, std::move(working.data)};
}

// HWC results are converted to a CHW copy when needed and then handed over as HWC. The conversion
// must come first, because the move into output.hwc empties `result`. CHW results can satisfy only
// a CHW need.
CoreResult<ImageOutput> deliver(OutputRaster result, bool need_hwc, bool need_chw) {
    ImageOutput output;
    switch (result.kind) {
        case RasterKind::U8Hwc: {
            if (need_chw) {
                const auto* bytes = std::get_if<Bytes>(&result.data);
                if (bytes == nullptr) return fail_runtime(RESULT_DATA_MISMATCH_MESSAGE);
                output.chw = CORE_TRY(u8_chw_raster(*bytes, result.height, result.width, result.channels));
            }
            if (need_hwc) output.hwc = std::move(result);
            return output;
        }
        case RasterKind::F32Hwc: {
            if (need_chw) {
                const auto* values = std::get_if<Floats>(&result.data);
                if (values == nullptr) return fail_runtime(RESULT_DATA_MISMATCH_MESSAGE);
                output.chw = CORE_TRY(f32_chw_copy(*values, result.height, result.width, result.channels));
            }
            if (need_hwc) output.hwc = std::move(result);
            return output;
        }
        case RasterKind::U8Chw:
        case RasterKind::F32Chw:
            if (need_hwc) return fail_runtime(DIRECT_CHW_WITH_HWC_MESSAGE);
            if (need_chw) output.chw = std::move(result);
            return output;
    }
    return fail_runtime(DIRECT_CHW_WITH_HWC_MESSAGE);
}

}  // namespace

// Entry in Compiled mode takes one of three shortcuts: the input converted straight to U8Chw when
// every step is skipped; a lone Normalize lowered BorrowedToOwned normalizing the input directly;
// or a first step that reads the input itself, so the loop starts at step 1. Every other case
// copies the input first.
template <std::uint64_t C>
CoreResult<OutputRaster> CompiledPipeline::run_image(std::span<const std::uint8_t> input, std::uint64_t height,
                                                     std::uint64_t width, std::span<const SampledTransform> samples,
                                                     Workspace& workspace, bool need_hwc, bool need_chw) const {
    static_assert(C == 1 || C == 3);
    // For example, a 4x5 image with C = 3 needs exactly 60 input bytes; any other size is Invalid.
    const std::uint64_t length = CORE_TRY(raster_sample_count(height, width, C));
    if (input.size() != length) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    // One sample per step: a shorter list would silently drop the last steps.
    if (samples.size() != plans.size()) return fail_runtime(SAMPLED_PLAN_MISMATCH_MESSAGE);

    const LoweringPlan& lowering = C == 3 ? lowering_rgb : lowering_gray;
    const bool reuse = reuses_buffers(mode);
    // True only in Compiled mode when the target needs CHW and not HWC; a terminal Normalize then
    // writes F32Chw instead of F32Hwc.
    const bool direct_chw = writes_chw_directly(mode, need_hwc, need_chw);
    const bool compiled = mode == ExecutionMode::Compiled;
    const RasterKind float_kind = direct_chw ? RasterKind::F32Chw : RasterKind::F32Hwc;

    std::optional<Working> borrowed;
    if (compiled) {
        // Counted as an input copy, since the input bytes are converted into a new owned raster.
        if (direct_chw && every_step_skipped(samples)) {
            note_entry(workspace, EntryEvent::InputCopy);
            return u8_chw_raster(input, height, width, C);
        }
        if (lowering.nodes.size() == 1 && lowering.nodes[0].kernel_form == KernelForm::BorrowedToOwned &&
            plans.size() == 1 && std::holds_alternative<plan::Normalize>(plans[0]) &&
            holds<sampled::Normalize>(samples[0])) {
            note_entry(workspace, EntryEvent::BorrowedRead);
            return normalize_raster(input, height, width, C, std::get<plan::Normalize>(plans[0]), float_kind);
        }
        // A skipped first step is not read through the borrowed path; the run falls back to the
        // entry copy and the loop skips that step.
        if (lowering.borrowed_prefix == 1 && !plans.empty() && !is_skipped(samples[0])) {
            borrowed = CORE_TRY(borrowed_first_step(plans[0], samples[0], RasterView{input, height, width}, C, workspace));
            note_entry(workspace, EntryEvent::BorrowedRead);
        }
    }
    std::size_t start = 0;
    Working working;
    if (borrowed) {
        working = std::move(*borrowed);
        start = 1;
    } else {
        working = CORE_TRY(copy_of_input(input, height, width));
        note_entry(workspace, EntryEvent::InputCopy);
    }

    // Built once for the whole loop; only its kernel_name changes per step.
    ImageStep step{working, C, workspace, reuse};
    for (std::size_t i = start; i < plans.size(); ++i) {
        if (is_skipped(samples[i])) continue;
        // A Normalize that is not skipped ends the run at once, so no later step runs. The working
        // bytes go back to the workspace, pooled when reuse is on.
        if (const auto* normalize = std::get_if<plan::Normalize>(&plans[i])) {
            if (!holds<sampled::Normalize>(samples[i])) return fail_runtime(SAMPLED_PLAN_MISMATCH_MESSAGE);
            OutputRaster result =
                CORE_TRY(normalize_raster(working.data, working.height, working.width, C, *normalize, float_kind));
            workspace.recycle_staged_u8(std::move(working.data), reuse);
            return result;
        }
        // The kernel name comes from the lowering node with the same index; steps beyond the
        // lowering have none.
        step.kernel_name = i < lowering.nodes.size() ? lowering.nodes[i].kernel_name : std::nullopt;
        CORE_TRY(apply_step(plans[i], samples[i], step));
    }

    // A uint8 result is HWC when HWC is needed or when no layout is requested; a CHW-only need
    // gets a CHW copy here, so `deliver` then only moves it.
    if (need_hwc || !need_chw) return u8_hwc_result(std::move(working), C);
    return u8_chw_raster(working.data, working.height, working.width, C);
}

// Explicit instantiations for the two channel counts, because the template body lives in this
// file.
template CoreResult<OutputRaster> CompiledPipeline::run_image<1>(std::span<const std::uint8_t>, std::uint64_t,
                                                                 std::uint64_t, std::span<const SampledTransform>,
                                                                 Workspace&, bool, bool) const;
template CoreResult<OutputRaster> CompiledPipeline::run_image<3>(std::span<const std::uint8_t>, std::uint64_t,
                                                                 std::uint64_t, std::span<const SampledTransform>,
                                                                 Workspace&, bool, bool) const;

CoreResult<ImageOutput> CompiledPipeline::run_selected_image(std::span<const std::uint8_t> input,
                                                             std::uint64_t height, std::uint64_t width,
                                                             std::span<const SampledTransform> samples,
                                                             Workspace& workspace, bool need_hwc, bool need_chw,
                                                             std::uint64_t channels) const {
    try {
        // Starts as the Invalid channel error, so any count other than 1 or 3 returns it
        // unchanged.
        CoreResult<OutputRaster> result = fail_invalid(IMAGE_CHANNELS_MESSAGE);
        if (channels == 1) {
            result = run_image<1>(input, height, width, samples, workspace, need_hwc, need_chw);
        } else if (channels == 3) {
            result = run_image<3>(input, height, width, samples, workspace, need_hwc, need_chw);
        }
        // Memory exhaustion thrown anywhere in the run or the delivery becomes a Runtime error.
        return deliver(CORE_TRY(std::move(result)), need_hwc, need_chw);
    } catch (const std::bad_alloc&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
}

}  // namespace tessalumen
