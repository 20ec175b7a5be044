/*
 * Applies a 3x3 colour matrix plus offset to RGB pixels, or a scale plus offset to one-channel
 * samples, in place. On the Q14 path, quantize_safe_q14 scales floats by 2^14 and refuses any map
 * whose worst-case accumulator could leave the signed 32-bit range. The apply functions then form
 * (sum of q times channel + offset + 8192) >> 14, clamped to 0..255. The AVX2 forms handle whole
 * blocks and leave the remainder to the same scalar helpers; exact 32-bit sums keep their bytes
 * equal to the scalar ones. The f64 path rounds and clamps each output channel on its own.
 */
#include "kernels/color.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>

#include "kernels/rgb8_avx2.h"

namespace tessalumen::kernels::color {
namespace {

constexpr std::uint64_t RGB = 3;
constexpr int Q14_SHIFT = 14;
constexpr std::int64_t I32_MAX = 2147483647;

// out = 0 for a < 0, else min(a >> 14, 255).
std::uint8_t q14_to_byte(std::int32_t a) {
    if (a < 0) return 0;
    const std::int32_t shifted = a >> Q14_SHIFT;
    return static_cast<std::uint8_t>(shifted > 255 ? 255 : shifted);
}

// q_o + 8192, added to every accumulator; it fits because
// |q_o| + 8192 <= 2^31 - 1 is part of q14_accumulator_fits.
std::int32_t rounding_offset(const Q14Matrix& map) { return map.offset + Q14_HALF; }

void apply_q14_rgb_from(std::uint8_t* pixels, std::uint64_t pixel_count, std::uint64_t first, const Q14Matrix& map) {
    const auto& q = map.coefficients;
    const std::int32_t bias = rounding_offset(map);
    // Loads all three channels before writing any, because every output channel reads the original
    // R, G and B; writing p[0] first would corrupt the inputs of rows 1 and 2.
    for (std::uint64_t i = first; i < pixel_count; ++i) {
        std::uint8_t* p = pixels + i * RGB;
        const std::int32_t red = p[0], green = p[1], blue = p[2];
        for (std::uint64_t r = 0; r < RGB; ++r) {
            p[r] = q14_to_byte(q[3 * r] * red + q[3 * r + 1] * green + q[3 * r + 2] * blue + bias);
        }
    }
}

void apply_q14_gray_from(std::uint8_t* samples, std::uint64_t count, std::uint64_t first, const Q14Matrix& map) {
    // Only coefficients[0] and the offset matter for one channel.
    const std::int32_t scale = map.coefficients[0];
    const std::int32_t bias = rounding_offset(map);
    for (std::uint64_t i = first; i < count; ++i) samples[i] = q14_to_byte(scale * samples[i] + bias);
}

// a >> 14 with the sign kept; the saturating packs that store the lanes turn
// negative values into 0 and values above 255 into 255, as q14_to_byte does.
__attribute__((target("avx2"))) inline __m256i q14_shift(__m256i a) { return _mm256_srai_epi32(a, Q14_SHIFT); }

// Output channel r of eight pixels. Wrapping 32-bit products and sums give
// the exact accumulators: none leaves the 32-bit range (Q14Matrix invariant).
__attribute__((target("avx2"))) inline __m256i q14_row(const __m256i* q, __m256i bias, const rgb8::Lanes& in,
                                                      std::uint64_t r) {
    // mullo keeps the low 32 bits of each product, which is the whole product here.
    const __m256i red = _mm256_mullo_epi32(q[3 * r], in.red);
    const __m256i green = _mm256_mullo_epi32(q[3 * r + 1], in.green);
    const __m256i blue = _mm256_mullo_epi32(q[3 * r + 2], in.blue);
    return q14_shift(_mm256_add_epi32(_mm256_add_epi32(red, green), _mm256_add_epi32(blue, bias)));
}

// Whether every coefficient is a signed 16-bit value, so that one
// multiply-add of 16-bit pairs forms q_r0 R + q_r1 G exactly.
bool has_word_coefficients(const Q14Matrix& map) {
    for (const std::int32_t q : map.coefficients) {
        if (q < -32768 || q > 32767) return false;
    }
    return true;
}

// The coefficients as 16-bit pairs: (q_r0, q_r1) for the (R, G) words and
// (q_r2, 0) for the (B, 0) words of rgb8::PairLanes.
struct Q14Pairs {
    __m256i red_green[3];
    __m256i blue[3];
};

__attribute__((target("avx2"))) inline __m256i word_pair(std::int32_t low, std::int32_t high) {
    // Puts low in bits 0-15 and high in bits 16-31 of every dword; masking low stops its sign
    // extension from overwriting high. Example: low = -1, high = 2 gives 0x0002FFFF.
    return _mm256_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) |
                                                       (static_cast<std::uint32_t>(low) & 0xFFFFu)));
}

