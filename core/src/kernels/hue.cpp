#include "kernels/hue.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "kernels/rgb8_avx2.h"

namespace tessalumen::kernels::hue {
namespace {

constexpr std::uint64_t RGB = 3;
constexpr int SECTORS = 6;

std::uint8_t channel_byte(float c) {
    const float rounded = std::round(c * 255.0f);
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

void adjust_hue_from(std::uint8_t* pixels, std::uint64_t pixel_count, std::uint64_t first, float shift) {
    for (std::uint64_t i = first; i < pixel_count; ++i) adjust_hue_pixel(pixels + i * RGB, shift);
}

__attribute__((target("avx2"))) inline __m256 select(__m256 mask, __m256 if_set, __m256 otherwise) {
    return _mm256_blendv_ps(otherwise, if_set, mask);
}

__attribute__((target("avx2"))) inline __m256 sector_is(__m256i sector, int k) {
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(k)));
}

// floor(c * 255 + 0.5) clamped to [0, 255], as 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i channel_lanes(__m256 c) {
    const __m256 full = _mm256_set1_ps(255.0f);
    const __m256 rounded = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(c, full), _mm256_set1_ps(0.5f)));
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(rounded, _mm256_setzero_ps()), full));
}

}  // namespace

void adjust_hue_pixel(std::uint8_t* pixel, float shift) {
    const float r = static_cast<float>(pixel[0]) / 255.0f;
    const float g = static_cast<float>(pixel[1]) / 255.0f;
    const float b = static_cast<float>(pixel[2]) / 255.0f;
    const float v = std::max(std::max(r, g), b);
    const float n = std::min(std::min(r, g), b);
    const float d = v - n;
    float h = 0.0f;
    if (d != 0.0f) {
        if (v == r) {
            h = std::fmod((g - b) / d, 6.0f);
            if (h < 0.0f) h += 6.0f;
            h /= 6.0f;
        } else if (v == g) {
            h = ((b - r) / d + 2.0f) / 6.0f;
        } else {
            h = ((r - g) / d + 4.0f) / 6.0f;
        }
    }
    float turned = std::fmod(shift + h, 1.0f);
    if (turned < 0.0f) turned += 1.0f;
    const float s = v != 0.0f ? d / v : 0.0f;

    const float x = turned * 6.0f;
    const float whole = std::floor(x);
    const int sector = static_cast<int>(std::clamp(whole, 0.0f, 255.0f)) % SECTORS;
    const float f = x - whole;
    const float p = (1.0f - s) * v;
    const float q = (1.0f - s * f) * v;
    const float t = (1.0f - s * (1.0f - f)) * v;
    float red = v, green = t, blue = p;
    switch (sector) {
        case 0: red = v, green = t, blue = p; break;
        case 1: red = q, green = v, blue = p; break;
        case 2: red = p, green = v, blue = t; break;
        case 3: red = p, green = q, blue = v; break;
        case 4: red = t, green = p, blue = v; break;
        default: red = v, green = p, blue = q; break;
    }
    pixel[0] = channel_byte(red);
    pixel[1] = channel_byte(green);
    pixel[2] = channel_byte(blue);
}

void adjust_hue_scalar(std::uint8_t* pixels, std::uint64_t pixel_count, float shift) {
    adjust_hue_from(pixels, pixel_count, 0, shift);
}

