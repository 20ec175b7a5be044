#include "kernels/resample.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tessalumen::kernels::resample {
namespace {

constexpr std::int32_t BYTE_MAX = 255;

// A horizontal sum in Q p as an intermediate sample in Q7.
inline std::int16_t to_intermediate(std::int32_t sum, unsigned precision) {
    const unsigned shift = precision - INTERMEDIATE_BITS;
    return static_cast<std::int16_t>((sum + (std::int32_t{1} << (shift - 1))) >> shift);
}

// A vertical sum in Q (q + 7), the rounding half already added, as a byte.
inline std::uint8_t to_byte(std::int32_t rounded, unsigned shift) {
    return static_cast<std::uint8_t>(std::clamp(rounded >> shift, 0, BYTE_MAX));
}

template <std::uint64_t Channels>
void horizontal_pixel(const std::uint8_t* row, std::int16_t* out, std::uint64_t t, const AxisWeights& axis) {
    const std::uint8_t* source = row + std::uint64_t{axis.starts[t]} * Channels;
    const std::int16_t* weights = axis.weights + t * axis.taps;
    for (std::uint64_t c = 0; c < Channels; ++c) {
        std::int32_t sum = 0;
        for (std::uint64_t k = 0; k < axis.taps; ++k) sum += weights[k] * source[k * Channels + c];
        out[t * Channels + c] = to_intermediate(sum, axis.precision);
    }
}

void vertical_from(const std::int16_t* const* rows, const std::int16_t* weights, std::uint64_t taps,
                   unsigned precision, std::uint8_t* out, std::uint64_t first, std::uint64_t count) {
    const unsigned shift = precision + INTERMEDIATE_BITS;
    const std::int32_t half = std::int32_t{1} << (shift - 1);
    for (std::uint64_t i = first; i < count; ++i) {
        std::int32_t sum = half;
        for (std::uint64_t k = 0; k < taps; ++k) sum += weights[k] * rows[k][i];
        out[i] = to_byte(sum, shift);
    }
}

// Whether the vector loads of output pixel t stay inside the readable bytes.
inline bool loads_fit(const AxisWeights& axis, std::uint64_t t, std::uint64_t channels, std::uint64_t readable) {
    return (std::uint64_t{axis.starts[t]} + axis.taps) * channels + HORIZONTAL_OVERREAD <= readable;
}

// Two int16 weights side by side in every 32-bit lane: the operand layout of
// the signed multiply-add.
__attribute__((target("avx2"))) inline __m128i weight_pair(const std::int16_t* weights) {
    std::int32_t pair;
    std::memcpy(&pair, weights, sizeof pair);
    return _mm_set1_epi32(pair);
}

// The four 32-bit lanes of `v` summed.
__attribute__((target("avx2"))) inline std::int32_t lane_sum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

// RGB bytes of four pixels as int16 pairs of neighbouring taps, zero-extended:
// PAIRS_01 gives (R0 R1) (G0 G1) (B0 B1) (0 0), PAIRS_23 the same for pixels 2 and 3.
constexpr std::int8_t Z = -1;
alignas(16) constexpr std::int8_t PAIRS_01[16] = {0, Z, 3, Z, 1, Z, 4, Z, 2, Z, 5, Z, Z, Z, Z, Z};
alignas(16) constexpr std::int8_t PAIRS_23[16] = {6, Z, 9, Z, 7, Z, 10, Z, 8, Z, 11, Z, Z, Z, Z, Z};

}  // namespace

void horizontal_gray_scalar(const std::uint8_t* row, std::uint64_t, std::int16_t* out, std::uint64_t count,
                            const AxisWeights& axis) {
    for (std::uint64_t t = 0; t < count; ++t) horizontal_pixel<1>(row, out, t, axis);
}

void horizontal_rgb_scalar(const std::uint8_t* row, std::uint64_t, std::int16_t* out, std::uint64_t count,
                           const AxisWeights& axis) {
    for (std::uint64_t t = 0; t < count; ++t) horizontal_pixel<3>(row, out, t, axis);
}

