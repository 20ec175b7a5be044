#pragma once
// Eight bilinear pixels at once, to the same bytes as `bilinear::combine`:
// one channel in 32-bit lanes in its operation order, three channels as exact
// 16-bit row mixes and a 32-bit madd (see `combine_rgb`). Include from kernel
// sources only.
//
// The two taps of a row are adjacent in memory, so each row of a pixel is one
// 64-bit gather at its left tap: 8 bytes holding both taps of every channel.
// The caller guarantees that every offset + 8 lies within the source.

#include <immintrin.h>

#include <cstdint>

#include "kernels/rgb8_avx2.h"

namespace tessalumen::kernels::bilinear_avx2 {

// Byte offsets of the left taps of the upper row (column, row) and of the
// lower row (column, row + 1) of eight pixels, and their fractions 0 .. 256.
struct Taps {
    __m256i upper, lower;
    __m256i fx, fy;
};

// pshufb masks that turn the 64-bit gathers of pixels (0, 1 | 4, 5) and
// (2, 3 | 6, 7) into one register whose lane t holds, for pixel t, channel C
// of the left tap in bits 0..7 and of the right tap in bits 16..23; the right
// tap starts `step` (the channel count) bytes after the left one.
struct PairMasks {
    __m256i first, second;
};

__attribute__((target("avx2"))) inline PairMasks pair_masks(int channel, int step) {
    const auto b = [](int v) { return static_cast<char>(v); };
    const char z = static_cast<char>(0x80);
    const int c = channel;
    const int r = channel + step;
    const __m128i first = _mm_setr_epi8(b(c), z, b(r), z, b(8 + c), z, b(8 + r), z, z, z, z, z, z, z, z, z);
    const __m128i second = _mm_setr_epi8(z, z, z, z, z, z, z, z, b(c), z, b(r), z, b(8 + c), z, b(8 + r), z);
    return {_mm256_broadcastsi128_si256(first), _mm256_broadcastsi128_si256(second)};
}

struct Gathered {
    __m256i upper_first, upper_second, lower_first, lower_second;
};

// Channel C of eight pixels: top = P00 (256 - fx) + P01 fx and bottom alike by
// madd (every factor fits a signed 16-bit value); then
// top (256 - fy) + bottom fy = top * 256 + (bottom - top) fy, the same integer.
__attribute__((target("avx2"), always_inline)) inline __m256i channel(const Gathered& g, const PairMasks& m,
                                                                     __m256i weights_x, __m256i fy) {
    const __m256i upper =
        _mm256_or_si256(_mm256_shuffle_epi8(g.upper_first, m.first), _mm256_shuffle_epi8(g.upper_second, m.second));
    const __m256i lower =
        _mm256_or_si256(_mm256_shuffle_epi8(g.lower_first, m.first), _mm256_shuffle_epi8(g.lower_second, m.second));
    const __m256i top = _mm256_madd_epi16(upper, weights_x);
    const __m256i bottom = _mm256_madd_epi16(lower, weights_x);
    const __m256i mixed =
        _mm256_add_epi32(_mm256_slli_epi32(top, 8), _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), fy));
    return _mm256_srli_epi32(_mm256_add_epi32(mixed, _mm256_set1_epi32(32768)), 16);
}

// Offsets of pixels (0, 1, 4, 5) and (2, 3, 6, 7), for the 64-bit gathers.
__attribute__((target("avx2"), always_inline)) inline __m128i offsets_of(__m256i offsets, __m256i order) {
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(offsets, order));
}

// The 64-bit gathers of the upper and lower rows of pixels (0, 1, 4, 5) and (2, 3, 6, 7).
__attribute__((target("avx2"), always_inline)) inline Gathered gather(const std::uint8_t* data, const Taps& taps) {
    const auto* base = reinterpret_cast<const long long*>(data);
    const __m256i first_order = _mm256_setr_epi32(0, 1, 4, 5, 0, 0, 0, 0);
    const __m256i second_order = _mm256_setr_epi32(2, 3, 6, 7, 0, 0, 0, 0);
    return {
        _mm256_i32gather_epi64(base, offsets_of(taps.upper, first_order), 1),
        _mm256_i32gather_epi64(base, offsets_of(taps.upper, second_order), 1),
        _mm256_i32gather_epi64(base, offsets_of(taps.lower, first_order), 1),
        _mm256_i32gather_epi64(base, offsets_of(taps.lower, second_order), 1),
    };
}

// One channel per pixel (channels == 1), in the operation order of `bilinear::combine`.
__attribute__((target("avx2"), always_inline)) inline void combine_gray(const Gathered& g, const Taps& taps,
                                                                       std::uint8_t* out) {
    const __m256i weights_x =
        _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), taps.fx), _mm256_slli_epi32(taps.fx, 16));
    const __m256i value = channel(g, pair_masks(0, 1), weights_x, taps.fy);
    const __m128i words = rgb8::narrow(value);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// Three channels per pixel, two pixels per register (one per 128-bit half),
