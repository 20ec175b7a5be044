// ExecutionPlan::compile: validation of every step and assembly of the
// immutable compiled pipeline.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "engine.h"
#include "explanation.h"
#include "validation.h"

namespace tessalumen {
namespace {

constexpr const char* NO_TARGETS_MESSAGE = "a pipeline requires at least one target";
constexpr const char* NORMALIZE_NOT_TERMINAL_MESSAGE = "Normalize must be terminal";
constexpr const char* MASK_PLAN_ALLOCATION_MESSAGE = "mask plan allocation failed";
constexpr const char* CHANNEL_CHOICES_MESSAGE = "channel choices must match targets";
constexpr const char* COMPILATION_ALLOCATION_MESSAGE = "pipeline compilation ran out of memory";

// A mask always gets {1}. A fixed choice must be 1 or 3, and 1 is checked against the RGB
// requirement first, so that conflict reports the requirement's text. Without a fixed choice, an
// RGB requirement narrows the alternatives to {3}, otherwise {1, 3}.
CoreResult<std::vector<std::uint64_t>> channel_alternatives_of(std::size_t index, const TargetSpec& target,
                                                               const std::optional<ChannelChoice>& choice,
                                                               const std::optional<std::string>& rgb_requirement) {
    if (target.role == TargetRole::Mask) return std::vector<std::uint64_t>{1};
    const std::string prefix = "target " + std::to_string(index) + ": ";
    if (choice && choice->fixed) {
        if (choice->channels == 1 && rgb_requirement) return fail_invalid(prefix + *rgb_requirement);
        if (choice->channels != 1 && choice->channels != 3) return fail_invalid(prefix + "unsupported image channels");
        return std::vector<std::uint64_t>{choice->channels};
    }
    if (rgb_requirement) return std::vector<std::uint64_t>{3};
    return std::vector<std::uint64_t>{1, 3};
}

}  // namespace

// Each spec alternative is compiled by the matching TransformOfConfig, which takes the step by
// move.
CoreResult<TransformPlan> compile_one(TransformSpec spec) {
    return std::visit(
        []<class Config>(Config&& step) -> CoreResult<TransformPlan> {
            return CORE_TRY(TransformOfConfig<std::remove_cvref_t<Config>>::compile(std::move(step)));
        },
        std::move(spec));
}

namespace {

CoreResult<CompiledPipeline> compile_pipeline(PipelineSpec spec, ExecutionMode mode) {
    CompiledPipeline compiled{};
    compiled.mode = mode;
    compiled.rgb_requirement = rgb_requirement(spec.transforms);
    compiled.configured_texts.reserve(spec.transforms.size());
    for (const TransformSpec& step : spec.transforms) compiled.configured_texts.push_back(configured_texts(step));

    if (spec.targets.empty()) return fail_invalid(NO_TARGETS_MESSAGE);
    // Normalize may appear only last. The loop stops before the final index, so with three steps
    // it checks indices 0 and 1.
    for (std::size_t i = 0; i + 1 < spec.transforms.size(); ++i) {
        if (kind_of(spec.transforms[i]) == TransformKind::Normalize) return fail_invalid(NORMALIZE_NOT_TERMINAL_MESSAGE);
    }

    compiled.plans.reserve(spec.transforms.size());
    for (TransformSpec& step : spec.transforms) compiled.plans.push_back(CORE_TRY(compile_one(std::move(step))));
    // The steps are moved-from by now; clearing drops the husks.
    spec.transforms.clear();

    try {
        compiled.mask_plan.steps.reserve(compiled.plans.size());
        // One mask step per plan, in the same order, so each mask step lines up with the sample
        // list built per call.
        for (const TransformPlan& plan : compiled.plans) compiled.mask_plan.steps.push_back(mask_step_of(plan));
    } catch (const std::exception&) {
        return fail_runtime(MASK_PLAN_ALLOCATION_MESSAGE);
    }

    // Lowerings are compiled for both three and one channels, so either image kind can run without
    // recompiling. The explanation is built from the RGB lowering.
    compiled.lowering_rgb = CORE_TRY(LoweringPlan::compile_channels(compiled.plans, mode, 3));
    compiled.explanation = explanation::build(compiled.plans, mode, compiled.lowering_rgb, compiled.mask_plan);
    compiled.lowering_gray = CORE_TRY(LoweringPlan::compile_channels(compiled.plans, mode, 1));

    // An empty choice list means no choices were given; otherwise there must be exactly one per
    // target.
    if (!spec.channel_choices.empty() && spec.channel_choices.size() != spec.targets.size()) {
        return fail_invalid(CHANNEL_CHOICES_MESSAGE);
    }
    compiled.channel_alternatives.reserve(spec.targets.size());
    for (std::size_t i = 0; i < spec.targets.size(); ++i) {
        std::optional<ChannelChoice> choice;
        if (!spec.channel_choices.empty()) choice = spec.channel_choices[i];
        compiled.channel_alternatives.push_back(
            CORE_TRY(channel_alternatives_of(i, spec.targets[i], choice, compiled.rgb_requirement)));
    }

    // Targets and requirements are moved in only after every fallible step has passed.
    compiled.targets = std::move(spec.targets);
    compiled.requirements = std::move(spec.requirements);
    return compiled;
}

}  // namespace

// An allocation failure anywhere in compilation becomes a runtime status rather than an exception.
CoreResult<CompiledPipeline> ExecutionPlan::compile(PipelineSpec spec, ExecutionMode mode) {
    try {
        return compile_pipeline(std::move(spec), mode);
    } catch (const std::bad_alloc&) {
        return fail_runtime(COMPILATION_ALLOCATION_MESSAGE);
    }
}

}  // namespace tessalumen
