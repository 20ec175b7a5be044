/*
 * Adds the total of each channel of 8-bit RGB pixels, or of one-channel samples, to the caller's
 * running 64-bit sums. Each public entry either runs the scalar helper from index 0, or runs an
 * AVX2 loop over whole blocks of 32 and then passes the index where the blocks stopped to that
 * same helper, which adds the rest. Vector totals build up in four 64-bit lanes per channel and
 * are folded into the sums once, after the block loop, so the scalar tail adds on top of them.
 */
#include "kernels/channel_sums.h"

#include <immintrin.h>

#include "kernels/rgb32_avx2.h"
#include "kernels/rgb_shuffles.h"

namespace tessalumen::kernels::channel_sums {
namespace {

constexpr std::uint64_t RGB = 3;

// Sums pixels first..pixel_count-1 (pixel i at bytes 3i, 3i+1, 3i+2) into locals and adds them to
// sums once; when first >= pixel_count it adds zero.
void add_rgb_from(const std::uint8_t* pixels, std::uint64_t pixel_count, std::uint64_t first,
                  std::array<std::uint64_t, 3>& sums) {
    std::uint64_t red = 0, green = 0, blue = 0;
    for (std::uint64_t i = first; i < pixel_count; ++i) {
        red += pixels[i * RGB];
        green += pixels[i * RGB + 1];
        blue += pixels[i * RGB + 2];
    }
    sums[0] += red;
    sums[1] += green;
    sums[2] += blue;
}

void add_gray_from(const std::uint8_t* samples, std::uint64_t count, std::uint64_t first, std::uint64_t& sum) {
    std::uint64_t total = 0;
    for (std::uint64_t i = first; i < count; ++i) total += samples[i];
    sum += total;
}

// Loads the 16-byte mask and repeats it in both 128-bit halves, so each half gets the same byte
// selection.
__attribute__((target("avx2"))) inline __m256i broadcast(const rgb_shuffles::ByteMask& mask) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask.data())));
}

// Folds four 64-bit lanes: the upper half is added to the lower, then the two remaining lanes are
// added as scalars.
__attribute__((target("avx2"))) inline std::uint64_t lane_total(__m256i sums) {
    const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(pair)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(pair, 1));
}

}  // namespace

void add_rgb_scalar(const std::uint8_t* pixels, std::uint64_t pixel_count, std::array<std::uint64_t, 3>& sums) {
    add_rgb_from(pixels, pixel_count, 0, sums);
}

// 32 pixels per step in the chunk arrangement of rgb32_avx2.h. The selected
// bytes of a channel need no reordering for a sum: psadbw against zero adds
// each group of eight into a 64-bit lane.
__attribute__((target("avx2"))) void add_rgb_avx2(const std::uint8_t* pixels, std::uint64_t pixel_count,
                                                 std::array<std::uint64_t, 3>& sums) {
    // Masks are broadcast once before the loop; masks[k][s] is the selection for channel k from
    // chunk s.
    const auto& select = rgb_shuffles::CHUNK_MASKS.select;
    __m256i masks[3][3];
    for (std::uint64_t k = 0; k < RGB; ++k)
        for (std::uint64_t s = 0; s < 3; ++s) masks[k][s] = broadcast(select[k][s]);
    const __m256i zero = _mm256_setzero_si256();
    __m256i total[3] = {zero, zero, zero};
    std::uint64_t i = 0;
    for (; i + rgb32::PIXELS <= pixel_count; i += rgb32::PIXELS) {
        const rgb32::Chunks chunks = rgb32::load(pixels + i * RGB);
        for (std::uint64_t k = 0; k < RGB; ++k) {
            const __m256i channel = rgb32::select(chunks, masks[k][0], masks[k][1], masks[k][2]);
            // Each 64-bit lane gains the sum of eight selected bytes, at most 8 * 255 = 2040 per
            // step.
            total[k] = _mm256_add_epi64(total[k], _mm256_sad_epu8(channel, zero));
        }
    }
    for (std::uint64_t k = 0; k < RGB; ++k) sums[k] += lane_total(total[k]);
    add_rgb_from(pixels, pixel_count, i, sums);
}

void add_gray_scalar(const std::uint8_t* samples, std::uint64_t count, std::uint64_t& sum) {
    add_gray_from(samples, count, 0, sum);
}

__attribute__((target("avx2"))) void add_gray_avx2(const std::uint8_t* samples, std::uint64_t count,
                                                  std::uint64_t& sum) {
    constexpr std::uint64_t STEP = 32;
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    std::uint64_t i = 0;
    // Example: count = 70 runs blocks at 0 and 32, leaves i = 64, and the scalar tail adds samples
    // 64..69.
    for (; i + STEP <= count; i += STEP) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        total = _mm256_add_epi64(total, _mm256_sad_epu8(x, zero));
    }
    sum += lane_total(total);
    add_gray_from(samples, count, i, sum);
}

}  // namespace tessalumen::kernels::channel_sums
