#include "kernels/blur.h"

#include <immintrin.h>

#include <algorithm>

#include "kernels/border.h"

namespace tessalumen::kernels::blur {
namespace {

// Adding half of 2^16 before the shift rounds the double-Q8 sum half up.
constexpr std::int32_t ROUNDING_HALF = 1 << 15;
constexpr unsigned Q16_SHIFT = 16;
constexpr std::int32_t BYTE_MAX = 255;
// The weights sum to 256, so a weighted sum of stored values is the true sum
// minus 256 * TEMPORARY_BIAS; adding this back (and the rounding half) gives
// a + 32768 >= 0.
constexpr std::int32_t Q8_SUM = 256;
constexpr std::int32_t RESTORE_AND_ROUND = Q8_SUM * TEMPORARY_BIAS + ROUNDING_HALF;

// Vertical sums are taken over this many samples at a time in a stack
// accumulator, so that the tap rows are reflected once per chunk.
constexpr std::uint64_t VERTICAL_CHUNK = 256;

// A stored temporary value as the signed t - 32768.
inline std::int32_t stored(std::uint16_t value) { return static_cast<std::int16_t>(value); }

// The horizontal sum t as it is stored.
inline std::uint16_t to_stored(std::uint32_t t) { return static_cast<std::uint16_t>(t ^ TEMPORARY_BIAS); }

// A weighted sum of stored values (with RESTORE_AND_ROUND added) as a byte.
inline std::uint8_t rounded_q16(std::int32_t restored) {
    return static_cast<std::uint8_t>(std::min(BYTE_MAX, restored >> Q16_SHIFT));
}

void horizontal_5x5_from(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                         std::uint64_t channels, const Weights5& w) {
    const std::uint64_t c = channels;
    for (std::uint64_t i = first; i < end; ++i) {
        const std::uint8_t* p = row + i - 2 * c;
        const std::uint32_t sum = w[0] * p[0] + w[1] * p[c] + w[2] * p[2 * c] + w[3] * p[3 * c] + w[4] * p[4 * c];
        out[i] = to_stored(sum);
    }
}

void vertical_5x5_from(const Rows5& rows, std::uint8_t* out, std::uint64_t first, std::uint64_t count,
                       const Weights5& w) {
    for (std::uint64_t i = first; i < count; ++i) {
        const std::int32_t sum = w[0] * stored(rows[0][i]) + w[1] * stored(rows[1][i]) + w[2] * stored(rows[2][i]) +
                                 w[3] * stored(rows[3][i]) + w[4] * stored(rows[4][i]);
        out[i] = rounded_q16(sum + RESTORE_AND_ROUND);
    }
}

// The reflect-101 index of coordinate x - h + l on an axis of n.
inline std::uint64_t tap_index(std::uint64_t x, std::uint64_t h, std::uint64_t l, std::uint64_t n) {
    // x + l >= h: the coordinate is not negative.
    if (x + l >= h) return border::reflect101_at(x + l - h, n);
    return border::reflect101_before(h - x - l, n);
}

void vertical_taps_from(const std::uint16_t* const* rows, std::span<const std::uint16_t> weights, std::uint8_t* out,
                        std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t i = first; i < count; ++i) {
        std::int32_t sum = RESTORE_AND_ROUND;
        for (std::uint64_t l = 0; l < weights.size(); ++l) sum += weights[l] * stored(rows[l][i]);
        out[i] = rounded_q16(sum);
    }
}

// The vector forms pair the last row with this constant, weighted so that the
// product is RESTORE_AND_ROUND: the bias and the rounding come with it.
constexpr std::uint16_t RESTORE_VALUE = 16384;
constexpr std::uint16_t RESTORE_WEIGHT = 514;
static_assert(std::int32_t{RESTORE_VALUE} * RESTORE_WEIGHT == RESTORE_AND_ROUND);

// Two 16-bit values side by side in each 32-bit lane, `low` first: the
// operand layout of the signed multiply-add.
__attribute__((target("avx2"))) inline __m256i pair_of(std::uint16_t low, std::uint16_t high) {
    return _mm256_set1_epi32(static_cast<std::int32_t>(std::uint32_t{high} << 16 | low));
}

// 16 bytes widened to u16 lanes and multiplied by one weight.
__attribute__((target("avx2"))) inline __m256i tap(const std::uint8_t* p, __m256i weight) {
    return _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), weight);
}

