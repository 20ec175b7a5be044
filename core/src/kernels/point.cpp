#include "kernels/point.h"

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "kernels/rgb32_avx2.h"
#include "kernels/rgb_shuffles.h"

namespace tessalumen::kernels::point {
namespace {

constexpr std::uint64_t RGB = 3;
constexpr std::uint64_t WORD = 8;
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;

// Weights of the gray value: 77 + 150 + 29 = 256, so 256 y <= 256 * 255 + 128
// and every intermediate fits in 16 bits.
constexpr std::uint32_t RED_WEIGHT = 77, GREEN_WEIGHT = 150, BLUE_WEIGHT = 29, GRAY_ROUNDING = 128;
constexpr int GRAY_SHIFT = 8;

// A destination starting inside the source, after its first byte, must be
// written from the end so that no source byte is overwritten before it is read.
bool runs_backward(const std::uint8_t* src, const std::uint8_t* dst, std::uint64_t count) {
    const auto s = reinterpret_cast<std::uintptr_t>(src);
    const auto d = reinterpret_cast<std::uintptr_t>(dst);
    return d > s && d - s < count;
}

// The three maps as one: (x ^ (x >= threshold ? flip : 0)) & keep.
struct UnifiedMap {
    std::uint8_t threshold, flip, keep;
};

UnifiedMap unified(ByteMapMode mode, std::uint8_t parameter) {
    switch (mode) {
        case ByteMapMode::Invert: return {0, 0xFF, 0xFF};
        case ByteMapMode::Solarize: return {parameter, 0xFF, 0xFF};
        case ByteMapMode::Posterize: return {0, 0, posterize_mask(parameter)};
    }
    return {0, 0, 0xFF};
}

std::uint8_t map_byte(std::uint8_t x, const UnifiedMap& m) {
    return static_cast<std::uint8_t>((x ^ (x >= m.threshold ? m.flip : 0)) & m.keep);
}

// Applies `word` to each whole 8-byte word (read completely before it is
// written) and `byte` to the remaining bytes, in the direction that keeps
// overlapping buffers correct.
template <class Word, class Byte>
void map_words(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, Word&& word, Byte&& byte) {
    const std::uint64_t whole = count - count % WORD;
    const auto one_word = [&](std::uint64_t i) {
        std::uint64_t x = 0;
        std::memcpy(&x, src + i, WORD);
        x = word(x);
        std::memcpy(dst + i, &x, WORD);
    };
    if (!runs_backward(src, dst, count)) {
        for (std::uint64_t i = 0; i < whole; i += WORD) one_word(i);
        for (std::uint64_t i = whole; i < count; ++i) dst[i] = byte(src[i]);
    } else {
        for (std::uint64_t i = count; i > whole;) --i, dst[i] = byte(src[i]);
        for (std::uint64_t i = whole; i > 0;) i -= WORD, one_word(i);
    }
}

std::uint8_t solarize_byte(std::uint8_t x, std::uint8_t threshold) {
    return x >= threshold ? static_cast<std::uint8_t>(255 - x) : x;
}

void grayscale_from(std::uint8_t* pixels, std::uint64_t pixel_count, std::uint64_t first) {
    for (std::uint64_t i = first; i < pixel_count; ++i) {
        std::uint8_t* p = pixels + i * RGB;
        const std::uint32_t y = (RED_WEIGHT * p[0] + GREEN_WEIGHT * p[1] + BLUE_WEIGHT * p[2] + GRAY_ROUNDING) >>
                                GRAY_SHIFT;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(y);
    }
}

// Sixteen gray values (bytes 0-15 of a lane) spread over three 16-byte chunks
// of interleaved pixels: chunk s byte j repeats gray value (16 s + j) / 3.
using ReplicateMasks = std::array<rgb_shuffles::ByteMask, 3>;
constexpr ReplicateMasks make_replicate_masks() {
    ReplicateMasks masks{};
    for (std::uint64_t s = 0; s < 3; ++s)
        for (std::uint64_t j = 0; j < 16; ++j) masks[s][j] = static_cast<std::uint8_t>((16 * s + j) / 3);
    return masks;
}
constexpr ReplicateMasks REPLICATE_MASKS = make_replicate_masks();

__attribute__((target("avx2"))) inline __m256i broadcast(const rgb_shuffles::ByteMask& mask) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask.data())));
}

__attribute__((target("avx2"))) inline __m128i lane(__m256i bytes, int half) {
    return half == 0 ? _mm256_castsi256_si128(bytes) : _mm256_extracti128_si256(bytes, 1);
}

// 16-bit products of sixteen channel bytes (in pixel order) with their weight.
__attribute__((target("avx2"))) inline __m256i weighted(__m128i bytes, __m256i weight) {
    return _mm256_mullo_epi16(_mm256_cvtepu8_epi16(bytes), weight);
}

struct Avx2Map {
    __m256i threshold, flip, keep;
};

__attribute__((target("avx2"))) inline __m256i map_block(__m256i x, const Avx2Map& m) {
    const __m256i at_least = _mm256_cmpeq_epi8(_mm256_max_epu8(x, m.threshold), x);
    return _mm256_and_si256(_mm256_xor_si256(x, _mm256_and_si256(at_least, m.flip)), m.keep);
}

__attribute__((target("avx2"))) inline void map_block_at(const std::uint8_t* src, std::uint8_t* dst,
                                                         const Avx2Map& m) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), map_block(x, m));
}

}  // namespace

std::uint8_t posterize_mask(std::uint8_t bits) {
    return static_cast<std::uint8_t>(0xFFu << ((8u - bits) & 7u));
}