// Taps widen to int16 and meet their weights in multiply-adds: 16 at a time,
// then 8, then 4 (`taps` is a multiple of 4).
__attribute__((target("avx2"))) void horizontal_gray_avx2(const std::uint8_t* row, std::uint64_t readable,
                                                         std::int16_t* out, std::uint64_t count,
                                                         const AxisWeights& axis) {
    const std::uint64_t taps = axis.taps;
    const bool checked = axis.reach + HORIZONTAL_OVERREAD > readable;
    for (std::uint64_t t = 0; t < count; ++t) {
        if (checked && !loads_fit(axis, t, 1, readable)) {
            horizontal_pixel<1>(row, out, t, axis);
            continue;
        }
        const std::uint8_t* source = row + axis.starts[t];
        const std::int16_t* weights = axis.weights + t * taps;
        __m256i wide = _mm256_setzero_si256();
        std::uint64_t k = 0;
        for (; k + 16 <= taps; k += 16) {
            const __m256i samples = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)));
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + k));
            wide = _mm256_add_epi32(wide, _mm256_madd_epi16(samples, w));
        }
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
        if (k + 8 <= taps) {
            const __m128i samples = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + k)));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(samples, w));
            k += 8;
        }
        if (k < taps) {
            std::int32_t four;
            std::memcpy(&four, source + k, sizeof four);
            const __m128i samples = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(four));
            const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + k));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(samples, w));
        }
        out[t] = to_intermediate(lane_sum(sum), axis.precision);
    }
}

namespace {

// The vector constants of the RGB pass.
struct RgbConstants {
    __m128i pairs01, pairs23;
    __m256i pairs01x2, pairs23x2;
    // Eight consecutive weights w0..w7 as 32-bit pairs (w0 w1) (w2 w3)
    // (w4 w5) (w6 w7): the low half takes pairs 0 and 1, the high half pairs
    // 2 and 3.
    __m256i first_pairs, second_pairs;
    __m128i half;
    __m256i half2;
    unsigned shift;

    __attribute__((target("avx2"))) explicit RgbConstants(unsigned precision)
        : pairs01(_mm_load_si128(reinterpret_cast<const __m128i*>(PAIRS_01))),
          pairs23(_mm_load_si128(reinterpret_cast<const __m128i*>(PAIRS_23))),
          pairs01x2(_mm256_broadcastsi128_si256(pairs01)),
          pairs23x2(_mm256_broadcastsi128_si256(pairs23)),
          first_pairs(_mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2)),
          second_pairs(_mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3)),
          half(_mm_set1_epi32(std::int32_t{1} << (precision - INTERMEDIATE_BITS - 1))),
          half2(_mm256_broadcastsi128_si256(half)),
          shift(precision - INTERMEDIATE_BITS) {}
};

// R, G and B sums in the low three lanes as intermediate samples (at most
// 32640, so the signed pack keeps them), packed into the low 8 bytes.
__attribute__((target("avx2"))) inline __m128i rgb_samples(__m128i sums, const RgbConstants& k) {
    const __m128i samples = _mm_srai_epi32(_mm_add_epi32(sums, k.half), static_cast<int>(k.shift));
    return _mm_packs_epi32(samples, samples);
}

// Stores R, G and B of one pixel; `spare` says the value after them may be
// overwritten (a later pixel of the row writes it again).
__attribute__((target("avx2"))) inline void store_rgb(std::int16_t* out, __m128i packed, bool spare) {
    if (spare) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        return;
    }
    std::int16_t rgb[4];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rgb), packed);
    std::memcpy(out, rgb, 3 * sizeof(std::int16_t));
}

