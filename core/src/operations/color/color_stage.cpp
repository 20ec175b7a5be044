/*
 * Builds the stage records of ColorJitter. Brightness, saturation and contrast become a LinearMap,
 * an f32 matrix and offset plus their f64 twin, which linear_record turns into the Q14 form when
 * quantize_safe_q14 accepts it and into the F64 form otherwise. Hue keeps its raw shift. Contrast
 * is built separately from channel sums, because it needs the raster's mean, so color_stage
 * refuses it. stage_order checks the sampled order before any stage is built from it.
 */
#include "operations/color/color_stage.h"

#include <optional>

namespace tessalumen {
namespace {

constexpr std::uint64_t RGB = 3;

// Every channel is multiplied by the same factor, e.g. 1.2 scales R, G and B by 1.2.
constexpr std::array<float, 9> scaled_identity(float factor) {
    return {factor, 0.0f, 0.0f, 0.0f, factor, 0.0f, 0.0f, 0.0f, factor};
}

// Widening each f32 entry to f64 is exact, so the F64 record holds exactly the f32 matrix values.
std::array<double, 9> widened(const std::array<float, 9>& matrix) {
    std::array<double, 9> wide{};
    for (std::size_t k = 0; k < matrix.size(); ++k) wide[k] = matrix[k];
    return wide;
}

// A stage whose f64 form is its f32 matrix widened, with `offset64` computed apart.
LinearMap linear_map(const std::array<float, 9>& matrix, float offset, double offset64) {
    return {matrix, offset, widened(matrix), offset64};
}

}  // namespace

ColorStage linear_record(const LinearMap& map) {
    // quantize_safe_q14 sees only the f32 matrix and offset; when it gives no value, the f64
    // matrix and the separately computed f64 offset are used instead.
    if (const std::optional<kernels::color::Q14Matrix> q14 = kernels::color::quantize_safe_q14(map.matrix, map.offset)) {
        return *q14;
    }
    return kernels::color::F64Matrix{map.matrix64, map.offset64};
}

std::array<float, 9> saturation_matrix(float saturation) {
    // Worked values: saturation 0 gives u = 1, so every row is (0.299, 0.587, 0.114) and the
    // output is gray; saturation 1 gives u = 0, which is the identity.
    const float u = 1.0f - saturation;
    std::array<float, 9> matrix{};
    for (std::uint64_t r = 0; r < RGB; ++r) {
        for (std::uint64_t c = 0; c < RGB; ++c) {
            const float gray = GRAY_WEIGHTS_F32[c] * u;
            matrix[3 * r + c] = r == c ? saturation + gray : gray;
        }
    }
    return matrix;
}

CoreResult<ColorStage> color_stage(ColorStageCode code, const sampled::ColorJitter& factors) {
    switch (code) {
        case ColorStageCode::Brightness:
            return linear_record(linear_map(scaled_identity(factors.brightness), 0.0f, 0.0));
        case ColorStageCode::Saturation:
            return linear_record(linear_map(saturation_matrix(factors.saturation), 0.0f, 0.0));
        case ColorStageCode::Hue:
            return HueShift{factors.hue};
        case ColorStageCode::Contrast:
            // Contrast falls out of the switch to the error, since its offset needs the mean from
            // contrast_stage_rgb or contrast_stage_gray.
            break;
    }
    return fail_runtime(CONTRAST_NEEDS_MEAN_MESSAGE);
}

ColorStage contrast_stage_rgb(float contrast, const ChannelSums& sums, std::uint64_t pixel_count) {
    const float n = static_cast<float>(pixel_count);
    // Each channel term is divided by N on its own before the sum, e.g. N = 2 and sR = 510 give
    // 510 * 0.299 / 2 = 76.245.
    const float red = static_cast<float>(sums[0]) * GRAY_WEIGHTS_F32[0] / n;
    const float green = static_cast<float>(sums[1]) * GRAY_WEIGHTS_F32[1] / n;
    const float blue = static_cast<float>(sums[2]) * GRAY_WEIGHTS_F32[2] / n;
    // This addition order matches the formula stated in the header, so the f32 mean is
    // reproducible.
    const float mean = blue + (green + red);
    const double n64 = static_cast<double>(pixel_count);
    const double weighted64 = static_cast<double>(sums[2]) * GRAY_WEIGHTS_F64[2] +
                              (static_cast<double>(sums[1]) * GRAY_WEIGHTS_F64[1] +
                               static_cast<double>(sums[0]) * GRAY_WEIGHTS_F64[0]);
    // The f64 offset comes from the integer sums directly, not by widening the f32 mean.
    const double offset64 = (1.0 - static_cast<double>(contrast)) * (weighted64 / n64);
    return linear_record(linear_map(scaled_identity(contrast), (1.0f - contrast) * mean, offset64));
}

ColorStage contrast_stage_gray(float contrast, std::uint64_t sum, std::uint64_t sample_count) {
    const float mean = static_cast<float>(sum) / static_cast<float>(sample_count);
    const double mean64 = static_cast<double>(sum) / static_cast<double>(sample_count);
    const double offset64 = mean64 * (1.0 - static_cast<double>(contrast));
    return linear_record(linear_map(scaled_identity(contrast), mean * (1.0f - contrast), offset64));
}

CoreResult<std::array<ColorStageCode, 4>> stage_order(const sampled::ColorJitter& sample) {
    std::array<ColorStageCode, 4> order{};
    std::array<bool, 4> seen{};
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint8_t code = sample.order[k];
        // Each code must be below 4 and unseen, so {0, 1, 1, 3} fails at the third entry and the
        // result is a permutation of the four stages.
        if (code >= seen.size() || seen[code]) return fail_runtime(JITTER_ORDER_MESSAGE);
        seen[code] = true;
        order[k] = static_cast<ColorStageCode>(code);
    }
    return order;
}

}  // namespace tessalumen
