/*
 * Computes, in single precision, the inverse affine matrix that the image and mask warps share,
 * and refuses it when any entry is not finite.
 */
#include "operations/affine/matrix.h"

#include <cmath>

namespace tessalumen {
namespace {

// pi / 180 rounded to f32.
constexpr float DEGREES_TO_RADIANS = 0.017453292f;

}  // namespace

CoreResult<AffineMatrix> inverse_affine_matrix(const AffineParameters& parameters, std::uint64_t height,
                                               std::uint64_t width) {
    // Angles arrive in degrees and are converted with the f32 constant, one multiplication each.
    const float theta = parameters.angle * DEGREES_TO_RADIANS;
    const float shear_x = parameters.shear_x * DEGREES_TO_RADIANS;
    const float shear_y = parameters.shear_y * DEGREES_TO_RADIANS;

    // Both the rotated column and entries b and d use theta minus the y shear.
    const float cos_rotated = cosf(theta - shear_y);
    const float sin_rotated = sinf(theta - shear_y);
    const float cos_shear_y = cosf(shear_y);
    const float tan_shear_x = tanf(shear_x);

    // Entries b and d of the forward matrix; the inverse needs only these two
    // besides the rotated column, which enters m3 and m4 directly.
    const float b = (tan_shear_x * (-cos_rotated)) / cos_shear_y - sinf(theta);
    const float d = (tan_shear_x * (-sin_rotated)) / cos_shear_y + cosf(theta);

    // A scale of 0 makes k infinite, which makes the entries non-finite, and the final check
    // rejects them.
    const float k = 1.0f / parameters.scale;
    AffineMatrix m{};
    m[0] = k * d;
    m[1] = k * (-b);
    m[3] = (-sin_rotated / cos_shear_y) * k;
    m[4] = (cos_rotated / cos_shear_y) * k;

    // For example, width 5 gives centre_x 2, the middle pixel, and width 4 gives 1.5, between the
    // two middle pixels.
    const float centre_x = (static_cast<float>(width) - 1.0f) * 0.5f;
    const float centre_y = (static_cast<float>(height) - 1.0f) * 0.5f;
    const float ex = -centre_x - parameters.translate_x;
    const float ey = -centre_y - parameters.translate_y;
    // The linear part is applied to the offset (-centre - translate) and the centre is added back.
    // With no translation, the centre pixel therefore maps to itself.
    m[2] = centre_x + (m[1] * ey + m[0] * ex);
    m[5] = centre_y + (m[4] * ey + m[3] * ex);

    // Every entry is checked, including the translation terms, which can overflow even when the
    // linear part is finite.
    for (float entry : m) {
        if (!std::isfinite(entry)) return fail_invalid(AFFINE_NON_FINITE_MESSAGE);
    }
    return m;
}

}  // namespace tessalumen