__attribute__((target("avx2"))) inline __m256i load_row(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Restored multiply-add sums of samples 0-3, 8-11 (`low`) and 4-7, 12-15
// (`high`) as sixteen bytes: packing `low` with `high` restores sample order
// within each 128-bit lane, and the final pack joins the lanes.
__attribute__((target("avx2"))) inline void store_rounded_avx2(std::uint8_t* out, __m256i low, __m256i high) {
    const __m256i words = _mm256_packus_epi32(_mm256_srli_epi32(low, Q16_SHIFT), _mm256_srli_epi32(high, Q16_SHIFT));
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

}  // namespace

void horizontal_5x5_scalar(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                           std::uint64_t channels, const Weights5& weights) {
    horizontal_5x5_from(row, out, first, end, channels, weights);
}

// Each tap's 16 bytes widen to u16 lanes; a product is at most 255 * 256 and
// the sum at most 65280, so the 16-bit multiplies and adds are exact. The sum
// starts at the bias, which flips its top bit.
__attribute__((target("avx2"))) void horizontal_5x5_avx2(const std::uint8_t* row, std::uint16_t* out,
                                                        std::uint64_t first, std::uint64_t end,
                                                        std::uint64_t channels, const Weights5& weights) {
    constexpr std::uint64_t STEP = 16;
    const __m256i w0 = _mm256_set1_epi16(static_cast<short>(weights[0]));
    const __m256i w1 = _mm256_set1_epi16(static_cast<short>(weights[1]));
    const __m256i w2 = _mm256_set1_epi16(static_cast<short>(weights[2]));
    const __m256i w3 = _mm256_set1_epi16(static_cast<short>(weights[3]));
    const __m256i w4 = _mm256_set1_epi16(static_cast<short>(weights[4]));
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(TEMPORARY_BIAS));
    const std::uint64_t c = channels;
    std::uint64_t i = first;
    for (; i + STEP <= end; i += STEP) {
        const std::uint8_t* p = row + i - 2 * c;
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_add_epi16(bias, tap(p, w0)), _mm256_add_epi16(tap(p + c, w1), tap(p + 2 * c, w2))),
            _mm256_add_epi16(tap(p + 3 * c, w3), tap(p + 4 * c, w4)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), sum);
    }
    horizontal_5x5_from(row, out, i, end, channels, weights);
}

void vertical_5x5_scalar(const Rows5& rows, std::uint8_t* out, std::uint64_t count, const Weights5& weights) {
    vertical_5x5_from(rows, out, 0, count, weights);
}

// Rows are interleaved in pairs, (0, 1) and (2, 3), and each pair multiplied
// by its two weights and summed in one signed multiply-add; row 4 pairs with
// the restoring constant. Interleaving puts samples 0-3 and 8-11 in `low`,
// 4-7 and 12-15 in `high`.
__attribute__((target("avx2"))) void vertical_5x5_avx2(const Rows5& rows, std::uint8_t* out, std::uint64_t count,
                                                      const Weights5& weights) {
    constexpr std::uint64_t STEP = 16;
    const __m256i w01 = pair_of(weights[0], weights[1]);
    const __m256i w23 = pair_of(weights[2], weights[3]);
    const __m256i w4 = pair_of(weights[4], RESTORE_WEIGHT);
    const __m256i restore = _mm256_set1_epi16(static_cast<short>(RESTORE_VALUE));
    // Held in locals: the byte stores below could otherwise alias `rows`.
    const std::uint16_t* const r0 = rows[0];
    const std::uint16_t* const r1 = rows[1];
    const std::uint16_t* const r2 = rows[2];
    const std::uint16_t* const r3 = rows[3];
    const std::uint16_t* const r4 = rows[4];
    std::uint64_t i = 0;
    for (; i + STEP <= count; i += STEP) {
        const __m256i t0 = load_row(r0 + i), t1 = load_row(r1 + i), t2 = load_row(r2 + i), t3 = load_row(r3 + i),
                      t4 = load_row(r4 + i);
        const __m256i low = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(t0, t1), w01),
                             _mm256_madd_epi16(_mm256_unpacklo_epi16(t2, t3), w23)),
            _mm256_madd_epi16(_mm256_unpacklo_epi16(t4, restore), w4));
        const __m256i high = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(t0, t1), w01),
                             _mm256_madd_epi16(_mm256_unpackhi_epi16(t2, t3), w23)),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(t4, restore), w4));
        store_rounded_avx2(out + i, low, high);
    }
    vertical_5x5_from(rows, out, i, count, weights);
}

