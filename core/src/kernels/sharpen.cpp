/*
 * Sharpens an 8-bit raster of interleaved channels with the cross kernel of sharpen.h, building
 * each output row from its input row and the reflected rows above and below. apply_scalar sends
 * every pixel through sharpen_pixel. apply_avx2 also uses sharpen_pixel for the first and last
 * pixel of each row, where a column neighbour is reflected. Between them it takes 16 samples per
 * step in f32 and finishes the remainder with the scalar formula. Both forms evaluate the formula
 * in the same operation order.
 */
#include "kernels/sharpen.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "kernels/border.h"
#include "kernels/rounding.h"

namespace tessalumen::kernels::sharpen {
namespace {

// The sharpened value of one sample, in the documented order.
inline float sharpened(float centre, float neighbours, float f, float lightness, float alpha) {
    // Separate products and differences in the order fixed by sharpen.h, matching sharpened_avx2
    // step for step.
    const float boosted = f * centre;
    const float spread = lightness * neighbours;
    const float detail = (boosted - spread) - centre;
    return detail * alpha + centre;
}

// Pixel x of one row, every channel, with reflected columns.
inline void sharpen_pixel(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below,
                          std::uint8_t* out, std::uint64_t x, std::uint64_t width, std::uint64_t channels, float f,
                          float lightness, float alpha) {
    // Only column 0 needs the reflected left neighbour; every other pixel reads column x - 1
    // directly.
    const std::uint64_t left = x == 0 ? border::reflect101_before(1, width) * channels : (x - 1) * channels;
    const std::uint64_t right = border::reflect101_at(x + 1, width) * channels;
    for (std::uint64_t c = 0; c < channels; ++c) {
        const std::uint64_t i = x * channels + c;
        // At most 4 * 255 = 1020, so the int sum converts to float exactly.
        const int sum = above[i] + below[i] + row[left + c] + row[right + c];
        out[i] = round_to_byte(sharpened(row[i], static_cast<float>(sum), f, lightness, alpha));
    }
}

struct RowNeighbours {
    const std::uint8_t* above;
    const std::uint8_t* row;
    const std::uint8_t* below;
};

inline RowNeighbours rows_around(const std::uint8_t* input, std::uint64_t y, std::uint64_t height,
                                 std::uint64_t row_bytes) {
    // Only row 0 needs the reflected upper row; the lower row is always found through the
    // reflection helper.
    const std::uint64_t up = y == 0 ? border::reflect101_before(1, height) : y - 1;
    const std::uint64_t down = border::reflect101_at(y + 1, height);
    return {input + up * row_bytes, input + y * row_bytes, input + down * row_bytes};
}

struct SharpenConstants {
    __m256 f, lightness, alpha;
};

// The documented order on eight lanes.
__attribute__((target("avx2"))) inline __m256 sharpened_avx2(__m256 centre, __m256 neighbours,
                                                            const SharpenConstants& k) {
    const __m256 boosted = _mm256_mul_ps(k.f, centre);
    const __m256 spread = _mm256_mul_ps(k.lightness, neighbours);
    const __m256 detail = _mm256_sub_ps(_mm256_sub_ps(boosted, spread), centre);
    return _mm256_add_ps(_mm256_mul_ps(detail, k.alpha), centre);
}

// Eight u16 lanes (the low or high half of a register) as f32.
__attribute__((target("avx2"))) inline __m256 words_to_floats(__m128i words) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(words));
}

