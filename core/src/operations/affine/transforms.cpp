// The affine warps: their checks, their draws, their image warps and how
// masks follow them.

#include "operations/affine/transforms.h"

#include <cmath>
#include <utility>

#include "mask.h"
#include "operations/affine/matrix.h"
#include "operations/affine/rotate.h"
#include "operations/image_step.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

// Out of place into a buffer of the working raster's size.
CoreStatus warp(const AffineParameters& parameters, const SamplingSettings& settings, ImageStep& step) {
    // The output buffer has the working raster's height and width, and rotate_raw receives the
    // step's channel count with it; the destination is moved in because rotate_raw returns it as
    // the raster, or releases it on failure.
    return step.out_of_place({step.raster.height, step.raster.width}, [&](RasterView source, Bytes destination) {
        return rotate_raw(source.bytes, source.height, source.width, step.channels, parameters, settings,
                          std::move(destination));
    });
}

}  // namespace

// ---- Affine ----

CoreResult<plan::Affine> Affine::compile(Config config) {
    // The checks run in this order, and the first that fails ends compile with its message.
    CORE_TRY(check(is_finite_range(config.degrees), "Affine degrees must be a finite ordered range"));
    for (float t : config.translate) {
        // Each fraction is later multiplied by the running width or height in draw, so 0 disables
        // the shift on that axis and 1 allows up to a full side.
        CORE_TRY(check(std::isfinite(t) && t >= 0.0f && t <= 1.0f, "Affine translate values must be finite and in [0, 1]"));
    }
    // Both ends must be positive and finite and ordered, so every drawn scale is positive.
    CORE_TRY(check(is_positive_finite(config.scale.lo) && is_positive_finite(config.scale.hi) &&
                       config.scale.lo <= config.scale.hi,
                   "Affine scale must be a finite ordered positive range"));
    // Order is checked within each axis pair (x lo <= x hi, y lo <= y hi), then every one of the
    // four values must be finite and strictly inside (-90, 90).
    bool shear_ok = config.shear[0] <= config.shear[1] && config.shear[2] <= config.shear[3];
    for (float v : config.shear) shear_ok = shear_ok && std::isfinite(v) && std::fabs(v) < 90.0f;
    CORE_TRY(check(shear_ok, "Affine shear must contain finite ordered ranges within (-90, 90)"));
    CORE_TRY(validate_probability(config.p));
    // The one- or three-value fill becomes a Fill here; its error aborts compile.
    const Fill fill = CORE_TRY(expand_channels(config.fill));
    return Plan{config.p,     config.degrees,       config.translate,   config.scale,
                config.shear, config.interpolation, config.border_mode, fill};
}

CoreResult<sampled::Affine> Affine::draw(const Plan& plan, SampleContext& context) {
    // Each uniform call below is made in this fixed order (angle, x shift, y shift, scale, x
    // shear, y shear), so reordering them changes the values drawn from the same context.
    Sample affine{};
    affine.angle = context.uniform(plan.degrees);
    // Negating the product makes a zero fraction the range [-0, 0]: no draw, a -0 shift.
    const float tx = static_cast<float>(context.size.width) * plan.translate[0];
    affine.translate_x = context.uniform({-tx, tx});
    const float ty = static_cast<float>(context.size.height) * plan.translate[1];
    affine.translate_y = context.uniform({-ty, ty});
    affine.scale = context.uniform(plan.scale);
    affine.shear_x = context.uniform({plan.shear[0], plan.shear[1]});
    affine.shear_y = context.uniform({plan.shear[2], plan.shear[3]});
    return affine;
}

CoreStatus Affine::apply(const Plan& plan, const Sample& s, ImageStep& step) {
    // The sample fields are passed in the order AffineParameters takes them: translations, shears,
    // angle, scale.
    const AffineParameters parameters{s.translate_x, s.translate_y, s.shear_x, s.shear_y, s.angle, s.scale};
    return warp(parameters, {plan.interpolation, plan.border_mode, plan.fill}, step);
}

CoreResult<MaskRaster> Affine::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    const AffineParameters parameters{s.translate_x, s.translate_y, s.shear_x, s.shear_y, s.angle, s.scale};
    // The mask uses the same parameters as the image, so it moves with it, but its border and fill
    // come from the mask context, not from the plan.
    return affine_mask(std::move(mask), parameters, context.border, context.fill, context.workspace, context.reuse);
}

// ---- RandomRotation ----

CoreResult<plan::RandomRotation> RandomRotation::compile(Config config) {
    // Only the angle range, probability and fill are checked; there is no translation, scale or
    // shear to validate.
    CORE_TRY(check(is_finite_range(config.degrees), "RandomRotation degrees must be a finite ordered range"));
    CORE_TRY(validate_probability(config.p));
    const Fill fill = CORE_TRY(expand_channels(config.fill));
    return Plan{config.p, config.degrees, config.interpolation, config.border_mode, fill};
}

CoreResult<sampled::RandomRotation> RandomRotation::draw(const Plan& plan, SampleContext& context) {
    // One draw per sample: the angle alone.
    return Sample{context.uniform(plan.degrees)};
}

CoreStatus RandomRotation::apply(const Plan& plan, const Sample& s, ImageStep& step) {
    // A rotation is the affine map with no shift, no shear and scale 1.
    const AffineParameters parameters{0.0f, 0.0f, 0.0f, 0.0f, s.angle, 1.0f};
    return warp(parameters, {plan.interpolation, plan.border_mode, plan.fill}, step);
}

CoreResult<MaskRaster> RandomRotation::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    const AffineParameters parameters{0.0f, 0.0f, 0.0f, 0.0f, s.angle, 1.0f};
    // The mask gets the same pure rotation, with the mask context's border and fill.
    return affine_mask(std::move(mask), parameters, context.border, context.fill, context.workspace, context.reuse);
}

}  // namespace tessalumen::transforms