// One pixel, a multiple of 4 taps: 16 bytes hold four source pixels (and
// four bytes past them); two shuffles spread them into pairs of neighbouring
// taps per channel, and one multiply-add per pair of taps gives R, G and B
// sums in three lanes. Eight taps per step in the two 128-bit halves, then
// four. The halves are added at the end, in exact integers.
__attribute__((target("avx2"))) inline __m128i rgb_pixel_sums(const std::uint8_t* source, const std::int16_t* weights,
                                                              std::uint64_t taps, const RgbConstants& c) {
    __m256i wide = _mm256_setzero_si256();
    std::uint64_t k = 0;
    for (; k + 8 <= taps; k += 8) {
        const __m256i pixels = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(source + (k + 4) * 3),
                                                   reinterpret_cast<const __m128i*>(source + k * 3));
        const __m256i w = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k)));
        const __m256i low =
            _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, c.pairs01x2), _mm256_permutevar8x32_epi32(w, c.first_pairs));
        const __m256i high = _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, c.pairs23x2),
                                               _mm256_permutevar8x32_epi32(w, c.second_pairs));
        wide = _mm256_add_epi32(wide, _mm256_add_epi32(low, high));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    if (k + 4 <= taps) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k * 3));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_shuffle_epi8(pixels, c.pairs01), weight_pair(weights + k)));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_shuffle_epi8(pixels, c.pairs23), weight_pair(weights + k + 2)));
    }
    return sum;
}

// Two pixels at once, one per 128-bit half: windows of two taps take one
// 8-byte load per pixel; longer windows (a multiple of 4 taps) four taps per
// step, each half with its own pixel's weights broadcast within the half.
template <std::uint64_t Taps>
__attribute__((target("avx2"))) inline void rgb_pixel_pair(const std::uint8_t* first, const std::uint8_t* second,
                                                           const std::int16_t* first_weights,
                                                           const std::int16_t* second_weights, std::uint64_t taps,
                                                           std::int16_t* out, bool spare, const RgbConstants& c) {
    __m256i sums;
    if constexpr (Taps == 2) {
        const __m256i pixels =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first))),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second)), 1);
        const __m256i w = _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first_weights)));
        sums = _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, c.pairs01x2),
                                 _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1)));
    } else {
        sums = _mm256_setzero_si256();
        for (std::uint64_t k = 0; k < taps; k += 4) {
            const __m256i pixels = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(second + k * 3),
                                                       reinterpret_cast<const __m128i*>(first + k * 3));
            const __m256i w = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first_weights + k))),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second_weights + k)), 1);
            const __m256i low =
                _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, c.pairs01x2), _mm256_shuffle_epi32(w, 0x00));
            const __m256i high =
                _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, c.pairs23x2), _mm256_shuffle_epi32(w, 0x55));
            sums = _mm256_add_epi32(sums, _mm256_add_epi32(low, high));
        }
    }
    const __m256i samples = _mm256_srai_epi32(_mm256_add_epi32(sums, c.half2), static_cast<int>(c.shift));
    const __m256i packed = _mm256_packs_epi32(samples, samples);
    store_rgb(out, _mm256_castsi256_si128(packed), true);
    store_rgb(out + 3, _mm256_extracti128_si256(packed, 1), spare);
}

// Intermediate samples of four pixels: per pixel R G B and one spare value,
// as two pixels per 128-bit half, compacted to R G B R G B in the low 12
// bytes of each half.
alignas(16) constexpr std::int8_t COMPACT_TWO_PIXELS[16] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, Z, Z, Z, Z};

// Rounded sums of pixels `first` and `first + 1` of two-tap windows, one
// pixel per 128-bit half.
__attribute__((target("avx2"))) inline __m256i rgb_two_tap_sums(const std::uint8_t* row, const std::uint32_t* starts,
                                                                const std::int16_t* weights, std::uint64_t first,
                                                                const RgbConstants& c) {
    const __m256i pixels = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::uint64_t{starts[first]} * 3))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::uint64_t{starts[first + 1]} * 3)), 1);
    const __m256i w = _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + first * 2)));
    const __m256i sums = _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, c.pairs01x2),
                                           _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1)));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, c.half2), static_cast<int>(c.shift));
}

