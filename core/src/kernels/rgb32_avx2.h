#pragma once
// Thirty-two interleaved RGB pixels (96 bytes) as three 256-bit chunks whose
// low 128-bit lanes hold bytes 0-15, 16-31, 32-47 (pixels 0-15) and whose
// high lanes hold bytes 48-63, 64-79, 80-95 (pixels 16-31). Each lane then
// holds one 16-pixel block, so the in-lane tables of rgb_shuffles.h apply to
// both halves at once. Include from kernel sources only.

#include <immintrin.h>

#include <cstdint>

namespace tessalumen::kernels::rgb32 {

inline constexpr std::uint64_t PIXELS = 32;

struct Chunks {
    __m256i c0, c1, c2;
};

inline constexpr int HIGH_LANE_FROM_SECOND = 0xF0;  // vpblendd: dwords 4-7 from the second operand
inline constexpr int HIGH_OF_FIRST_LOW_OF_SECOND = 0x21;
inline constexpr int LOW_OF_BOTH = 0x20;
inline constexpr int HIGH_OF_BOTH = 0x31;

// Reads exactly 96 bytes.
__attribute__((target("avx2"))) inline Chunks load(const std::uint8_t* pixels) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));       // bytes 0-31
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 32));  // bytes 32-63
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 64));  // bytes 64-95
    return {_mm256_blend_epi32(x, y, HIGH_LANE_FROM_SECOND), _mm256_permute2x128_si256(x, z, HIGH_OF_FIRST_LOW_OF_SECOND),
            _mm256_blend_epi32(y, z, HIGH_LANE_FROM_SECOND)};
}

// Writes exactly 96 bytes: the inverse of load.
__attribute__((target("avx2"))) inline void store(std::uint8_t* pixels, const Chunks& chunks) {
    const __m256i x = _mm256_permute2x128_si256(chunks.c0, chunks.c1, LOW_OF_BOTH);
    const __m256i y = _mm256_blend_epi32(chunks.c2, chunks.c0, HIGH_LANE_FROM_SECOND);
    const __m256i z = _mm256_permute2x128_si256(chunks.c1, chunks.c2, HIGH_OF_BOTH);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 32), y);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 64), z);
}

// (c0 & s0) | (c1 & s1) | (c2 & s2): one channel's bytes, in chunk positions.
__attribute__((target("avx2"))) inline __m256i select(const Chunks& chunks, __m256i s0, __m256i s1, __m256i s2) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(chunks.c0, s0), _mm256_and_si256(chunks.c1, s1)),
                           _mm256_and_si256(chunks.c2, s2));
}

}  // namespace tessalumen::kernels::rgb32
