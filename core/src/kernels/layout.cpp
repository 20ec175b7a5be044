/*
 * Moves interleaved 8-bit RGB pixels into three planes, and turns bytes into f32 as x times a
 * per-channel scale plus an offset, written either into planes or in the interleaved order, with a
 * one-channel variant. Each vector form handles whole blocks, then passes the index where it
 * stopped to a scalar _from loop with the same formula, which finishes the tail. The scalar entry
 * points are those loops started at 0. Byte shuffles come from the shared mask tables, and scale
 * and offset come from normalize_constants.
 */
#include "kernels/layout.h"

#include <immintrin.h>

#include "kernels/rgb32_avx2.h"
#include "kernels/rgb_shuffles.h"

namespace tessalumen::kernels::layout {
namespace {

constexpr std::uint64_t RGB = 3;

using rgb_shuffles::ByteMask;
// The SSSE3 and AVX2 deinterleaves read the same mask tables.
constexpr const rgb_shuffles::ChunkMasks& DEINTERLEAVE_MASKS = rgb_shuffles::CHUNK_MASKS;
constexpr const rgb_shuffles::EightPixelMasks& EIGHT_PIXEL_MASKS = rgb_shuffles::EIGHT_PIXEL_MASKS;

inline __m128i load_mask(const ByteMask& mask) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask.data()));
}

// A 256-bit byte shuffle works within each 128-bit lane, so the 16-byte mask is repeated in both
// lanes.
__attribute__((target("avx2"))) inline __m256i broadcast(const ByteMask& mask) {
    return _mm256_broadcastsi128_si256(load_mask(mask));
}


// The three planes of dst are pixel_count bytes apart, so dst must hold 3 pixel_count bytes.
// Starting at `first` lets a vector form resume at its tail while keeping the same plane offsets.
void hwc_u8_to_chw_from(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t pixel_count, std::uint64_t first) {
    std::uint8_t* red = dst;
    std::uint8_t* green = dst + pixel_count;
    std::uint8_t* blue = dst + 2 * pixel_count;
    for (std::uint64_t i = first; i < pixel_count; ++i) {
        red[i] = src[i * RGB];
        green[i] = src[i * RGB + 1];
        blue[i] = src[i * RGB + 2];
    }
}

void normalize_hwc_to_chw_from(const std::uint8_t* src, float* dst, std::uint64_t pixel_count, std::uint64_t first,
                               const NormalizeConstants& k) {
    float* red = dst;
    float* green = dst + pixel_count;
    float* blue = dst + 2 * pixel_count;
    for (std::uint64_t i = first; i < pixel_count; ++i) {
        red[i] = static_cast<float>(src[i * RGB]) * k.scale[0] + k.offset[0];
        green[i] = static_cast<float>(src[i * RGB + 1]) * k.scale[1] + k.offset[1];
        blue[i] = static_cast<float>(src[i * RGB + 2]) * k.scale[2] + k.offset[2];
    }
}

// Sample i belongs to channel i mod 3, counted from src, so src must start on a pixel. Using the
// absolute index keeps the channel right when a vector form hands over partway through.
void normalize_hwc_from(const std::uint8_t* src, float* dst, std::uint64_t sample_count, std::uint64_t first,
                        const NormalizeConstants& k) {
    for (std::uint64_t i = first; i < sample_count; ++i) {
        const std::uint64_t c = i % RGB;
        dst[i] = static_cast<float>(src[i]) * k.scale[c] + k.offset[c];
    }
}

}  // namespace

// With scale = 1 / (max std) and offset = -mean / std, x scale + offset equals (x / max - mean) /
// std. Example: max 255, mean 0.5 and std 0.25 give scale 1 / 63.75 and offset -2, so 255 maps to
// 4 - 2 = 2 and 0 maps to -2.
NormalizeConstants normalize_constants(const std::array<float, 3>& mean, const std::array<float, 3>& std,
                                       float max_pixel_value) {
    NormalizeConstants constants{};
    for (std::uint64_t c = 0; c < RGB; ++c) {
        const float range = max_pixel_value * std[c];
        constants.scale[c] = 1.0f / range;
        constants.offset[c] = (-mean[c]) / std[c];
    }
    return constants;
}

void hwc_u8_to_chw_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t pixel_count) {
    hwc_u8_to_chw_from(src, dst, pixel_count, 0);
}

