/*
 * Folds the brightness, contrast and saturation stages of a sampled ColorJitter into one affine
 * map and applies it as a single record. compose_rgb and compose_gray start from the identity and
 * update the map stage by stage in the sampled order. Contrast uses the channel means that
 * apply_composed_jitter gathers in an earlier summing pass. The record builders compose in f32
 * first, and compose again in f64 only when the f32 map cannot be quantized to Q14 safely.
 */
#include "operations/color/composed_jitter.h"

#include <optional>

#include "operations/color/color_stages.h"

namespace tessalumen {
namespace {

constexpr std::uint64_t RGB = 3;

// An affine RGB map applied as m * pixel + o, with m stored row-major; it starts as the identity.
template <class Real>
struct RgbMap {
    std::array<Real, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<Real, 3> o{0, 0, 0};
};

// The one-channel counterpart, mapping x to a * x + o.
template <class Real>
struct GrayMap {
    Real a = 1;
    Real o = 0;
};

// The constants of one precision: the input's means and the gray weights in
// it, and the saturation matrix (f32, or its values widened).
template <class Real>
struct Constants {
    std::array<Real, 3> means;
    std::array<Real, 3> weights;
    std::array<Real, 9> saturation;
};

template <class Real>
void contrast_rgb(RgbMap<Real>& map, Real c, const Constants<Real>& k) {
    std::array<Real, 3> y{};
    for (std::uint64_t r = 0; r < RGB; ++r) {
        // y is the predicted mean of each channel after the stages composed so far. It is obtained
        // by pushing the input means through the current map, so the image is not read again.
        y[r] = ((map.m[3 * r] * k.means[0] + map.m[3 * r + 1] * k.means[1]) + map.m[3 * r + 2] * k.means[2]) +
               map.o[r];
    }
    const Real g = k.weights[2] * y[2] + (k.weights[1] * y[1] + k.weights[0] * y[0]);
    const Real toward_mean = (Real{1} - c) * g;
    // Scaling the matrix and the offsets by c, then adding (1 - c) g to every offset, yields c * v
    // + (1 - c) g for any mapped value v, pulling it toward the predicted gray mean.
    for (Real& entry : map.m) entry = c * entry;
    for (Real& offset : map.o) offset = c * offset + toward_mean;
}

template <class Real>
void saturation_rgb(RgbMap<Real>& map, const std::array<Real, 9>& s) {
    // The product is built in a fresh map because every result entry reads the old matrix and
    // offsets.
    RgbMap<Real> next;
    for (std::uint64_t r = 0; r < RGB; ++r) {
        for (std::uint64_t c = 0; c < RGB; ++c) {
            next.m[3 * r + c] =
                (s[3 * r] * map.m[c] + s[3 * r + 1] * map.m[3 + c]) + s[3 * r + 2] * map.m[6 + c];
        }
        next.o[r] = (s[3 * r] * map.o[0] + s[3 * r + 1] * map.o[1]) + s[3 * r + 2] * map.o[2];
    }
    map = next;
}

template <class Real>
RgbMap<Real> compose_rgb(const sampled::ColorJitter& s, const std::array<ColorStageCode, 4>& order,
                         const Constants<Real>& k) {
    RgbMap<Real> map;
    for (const ColorStageCode code : order) {
        switch (code) {
            case ColorStageCode::Brightness:
                // A factor of exactly 1 is skipped, the same test that is_active uses in the
                // staged path.
                if (s.brightness == 1.0f) break;
                for (Real& entry : map.m) entry = Real(s.brightness) * entry;
                for (Real& offset : map.o) offset = Real(s.brightness) * offset;
                break;
            case ColorStageCode::Contrast:
                if (s.contrast != 1.0f) contrast_rgb(map, Real(s.contrast), k);
                break;
            case ColorStageCode::Saturation:
                if (s.saturation != 1.0f) saturation_rgb(map, k.saturation);
                break;
            case ColorStageCode::Hue:
                // Hue never enters the composed map, and changes_anything ignores it too.
                break;
        }
    }
    return map;
}

template <class Real>
GrayMap<Real> compose_gray(const sampled::ColorJitter& s, const std::array<ColorStageCode, 4>& order, Real mean) {
    GrayMap<Real> map;
    for (const ColorStageCode code : order) {
        switch (code) {
            case ColorStageCode::Brightness:
                if (s.brightness == 1.0f) break;
                map.a = Real(s.brightness) * map.a;
                map.o = Real(s.brightness) * map.o;
                break;
            case ColorStageCode::Contrast: {
                if (s.contrast == 1.0f) break;
                const Real c = Real(s.contrast);
                // Example: brightness 1.2 and then contrast 0.5 with input mean 100. After
                // brightness, a = 1.2 and o = 0; then g = 120, a becomes 0.6 and o becomes 0.5 *
                // 120 = 60, so x maps to 0.6 x + 60.
                const Real g = map.a * mean + map.o;
                map.a = c * map.a;
                map.o = c * map.o + (Real{1} - c) * g;
                break;
            }
            case ColorStageCode::Saturation:
            case ColorStageCode::Hue:
                break;
        }
    }
    return map;
}

template <class Real>
std::array<Real, 3> means_of(const ChannelSums& sums, std::uint64_t count) {
    // count must be non-zero; apply_composed_jitter returns before composing when the raster is
    // empty.
    const Real n = static_cast<Real>(count);
    return {static_cast<Real>(sums[0]) / n, static_cast<Real>(sums[1]) / n, static_cast<Real>(sums[2]) / n};
}

bool changes_anything(const sampled::ColorJitter& s, std::uint64_t channels) {
    // Hue is left out, so a sample whose only change is a hue shift counts as a no-op here.
    return s.brightness != 1.0f || s.contrast != 1.0f || (channels == RGB && s.saturation != 1.0f);
}

}  // namespace

CoreResult<ColorStage> composed_rgb_record(const sampled::ColorJitter& sample, const ChannelSums& sums,
                                           std::uint64_t pixel_count) {
    const auto order = CORE_TRY(stage_order(sample));
    const std::array<float, 9> saturation = saturation_matrix(sample.saturation);
    const RgbMap<float> map =
        compose_rgb(sample, order, Constants<float>{means_of<float>(sums, pixel_count), GRAY_WEIGHTS_F32, saturation});
    // Only the red offset goes to the quantizer. An empty optional means the f32 map does not fit
    // Q14 safely, and then the whole composition is redone in f64.
    if (const std::optional<kernels::color::Q14Matrix> q14 = kernels::color::quantize_safe_q14(map.m, map.o[0])) {
        return *q14;
    }
    std::array<double, 9> saturation64{};
    // The f64 composition uses the f32 saturation matrix widened entry by entry, not one computed
    // in f64.
    for (std::size_t k = 0; k < saturation.size(); ++k) saturation64[k] = saturation[k];
    const RgbMap<double> map64 = compose_rgb(
        sample, order, Constants<double>{means_of<double>(sums, pixel_count), GRAY_WEIGHTS_F64, saturation64});
    return kernels::color::F64Matrix{map64.m, map64.o[0]};
}

CoreResult<ColorStage> composed_gray_record(const sampled::ColorJitter& sample, std::uint64_t sum,
                                            std::uint64_t sample_count) {
    const auto order = CORE_TRY(stage_order(sample));
    const GrayMap<float> map =
        compose_gray(sample, order, static_cast<float>(sum) / static_cast<float>(sample_count));
    // The one-channel scale is laid out as a uniform diagonal, which apply_record sends to the
    // per-sample kernel.
    const std::array<float, 9> diagonal{map.a, 0, 0, 0, map.a, 0, 0, 0, map.a};
    if (const std::optional<kernels::color::Q14Matrix> q14 = kernels::color::quantize_safe_q14(diagonal, map.o)) {
        return *q14;
    }
    const GrayMap<double> map64 =
        compose_gray(sample, order, static_cast<double>(sum) / static_cast<double>(sample_count));
    return kernels::color::F64Matrix{{map64.a, 0, 0, 0, map64.a, 0, 0, 0, map64.a}, map64.o};
}

CoreStatus apply_composed_jitter(std::span<std::uint8_t> raster, std::uint64_t channels,
                                 const sampled::ColorJitter& sample) {
    const std::uint64_t pixel_count = raster.size() / channels;
    if (pixel_count == 0 || !changes_anything(sample, channels)) return {};
    ChannelSums sums{};
    // Sums are gathered only when contrast will read them. With contrast exactly 1 they stay zero,
    // and the means derived from them are never used.
    if (sample.contrast != 1.0f) apply_color_stages(raster, channels, {}, &sums);
    const ColorStage record = CORE_TRY(channels == RGB ? composed_rgb_record(sample, sums, pixel_count)
                                                       : composed_gray_record(sample, sums[0], pixel_count));
    // A single record in a single pass, so every byte is rounded to 8 bits only once.
    apply_color_stages(raster, channels, {&record, 1}, nullptr);
    return {};
}

}  // namespace tessalumen