// Four pixels of two-tap windows (enlarging, or shrinking without
// antialias): pixels t and t + 1 in one register, t + 2 and t + 3 in the
// other, their weights four consecutive values each; one pack and one
// shuffle put all twelve samples in order. `spare`: the two values after
// the fourth pixel may be overwritten.
__attribute__((target("avx2"))) inline void rgb_two_tap_quad(const std::uint8_t* row, const std::uint32_t* starts,
                                                            const std::int16_t* weights, std::int16_t* out,
                                                            bool spare, const RgbConstants& c, __m256i compact) {
    // The pack interleaves the registers' halves (t, t + 2 | t + 1, t + 3);
    // the permute restores pixel order.
    const __m256i packed = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(rgb_two_tap_sums(row, starts, weights, 0, c), rgb_two_tap_sums(row, starts, weights, 2, c)),
        0xD8);
    const __m256i samples = _mm256_shuffle_epi8(packed, compact);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(samples));
    const __m128i high = _mm256_extracti128_si256(samples, 1);
    if (spare) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), high);
        return;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), high);
    const std::int32_t last = _mm_extract_epi32(high, 2);
    std::memcpy(out + 10, &last, sizeof last);
}

// Taps: 2, or 0 for any multiple of 4. `Checked`: some pixel's loads may
// pass the readable bytes (the last source rows), so each pixel is checked.
template <std::uint64_t Taps, bool Checked>
__attribute__((target("avx2"))) void horizontal_rgb_pairs(const std::uint8_t* row, std::uint64_t readable,
                                                         std::int16_t* out, std::uint64_t count,
                                                         const AxisWeights& axis, const RgbConstants& c) {
    const std::uint32_t* starts = axis.starts;
    const std::int16_t* weights = axis.weights;
    const std::uint64_t taps = axis.taps;
    std::uint64_t t = 0;
    if constexpr (Taps == 2 && !Checked) {
        const RgbConstants local = c;  // the stores below could otherwise alias the constants
        const __m256i compact = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(COMPACT_TWO_PIXELS)));
        for (; t + 4 <= count; t += 4) {
            rgb_two_tap_quad(row, starts + t, weights + t * 2, out + t * 3, t + 4 < count, local, compact);
        }
    }
    for (; t + 2 <= count; t += 2) {
        if (Checked && (!loads_fit(axis, t, 3, readable) || !loads_fit(axis, t + 1, 3, readable))) {
            horizontal_pixel<3>(row, out, t, axis);
            horizontal_pixel<3>(row, out, t + 1, axis);
            continue;
        }
        rgb_pixel_pair<Taps>(row + std::uint64_t{starts[t]} * 3, row + std::uint64_t{starts[t + 1]} * 3,
                             weights + t * taps, weights + (t + 1) * taps, taps, out + t * 3, t + 2 < count, c);
    }
    if (t == count) return;
    if (Taps == 2 || !loads_fit(axis, t, 3, readable)) {
        horizontal_pixel<3>(row, out, t, axis);
        return;
    }
    const __m128i sums = rgb_pixel_sums(row + std::uint64_t{starts[t]} * 3, weights + t * taps, taps, c);
    store_rgb(out + t * 3, rgb_samples(sums, c), false);
}

}  // namespace

__attribute__((target("avx2"))) void horizontal_rgb_avx2(const std::uint8_t* row, std::uint64_t readable,
                                                        std::int16_t* out, std::uint64_t count,
                                                        const AxisWeights& axis) {
    if (count == 0) return;
    const RgbConstants c(axis.precision);
    const bool checked = axis.reach * 3 + HORIZONTAL_OVERREAD > readable;
    if (axis.taps == 2) {
        (checked ? horizontal_rgb_pairs<2, true> : horizontal_rgb_pairs<2, false>)(row, readable, out, count, axis, c);
    } else if (axis.taps % 4 == 0) {
        (checked ? horizontal_rgb_pairs<0, true> : horizontal_rgb_pairs<0, false>)(row, readable, out, count, axis, c);
    } else {
        horizontal_rgb_scalar(row, readable, out, count, axis);
    }
}

void vertical_scalar(const std::int16_t* const* rows, const std::int16_t* weights, std::uint64_t taps,
                     unsigned precision, std::uint8_t* out, std::uint64_t count) {
    vertical_from(rows, weights, taps, precision, out, 0, count);
}