// The scalar steps lane by lane, branches turned into selections. Where the
// scalar form uses fmod:
// - fmod((g - b) / d, 6) is the quotient itself: |g - b| <= d holds for the
//   rounded values too, so the quotient lies in [-1, 1];
// - fmod(y, 1), plus 1 when negative, equals y - floor(y): both are exact
//   for y >= 1 and y in [0, 1), and for y in (-1, 0) both round y + 1. (At
//   y = -1 they give -0 and +0, which lead to the same sector and fraction.)
// With h' in [0, 1], floor(6 h') lies in [0, 6], so "modulo 6" only maps 6 to 0.
__attribute__((target("avx2"))) void adjust_hue_avx2(std::uint8_t* pixels, std::uint64_t pixel_count,
                                                    float shift) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 four = _mm256_set1_ps(4.0f);
    const __m256 six = _mm256_set1_ps(6.0f);
    const __m256 full = _mm256_set1_ps(255.0f);
    const __m256 turn = _mm256_set1_ps(shift);
    const __m256i six_sectors = _mm256_set1_epi32(SECTORS);

    std::uint64_t i = 0;
    for (; i + rgb8::PIXELS <= pixel_count; i += rgb8::PIXELS) {
        std::uint8_t* block = pixels + i * RGB;
        const rgb8::Lanes in = rgb8::load(block);
        const __m256 r = _mm256_div_ps(_mm256_cvtepi32_ps(in.red), full);
        const __m256 g = _mm256_div_ps(_mm256_cvtepi32_ps(in.green), full);
        const __m256 b = _mm256_div_ps(_mm256_cvtepi32_ps(in.blue), full);
        const __m256 v = _mm256_max_ps(_mm256_max_ps(r, g), b);
        const __m256 n = _mm256_min_ps(_mm256_min_ps(r, g), b);
        const __m256 d = _mm256_sub_ps(v, n);

        const __m256 max_is_red = _mm256_cmp_ps(v, r, _CMP_EQ_OQ);
        const __m256 max_is_green = _mm256_andnot_ps(max_is_red, _mm256_cmp_ps(v, g, _CMP_EQ_OQ));
        const __m256 numerator = select(max_is_red, _mm256_sub_ps(g, b),
                                        select(max_is_green, _mm256_sub_ps(b, r), _mm256_sub_ps(r, g)));
        // Lanes with d = 0 divide by zero here and are replaced by 0 below.
        const __m256 quotient = _mm256_div_ps(numerator, d);
        const __m256 red_correction = _mm256_and_ps(_mm256_cmp_ps(quotient, zero, _CMP_LT_OQ), six);
        const __m256 sector_start = select(max_is_red, red_correction, select(max_is_green, two, four));
        const __m256 hue = _mm256_div_ps(_mm256_add_ps(quotient, sector_start), six);
        const __m256 h = _mm256_andnot_ps(_mm256_cmp_ps(d, zero, _CMP_EQ_OQ), hue);

        const __m256 y = _mm256_add_ps(turn, h);
        const __m256 turned = _mm256_sub_ps(y, _mm256_floor_ps(y));
        const __m256 s = _mm256_andnot_ps(_mm256_cmp_ps(v, zero, _CMP_EQ_OQ), _mm256_div_ps(d, v));

        const __m256 x = _mm256_mul_ps(turned, six);
        const __m256 whole = _mm256_floor_ps(x);
        __m256i sector = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(whole, zero), full));
        sector = _mm256_sub_epi32(sector, _mm256_and_si256(_mm256_cmpeq_epi32(sector, six_sectors), six_sectors));
        const __m256 f = _mm256_sub_ps(x, whole);
        const __m256 p = _mm256_mul_ps(_mm256_sub_ps(one, s), v);
        const __m256 q = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, f)), v);
        const __m256 t = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, _mm256_sub_ps(one, f))), v);

        const __m256 s0 = sector_is(sector, 0), s1 = sector_is(sector, 1), s2 = sector_is(sector, 2);
        const __m256 s3 = sector_is(sector, 3), s4 = sector_is(sector, 4);
        // Sector 5 is what remains: (v, p, q).
        const __m256 red = select(s0, v, select(s1, q, select(_mm256_or_ps(s2, s3), p, select(s4, t, v))));
        const __m256 green = select(s0, t, select(_mm256_or_ps(s1, s2), v, select(s3, q, p)));
        const __m256 blue = select(_mm256_or_ps(s0, s1), p, select(s2, t, select(_mm256_or_ps(s3, s4), v, q)));
        rgb8::store(block, {channel_lanes(red), channel_lanes(green), channel_lanes(blue)});
    }
    adjust_hue_from(pixels, pixel_count, i, shift);
}

}  // namespace tessalumen::kernels::hue
