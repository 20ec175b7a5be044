#pragma once
// Eight bilinear pixels at once from the byte offsets of their four taps, in
// 32-bit lanes with the operation order of `bilinear::combine`. Include from
// kernel sources only.
//
// Each tap is read as one 32-bit gather at its pixel's first byte, so the
// caller guarantees that every offset + 4 lies within the source.

#include <immintrin.h>

#include <cstdint>

#include "kernels/rgb8_avx2.h"

namespace tessalumen::kernels::bilinear_avx2 {

// Byte offsets of the taps (column, row), (column + 1, row), (column, row + 1)
// and (column + 1, row + 1) of eight pixels, and their fractions 0 .. 256.
struct Taps {
    __m256i p00, p01, p10, p11;
    __m256i fx, fy;
};

// Byte C of each lane of `left` in bits 0..7 and byte C of each lane of
// `right` in bits 16..23: one madd_epi16 then forms left * w0 + right * w1.
template <int C>
__attribute__((target("avx2"), always_inline)) inline __m256i pair(__m256i left, __m256i right) {
    const __m256i low = _mm256_and_si256(_mm256_srli_epi32(left, 8 * C), _mm256_set1_epi32(0xff));
    __m256i high = right;
    if constexpr (C < 2) high = _mm256_slli_epi32(right, 16 - 8 * C);
    return _mm256_or_si256(low, _mm256_and_si256(high, _mm256_set1_epi32(0xff0000)));
}

// Channel C of eight pixels: top = P00 (256 - fx) + P01 fx and bottom alike by
// madd (every factor fits a signed 16-bit value); then
// top (256 - fy) + bottom fy = top * 256 + (bottom - top) fy, the same integer.
template <int C>
__attribute__((target("avx2"), always_inline)) inline __m256i channel(__m256i g00, __m256i g01, __m256i g10, __m256i g11,
                                                       __m256i weights_x, __m256i fy) {
    const __m256i top = _mm256_madd_epi16(pair<C>(g00, g01), weights_x);
    const __m256i bottom = _mm256_madd_epi16(pair<C>(g10, g11), weights_x);
    const __m256i mixed = _mm256_add_epi32(_mm256_slli_epi32(top, 8), _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), fy));
    return _mm256_srli_epi32(_mm256_add_epi32(mixed, _mm256_set1_epi32(32768)), 16);
}

// Writes eight pixels (8 x channels bytes, channels 1 or 3) at `out`.
__attribute__((target("avx2"), always_inline)) inline void combine(const std::uint8_t* data, std::uint64_t channels,
                                                    const Taps& taps, std::uint8_t* out) {
    const int* base = reinterpret_cast<const int*>(data);
    const __m256i g00 = _mm256_i32gather_epi32(base, taps.p00, 1);
    const __m256i g01 = _mm256_i32gather_epi32(base, taps.p01, 1);
    const __m256i g10 = _mm256_i32gather_epi32(base, taps.p10, 1);
    const __m256i g11 = _mm256_i32gather_epi32(base, taps.p11, 1);
    const __m256i weights_x =
        _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), taps.fx), _mm256_slli_epi32(taps.fx, 16));
    const __m256i red = channel<0>(g00, g01, g10, g11, weights_x, taps.fy);
    if (channels == 1) {
        const __m128i words = rgb8::narrow(red);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
        return;
    }
    const __m256i green = channel<1>(g00, g01, g10, g11, weights_x, taps.fy);
    const __m256i blue = channel<2>(g00, g01, g10, g11, weights_x, taps.fy);
    rgb8::store(out, {red, green, blue});
}

// Offsets (row * row_bytes + column * channels) of eight 32-bit columns and rows.
__attribute__((target("avx2"), always_inline)) inline __m256i offsets(__m256i columns, __m256i rows, __m256i row_bytes,
                                                       std::uint64_t channels) {
    const __m256i column_bytes =
        channels == 3 ? _mm256_add_epi32(columns, _mm256_slli_epi32(columns, 1)) : columns;
    return _mm256_add_epi32(_mm256_mullo_epi32(rows, row_bytes), column_bytes);
}

// Whether every lane of `last` (the largest tap offset of each pixel) allows a
// 4-byte read in a source of `length` bytes (length >= 4, below 2^31).
__attribute__((target("avx2"), always_inline)) inline bool gathers_fit(__m256i last, std::uint64_t length) {
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(length - 4));
    return _mm256_testz_si256(_mm256_cmpgt_epi32(last, limit), _mm256_cmpgt_epi32(last, limit)) != 0;
}

}  // namespace tessalumen::kernels::bilinear_avx2