namespace {

// Windows up to this many taps keep their rows and weight pairs in locals
// (the byte stores could otherwise alias them, forcing reloads); wider ones
// read them from the caller's arrays.
constexpr std::uint64_t LOCAL_TAPS = 64;

struct VerticalTaps {
    const std::int16_t* rows[LOCAL_TAPS + 1];
    std::int32_t pairs[LOCAL_TAPS / 2 + 1];  // (w[k], w[k + 1]) in one lane; an odd last tap pairs with 0
};

// Multiply-add sums of samples i..i+15 (0-3 and 8-11 in `low`, 4-7 and
// 12-15 in `high`) over every pair of rows, starting from `half`.
template <class Rows, class Pair>
__attribute__((target("avx2"))) inline void vertical_sums(const Rows& rows, const Pair& pair, std::uint64_t taps,
                                                         std::uint64_t i, __m256i half, __m256i& low,
                                                         __m256i& high) {
    low = half;
    high = half;
    std::uint64_t k = 0;
    for (; k + 2 <= taps; k += 2) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows(k) + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows(k + 1) + i));
        const __m256i w = _mm256_set1_epi32(pair(k));
        low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
        high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
    }
    if (k < taps) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows(k) + i));
        const __m256i w = _mm256_set1_epi32(pair(k));
        low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, a), w));
        high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, a), w));
    }
}

// 32 samples per step, then 16; packing `low` with `high` restores sample
// order within each 128-bit half, and the byte pack and permute join the
// halves.
template <class Rows, class Pair>
__attribute__((target("avx2"))) std::uint64_t vertical_steps(const Rows& rows, const Pair& pair, std::uint64_t taps,
                                                            unsigned shift, std::uint8_t* out,
                                                            std::uint64_t count) {
    const __m256i half = _mm256_set1_epi32(std::int32_t{1} << (shift - 1));
    const int s = static_cast<int>(shift);
    std::uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i low0, high0, low1, high1;
        vertical_sums(rows, pair, taps, i, half, low0, high0);
        vertical_sums(rows, pair, taps, i + 16, half, low1, high1);
        const __m256i words0 = _mm256_packs_epi32(_mm256_srai_epi32(low0, s), _mm256_srai_epi32(high0, s));
        const __m256i words1 = _mm256_packs_epi32(_mm256_srai_epi32(low1, s), _mm256_srai_epi32(high1, s));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words0, words1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    for (; i + 16 <= count; i += 16) {
        __m256i low, high;
        vertical_sums(rows, pair, taps, i, half, low, high);
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(low, s), _mm256_srai_epi32(high, s));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
    }
    return i;
}

std::int32_t pair_of(const std::int16_t* weights, std::uint64_t k, std::uint64_t taps) {
    const auto low = static_cast<std::uint16_t>(weights[k]);
    const auto high = k + 1 < taps ? static_cast<std::uint16_t>(weights[k + 1]) : std::uint16_t{0};
    return static_cast<std::int32_t>(std::uint32_t{high} << 16 | low);
}

}  // namespace

// Rows are interleaved in pairs and each pair multiplied by its two weights
// in one signed multiply-add; an odd last row pairs with itself under a zero
// weight.
__attribute__((target("avx2"))) void vertical_avx2(const std::int16_t* const* rows, const std::int16_t* weights,
                                                  std::uint64_t taps, unsigned precision, std::uint8_t* out,
                                                  std::uint64_t count) {
    const unsigned shift = precision + INTERMEDIATE_BITS;
    std::uint64_t done = 0;
    if (taps <= LOCAL_TAPS) {
        VerticalTaps local;
        for (std::uint64_t k = 0; k < taps; ++k) local.rows[k] = rows[k];
        for (std::uint64_t k = 0; k < taps; k += 2) local.pairs[k / 2] = pair_of(weights, k, taps);
        done = vertical_steps([&](std::uint64_t k) { return local.rows[k]; },
                              [&](std::uint64_t k) { return local.pairs[k / 2]; }, taps, shift, out, count);
    } else {
        done = vertical_steps([&](std::uint64_t k) { return rows[k]; },
                              [&](std::uint64_t k) { return pair_of(weights, k, taps); }, taps, shift, out, count);
    }
    vertical_from(rows, weights, taps, precision, out, done, count);
}

}  // namespace tessalumen::kernels::resample
