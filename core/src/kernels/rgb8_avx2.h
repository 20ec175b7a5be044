#pragma once
// Eight interleaved RGB pixels (24 bytes) to three registers of eight 32-bit
// lanes (one per channel, pixel t in lane t) and back, for the kernels that
// compute per pixel in 32-bit lanes. Include from kernel sources only.

#include <immintrin.h>

#include <cstdint>

#include "kernels/rgb_shuffles.h"

namespace tessalumen::kernels::rgb8 {

inline constexpr std::uint64_t PIXELS = 8;

struct Lanes {
    __m256i red, green, blue;  // eight 32-bit values each
};

__attribute__((target("avx2"))) inline __m128i mask(const rgb_shuffles::ByteMask& bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
}

// Reads exactly 24 bytes.
__attribute__((target("avx2"))) inline Lanes load(const std::uint8_t* pixels) {
    const auto& m = rgb_shuffles::EIGHT_PIXEL_MASKS;
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    const __m128i c1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + 16));
    const __m128i red_green =
        _mm_or_si128(_mm_shuffle_epi8(c0, mask(m.red_green[0])), _mm_shuffle_epi8(c1, mask(m.red_green[1])));
    const __m128i blue = _mm_or_si128(_mm_shuffle_epi8(c0, mask(m.blue[0])), _mm_shuffle_epi8(c1, mask(m.blue[1])));
    return {_mm256_cvtepu8_epi32(red_green), _mm256_cvtepu8_epi32(_mm_srli_si128(red_green, 8)),
            _mm256_cvtepu8_epi32(blue)};
}

// Eight pixels for multiply-adds of 16-bit pairs: (R, G) of pixel t as the
// 16-bit words 2t and 2t + 1 of `red_green`, and B of pixel t as the 32-bit
// lane t of `blue` (so the word pair (B, 0)). Reads exactly 24 bytes.
struct PairLanes {
    __m256i red_green, blue;
};

__attribute__((target("avx2"))) inline PairLanes load_pairs(const std::uint8_t* pixels) {
    const auto& m = rgb_shuffles::EIGHT_PIXEL_MASKS;
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    const __m128i c1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + 16));
    const __m128i pairs = _mm_or_si128(_mm_shuffle_epi8(c0, mask(m.red_green_pairs[0])),
                                       _mm_shuffle_epi8(c1, mask(m.red_green_pairs[1])));
    const __m128i blue = _mm_or_si128(_mm_shuffle_epi8(c0, mask(m.blue[0])), _mm_shuffle_epi8(c1, mask(m.blue[1])));
    return {_mm256_cvtepu8_epi16(pairs), _mm256_cvtepu8_epi32(blue)};
}

// Eight signed 32-bit values to eight 16-bit ones, saturating, in order.
__attribute__((target("avx2"))) inline __m128i narrow(__m256i values) {
    return _mm_packs_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
}

// Writes exactly 24 bytes; each lane saturates to [0, 255].
__attribute__((target("avx2"))) inline void store(std::uint8_t* pixels, const Lanes& lanes) {
    const auto& m = rgb_shuffles::EIGHT_PIXEL_MASKS;
    const __m128i red_green = _mm_packus_epi16(narrow(lanes.red), narrow(lanes.green));
    const __m128i blue16 = narrow(lanes.blue);
    const __m128i blue = _mm_packus_epi16(blue16, blue16);
    const __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(red_green, mask(m.from_red_green[0])),
                                      _mm_shuffle_epi8(blue, mask(m.from_blue[0])));
    const __m128i out1 = _mm_or_si128(_mm_shuffle_epi8(red_green, mask(m.from_red_green[1])),
                                      _mm_shuffle_epi8(blue, mask(m.from_blue[1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), out0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + 16), out1);
}

}  // namespace tessalumen::kernels::rgb8