void horizontal_5x5_edges(const std::uint8_t* row, std::uint16_t* out, std::uint64_t width, std::uint64_t channels,
                          const Weights5& weights) {
    const std::uint64_t w = width;
    const std::array<std::array<std::uint64_t, 5>, 4> columns = {{
        {2, 1, 0, 1, 2},
        {1, 0, 1, 2, 3},
        {w - 4, w - 3, w - 2, w - 1, w - 2},
        {w - 3, w - 2, w - 1, w - 2, w - 3},
    }};
    const std::array<std::uint64_t, 4> pixels = {0, 1, w - 2, w - 1};
    for (std::uint64_t e = 0; e < pixels.size(); ++e) {
        for (std::uint64_t c = 0; c < channels; ++c) {
            std::uint32_t sum = 0;
            for (std::uint64_t l = 0; l < 5; ++l) sum += std::uint32_t{weights[l]} * row[columns[e][l] * channels + c];
            out[pixels[e] * channels + c] = to_stored(sum);
        }
    }
}

void horizontal_taps_scalar(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                            std::uint64_t channels, std::span<const std::uint16_t> weights) {
    if (end <= first) return;
    // Tap by tap, starting from the bias; the u16 sums wrap on the way but
    // end exact, since the final value fits. Sample i's tap l reads
    // row[i + (l - h) * channels], and i >= h * channels.
    const std::uint64_t h = weights.size() / 2;
    std::uint16_t* span = out + first;
    const std::uint64_t n = end - first;
    std::fill_n(span, n, TEMPORARY_BIAS);
    for (std::uint64_t l = 0; l < weights.size(); ++l) {
        const std::uint16_t w = weights[l];
        const std::uint8_t* tap = row + (first + l * channels - h * channels);
        for (std::uint64_t j = 0; j < n; ++j) span[j] = static_cast<std::uint16_t>(span[j] + w * tap[j]);
    }
}

__attribute__((target("avx2"))) void horizontal_taps_avx2(const std::uint8_t* row, std::uint16_t* out,
                                                         std::uint64_t first, std::uint64_t end,
                                                         std::uint64_t channels,
                                                         std::span<const std::uint16_t> weights) {
    constexpr std::uint64_t STEP = 16;
    const std::uint64_t k = weights.size();
    if (k > MAX_VECTOR_TAPS || end < first + STEP) {
        horizontal_taps_scalar(row, out, first, end, channels, weights);
        return;
    }
    __m256i w[MAX_VECTOR_TAPS];
    for (std::uint64_t l = 0; l < k; ++l) w[l] = _mm256_set1_epi16(static_cast<short>(weights[l]));
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(TEMPORARY_BIAS));
    const std::uint64_t c = channels;
    const std::uint64_t h = k / 2;
    std::uint64_t i = first;
    for (; i + STEP <= end; i += STEP) {
        const std::uint8_t* p = row + i - h * c;
        __m256i sum = bias;
        for (std::uint64_t l = 0; l < k; ++l) sum = _mm256_add_epi16(sum, tap(p + l * c, w[l]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), sum);
    }
    horizontal_taps_scalar(row, out, i, end, channels, weights);
}

