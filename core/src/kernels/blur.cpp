#include "kernels/blur.h"

#include <immintrin.h>

#include <algorithm>

#include "kernels/border.h"

namespace tessalumen::kernels::blur {
namespace {

// Adding half of 2^16 before the shift rounds the double-Q8 sum half up.
constexpr std::uint32_t ROUNDING_HALF = 1u << 15;
constexpr unsigned Q16_SHIFT = 16;
constexpr std::uint32_t BYTE_MAX = 255;

// Vertical sums are taken over this many samples at a time in a stack
// accumulator, so that the tap rows are reflected once per chunk.
constexpr std::uint64_t VERTICAL_CHUNK = 256;

// The Q16 sum of one sample as a byte.
inline std::uint8_t rounded_q16(std::uint32_t sum) {
    return static_cast<std::uint8_t>(std::min(BYTE_MAX, (sum + ROUNDING_HALF) >> Q16_SHIFT));
}

void horizontal_5x5_from(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                         std::uint64_t channels, const Weights5& w) {
    const std::uint64_t c = channels;
    for (std::uint64_t i = first; i < end; ++i) {
        const std::uint8_t* p = row + i;
        const std::uint32_t sum = w[0] * p[-2 * static_cast<std::int64_t>(c)] +
                                  w[1] * p[-static_cast<std::int64_t>(c)] + w[2] * p[0] + w[3] * p[c] +
                                  w[4] * p[2 * c];
        out[i] = static_cast<std::uint16_t>(sum);
    }
}

void vertical_5x5_from(const Rows5& rows, std::uint8_t* out, std::uint64_t first, std::uint64_t count,
                       const Weights5& w) {
    for (std::uint64_t i = first; i < count; ++i) {
        const std::uint32_t sum = std::uint32_t{w[0]} * rows[0][i] + std::uint32_t{w[1]} * rows[1][i] +
                                  std::uint32_t{w[2]} * rows[2][i] + std::uint32_t{w[3]} * rows[3][i] +
                                  std::uint32_t{w[4]} * rows[4][i];
        out[i] = rounded_q16(sum);
    }
}

// The reflect-101 index of coordinate x - h + l on an axis of n.
inline std::uint64_t tap_index(std::uint64_t x, std::uint64_t h, std::uint64_t l, std::uint64_t n) {
    // x + l >= h: the coordinate is not negative.
    if (x + l >= h) return border::reflect101_at(x + l - h, n);
    return border::reflect101_before(h - x - l, n);
}

}  // namespace

void horizontal_5x5_scalar(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                           std::uint64_t channels, const Weights5& weights) {
    horizontal_5x5_from(row, out, first, end, channels, weights);
}

// Each tap's 16 bytes widen to u16 lanes; a product is at most 255 * 256 and
// the sum at most 65280, so the 16-bit multiplies and adds are exact.
__attribute__((target("avx2"))) void horizontal_5x5_avx2(const std::uint8_t* row, std::uint16_t* out,
                                                        std::uint64_t first, std::uint64_t end,
                                                        std::uint64_t channels, const Weights5& weights) {
    constexpr std::uint64_t STEP = 16;
    __m256i w[5];
    for (std::uint64_t l = 0; l < 5; ++l) w[l] = _mm256_set1_epi16(static_cast<short>(weights[l]));
    const std::uint64_t c = channels;
    std::uint64_t i = first;
    for (; i + STEP <= end; i += STEP) {
        const std::uint8_t* p = row + i - 2 * c;
        __m256i sum = _mm256_setzero_si256();
        for (std::uint64_t l = 0; l < 5; ++l) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + l * c));
            sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(bytes), w[l]));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), sum);
    }
    horizontal_5x5_from(row, out, i, end, channels, weights);
}

void vertical_5x5_scalar(const Rows5& rows, std::uint8_t* out, std::uint64_t count, const Weights5& weights) {
    vertical_5x5_from(rows, out, 0, count, weights);
}

