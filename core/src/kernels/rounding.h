#pragma once
// Single-precision values to bytes, as the sharpening and noise kernels store
// them.

#include <immintrin.h>

#include <cstdint>

namespace tessalumen::kernels {

// Rounded half away from zero, then saturated to 0..255; a NaN (and every
// value not above zero) gives 0. For 0 < v < 255 the truncation t is exact
// and so is v - t (t <= v < 2t, or t = 0), so the fraction compares without
// rounding.
[[nodiscard]] inline std::uint8_t round_to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    const auto whole = static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// The vector rounding: v clamped to [0, 255] (a NaN becomes 0), one half
// added and the floor taken, all in f32. Equal to `round_to_byte` for every v
// except 0.49999997 (the largest f32 below one half), where the sum rounds up
// to 1.0: this gives 1, `round_to_byte` gives 0.
__attribute__((target("avx2"))) inline __m256i clamped_floor_half_avx2(__m256 v) {
    // max returns its second operand when the first is a NaN.
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_add_ps(clamped, _mm256_set1_ps(0.5f))));
}

// Eight 32-bit lanes holding 0..255 stored as eight bytes.
__attribute__((target("avx2"))) inline void store_eight_bytes_avx2(std::uint8_t* out, __m256i lanes) {
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// Two registers of eight 32-bit lanes holding 0..255, `low` first, stored as
// sixteen bytes. The pack interleaves the registers' 128-bit halves; the
// permutation puts them back in order.
__attribute__((target("avx2"))) inline void store_sixteen_bytes_avx2(std::uint8_t* out, __m256i low, __m256i high) {
    constexpr int HALVES_IN_ORDER = 0xD8;  // 64-bit lanes 0, 2, 1, 3
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), HALVES_IN_ORDER);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

// Eight bytes as f32 lanes.
__attribute__((target("avx2"))) inline __m256 load_eight_bytes_avx2(const std::uint8_t* in) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in))));
}

}  // namespace tessalumen::kernels