// each as the 16-bit words L0 R0 L1 R1 L2 R2 0 0 (left and right taps of
// channels 0..2). The integer sum
//   P00 (256 - fx)(256 - fy) + P01 fx (256 - fy) + P10 (256 - fx) fy + P11 fx fy + 32768
// is exact in any order; here the rows are mixed first, per tap,
//   V = U (256 - fy) + D fy = 256 U + (D - U) fy,
// which is at most 65280, so exact in 16-bit words even though the product
// (D - U) fy wraps; then the taps by madd on V - 32768 (a signed word), whose
// bias -32768 (256 - fx) - 32768 fx = -2^23 is added back with the rounding.
//
// The constants are read from memory rather than rebuilt from immediates by
// broadcasts inside the caller's loop.
struct alignas(32) RgbConstants {
    std::uint16_t flip[16];     // 0x8000: V - 32768 as a signed word
    std::uint32_t rounding[8];  // 2^23 + 32768
    std::uint32_t whole[8];     // 256
};

inline constexpr RgbConstants RGB_CONSTANTS{
    {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000,
     0x8000, 0x8000},
    {(1U << 23) + 32768, (1U << 23) + 32768, (1U << 23) + 32768, (1U << 23) + 32768, (1U << 23) + 32768,
     (1U << 23) + 32768, (1U << 23) + 32768, (1U << 23) + 32768},
    {256, 256, 256, 256, 256, 256, 256, 256},
};

__attribute__((target("avx2"), always_inline)) inline __m256i constant(const void* values) {
    return _mm256_load_si256(static_cast<const __m256i*>(values));
}

// Lane a in the low half and lane a + 4 in the high half, each over its half.
__attribute__((target("avx2"), always_inline)) inline __m256i spread(__m256i v, int a) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(a, a, a, a, a + 4, a + 4, a + 4, a + 4));
}

// Pixels a | a + 4 from their gathered rows, `mask` picking their bytes;
// `fy_words` holds fy in both words of lane t, `weights_x` (256 - fx, fx).
__attribute__((target("avx2"), always_inline)) inline __m256i rgb_pixels(__m256i upper_bytes, __m256i lower_bytes,
                                                                        __m256i mask, __m256i fy_words,
                                                                        __m256i weights_x, int a) {
    const __m256i upper = _mm256_shuffle_epi8(upper_bytes, mask);
    const __m256i lower = _mm256_shuffle_epi8(lower_bytes, mask);
    const __m256i mixed = _mm256_add_epi16(_mm256_slli_epi16(upper, 8),
                                           _mm256_mullo_epi16(_mm256_sub_epi16(lower, upper), spread(fy_words, a)));
    const __m256i signed_mixed = _mm256_xor_si256(mixed, constant(RGB_CONSTANTS.flip));
    const __m256i sum = _mm256_madd_epi16(signed_mixed, spread(weights_x, a));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, constant(RGB_CONSTANTS.rounding)), 16);
}

__attribute__((target("avx2"), always_inline)) inline void combine_rgb(const Gathered& g, const Taps& taps,
                                                                      std::uint8_t* out) {
    // Widen the taps of the first (bytes 0..7) or second (8..15) pixel of each half.
    const auto b = [](int v) { return static_cast<char>(v); };
    const char z = static_cast<char>(0x80);
    const __m256i first = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(b(0), z, b(3), z, b(1), z, b(4), z, b(2), z, b(5), z, z, z, z, z));
    const __m256i second = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(b(8), z, b(11), z, b(9), z, b(12), z, b(10), z, b(13), z, z, z, z, z));
    const __m256i fy_words = _mm256_or_si256(taps.fy, _mm256_slli_epi32(taps.fy, 16));
    const __m256i weights_x =
        _mm256_or_si256(_mm256_sub_epi32(constant(RGB_CONSTANTS.whole), taps.fx), _mm256_slli_epi32(taps.fx, 16));
    // Dwords C0 C1 C2 0 of pixels (0 | 4), (1 | 5), (2 | 6), (3 | 7).
    const __m256i p04 = rgb_pixels(g.upper_first, g.lower_first, first, fy_words, weights_x, 0);
    const __m256i p15 = rgb_pixels(g.upper_first, g.lower_first, second, fy_words, weights_x, 1);
    const __m256i p26 = rgb_pixels(g.upper_second, g.lower_second, first, fy_words, weights_x, 2);
    const __m256i p37 = rgb_pixels(g.upper_second, g.lower_second, second, fy_words, weights_x, 3);
    // Bytes of pixels 0..3 in the low half and 4..7 in the high half, four bytes each.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(p04, p15), _mm256_packus_epi32(p26, p37));
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                          8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(bytes, pack);
    const __m128i low = _mm256_castsi256_si128(packed);
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    // 12 + 12 bytes; the first store's last four bytes are rewritten by the second.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), high);
    _mm_storeu_si32(out + 20, _mm_srli_si128(high, 8));
}

