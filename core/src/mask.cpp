// Mask geometry: the call's samples replayed on one label map, and the crop,
// resize and affine operations the transforms' mask steps are built from.

#include "mask.h"

#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kernels/remap.h"
#include "operations/crop_pad_flip/geometry.h"
#include "resampler.h"
#include "validation.h"

namespace tessalumen {
namespace {

// Mismatch and crop-bound failures are runtime errors, because they mean the plan and its samples
// disagree; bad mask shapes are invalid-input errors.
constexpr const char* MASK_PLAN_MISMATCH_MESSAGE = "sampled mask plan does not match pipeline";
constexpr const char* MASK_CROP_EXCEEDS_MESSAGE = "sampled crop exceeds mask input";
constexpr const char* INVALID_MASK_BUFFER_PREFIX = "invalid mask buffer: ";
constexpr const char* INVALID_MASK_DESTINATION_PREFIX = "invalid mask resize destination: ";
constexpr const char* MASK_RESIZE_FAILED_PREFIX = "mask resize failed: ";
// The number in this message is AFFINE_MASK_SIDE_LIMIT, 1 << 24, so it must change with that
// constant.
constexpr const char* AFFINE_MASK_TOO_LARGE_MESSAGE = "Affine mask dimensions must not exceed 16777216 per axis";

// Returned when the plan's steps and the call's samples disagree, either in count or because no
// transform pairs a sample's record type with its step's action.
std::unexpected<CoreError> plan_mismatch() { return fail_runtime(MASK_PLAN_MISMATCH_MESSAGE); }

// The mask invariant every operation relies on before it reads a byte.
CoreStatus check_mask_shape(const MaskRaster& mask) {
    std::uint64_t length = 0;
    // The product is checked for overflow before it is compared with the buffer size, so a wrapped
    // product cannot match a small buffer by accident.
    if (__builtin_mul_overflow(mask.height, mask.width, &length)) return fail_invalid(MASK_DIMENSIONS_OVERFLOW_MESSAGE);
    // Zero sides are refused even when the buffer is empty, so every operation that passes this
    // check has at least one byte to read.
    if (mask.height == 0 || mask.width == 0 || mask.data.size() != length) {
        return fail_invalid(MASK_BUFFER_SHAPE_MESSAGE);
    }
    return {};
}

// The work of one applied step: the first transform whose record this is and
// whose mask action is the step's (Resize and LongestMaxSize share both).
// Any other pairing of action and record is an inconsistency.
template <class Record>
CoreResult<MaskRaster> apply_step(const MaskStep& step, const Record& sample, MaskRaster mask,
                                  const MaskContext& context) {
    // Stays empty unless some transform matches both the record type and the action, and an empty
    // result becomes a plan mismatch.
    std::optional<CoreResult<MaskRaster>> result;
    for_each_transform([&]<class T>() {
        if constexpr (std::is_same_v<typename T::Sample, Record>) {
            // The first match wins: later transforms with the same record and action are passed
            // over, so `mask` is moved at most once.
            if (result || T::MASK_ACTION != step.action) return;
            if constexpr (registry::HasMaskStep<T>) {
                result = T::apply_mask(sample, std::move(mask), context);
            } else {
                // A transform without a mask step hands back the very buffer it was given.
                result = std::move(mask);
            }
        }
    });
    if (!result) return plan_mismatch();
    return std::move(*result);
}

}  // namespace

// Steps whose plan has no `border_mode` member record a border of 0.
MaskStep mask_step_of(const TransformPlan& plan) {
    return std::visit(
        []<class Plan>(const Plan& step) -> MaskStep {
            using T = TransformOfPlan<Plan>;
            std::uint8_t border = 0;
            if constexpr (requires { step.border_mode; }) border = static_cast<std::uint8_t>(step.border_mode);
            return {T::NAME, step.p, T::MASK_ACTION, border};
        },
        plan);
}

CoreResult<MaskRaster> MaskPlan::apply_image(std::span<const SampledTransform> samples, MaskRaster mask,
                                             std::uint8_t fill, Workspace& workspace, bool reuse) const {
    // Counts are compared before the empty-plan shortcut, so an empty plan paired with samples is
    // still a mismatch. An empty plan returns the mask without checking its shape.
    if (steps.size() != samples.size()) return plan_mismatch();
    if (steps.empty()) return mask;
    CORE_TRY(check_mask_shape(mask));
    try {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Skipped samples are passed over here; the visitor's Skipped branch below also hands
            // the mask back unchanged.
            if (is_skipped(samples[i])) continue;
            // The border comes from the step and the fill from the mask target, and the same
            // workspace and reuse flag serve every step.
            const MaskContext context{steps[i].border, fill, workspace, reuse};
            // Each step consumes the current mask and returns the next one; CORE_TRY stops the
            // replay at the first failed step.
            mask = CORE_TRY(std::visit(
                [&]<class Record>(const Record& sample) -> CoreResult<MaskRaster> {
                    if constexpr (std::is_same_v<Record, sampled::Skipped>) {
                        return std::move(mask);
                    } else {
                        return apply_step(steps[i], sample, std::move(mask), context);
                    }
                },
                samples[i]));
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure anywhere in the replay becomes a runtime error instead of an
        // exception leaving the call.
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
    return mask;
}

// Only the old buffer's bytes are recycled and its sides are dropped. Callers run this only after
// the new raster exists.
MaskRaster replace_mask(MaskRaster old, MaskRaster next, const MaskContext& context) {
    context.workspace.recycle_staged_u8(std::move(old.data), context.reuse);
    return next;
}

CoreResult<MaskRaster> crop_mask(MaskRaster mask, std::uint64_t top, std::uint64_t left, std::uint64_t height,
                                 std::uint64_t width, Workspace& workspace, bool reuse) {
    CORE_TRY(check_mask_shape(mask));
    std::uint64_t bottom = 0;
    std::uint64_t right = 0;
    // Both ends are summed with overflow checks so a huge offset cannot wrap inside the bounds.
    // For example, top 5 and height 10 on a 12-row mask give bottom 15, which is more than 12, so
    // the crop fails.
    if (__builtin_add_overflow(top, height, &bottom) || bottom > mask.height ||
        __builtin_add_overflow(left, width, &right) || right > mask.width) {
        return fail_runtime(MASK_CROP_EXCEEDS_MESSAGE);
    }
    std::uint64_t length = 0;
    if (__builtin_mul_overflow(height, width, &length)) return fail_invalid(MASK_DIMENSIONS_OVERFLOW_MESSAGE);
    Bytes destination = CORE_TRY(workspace.take_staged_u8(length, reuse));
    // The mask goes through the image crop as a one-channel raster.
    MaskRaster cropped = CORE_TRY(random_crop_raw_into(mask.data, mask.height, mask.width, 1,
                                                       CropWindow{top, left, height, width}, std::move(destination)));
    // Border and fill are zero here because replace_mask reads only the workspace and the reuse
    // flag.
    return replace_mask(std::move(mask), std::move(cropped), {0, 0, workspace, reuse});
}

CoreResult<MaskRaster> resize_mask(MaskRaster mask, std::uint64_t output_height, std::uint64_t output_width,
                                   Workspace& workspace, bool reuse) {
    CORE_TRY(check_mask_shape(mask));
    std::uint64_t length = 0;
    if (__builtin_mul_overflow(output_height, output_width, &length)) {
        return fail_invalid(MASK_DIMENSIONS_OVERFLOW_MESSAGE);
    }
    // A size the resampler cannot take is refused before its buffer exists.
    if (auto sides = check_resample_sides(output_width, output_height); !sides) {
        return fail_runtime(INVALID_MASK_DESTINATION_PREFIX + sides.error());
    }
    Bytes destination = CORE_TRY(workspace.take_staged_u8(length, reuse));
    const auto source = resample_source(mask.width, mask.height, ResamplePixel::U8x1, mask.data);
    if (!source) return fail_invalid(INVALID_MASK_BUFFER_PREFIX + source.error());
    const auto target = resample_destination(output_width, output_height, ResamplePixel::U8x1, destination);
    if (!target) return fail_runtime(INVALID_MASK_DESTINATION_PREFIX + target.error());
    // Nearest sampling copies every output byte from a source byte, so no two labels are ever
    // mixed.
    if (auto done = resample(workspace.resampler, *source, *target, ResampleAlgorithm::Nearest); !done) {
        return fail_runtime(MASK_RESIZE_FAILED_PREFIX + done.error());
    }
    MaskRaster resized{std::move(destination), output_height, output_width};
    return replace_mask(std::move(mask), std::move(resized), {0, 0, workspace, reuse});
}

CoreResult<MaskRaster> affine_mask(MaskRaster mask, const AffineParameters& parameters, std::uint8_t border,
                                   std::uint8_t fill, Workspace& workspace, bool reuse) {
    CORE_TRY(check_mask_shape(mask));
    // Sides are limited before the matrix is built or a buffer is taken.
    if (mask.height > AFFINE_MASK_SIDE_LIMIT || mask.width > AFFINE_MASK_SIDE_LIMIT) {
        return fail_invalid(AFFINE_MASK_TOO_LARGE_MESSAGE);
    }
    // This is the image warp's matrix for the same parameters and sides; non-finite entries fail
    // here, before any destination exists.
    const AffineMatrix matrix = CORE_TRY(inverse_affine_matrix(parameters, mask.height, mask.width));
    // The warp keeps the raster's sides, so the destination is exactly as long as the input mask.
    Bytes destination = CORE_TRY(workspace.take_staged_u8(mask.data.size(), reuse));
    // Every border byte other than Constant's selects Reflect101.
    const BorderMode mode =
        border == static_cast<std::uint8_t>(BorderMode::Constant) ? BorderMode::Constant : BorderMode::Reflect101;
    // The label fills every slot of the kernel's fill triple.
    kernels::remap::nearest_affine({mask.data.data(), mask.height, mask.width, 1, mode, Fill{fill, fill, fill}},
                                   matrix, destination.data());
    MaskRaster warped{std::move(destination), mask.height, mask.width};
    return replace_mask(std::move(mask), std::move(warped), {0, 0, workspace, reuse});
}

}  // namespace tessalumen
