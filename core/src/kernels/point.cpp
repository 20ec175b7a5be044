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

// Weights of the gray value: 77 + 150 + 29 = 256, so y <= (256 * 255 + 128) >> 8 = 255.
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

// Four pixels per 16-byte group: byte 4 k + c holds channel c of pixel k,
// byte 4 k + 3 is zero. The 16 pixels of a lane (three 16-byte chunks) make
// four groups; group j takes bytes 12 j .. 12 j + 11, which lie in at most two
// chunks: GROUP_MASKS[j][s] picks them from chunk s.
using GroupMasks = std::array<std::array<rgb_shuffles::ByteMask, 3>, 4>;
constexpr GroupMasks make_group_masks() {
    GroupMasks masks{};
    for (std::uint64_t j = 0; j < 4; ++j) {
        for (std::uint64_t s = 0; s < 3; ++s) {
            for (std::uint64_t t = 0; t < 16; ++t) {
                const std::uint64_t channel = t % 4;
                const std::uint64_t byte = 3 * (4 * j + t / 4) + channel;
                masks[j][s][t] = channel < RGB && byte / 16 == s ? static_cast<std::uint8_t>(byte % 16) : 0x80;
            }
        }
    }
    return masks;
}
constexpr GroupMasks GROUP_MASKS = make_group_masks();

// The gray values of a group of four pixels in 32-bit lanes. pmaddubsw
// multiplies unsigned by signed bytes, so the weights (77, 150, 29, 0) are
// the unsigned operand and the samples, shifted by -128 (x ^ 0x80), the
// signed one: |77 (R - 128) + 150 (G - 128)| <= 29056 fits the 16-bit sum.
// pmaddwd adds each pixel's two words, and 128 (77 + 150 + 29) + 128 = 32896
// undoes the shift and rounds.
__attribute__((target("avx2"))) inline __m256i gray_of_group(__m256i group, __m256i weights) {
    constexpr int SHIFTED_ROUNDING = 128 * 256 + GRAY_ROUNDING;
    const __m256i samples = _mm256_xor_si256(group, _mm256_set1_epi8(static_cast<char>(0x80)));
    const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(weights, samples), _mm256_set1_epi16(1));
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(SHIFTED_ROUNDING)), GRAY_SHIFT);
}

// Group j of both lanes, gathered from the chunks.
__attribute__((target("avx2"))) inline __m256i group_of(const rgb32::Chunks& chunks, const __m256i (&masks)[3]) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(chunks.c0, masks[0]), _mm256_shuffle_epi8(chunks.c1, masks[1])),
                           _mm256_shuffle_epi8(chunks.c2, masks[2]));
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

// Per 32 pixels (rgb32_avx2.h: one 16-pixel block per lane): four groups of
// four pixels per lane, their gray values, packed back into pixel order
// (the in-lane packs keep groups 0-3 in order) and spread over the three
// chunks of each lane.
__attribute__((target("avx2"))) void grayscale_avx2(std::uint8_t* pixels, std::uint64_t pixel_count) {
    __m256i group_masks[4][3];
    for (std::uint64_t j = 0; j < 4; ++j)
        for (std::uint64_t s = 0; s < 3; ++s) group_masks[j][s] = broadcast(GROUP_MASKS[j][s]);
    const __m256i replicate[3] = {broadcast(REPLICATE_MASKS[0]), broadcast(REPLICATE_MASKS[1]),
                                  broadcast(REPLICATE_MASKS[2])};
    const __m256i weights = _mm256_set1_epi32(static_cast<int>(RED_WEIGHT | GREEN_WEIGHT << 8 | BLUE_WEIGHT << 16));

    std::uint64_t i = 0;
    for (; i + rgb32::PIXELS <= pixel_count; i += rgb32::PIXELS) {
        std::uint8_t* block = pixels + i * RGB;
        const rgb32::Chunks chunks = rgb32::load(block);
        __m256i gray[4];
        for (std::uint64_t j = 0; j < 4; ++j) gray[j] = gray_of_group(group_of(chunks, group_masks[j]), weights);
        const __m256i y = _mm256_packus_epi16(_mm256_packs_epi32(gray[0], gray[1]), _mm256_packs_epi32(gray[2], gray[3]));
        rgb32::store(block, {_mm256_shuffle_epi8(y, replicate[0]), _mm256_shuffle_epi8(y, replicate[1]),
                             _mm256_shuffle_epi8(y, replicate[2])});
    }
    grayscale_from(pixels, pixel_count, i);
}

}  // namespace tessalumen::kernels::point
