#pragma once
// Channel sums of 8-bit rasters: the total of each channel over a run of
// pixels, added to running 64-bit sums (a raster of at most 2^56 pixels
// cannot overflow them). The contrast stage of ColorJitter takes its mean
// from these.
//
// Pixel loops only, reached through the kernel table; every form gives the
// same sums.

#include <array>
#include <cstdint>

namespace tessalumen::kernels::channel_sums {

// sums[c] += channel c of each of `pixel_count` RGB pixels.
void add_rgb_scalar(const std::uint8_t* pixels, std::uint64_t pixel_count, std::array<std::uint64_t, 3>& sums);
// 32 pixels per step, then the scalar loop.
void add_rgb_avx2(const std::uint8_t* pixels, std::uint64_t pixel_count, std::array<std::uint64_t, 3>& sums);

// sum += each of `count` one-channel samples.
void add_gray_scalar(const std::uint8_t* samples, std::uint64_t count, std::uint64_t& sum);
// 32 samples per step, then the scalar loop.
void add_gray_avx2(const std::uint8_t* samples, std::uint64_t count, std::uint64_t& sum);

}  // namespace tessalumen::kernels::channel_sums
