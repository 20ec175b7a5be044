/*
 * Adds Gaussian noise in f32 to 8-bit samples in place, with one deviate per byte or one per RGB
 * pixel, and runs the ziggurat's first inside test over a block of 64-bit words. Each AVX2 form
 * handles whole steps of 4 or 8 and passes the index it reached to the matching `_from` loop,
 * which finishes from there with the scalar arithmetic. The scalar forms round with
 * `round_to_byte`. The shared-RGB vector form reproduces that rounding exactly through
 * `rounded_exactly_avx2`.
 */
#include "kernels/noise.h"

#include <immintrin.h>

#include <bit>
#include <cmath>

#include "kernels/rounding.h"

namespace tessalumen::kernels::noise {
namespace {

constexpr std::uint64_t RGB = 3;

// Starts at `first` so a vector form can hand over its tail. `b + mean` is formed before `std * z`
// is added, the order noise.h requires.
void independent_from(std::uint8_t* bytes, const float* noise, std::uint64_t first, std::uint64_t count, float mean,
                      float std) {
    for (std::uint64_t i = first; i < count; ++i) {
        const float shifted = static_cast<float>(bytes[i]) + mean;
        bytes[i] = round_to_byte(shifted + std * noise[i]);
    }
}

// One offset per pixel, `std * z + mean`, is added to each of its three samples. The noise is
// indexed by pixel and the bytes by p * 3.
void shared_rgb_from(std::uint8_t* pixels, const float* noise, std::uint64_t first, std::uint64_t pixel_count,
                     float mean, float std) {
    for (std::uint64_t p = first; p < pixel_count; ++p) {
        const float offset = std * noise[p] + mean;
        std::uint8_t* pixel = pixels + p * RGB;
        for (std::uint64_t c = 0; c < RGB; ++c) pixel[c] = round_to_byte(static_cast<float>(pixel[c]) + offset);
    }
}

constexpr std::uint64_t LAYER_MASK = 0xff;
constexpr unsigned MANTISSA_SHIFT = 12;
// With the mantissa bits this is a double in [2, 4); minus 3 it is in [-1, 1).
constexpr std::uint64_t TWO_BITS = 0x4000000000000000ull;
constexpr double THREE = 3.0;

// Returns the index of the first word that falls outside, or `count`. For example, if words 0 to 2
// are inside and word 3 is not, it writes out[0..2] and returns 3.
std::uint64_t ziggurat_inside_from(const std::uint64_t* words, std::uint64_t first, std::uint64_t count,
                                   const double* layer_edges, float* out) {
    for (std::uint64_t j = first; j < count; ++j) {
        const std::uint64_t word = words[j];
        const std::uint64_t i = word & LAYER_MASK;
        // The right shift drops the low 12 bits, which include the eight layer bits, and clears
        // the top 12. The OR then supplies the exponent, so u uses no bit of the layer index.
        const double u = std::bit_cast<double>((word >> MANTISSA_SHIFT) | TWO_BITS) - THREE;
        const double x = u * layer_edges[i];
        // Written as a negated `<` so that a NaN product counts as outside and ends the run.
        if (!(std::fabs(x) < layer_edges[i + 1])) return j;
        out[j] = static_cast<float>(x);
    }
    return count;
}

// `round_to_byte` exactly: the clamped value's floor plus one when its
// fraction (exact, as in the scalar form) is at least one half.
__attribute__((target("avx2"))) inline __m256i rounded_exactly_avx2(__m256 v) {
    // `max(v, 0)` with v as the first operand yields 0 for a NaN v, the same result as the scalar
    // form.
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256 whole = _mm256_floor_ps(clamped);
    // The clamped value is never negative, so rounding half away from zero means rounding half up.
    // For example, 2.5 has whole part 2 and fraction 0.5, so `up` is set and the result is 3.
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(clamped, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    // The sum is a whole number in 0..255, so the truncating conversion is exact.
    return _mm256_cvttps_epi32(_mm256_add_ps(whole, _mm256_and_ps(up, _mm256_set1_ps(1.0f))));
}

// Eight samples plus their offsets, rounded exactly, stored back.
__attribute__((target("avx2"))) inline void add_offsets_avx2(std::uint8_t* samples, __m256 offsets) {
    store_eight_bytes_avx2(samples, rounded_exactly_avx2(_mm256_add_ps(load_eight_bytes_avx2(samples), offsets)));
}

}  // namespace

void apply_independent_scalar(std::uint8_t* bytes, const float* noise, std::uint64_t count, float mean, float std) {
    independent_from(bytes, noise, 0, count, mean, std);
}

__attribute__((target("avx2"))) void apply_independent_avx2(std::uint8_t* bytes, const float* noise,
                                                           std::uint64_t count, float mean, float std) {
    constexpr std::uint64_t STEP = 8;
    std::uint64_t i = 0;
    // Outside the limit `i` stays 0, and the whole range goes to the scalar loop.
    if (std::fabs(mean) <= VECTOR_PARAMETER_LIMIT && std::fabs(std) <= VECTOR_PARAMETER_LIMIT) {
        const __m256 vmean = _mm256_set1_ps(mean);
        const __m256 vstd = _mm256_set1_ps(std);
        for (; i + STEP <= count; i += STEP) {
            const __m256 shifted = _mm256_add_ps(load_eight_bytes_avx2(bytes + i), vmean);
            const __m256 value = _mm256_add_ps(shifted, _mm256_mul_ps(vstd, _mm256_loadu_ps(noise + i)));
            store_eight_bytes_avx2(bytes + i, clamped_floor_half_avx2(value));
        }
    }
    // Finishes the count % 8 remaining bytes, or all of them when the vector loop was skipped.
    independent_from(bytes, noise, i, count, mean, std);
}

std::uint64_t ziggurat_inside_scalar(const std::uint64_t* words, std::uint64_t count, const double* layer_edges,
                                     float* out) {
    return ziggurat_inside_from(words, 0, count, layer_edges, out);
}

__attribute__((target("avx2"))) std::uint64_t ziggurat_inside_avx2(const std::uint64_t* words, std::uint64_t count,
                                                                  const double* layer_edges, float* out) {
    constexpr std::uint64_t STEP = 4;
    constexpr int ALL_INSIDE = 0xf;
    const __m256i two = _mm256_set1_epi64x(static_cast<long long>(TWO_BITS));
    const __m256d three = _mm256_set1_pd(THREE);
    // This mask clears only the sign bit, so the AND gives |x|.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffll));
    std::uint64_t j = 0;
    for (; j + STEP <= count; j += STEP) {
        // (X[i], X[i + 1]) of each word, then the X[i] and the X[i + 1] of all four.
        const auto edges = [&](std::uint64_t k) { return _mm_loadu_pd(layer_edges + (words[j + k] & LAYER_MASK)); };
        // Each 16-byte load reads X[i] and X[i + 1] together. Because i is at most 255, the second
        // value is at most X[256], the last entry of the table.
        const __m128d e0 = edges(0), e1 = edges(1), e2 = edges(2), e3 = edges(3);
        // The low halves place X[i] of words 0 and 1 in the low lane and X[i] of words 2 and 3 in
        // the high lane, keeping word order.
        const __m256d edge = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpacklo_pd(e0, e1)),
                                                  _mm_unpacklo_pd(e2, e3), 1);
        const __m256d next_edge = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpackhi_pd(e0, e1)),
                                                       _mm_unpackhi_pd(e2, e3), 1);
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + j));
        const __m256d u =
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, MANTISSA_SHIFT), two)), three);
        const __m256d x = _mm256_mul_pd(u, edge);
        const __m256d inside = _mm256_cmp_pd(_mm256_and_pd(x, magnitude), next_edge, _CMP_LT_OQ);
        // All four values are stored before the test. Entries past the returned count may
        // therefore hold values, as the header allows.
        _mm_storeu_ps(out + j, _mm256_cvtpd_ps(x));
        const int mask = _mm256_movemask_pd(inside);
        // `countr_one` counts the words that were inside before the first outside one. For
        // example, mask 0b1011 gives 2, so the result is j + 2.
        if (mask != ALL_INSIDE) return j + static_cast<std::uint64_t>(std::countr_one(static_cast<unsigned>(mask)));
    }
    return ziggurat_inside_from(words, j, count, layer_edges, out);
}

