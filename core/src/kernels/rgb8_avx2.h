#pragma once
// Eight interleaved RGB pixels (24 bytes) to three registers of eight 32-bit
// lanes (one per channel, pixel t in lane t), or to 16-bit pairs for
// multiply-adds, and back, for the kernels that compute per pixel in 32-bit
// lanes. Include from kernel sources only.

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

// The block as two lanes, bytes 0-15 and 8-23 (rgb_shuffles::EightPixelLaneMasks).
__attribute__((target("avx2"))) inline __m256i load_lanes(const std::uint8_t* pixels) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixels + 8),
                               reinterpret_cast<const __m128i*>(pixels));
}

__attribute__((target("avx2"))) inline __m256i lane_shuffle(__m256i lanes, const rgb_shuffles::LaneMask& bytes) {
    return _mm256_shuffle_epi8(lanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data())));
}

// Channel k of pixel t in lane t of register k. Reads exactly 24 bytes.
__attribute__((target("avx2"))) inline Lanes load(const std::uint8_t* pixels) {
    const auto& m = rgb_shuffles::EIGHT_PIXEL_LANE_MASKS;
    const __m256i lanes = load_lanes(pixels);
    return {lane_shuffle(lanes, m.channel[0]), lane_shuffle(lanes, m.channel[1]), lane_shuffle(lanes, m.channel[2])};
}

// Eight pixels for multiply-adds of 16-bit pairs: (R, G) of pixel t as the
// 16-bit words 2t and 2t + 1 of `red_green`, and B of pixel t as the 32-bit
// lane t of `blue` (so the word pair (B, 0)). Reads exactly 24 bytes.
struct PairLanes {
    __m256i red_green, blue;
};

__attribute__((target("avx2"))) inline PairLanes load_pairs(const std::uint8_t* pixels) {
    const auto& m = rgb_shuffles::EIGHT_PIXEL_LANE_MASKS;
    const __m256i lanes = load_lanes(pixels);
    return {lane_shuffle(lanes, m.red_green_words), lane_shuffle(lanes, m.blue_words)};
}

// Eight signed 32-bit values to eight 16-bit ones, saturating, in order.
__attribute__((target("avx2"))) inline __m128i narrow(__m256i values) {
    return _mm_packs_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
}

// Writes exactly 24 bytes; each lane saturates to [0, 255]. Per 128-bit
// lane the packs give R, G, B of four pixels as bytes 0-11, one shuffle
// interleaves them, and one dword permutation joins the two lanes' 12 bytes.
__attribute__((target("avx2"))) inline void store(std::uint8_t* pixels, const Lanes& lanes) {
    const __m256i words = _mm256_packs_epi32(lanes.red, lanes.green);  // per lane: R0-R3, G0-G3
    const __m256i blue = _mm256_packs_epi32(lanes.blue, lanes.blue);
    const __m256i bytes = _mm256_packus_epi16(words, blue);  // per lane: R0-R3, G0-G3, B0-B3, B0-B3
    const __m256i interleaved =
        _mm256_shuffle_epi8(bytes, _mm256_broadcastsi128_si256(mask(rgb_shuffles::EIGHT_PIXEL_LANE_MASKS.interleave)));
    const __m256i joined = _mm256_permutevar8x32_epi32(interleaved, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm256_castsi256_si128(joined));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + 16), _mm256_extracti128_si256(joined, 1));
}

}  // namespace tessalumen::kernels::rgb8