void vertical_taps_scalar(const std::uint16_t* const* rows, std::span<const std::uint16_t> weights, std::uint8_t* out,
                          std::uint64_t count) {
    vertical_taps_from(rows, weights, out, 0, count);
}

// Pairs of rows as in the five-tap form; k is odd, so the last row pairs
// with the restoring constant. Whatever k, the weights sum to 256, so every
// partial sum stays within 256 * 2^15 in magnitude.
__attribute__((target("avx2"))) void vertical_taps_avx2(const std::uint16_t* const* rows,
                                                       std::span<const std::uint16_t> weights, std::uint8_t* out,
                                                       std::uint64_t count) {
    constexpr std::uint64_t STEP = 16;
    const std::uint64_t k = weights.size();
    if (k > MAX_VECTOR_TAPS || k % 2 == 0) {
        vertical_taps_scalar(rows, weights, out, count);
        return;
    }
    const std::uint64_t last = k - 1;
    __m256i pairs[MAX_VECTOR_TAPS / 2];
    for (std::uint64_t l = 0; l < last; l += 2) pairs[l / 2] = pair_of(weights[l], weights[l + 1]);
    const __m256i last_pair = pair_of(weights[last], RESTORE_WEIGHT);
    const __m256i restore = _mm256_set1_epi16(static_cast<short>(RESTORE_VALUE));
    std::uint64_t i = 0;
    for (; i + STEP <= count; i += STEP) {
        const __m256i t_last = load_row(rows[last] + i);
        __m256i low = _mm256_madd_epi16(_mm256_unpacklo_epi16(t_last, restore), last_pair);
        __m256i high = _mm256_madd_epi16(_mm256_unpackhi_epi16(t_last, restore), last_pair);
        for (std::uint64_t l = 0; l < last; l += 2) {
            const __m256i a = load_row(rows[l] + i);
            const __m256i b = load_row(rows[l + 1] + i);
            low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairs[l / 2]));
            high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairs[l / 2]));
        }
        store_rounded_avx2(out + i, low, high);
    }
    vertical_taps_from(rows, weights, out, i, count);
}

void horizontal_reflected(const std::uint8_t* row, std::uint16_t* out, std::uint64_t x, std::uint64_t width,
                          std::uint64_t channels, std::span<const std::uint16_t> weights) {
    const std::uint64_t h = weights.size() / 2;
    std::uint16_t* pixel = out + x * channels;
    std::fill_n(pixel, channels, TEMPORARY_BIAS);
    for (std::uint64_t l = 0; l < weights.size(); ++l) {
        const std::uint16_t w = weights[l];
        const std::uint8_t* source = row + tap_index(x, h, l, width) * channels;
        for (std::uint64_t c = 0; c < channels; ++c) pixel[c] = static_cast<std::uint16_t>(pixel[c] + w * source[c]);
    }
}

void vertical_reflected_row(const std::uint16_t* temporary, std::uint64_t height, std::uint64_t row_samples,
                            std::uint64_t y, std::uint8_t* out, std::span<const std::uint16_t> weights) {
    const std::uint64_t h = weights.size() / 2;
    std::int32_t sums[VERTICAL_CHUNK];
    for (std::uint64_t first = 0; first < row_samples; first += VERTICAL_CHUNK) {
        const std::uint64_t n = std::min(VERTICAL_CHUNK, row_samples - first);
        std::fill_n(sums, n, RESTORE_AND_ROUND);
        for (std::uint64_t l = 0; l < weights.size(); ++l) {
            const std::int32_t w = weights[l];
            const std::uint16_t* tap = temporary + tap_index(y, h, l, height) * row_samples + first;
            for (std::uint64_t j = 0; j < n; ++j) sums[j] += w * stored(tap[j]);
        }
        for (std::uint64_t j = 0; j < n; ++j) out[first + j] = rounded_q16(sums[j]);
    }
}

}  // namespace tessalumen::kernels::blur