void apply_shared_rgb_scalar(std::uint8_t* pixels, const float* noise, std::uint64_t pixel_count, float mean,
                             float std) {
    shared_rgb_from(pixels, noise, 0, pixel_count, mean, std);
}

// Each pixel's offset is spread over its three samples with lane
// permutations: 24 samples take offsets of pixels 0 0 0 1 1 1 2 2 | 2 3 3 3
// 4 4 4 5 | 5 5 6 6 6 7 7 7.
__attribute__((target("avx2"))) void apply_shared_rgb_avx2(std::uint8_t* pixels, const float* noise,
                                                          std::uint64_t pixel_count, float mean, float std) {
    constexpr std::uint64_t STEP = 8;
    const __m256i first = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
    const __m256i second = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
    const __m256i third = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    const __m256 vmean = _mm256_set1_ps(mean);
    const __m256 vstd = _mm256_set1_ps(std);
    std::uint64_t p = 0;
    for (; p + STEP <= pixel_count; p += STEP) {
        // The offsets of eight pixels are computed as `std * z + mean`, the order the scalar
        // shared form uses.
        const __m256 offsets = _mm256_add_ps(_mm256_mul_ps(vstd, _mm256_loadu_ps(noise + p)), vmean);
        // The 24 bytes of the block are handled as three runs of eight samples. Each run gets its
        // permuted offsets.
        std::uint8_t* block = pixels + p * RGB;
        add_offsets_avx2(block, _mm256_permutevar8x32_ps(offsets, first));
        add_offsets_avx2(block + STEP, _mm256_permutevar8x32_ps(offsets, second));
        add_offsets_avx2(block + 2 * STEP, _mm256_permutevar8x32_ps(offsets, third));
    }
    // The scalar loop handles the pixel_count % 8 remaining pixels.
    shared_rgb_from(pixels, noise, p, pixel_count, mean, std);
}

}  // namespace tessalumen::kernels::noise
