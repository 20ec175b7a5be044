#pragma once
// Byte-shuffle tables for interleaved RGB rasters (pshufb controls: each byte
// names the source byte, 0x80 writes 0), shared by the kernels that split
// pixels into channels or join them again.

#include <array>
#include <cstdint>

namespace tessalumen::kernels::rgb_shuffles {

using ByteMask = std::array<std::uint8_t, 16>;

// Sixteen pixels: 48 bytes, three 16-byte chunks c0, c1, c2. Byte p of chunk
// s is sample (16 s + p) mod 3 of its pixel, and for each channel k the
// positions that hold channel k in the three chunks are disjoint and together
// cover 0..15. So one channel is gathered by selecting each position from the
// chunk that holds channel k there
//   scrambled_k = (c0 & select[k][0]) | (c1 & select[k][1]) | (c2 & select[k][2])
// and one shuffle puts it in pixel order: pixel t's sample k is byte 3t + k
// of the block, found at position (3t + k) mod 16 of scrambled_k.
struct ChunkMasks {
    std::array<std::array<ByteMask, 3>, 3> select;
    std::array<ByteMask, 3> order;
};

constexpr ChunkMasks make_chunk_masks() {
    ChunkMasks masks{};
    for (std::uint64_t k = 0; k < 3; ++k) {
        for (std::uint64_t s = 0; s < 3; ++s)
            for (std::uint64_t p = 0; p < 16; ++p) masks.select[k][s][p] = (16 * s + p) % 3 == k ? 0xFF : 0x00;
        for (std::uint64_t t = 0; t < 16; ++t) masks.order[k][t] = static_cast<std::uint8_t>((3 * t + k) % 16);
    }
    return masks;
}
inline constexpr ChunkMasks CHUNK_MASKS = make_chunk_masks();

// Every position is selected from exactly one chunk, and that chunk holds the
// sample the order mask expects there.
constexpr bool chunk_masks_are_exact() {
    for (std::uint64_t k = 0; k < 3; ++k) {
        for (std::uint64_t t = 0; t < 16; ++t) {
            const std::uint64_t byte = 3 * t + k;
            for (std::uint64_t s = 0; s < 3; ++s) {
                const bool selected = CHUNK_MASKS.select[k][s][CHUNK_MASKS.order[k][t]] != 0;
                if (selected != (s == byte / 16)) return false;
            }
        }
    }
    return true;
}
static_assert(chunk_masks_are_exact());

// Eight pixels: 24 bytes, read as a 16-byte chunk and an 8-byte chunk.
// Shuffles of the two chunks gather R into bytes 0-7 and G into bytes 8-15 of
// one register (`red_green`), and B into bytes 0-7 of another (`blue`).
struct EightPixelMasks {
    std::array<ByteMask, 2> red_green;
    std::array<ByteMask, 2> blue;
};

constexpr EightPixelMasks make_eight_pixel_masks() {
    EightPixelMasks masks{};
    for (std::uint64_t s = 0; s < 2; ++s) {
        for (std::uint64_t t = 0; t < 16; ++t) {
            const std::uint64_t rg = 3 * (t % 8) + t / 8;  // R for t < 8, G for t >= 8
            masks.red_green[s][t] = (rg / 16 == s) ? static_cast<std::uint8_t>(rg % 16) : 0x80;
            const std::uint64_t b = 3 * (t % 8) + 2;
            masks.blue[s][t] = (t < 8 && b / 16 == s) ? static_cast<std::uint8_t>(b % 16) : 0x80;
        }
    }
    return masks;
}
inline constexpr EightPixelMasks EIGHT_PIXEL_MASKS = make_eight_pixel_masks();

// Eight pixels (24 bytes) as two 16-byte lanes: bytes 0-15 of the block in
// the low lane (pixels 0-3 at bytes 0-11) and bytes 8-23 in the high lane
// (pixels 4-7 at bytes 4-15). Shuffles of both lanes at once (32-byte
// controls) give channel k of pixel t as the 32-bit lane t (`channel[k]`),
// or words for multiply-adds: (R, G) of pixel t as words 2t and 2t + 1
// (`red_green_words`), B of pixel t as word 2t with 0 beside it
// (`blue_words`). The way back (`interleave`, one 16-byte control for both
// lanes) takes a lane of bytes R0-R3, G0-G3, B0-B3 (and four more) to
// R0 G0 B0 .. R3 G3 B3 in bytes 0-11.
using LaneMask = std::array<std::uint8_t, 32>;

struct EightPixelLaneMasks {
    std::array<LaneMask, 3> channel;
    LaneMask red_green_words;
    LaneMask blue_words;
    ByteMask interleave;
};

constexpr EightPixelLaneMasks make_eight_pixel_lane_masks() {
    EightPixelLaneMasks masks{};
    for (std::uint64_t lane = 0; lane < 2; ++lane) {
        for (std::uint64_t b = 0; b < 16; ++b) {
            const std::uint64_t pixel = 4 * lane + b / 4;
            const std::uint64_t part = b % 4;  // low and high byte of the two words of the pixel's lane
            // Sample k of the pixel, as a byte of this lane (which starts at block byte 8 * lane).
            const auto at = [&](std::uint64_t k) { return static_cast<std::uint8_t>(3 * pixel + k - 8 * lane); };
            const std::uint64_t j = 16 * lane + b;
            for (std::uint64_t k = 0; k < 3; ++k) masks.channel[k][j] = part == 0 ? at(k) : 0x80;
            masks.red_green_words[j] = part % 2 == 0 ? at(part / 2) : 0x80;
            masks.blue_words[j] = part == 0 ? at(2) : 0x80;
        }
    }
    for (std::uint64_t b = 0; b < 16; ++b) {
        masks.interleave[b] = b < 12 ? static_cast<std::uint8_t>(4 * (b % 3) + b / 3) : 0x80;
    }
    return masks;
}
inline constexpr EightPixelLaneMasks EIGHT_PIXEL_LANE_MASKS = make_eight_pixel_lane_masks();

}  // namespace tessalumen::kernels::rgb_shuffles
