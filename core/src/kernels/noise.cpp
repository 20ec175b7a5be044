#include "kernels/noise.h"

#include <immintrin.h>

#include <cmath>

#include "kernels/rounding.h"

namespace tessalumen::kernels::noise {
namespace {

constexpr std::uint64_t RGB = 3;

void independent_from(std::uint8_t* bytes, const float* noise, std::uint64_t first, std::uint64_t count, float mean,
                      float std) {
    for (std::uint64_t i = first; i < count; ++i) {
        const float shifted = static_cast<float>(bytes[i]) + mean;
        bytes[i] = round_to_byte(shifted + std * noise[i]);
    }
}

void shared_rgb_from(std::uint8_t* pixels, const float* noise, std::uint64_t first, std::uint64_t pixel_count,
                     float mean, float std) {
    for (std::uint64_t p = first; p < pixel_count; ++p) {
        const float offset = std * noise[p] + mean;
        std::uint8_t* pixel = pixels + p * RGB;
        for (std::uint64_t c = 0; c < RGB; ++c) pixel[c] = round_to_byte(static_cast<float>(pixel[c]) + offset);
    }
}

// `round_to_byte` exactly: the clamped value's floor plus one when its
// fraction (exact, as in the scalar form) is at least one half.
__attribute__((target("avx2"))) inline __m256i rounded_exactly_avx2(__m256 v) {
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256 whole = _mm256_floor_ps(clamped);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(clamped, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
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
    if (std::fabs(mean) <= VECTOR_PARAMETER_LIMIT && std::fabs(std) <= VECTOR_PARAMETER_LIMIT) {
        const __m256 vmean = _mm256_set1_ps(mean);
        const __m256 vstd = _mm256_set1_ps(std);
        for (; i + STEP <= count; i += STEP) {
            const __m256 shifted = _mm256_add_ps(load_eight_bytes_avx2(bytes + i), vmean);
            const __m256 value = _mm256_add_ps(shifted, _mm256_mul_ps(vstd, _mm256_loadu_ps(noise + i)));
            store_eight_bytes_avx2(bytes + i, clamped_floor_half_avx2(value));
        }
    }
    independent_from(bytes, noise, i, count, mean, std);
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
        const __m256 offsets = _mm256_add_ps(_mm256_mul_ps(vstd, _mm256_loadu_ps(noise + p)), vmean);
        std::uint8_t* block = pixels + p * RGB;
        add_offsets_avx2(block, _mm256_permutevar8x32_ps(offsets, first));
        add_offsets_avx2(block + STEP, _mm256_permutevar8x32_ps(offsets, second));
        add_offsets_avx2(block + 2 * STEP, _mm256_permutevar8x32_ps(offsets, third));
    }
    shared_rgb_from(pixels, noise, p, pixel_count, mean, std);
}

}  // namespace tessalumen::kernels::noise