// The 32-bit products come from the low and high halves of the 16-bit
// multiply, interleaved: lanes 0-3 and 8-11 in `low`, 4-7 and 12-15 in
// `high`. Packing `low` with `high` restores sample order within each
// 128-bit lane, and the final pack joins the two lanes.
__attribute__((target("avx2"))) void vertical_5x5_avx2(const Rows5& rows, std::uint8_t* out, std::uint64_t count,
                                                      const Weights5& weights) {
    constexpr std::uint64_t STEP = 16;
    __m256i w[5];
    for (std::uint64_t l = 0; l < 5; ++l) w[l] = _mm256_set1_epi16(static_cast<short>(weights[l]));
    const __m256i half = _mm256_set1_epi32(static_cast<int>(ROUNDING_HALF));
    std::uint64_t i = 0;
    for (; i + STEP <= count; i += STEP) {
        __m256i low = half;
        __m256i high = half;
        for (std::uint64_t l = 0; l < 5; ++l) {
            const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[l] + i));
            const __m256i product_low = _mm256_mullo_epi16(t, w[l]);
            const __m256i product_high = _mm256_mulhi_epu16(t, w[l]);
            low = _mm256_add_epi32(low, _mm256_unpacklo_epi16(product_low, product_high));
            high = _mm256_add_epi32(high, _mm256_unpackhi_epi16(product_low, product_high));
        }
        const __m256i words = _mm256_packus_epi32(_mm256_srli_epi32(low, Q16_SHIFT), _mm256_srli_epi32(high, Q16_SHIFT));
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    vertical_5x5_from(rows, out, i, count, weights);
}

void horizontal_reflected(const std::uint8_t* row, std::uint16_t* out, std::uint64_t x, std::uint64_t width,
                          std::uint64_t channels, std::span<const std::uint16_t> weights) {
    const std::uint64_t h = weights.size() / 2;
    for (std::uint64_t c = 0; c < channels; ++c) {
        std::uint32_t sum = 0;
        for (std::uint64_t l = 0; l < weights.size(); ++l)
            sum += std::uint32_t{weights[l]} * row[tap_index(x, h, l, width) * channels + c];
        out[x * channels + c] = static_cast<std::uint16_t>(sum);
    }
}

void horizontal_row(const std::uint8_t* row, std::uint16_t* out, std::uint64_t width, std::uint64_t channels,
                    std::span<const std::uint16_t> weights) {
    const std::uint64_t h = weights.size() / 2;
    // Pixels [h, width - h) have every tap inside the row.
    const std::uint64_t inner_first = std::min(h, width);
    const std::uint64_t inner_end = width > 2 * h ? width - h : inner_first;
    for (std::uint64_t x = 0; x < inner_first; ++x) horizontal_reflected(row, out, x, width, channels, weights);
    if (inner_end > inner_first) {
        // Tap by tap over the inner samples; the u16 sums wrap on the way but
        // end exact, since the final value fits. Inner sample i's tap l reads
        // row[i + (l - h) * channels], and i >= h * channels.
        std::uint16_t* inner = out + inner_first * channels;
        const std::uint64_t n = (inner_end - inner_first) * channels;
        std::fill_n(inner, n, std::uint16_t{0});
        for (std::uint64_t l = 0; l < weights.size(); ++l) {
            const std::uint16_t w = weights[l];
            const std::uint8_t* tap = row + l * channels;
            for (std::uint64_t j = 0; j < n; ++j) inner[j] = static_cast<std::uint16_t>(inner[j] + w * tap[j]);
        }
    }
    for (std::uint64_t x = inner_end; x < width; ++x) horizontal_reflected(row, out, x, width, channels, weights);
}

void vertical_row(const std::uint16_t* temporary, std::uint64_t height, std::uint64_t row_samples, std::uint64_t y,
                  std::uint8_t* out, std::span<const std::uint16_t> weights) {
    const std::uint64_t h = weights.size() / 2;
    std::uint32_t sums[VERTICAL_CHUNK];
    for (std::uint64_t first = 0; first < row_samples; first += VERTICAL_CHUNK) {
        const std::uint64_t n = std::min(VERTICAL_CHUNK, row_samples - first);
        std::fill_n(sums, n, 0u);
        for (std::uint64_t l = 0; l < weights.size(); ++l) {
            const std::uint32_t w = weights[l];
            const std::uint16_t* tap = temporary + tap_index(y, h, l, height) * row_samples + first;
            for (std::uint64_t j = 0; j < n; ++j) sums[j] += w * tap[j];
        }
        for (std::uint64_t j = 0; j < n; ++j) out[first + j] = rounded_q16(sums[j]);
    }
}

}  // namespace tessalumen::kernels::blur