// 16 pixels fill three 16-byte chunks. Position j of chunk s holds byte 16 s + j, of channel (16 s
// + j) mod 3; since 16 mod 3 = 1, the three chunks hold all three channels at every position. At
// position 0, for example, they hold the red of pixel 0, the green of pixel 5 and the blue of
// pixel 10. ANDing each chunk with its select mask and ORing the results gathers a channel's 16
// bytes out of order, and order[k] sorts them by pixel.
__attribute__((target("ssse3"))) void hwc_u8_to_chw_ssse3(const std::uint8_t* src, std::uint8_t* dst,
                                                         std::uint64_t pixel_count) {
    constexpr std::uint64_t STEP = 16;
    __m128i select[3][3];
    __m128i order[3];
    for (std::uint64_t k = 0; k < 3; ++k) {
        for (std::uint64_t s = 0; s < 3; ++s) select[k][s] = load_mask(DEINTERLEAVE_MASKS.select[k][s]);
        order[k] = load_mask(DEINTERLEAVE_MASKS.order[k]);
    }
    std::uint64_t i = 0;
    for (; i + STEP <= pixel_count; i += STEP) {
        const std::uint8_t* block = src + i * RGB;
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
        const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32));
        for (std::uint64_t k = 0; k < 3; ++k) {
            const __m128i scrambled = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(c0, select[k][0]), _mm_and_si128(c1, select[k][1])),
                _mm_and_si128(c2, select[k][2]));
            // Plane k starts at k pixel_count; each step writes 16 bytes to each plane.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * pixel_count + i),
                             _mm_shuffle_epi8(scrambled, order[k]));
        }
    }
    // Fewer than 16 pixels remain here; the scalar loop finishes them from index i.
    hwc_u8_to_chw_from(src, dst, pixel_count, i);
}

// Pixels 0-15 of a 32-pixel step go to the low lanes and pixels 16-31 to the
// high lanes (rgb32_avx2.h), so the in-lane masks of the SSSE3 form
// deinterleave both halves at once and each plane's 32 bytes come out in order.
__attribute__((target("avx2"))) void hwc_u8_to_chw_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                       std::uint64_t pixel_count) {
    constexpr std::uint64_t STEP = rgb32::PIXELS;
    const auto& m = DEINTERLEAVE_MASKS;
    const __m256i r0 = broadcast(m.select[0][0]), r1 = broadcast(m.select[0][1]), r2 = broadcast(m.select[0][2]);
    const __m256i g0 = broadcast(m.select[1][0]), g1 = broadcast(m.select[1][1]), g2 = broadcast(m.select[1][2]);
    const __m256i b0 = broadcast(m.select[2][0]), b1 = broadcast(m.select[2][1]), b2 = broadcast(m.select[2][2]);
    const __m256i red_order = broadcast(m.order[0]);
    const __m256i green_order = broadcast(m.order[1]);
    const __m256i blue_order = broadcast(m.order[2]);
    std::uint8_t* red = dst;
    std::uint8_t* green = dst + pixel_count;
    std::uint8_t* blue = dst + 2 * pixel_count;
    std::uint64_t i = 0;
    for (; i + STEP <= pixel_count; i += STEP) {
        // Reads 96 bytes, the 32 pixels of this step.
        const rgb32::Chunks chunks = rgb32::load(src + i * RGB);
        const __m256i r = rgb32::select(chunks, r0, r1, r2);
        const __m256i g = rgb32::select(chunks, g0, g1, g2);
        const __m256i b = rgb32::select(chunks, b0, b1, b2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(red + i), _mm256_shuffle_epi8(r, red_order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(green + i), _mm256_shuffle_epi8(g, green_order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(blue + i), _mm256_shuffle_epi8(b, blue_order));
    }
    // Fewer than 32 pixels remain; the scalar loop finishes them.
    hwc_u8_to_chw_from(src, dst, pixel_count, i);
}

void normalize_hwc_to_chw_scalar(const std::uint8_t* src, float* dst, std::uint64_t pixel_count,
                                 const NormalizeConstants& constants) {
    normalize_hwc_to_chw_from(src, dst, pixel_count, 0, constants);
}

__attribute__((target("avx2"))) void normalize_hwc_to_chw_avx2(const std::uint8_t* src, float* dst,
                                                              std::uint64_t pixel_count,
                                                              const NormalizeConstants& k) {
    constexpr std::uint64_t STEP = 8;
    const __m128i rg0 = load_mask(EIGHT_PIXEL_MASKS.red_green[0]);
    const __m128i rg1 = load_mask(EIGHT_PIXEL_MASKS.red_green[1]);
    const __m128i b0 = load_mask(EIGHT_PIXEL_MASKS.blue[0]);
    const __m128i b1 = load_mask(EIGHT_PIXEL_MASKS.blue[1]);
    const __m256 scale[3] = {_mm256_set1_ps(k.scale[0]), _mm256_set1_ps(k.scale[1]), _mm256_set1_ps(k.scale[2])};
    const __m256 offset[3] = {_mm256_set1_ps(k.offset[0]), _mm256_set1_ps(k.offset[1]), _mm256_set1_ps(k.offset[2])};
    float* planes[3] = {dst, dst + pixel_count, dst + 2 * pixel_count};
    std::uint64_t i = 0;
    for (; i + STEP <= pixel_count; i += STEP) {
        const std::uint8_t* block = src + i * RGB;
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        // Eight pixels take 24 bytes. c0 holds the first 16, and c1 loads only the next 8, so a
        // step reads nothing past its own pixels.
        const __m128i c1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 16));
        // As bytes[] below reads them, red_green ends with the 8 reds in its low half and the 8
        // greens in its high half, and blue with the 8 blues in its low half.
        const __m128i red_green = _mm_or_si128(_mm_shuffle_epi8(c0, rg0), _mm_shuffle_epi8(c1, rg1));
        const __m128i blue = _mm_or_si128(_mm_shuffle_epi8(c0, b0), _mm_shuffle_epi8(c1, b1));
        const __m128i bytes[3] = {red_green, _mm_srli_si128(red_green, 8), blue};
        for (std::uint64_t c = 0; c < 3; ++c) {
            // The widening reads only the low 8 bytes. Multiply and add are separate instructions,
            // each rounded, as the scalar loop writes x scale + offset.
            const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes[c]));
            const __m256 normalized = _mm256_add_ps(_mm256_mul_ps(values, scale[c]), offset[c]);
            _mm256_storeu_ps(planes[c] + i, normalized);
        }
    }
    // Fewer than 8 pixels remain; the scalar loop finishes them with the same constants.
    normalize_hwc_to_chw_from(src, dst, pixel_count, i, k);
}

