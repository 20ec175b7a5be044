// One call's parameters, drawn step by step from the call stream. The order
// of draws is part of the reproducibility contract: a draw added, removed or
// moved changes every later sample of the call. Each step first passes its
// probability gate, then its transform draws (operations/<family>).

#include "sampling.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "../random_stream.h"

namespace tessalumen {
namespace {

CoreResult<SampledTransform> sample_step(const TransformPlan& plan, SampleContext& context) {
    if (!context.rng.passes_probability(probability_of(plan))) return sampled::Skipped{};
    return std::visit(
        [&context]<class Plan>(const Plan& step) -> CoreResult<SampledTransform> {
            using T = TransformOfPlan<Plan>;
            typename T::Sample sample = CORE_TRY(T::draw(step, context));
            if constexpr (registry::HasOutputSize<T>) context.size = T::output_size(sample);
            return sample;
        },
        plan);
}

}  // namespace

CoreResult<std::vector<SampledTransform>> sample_plans(std::span<const TransformPlan> plans, std::uint64_t height,
                                                       std::uint64_t width, std::uint64_t stream_seed) {
    std::vector<SampledTransform> samples;
    try {
        samples.reserve(plans.size());
    } catch (const std::bad_alloc&) {
        return fail_runtime(SAMPLED_PLAN_ALLOCATION_MESSAGE);
    } catch (const std::length_error&) {
        return fail_runtime(SAMPLED_PLAN_ALLOCATION_MESSAGE);
    }
    StreamRng rng = StreamRng::from_seed(stream_seed);
    SampleContext context{{height, width}, rng};
    for (const TransformPlan& plan : plans) samples.push_back(CORE_TRY(sample_step(plan, context)));
    return samples;
}

}  // namespace tessalumen