__attribute__((target("avx2"))) inline __m256i widened(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

// The bounds are evaluated in f64 so that they cannot overflow themselves. For example, with L = 1
// and alpha = 1: f = 5, boosted = 1275, spread = 1020 and blended = (1275 + 1020 + 255) * 1 + 255
// = 2805, all far below the f32 maximum.
bool vector_safe(float alpha, float lightness) {
    const float f = 4.0f * lightness + 1.0f;
    if (!std::isfinite(f)) return false;
    constexpr double F32_MAX = std::numeric_limits<float>::max();
    const double boosted = std::fabs(static_cast<double>(f)) * 255.0;
    const double spread = std::fabs(static_cast<double>(lightness)) * 1020.0;
    const double blended = (boosted + spread + 255.0) * std::fabs(static_cast<double>(alpha)) + 255.0;
    return boosted <= F32_MAX && spread <= F32_MAX && blended <= F32_MAX;
}

void apply_scalar(const std::uint8_t* input, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                  std::uint8_t* output, float alpha, float lightness) {
    const float f = 4.0f * lightness + 1.0f;
    const std::uint64_t row_bytes = width * channels;
    for (std::uint64_t y = 0; y < height; ++y) {
        const RowNeighbours r = rows_around(input, y, height, row_bytes);
        std::uint8_t* out = output + y * row_bytes;
        for (std::uint64_t x = 0; x < width; ++x)
            sharpen_pixel(r.above, r.row, r.below, out, x, width, channels, f, lightness, alpha);
    }
}

__attribute__((target("avx2"))) void apply_avx2(const std::uint8_t* input, std::uint64_t height,
                                               std::uint64_t width, std::uint64_t channels, std::uint8_t* output,
                                               float alpha, float lightness) {
    // With width <= 2 there is no pixel between the first and last, so the row has no inner span
    // for the vector loop.
    if (width <= 2 || !vector_safe(alpha, lightness)) {
        apply_scalar(input, height, width, channels, output, alpha, lightness);
        return;
    }
    constexpr std::uint64_t STEP = 16;
    const float f = 4.0f * lightness + 1.0f;
    const SharpenConstants k{_mm256_set1_ps(f), _mm256_set1_ps(lightness), _mm256_set1_ps(alpha)};
    const std::uint64_t c = channels;
    const std::uint64_t row_bytes = width * c;
    // Samples of pixels 1 .. width - 2 have both column neighbours inside the row.
    const std::uint64_t inner_end = row_bytes - c;
    for (std::uint64_t y = 0; y < height; ++y) {
        const RowNeighbours r = rows_around(input, y, height, row_bytes);
        std::uint8_t* out = output + y * row_bytes;
        sharpen_pixel(r.above, r.row, r.below, out, 0, width, c, f, lightness, alpha);
        std::uint64_t i = c;
        // i + 16 <= inner_end keeps the 16-byte load at r.row + i + c within the row. For width 10
        // and c = 3, only i = 3 runs here, and samples 19 to 26 go to the scalar loop.
        for (; i + STEP <= inner_end; i += STEP) {
            // Neighbour sums of at most 1020 in 16-bit lanes, then f32: exact.
            const __m256i sums = _mm256_add_epi16(_mm256_add_epi16(widened(r.above + i), widened(r.below + i)),
                                                  _mm256_add_epi16(widened(r.row + i - c), widened(r.row + i + c)));
            // The low 8 bytes feed the first eight lanes; shifting right by 8 bytes brings the
            // upper 8 down for the second.
            const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.row + i));
            const __m256 low = sharpened_avx2(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(centre)),
                                              words_to_floats(_mm256_castsi256_si128(sums)), k);
            const __m256 high = sharpened_avx2(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(centre, 8))),
                                               words_to_floats(_mm256_extracti128_si256(sums, 1)), k);
            // The floor-of-half rounding differs from round_to_byte only at 0.49999997, which
            // sharpen.h shows this formula cannot produce.
            store_sixteen_bytes_avx2(out + i, clamped_floor_half_avx2(low), clamped_floor_half_avx2(high));
        }
        for (; i < inner_end; ++i) {
            const int sum = r.above[i] + r.below[i] + r.row[i - c] + r.row[i + c];
            out[i] = round_to_byte(sharpened(r.row[i], static_cast<float>(sum), f, lightness, alpha));
        }
        // The last pixel's right neighbour is reflected, so it takes the scalar route like pixel
        // 0.
        sharpen_pixel(r.above, r.row, r.below, out, width - 1, width, c, f, lightness, alpha);
    }
}

}  // namespace tessalumen::kernels::sharpen