void normalize_hwc_scalar(const std::uint8_t* src, float* dst, std::uint64_t sample_count,
                          const NormalizeConstants& constants) {
    normalize_hwc_from(src, dst, sample_count, 0, constants);
}

__attribute__((target("avx2"))) void normalize_hwc_avx2(const std::uint8_t* src, float* dst,
                                                       std::uint64_t sample_count, const NormalizeConstants& k) {
    constexpr std::uint64_t STEP = 8;
    // Step j of every 24 samples starts at channel (8 j) mod 3: 0, 2, 1.
    __m256 scale[3];
    __m256 offset[3];
    // Since lcm(8, 3) = 24, three 8-sample steps cover whole pixels. So three scale and offset
    // vectors, with lane t of phase p holding channel (8 p + t) mod 3, repeat in order. Example:
    // phase 1, lane 0 is sample 8, which is channel 2.
    for (std::uint64_t phase = 0; phase < 3; ++phase) {
        alignas(32) float s[STEP];
        alignas(32) float o[STEP];
        for (std::uint64_t t = 0; t < STEP; ++t) {
            const std::uint64_t c = (phase * STEP + t) % RGB;
            s[t] = k.scale[c];
            o[t] = k.offset[c];
        }
        scale[phase] = _mm256_load_ps(s);
        offset[phase] = _mm256_load_ps(o);
    }
    std::uint64_t i = 0;
    // Phase 0 at i = 0 assumes src starts on a red sample, as the scalar loop's i mod 3 does.
    std::uint64_t phase = 0;
    for (; i + STEP <= sample_count; i += STEP) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_mul_ps(values, scale[phase]), offset[phase]));
        phase = phase == 2 ? 0 : phase + 1;
    }
    // The tail resumes at i; normalize_hwc_from derives each channel from the absolute index, so
    // it needs no phase.
    normalize_hwc_from(src, dst, sample_count, i, k);
}

// Computes x scale - mean_over_std. The 8-sample blocks and the tail loop evaluate the same
// expression, so splitting the range changes no result.
void normalize_gray(const std::uint8_t* src, float* dst, std::uint64_t sample_count, float scale,
                    float mean_over_std) {
    constexpr std::uint64_t STEP = 8;
    std::uint64_t i = 0;
    for (; i + STEP <= sample_count; i += STEP)
        for (std::uint64_t t = 0; t < STEP; ++t)
            dst[i + t] = static_cast<float>(src[i + t]) * scale - mean_over_std;
    for (; i < sample_count; ++i) dst[i] = static_cast<float>(src[i]) * scale - mean_over_std;
}

}  // namespace tessalumen::kernels::layout