// Output channel r of eight pixels: the same exact accumulator as q14_row,
// its products summed in pairs.
__attribute__((target("avx2"))) inline __m256i q14_pair_row(const Q14Pairs& q, __m256i bias,
                                                           const rgb8::PairLanes& in, std::uint64_t r) {
    // madd multiplies signed 16-bit pairs and adds each pair into one 32-bit lane, giving R q_r0 +
    // G q_r1, and B q_r2 + 0 from the (B, 0) words.
    const __m256i red_green = _mm256_madd_epi16(in.red_green, q.red_green[r]);
    const __m256i blue = _mm256_madd_epi16(in.blue, q.blue[r]);
    return q14_shift(_mm256_add_epi32(red_green, _mm256_add_epi32(blue, bias)));
}

// Eight one-channel samples.
__attribute__((target("avx2"))) inline __m256i q14_gray8(const std::uint8_t* samples, __m256i scale, __m256i bias) {
    // Loads eight bytes and zero-extends each to a 32-bit lane.
    const __m256i x = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples)));
    return q14_shift(_mm256_add_epi32(_mm256_mullo_epi32(scale, x), bias));
}

}  // namespace

bool is_uniform_diagonal(const Q14Matrix& map) {
    const auto& q = map.coefficients;
    // True for a scalar times the identity (equal diagonal, zero elsewhere); the offset is not
    // checked.
    return q[0] == q[4] && q[0] == q[8] && q[1] == 0 && q[2] == 0 && q[3] == 0 && q[5] == 0 && q[6] == 0 &&
           q[7] == 0;
}

bool q14_accumulator_fits(const std::array<std::int32_t, 9>& coefficients, std::int32_t offset) {
    // Bounds the accumulator by triangle inequality: |sum q x + offset + 8192| <= 255 * sum |q| +
    // |offset| + 8192. Taking llabs on 64-bit values keeps INT32_MIN from overflowing.
    const std::int64_t fixed = std::llabs(offset) + Q14_HALF;
    for (std::uint64_t r = 0; r < RGB; ++r) {
        std::int64_t row = 0;
        for (std::uint64_t c = 0; c < RGB; ++c) row += std::llabs(coefficients[3 * r + c]);
        if (255 * row + fixed > I32_MAX) return false;
    }
    return true;
}

std::optional<Q14Matrix> quantize_safe_q14(const std::array<float, 9>& matrix, float offset) {
    // Every integer-valued f32 in [-2^31, 2^31) converts exactly; 2^31 itself
    // is the first f32 above 2^31 - 1.
    const auto quantize = [](float value) -> std::optional<std::int32_t> {
        const float scaled = std::roundf(value * static_cast<float>(Q14_ONE));
        // isfinite rejects NaN and infinities, which the range comparisons alone would not catch.
        // roundf rounds halves away from zero.
        if (!std::isfinite(scaled) || scaled < -2147483648.0f || scaled >= 2147483648.0f) return std::nullopt;
        return static_cast<std::int32_t>(scaled);
    };
    Q14Matrix map{};
    for (std::uint64_t k = 0; k < matrix.size(); ++k) {
        const auto q = quantize(matrix[k]);
        if (!q) return std::nullopt;
        map.coefficients[k] = *q;
    }
    const auto q = quantize(offset);
    if (!q) return std::nullopt;
    map.offset = *q;
    // Quantized values that each fit 32 bits can still exceed it once they are summed, so the map
    // is also checked as a whole.
    if (!q14_accumulator_fits(map.coefficients, map.offset)) return std::nullopt;
    return map;
}

std::uint8_t f64_to_byte(double value) {
    const double rounded = std::round(value);
    // The negated test also sends NaN to 0; std::round rounds halves away from zero, so 254.5
    // becomes 255.
    if (!(rounded > 0.0)) return 0;
    return rounded >= 255.0 ? 255 : static_cast<std::uint8_t>(rounded);
}

