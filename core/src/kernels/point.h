#pragma once
// Point operations on 8-bit samples: the weighted gray value of RGB pixels and
// the byte maps of Invert, Solarize and Posterize.
//
//   Grayscale: y = (77 R + 150 G + 29 B + 128) >> 8 written to all three
//              channels (the weights sum to 256, so y <= 255).
//   Invert:    x -> 255 - x.
//   Solarize:  x -> 255 - x when x >= threshold, else x.
//   Posterize: x -> x & mask, mask = (255 << ((8 - bits) mod 8)) truncated to
//              8 bits (8 bits keep everything, 1 keeps the top bit).
//
// The byte maps read `count` bytes from `src` and write them to `dst`; the two
// may be the same buffer or overlap in any way (every source byte is read
// before a write reaches it). Pixel loops only, reached through the kernel
// table; every form gives the same bytes.

#include <cstdint>

namespace tessalumen::kernels::point {

enum class ByteMapMode : std::uint8_t {
    Invert = 0,
    Solarize = 1,   // parameter: threshold
    Posterize = 2,  // parameter: bits kept
};

[[nodiscard]] std::uint8_t posterize_mask(std::uint8_t bits);

// The scalar loops, 8 bytes per step (as one 64-bit word where the map allows).
void invert_into(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count);
void solarize_into(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, std::uint8_t threshold);
void posterize_into(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, std::uint8_t bits);

// One of the three loops above.
void apply_byte_map_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, ByteMapMode mode,
                           std::uint8_t parameter);
// 32 bytes per step, then byte by byte.
void apply_byte_map_avx2(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, ByteMapMode mode,
                         std::uint8_t parameter);

// In place on `pixel_count` RGB pixels.
void grayscale_scalar(std::uint8_t* pixels, std::uint64_t pixel_count);
// 32 pixels per step (two 16-pixel blocks), then the scalar loop.
void grayscale_avx2(std::uint8_t* pixels, std::uint64_t pixel_count);

}  // namespace tessalumen::kernels::point
