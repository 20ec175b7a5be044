#pragma once
// What a registered transform is. Each transform family
// (operations/<family>/transforms.h) defines, for every transform it
// registers, one descriptor struct holding all that the engine knows of it:
//
//   NAME, KIND     the registered name and order number (TransformKind)
//   DEFAULT_P      the probability when a declaration gives none (optional, else 1)
//   Config         the step as declared: a TransformSpec alternative, `p` first
//   FIELDS         the declaration keys in reading order, bound to Config members
//   Plan           the validated step: a TransformPlan alternative
//   Sample         what one call draws for it: a SampledTransform alternative
//                  (two transforms may share one record type)
//   LOWERING       its LoweringTraits
//   MASK_ACTION    what mask targets do at this step
//   TERMINAL       set for the step that ends every run (Normalize)
//   COPY_THEN_TRANSFORM  set for steps that never read the caller's input,
//                  although their forms would allow it (the affine warps)
//
//   compile(Config) -> CoreResult<Plan>
//       every check of the step, in order; the first failure wins.
//   draw(const Plan&, SampleContext&) -> CoreResult<Sample>
//       the call's draws after the probability gate passed, in their fixed order.
//   output_size(const Sample&) -> RasterSize
//       exactly for steps whose LOWERING changes the size.
//   apply(const Plan&, const Sample&, ImageStep&) -> CoreStatus
//       the applied step on the working raster (operations/image_step.h);
//       every transform but the TERMINAL one (Normalize, which the engine
//       runs itself).
//   read_borrowed(const Plan&, const Sample&, RasterView, channels, Workspace&)
//       -> CoreResult<RasterBuffer>
//       exactly for steps whose LOWERING allows BorrowedToOwned, unless they
//       are TERMINAL or COPY_THEN_TRANSFORM: the first step of a compiled run
//       reading the caller's input into a buffer taken with take_u8.
//   apply_mask(const Sample&, MaskRaster, const MaskContext&) -> CoreResult<MaskRaster>
//       exactly for steps whose MASK_ACTION is not ImageOnly.
//   catalog(const Plan&, channels) -> candidate list (optional)
//       the kernels it may run, when they depend on the parameters; by
//       default its generic kernel in each of its legal forms.
//   EXPLANATION or explanation_traits(const Plan&, ExecutionMode)
//       what the execution explanation says of the step (category,
//       allocation, fallbacks, pixel passes; operations/explanation_traits.h).
//   policies(const Plan&) -> PolicyList
//       its named parameter policies, defined in the family's policies.cpp.
//   explain_gray(const Plan&, TransformExplanation&) (optional)
//       what its 1-channel explanation changes besides the fallback.
//
// The registry (operations/registry.h) checks each of these "exactly" rules
// when it compiles, so a transform cannot be half registered.

#include <cstdint>

#include "../error.h"
#include "../parameters.h"
#include "../random_stream.h"
#include "../raster.h"

namespace tessalumen {

class Workspace;
struct ImageStep;

// The running state of one call's sampling: the raster size the step sees
// (the first target's size, changed by the geometric steps before it) and
// the call stream.
struct SampleContext {
    RasterSize size;
    StreamRng& rng;

    // The single-precision draw from a range.
    [[nodiscard]] float uniform(RealRange range) { return rng.sample_uniform(range.lo, range.hi); }
};

// Keeps a sampled side within [1, limit]. Written without std::clamp so that
// a zero limit cannot reach a precondition.
[[nodiscard]] constexpr std::uint64_t clamp_side(std::uint64_t side, std::uint64_t limit) {
    const std::uint64_t at_least_one = side < 1 ? 1 : side;
    return at_least_one < limit ? at_least_one : limit;
}

// What a mask target's step works with besides the mask and the sample.
struct MaskContext {
    std::uint8_t border;  // the step's BorderMode where it has one, else 0
    std::uint8_t fill;    // the mask target's fill label
    Workspace& workspace;
    bool reuse;
};

}  // namespace tessalumen