void invert_into(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count) {
    map_words(src, dst, count, [](std::uint64_t x) { return ~x; },
              [](std::uint8_t x) { return static_cast<std::uint8_t>(255 - x); });
}

void solarize_into(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, std::uint8_t threshold) {
    map_words(
        src, dst, count,
        [threshold](std::uint64_t word) {
            std::array<std::uint8_t, WORD> bytes;
            std::memcpy(bytes.data(), &word, WORD);
            for (std::uint8_t& x : bytes) x = solarize_byte(x, threshold);
            std::memcpy(&word, bytes.data(), WORD);
            return word;
        },
        [threshold](std::uint8_t x) { return solarize_byte(x, threshold); });
}

void posterize_into(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, std::uint8_t bits) {
    const std::uint8_t mask = posterize_mask(bits);
    const std::uint64_t word_mask = EVERY_BYTE * mask;
    map_words(src, dst, count, [word_mask](std::uint64_t x) { return x & word_mask; },
              [mask](std::uint8_t x) { return static_cast<std::uint8_t>(x & mask); });
}

void apply_byte_map_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, ByteMapMode mode,
                           std::uint8_t parameter) {
    switch (mode) {
        case ByteMapMode::Invert: invert_into(src, dst, count); return;
        case ByteMapMode::Solarize: solarize_into(src, dst, count, parameter); return;
        case ByteMapMode::Posterize: posterize_into(src, dst, count, parameter); return;
    }
}

// All three maps as (x ^ ((x >= threshold) & flip)) & keep: Invert is a
// threshold of 0, Posterize never flips and keeps its mask.
__attribute__((target("avx2"))) void apply_byte_map_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                        std::uint64_t count, ByteMapMode mode,
                                                        std::uint8_t parameter) {
    constexpr std::uint64_t STEP = 32;
    const UnifiedMap scalar = unified(mode, parameter);
    const Avx2Map m{_mm256_set1_epi8(static_cast<char>(scalar.threshold)), _mm256_set1_epi8(static_cast<char>(scalar.flip)),
                    _mm256_set1_epi8(static_cast<char>(scalar.keep))};
    const std::uint64_t whole = count - count % STEP;
    if (!runs_backward(src, dst, count)) {
        for (std::uint64_t i = 0; i < whole; i += STEP) map_block_at(src + i, dst + i, m);
        for (std::uint64_t i = whole; i < count; ++i) dst[i] = map_byte(src[i], scalar);
    } else {
        for (std::uint64_t i = count; i > whole;) --i, dst[i] = map_byte(src[i], scalar);
        for (std::uint64_t i = whole; i > 0;) i -= STEP, map_block_at(src + i, dst + i, m);
    }
}

void grayscale_scalar(std::uint8_t* pixels, std::uint64_t pixel_count) { grayscale_from(pixels, pixel_count, 0); }

// Per 32 pixels: the three channels in pixel order (rgb32_avx2.h and the
// chunk tables), the weighted sum in 16-bit lanes, and the gray values
// spread back over the three chunks of each lane.
__attribute__((target("avx2"))) void grayscale_avx2(std::uint8_t* pixels, std::uint64_t pixel_count) {
    const auto& m = rgb_shuffles::CHUNK_MASKS;
    __m256i select[3][3];
    __m256i order[3];
    for (std::uint64_t k = 0; k < RGB; ++k) {
        for (std::uint64_t s = 0; s < 3; ++s) select[k][s] = broadcast(m.select[k][s]);
        order[k] = broadcast(m.order[k]);
    }
    const __m256i replicate[3] = {broadcast(REPLICATE_MASKS[0]), broadcast(REPLICATE_MASKS[1]),
                                  broadcast(REPLICATE_MASKS[2])};
    const __m256i red_weight = _mm256_set1_epi16(RED_WEIGHT);
    const __m256i green_weight = _mm256_set1_epi16(GREEN_WEIGHT);
    const __m256i blue_weight = _mm256_set1_epi16(BLUE_WEIGHT);
    const __m256i rounding = _mm256_set1_epi16(GRAY_ROUNDING);
    constexpr int QUADWORDS_IN_ORDER = 0xD8;  // 0, 2, 1, 3: undoes the in-lane pack

    std::uint64_t i = 0;
    for (; i + rgb32::PIXELS <= pixel_count; i += rgb32::PIXELS) {
        std::uint8_t* block = pixels + i * RGB;
        const rgb32::Chunks chunks = rgb32::load(block);
        __m256i channel[3];
        for (std::uint64_t k = 0; k < RGB; ++k) {
            channel[k] = _mm256_shuffle_epi8(rgb32::select(chunks, select[k][0], select[k][1], select[k][2]), order[k]);
        }
        // Pixels 0-15 sit in the low lanes, 16-31 in the high lanes.
        __m256i gray[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(weighted(lane(channel[0], half), red_weight),
                                                                  weighted(lane(channel[1], half), green_weight)),
                                                 _mm256_add_epi16(weighted(lane(channel[2], half), blue_weight), rounding));
            gray[half] = _mm256_srli_epi16(sum, GRAY_SHIFT);
        }
        const __m256i y = _mm256_permute4x64_epi64(_mm256_packus_epi16(gray[0], gray[1]), QUADWORDS_IN_ORDER);
        rgb32::store(block, {_mm256_shuffle_epi8(y, replicate[0]), _mm256_shuffle_epi8(y, replicate[1]),
                             _mm256_shuffle_epi8(y, replicate[2])});
    }
    grayscale_from(pixels, pixel_count, i);
}

}  // namespace tessalumen::kernels::point
