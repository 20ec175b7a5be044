#include "kernels/hue.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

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

// Sector sets as bit masks (bit i for sector i, bit 6 standing for sector 0:
// floor(6 h') reaches 6 when h' rounds to 1). Shifting a set left by
// 31 - sector moves the sector's bit into the sign bit, which is what
// blendv reads.
constexpr int sectors(std::initializer_list<int> members) {
    int bits = 0;
    for (int member : members) bits |= 1 << member | (member == 0 ? 1 << SECTORS : 0);
    return bits;
}
// Per output channel, the sectors where it takes v, and where it takes the
// rising or falling value w (q in odd sectors, t in even ones); p elsewhere.
constexpr int ODD = sectors({1, 3, 5});
constexpr int RED_V = sectors({0, 5}), RED_W = sectors({1, 4});
constexpr int GREEN_V = sectors({1, 2}), GREEN_W = sectors({0, 3});
constexpr int BLUE_V = sectors({3, 4}), BLUE_W = sectors({2, 5});

__attribute__((target("avx2"))) inline __m256 in_sectors(int set, __m256i to_sign) {
    return _mm256_castsi256_ps(_mm256_sllv_epi32(_mm256_set1_epi32(set), to_sign));
}

// floor(c * 255 + 0.5) as 32-bit lanes; truncation is floor here because
// the value is positive. Every channel lies in [0, v] with v <= 1 (s <= 1 and
// f < 1 keep p, q and t there), so the result is within [0, 255].
__attribute__((target("avx2"))) inline __m256i channel_lanes(__m256 c) {
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(c, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

// The scalar steps lane by lane, branches turned into selections. Where the
// scalar form uses fmod:
// - fmod((g - b) / d, 6) is the quotient itself: |g - b| <= d holds for the
//   rounded values too, so the quotient lies in [-1, 1];
// - fmod(y, 1), plus 1 when negative, equals y - floor(y): both are exact
//   for y >= 1 and y in [0, 1), and for y in (-1, 0) both round y + 1. (At
//   y = -1 they give -0 and +0, which lead to the same sector and fraction.)
// With h' in [0, 1], floor(6 h') lies in [0, 6]: the clamp to [0, 255] has
// nothing to do and "modulo 6" only maps 6 to 0, which the sector sets do.
__attribute__((target("avx2"))) inline rgb8::Lanes rotate_hue(const rgb8::Lanes& in, __m256 turn) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 four = _mm256_set1_ps(4.0f);
    const __m256 six = _mm256_set1_ps(6.0f);
    const __m256 full = _mm256_set1_ps(255.0f);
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
    const __m256i to_sign = _mm256_sub_epi32(_mm256_set1_epi32(31), _mm256_cvttps_epi32(whole));
    const __m256 f = _mm256_sub_ps(x, whole);
    const __m256 p = _mm256_mul_ps(_mm256_sub_ps(one, s), v);
    const __m256 q = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, f)), v);
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, _mm256_sub_ps(one, f))), v);

    const __m256 w = select(in_sectors(ODD, to_sign), q, t);
    const __m256 red = select(in_sectors(RED_V, to_sign), v, select(in_sectors(RED_W, to_sign), w, p));
    const __m256 green = select(in_sectors(GREEN_V, to_sign), v, select(in_sectors(GREEN_W, to_sign), w, p));
    const __m256 blue = select(in_sectors(BLUE_V, to_sign), v, select(in_sectors(BLUE_W, to_sign), w, p));
    return {channel_lanes(red), channel_lanes(green), channel_lanes(blue)};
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

__attribute__((target("avx2"))) void adjust_hue_avx2(std::uint8_t* pixels, std::uint64_t pixel_count,
                                                    float shift) {
    const __m256 turn = _mm256_set1_ps(shift);
    std::uint64_t i = 0;
    for (; i + rgb8::PIXELS <= pixel_count; i += rgb8::PIXELS) {
        std::uint8_t* block = pixels + i * RGB;
        rgb8::store(block, rotate_hue(rgb8::load(block), turn));
    }
    adjust_hue_from(pixels, pixel_count, i, shift);
}

}  // namespace tessalumen::kernels::hue