void apply_q14_rgb_scalar(std::uint8_t* pixels, std::uint64_t pixel_count, const Q14Matrix& map) {
    apply_q14_rgb_from(pixels, pixel_count, 0, map);
}

__attribute__((target("avx2"))) void apply_q14_rgb_avx2(std::uint8_t* pixels, std::uint64_t pixel_count,
                                                       const Q14Matrix& map) {
    const __m256i bias = _mm256_set1_epi32(rounding_offset(map));
    std::uint64_t i = 0;
    // Q14 one is 16384, so the pair path covers coefficients from -2.0 up to just below 2.0.
    if (has_word_coefficients(map)) {
        // The usual case (colour factors below 2): multiply-adds of pairs.
        const auto& c = map.coefficients;
        const Q14Pairs pairs{{word_pair(c[0], c[1]), word_pair(c[3], c[4]), word_pair(c[6], c[7])},
                             {word_pair(c[2], 0), word_pair(c[5], 0), word_pair(c[8], 0)}};
        for (; i + rgb8::PIXELS <= pixel_count; i += rgb8::PIXELS) {
            std::uint8_t* block = pixels + i * RGB;
            const rgb8::PairLanes in = rgb8::load_pairs(block);
            rgb8::store(block, {q14_pair_row(pairs, bias, in, 0), q14_pair_row(pairs, bias, in, 1),
                                q14_pair_row(pairs, bias, in, 2)});
        }
    } else {
        __m256i q[9];
        for (std::uint64_t k = 0; k < 9; ++k) q[k] = _mm256_set1_epi32(map.coefficients[k]);
        for (; i + rgb8::PIXELS <= pixel_count; i += rgb8::PIXELS) {
            std::uint8_t* block = pixels + i * RGB;
            const rgb8::Lanes in = rgb8::load(block);
            rgb8::store(block, {q14_row(q, bias, in, 0), q14_row(q, bias, in, 1), q14_row(q, bias, in, 2)});
        }
    }
    // Pixels left over from the 8-pixel blocks go through the scalar loop.
    apply_q14_rgb_from(pixels, pixel_count, i, map);
}

void apply_q14_gray_scalar(std::uint8_t* samples, std::uint64_t count, const Q14Matrix& map) {
    apply_q14_gray_from(samples, count, 0, map);
}

__attribute__((target("avx2"))) void apply_q14_gray_avx2(std::uint8_t* samples, std::uint64_t count,
                                                        const Q14Matrix& map) {
    constexpr std::uint64_t STEP = 32;
    const __m256i scale = _mm256_set1_epi32(map.coefficients[0]);
    const __m256i bias = _mm256_set1_epi32(rounding_offset(map));
    // packs/packus interleave the 128-bit lanes; this puts the dwords back in order.
    const __m256i lane_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::uint64_t i = 0;
    for (; i + STEP <= count; i += STEP) {
        std::uint8_t* block = samples + i;
        // packs saturates each shifted value to int16 and packus then to 0..255; both keep order
        // and sign, so the result matches q14_to_byte. For example, 2^17 becomes 32767 and then
        // 255.
        const __m256i low = _mm256_packs_epi32(q14_gray8(block, scale, bias), q14_gray8(block + 8, scale, bias));
        const __m256i high =
            _mm256_packs_epi32(q14_gray8(block + 16, scale, bias), q14_gray8(block + 24, scale, bias));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), lane_order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(block), bytes);
    }
    apply_q14_gray_from(samples, count, i, map);
}

void apply_f64_rgb(std::uint8_t* pixels, std::uint64_t pixel_count, const F64Matrix& map) {
    const auto& m = map.coefficients;
    for (std::uint64_t i = 0; i < pixel_count; ++i) {
        std::uint8_t* p = pixels + i * RGB;
        const double red = p[0], green = p[1], blue = p[2];
        for (std::uint64_t r = 0; r < RGB; ++r) {
            // The parentheses fix the order of the additions, so every call rounds the same way.
            p[r] = f64_to_byte(((m[3 * r] * red + m[3 * r + 1] * green) + m[3 * r + 2] * blue) + map.offset);
        }
    }
}

void apply_f64_gray(std::uint8_t* samples, std::uint64_t count, const F64Matrix& map) {
    const double scale = map.coefficients[0];
    // Same rounding and clamping as the RGB form, with only coefficients[0] used.
    for (std::uint64_t i = 0; i < count; ++i) samples[i] = f64_to_byte(scale * samples[i] + map.offset);
}

}  // namespace tessalumen::kernels::color