// Writes eight pixels (8 x channels bytes, channels 1 or 3) at `out`.
__attribute__((target("avx2"), always_inline)) inline void combine(const std::uint8_t* data, std::uint64_t channels,
                                                                  const Taps& taps, std::uint8_t* out) {
    const Gathered g = gather(data, taps);
    if (channels == 1) return combine_gray(g, taps, out);
    combine_rgb(g, taps, out);
}

// Copies eight source pixels at `offsets` (each offset + 4 within the source)
// to 8 x channels bytes at `out`, channels 1 or 3; lanes clear in `read`
// take `otherwise` (a pixel's bytes in a dword) and their offsets are not used.
__attribute__((target("avx2"), always_inline)) inline void copy_pixels(const std::uint8_t* data,
                                                                      std::uint64_t channels, __m256i offsets,
                                                                      std::uint8_t* out,
                                                                      __m256i read = _mm256_set1_epi32(-1),
                                                                      __m256i otherwise = _mm256_setzero_si256()) {
    // Per 128-bit half: the first `channels` bytes of each of its four dwords, packed.
    const __m256i pack = channels == 3
                             ? _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                                6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
                             : _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                                12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pixels = _mm256_shuffle_epi8(
        _mm256_mask_i32gather_epi32(otherwise, reinterpret_cast<const int*>(data), offsets, read, 1), pack);
    const __m128i low = _mm256_castsi256_si128(pixels);
    const __m128i high = _mm256_extracti128_si256(pixels, 1);
    if (channels == 3) {
        // 12 + 12 bytes; the first store's last four bytes are rewritten by the second.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), high);
        _mm_storeu_si32(out + 20, _mm_srli_si128(high, 8));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(low, high));
    }
}

// Offsets (row * row_bytes + column * channels) of eight 32-bit columns and rows.
__attribute__((target("avx2"), always_inline)) inline __m256i offsets(__m256i columns, __m256i rows,
                                                                     __m256i row_bytes, std::uint64_t channels) {
    const __m256i column_bytes =
        channels == 3 ? _mm256_add_epi32(columns, _mm256_slli_epi32(columns, 1)) : columns;
    return _mm256_add_epi32(_mm256_mullo_epi32(rows, row_bytes), column_bytes);
}

// Whether every lane of `last` (the largest read offset of each pixel) allows
// a read of `bytes` bytes in a source of `length` bytes (bytes <= length < 2^31).
__attribute__((target("avx2"), always_inline)) inline bool reads_fit(__m256i last, std::uint64_t length,
                                                                    std::uint64_t bytes) {
    const __m256i beyond = _mm256_cmpgt_epi32(last, _mm256_set1_epi32(static_cast<int>(length - bytes)));
    return _mm256_testz_si256(beyond, beyond) != 0;
}

// 0 <= i < n per lane (n below 2^31).
__attribute__((target("avx2"), always_inline)) inline __m256i inside_axis(__m256i i, __m256i n) {
    return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), i), _mm256_cmpgt_epi32(n, i));
}

// Whether every lane lies in -(n - 1) .. 2n - 2, where one mirroring
// reaches the axis; n >= 2 (on an axis of one sample every index maps to 0,
// which the scalar form does).
__attribute__((target("avx2"), always_inline)) inline bool once_reflectable(__m256i i, __m256i n) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i low = _mm256_sub_epi32(one, n);
    const __m256i high = _mm256_sub_epi32(_mm256_add_epi32(n, n), _mm256_set1_epi32(2));
    const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi32(low, i), _mm256_cmpgt_epi32(i, high));
    return _mm256_testz_si256(bad, bad) && _mm256_testz_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(2), n),
                                                              _mm256_set1_epi32(-1));
}

// Reflect-101 of lanes in -(n - 1) .. 2n - 2: |i|, then 2n - 2 - |i| above n - 1.
__attribute__((target("avx2"), always_inline)) inline __m256i reflect_once(__m256i i, __m256i n) {
    const __m256i a = _mm256_abs_epi32(i);
    const __m256i mirrored = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(n, n), _mm256_set1_epi32(2)), a);
    return _mm256_blendv_epi8(a, mirrored, _mm256_cmpgt_epi32(a, _mm256_sub_epi32(n, _mm256_set1_epi32(1))));
}

}  // namespace tessalumen::kernels::bilinear_avx2
