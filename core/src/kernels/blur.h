#pragma once
// Separable Gaussian blur loops on uint8 HWC rasters with Q8 weights (k odd,
// summing to 256). The horizontal pass computes, per sample, the exact sum
//   t = sum over l of q[l] * source[x - k/2 + l]       (at most 255 * 256 = 65280)
// into a 16-bit temporary; the vertical pass turns the exact sum of the
// weighted temporary rows into a byte:
//   out = min(255, (sum over l of q[l] * t[y - k/2 + l] + 32768) >> 16)
// which is the double-Q8 sum rounded half up; at most 255 * 2^16 + 2^15, so
// nothing overflows 32 bits. Every sum is exact, so the order of the terms
// never changes a value and every form gives the same bytes.
//
// The temporary holds t - 32768 as a signed 16-bit value (the bits of t with
// the top bit flipped), so that the vector vertical pass can multiply pairs of
// rows with signed 16-bit multiply-adds: a weight of at most 256 times a value
// of at most 2^15 in magnitude, two such products summed, stays below 2^24.
//
// Samples of one channel are `channels` bytes apart along a row; samples are
// indexed within a row as x * channels + c. Pixel loops only: the operation
// (operations/filters/gaussian_blur.h) checks every span first.

#include <array>
#include <cstdint>
#include <span>

namespace tessalumen::kernels::blur {

// The offset of the values in the temporary: t is stored as t - TEMPORARY_BIAS.
inline constexpr std::uint16_t TEMPORARY_BIAS = 0x8000;

using Weights5 = std::array<std::uint16_t, 5>;
// The five rows a vertical 5-tap pass reads, top to bottom (rows may repeat
// where the border reflects).
using Rows5 = std::array<const std::uint16_t*, 5>;

// Samples [first, end) of one row: out[i] = (sum over l of w[l] * row[i + (l - 2) * channels]) - 32768.
// Reads row[first - 2 channels, end + 2 channels).
void horizontal_5x5_scalar(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                           std::uint64_t channels, const Weights5& weights);
// 16 samples per step, then the scalar loop for the rest of the span.
void horizontal_5x5_avx2(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                         std::uint64_t channels, const Weights5& weights);

// One output row of `count` samples from five temporary rows.
void vertical_5x5_scalar(const Rows5& rows, std::uint8_t* out, std::uint64_t count, const Weights5& weights);
// 16 samples per step, then the scalar loop.
void vertical_5x5_avx2(const Rows5& rows, std::uint8_t* out, std::uint64_t count, const Weights5& weights);

// ---- Any odd kernel length (portable only) ----

// Pixel x of a row of `width` pixels, every channel, with reflect-101 taps:
// any kernel length, also longer than the row.
void horizontal_reflected(const std::uint8_t* row, std::uint16_t* out, std::uint64_t x, std::uint64_t width,
                          std::uint64_t channels, std::span<const std::uint16_t> weights);

// A whole row: the pixels whose taps all lie inside the row directly, the
// others through `horizontal_reflected`.
void horizontal_row(const std::uint8_t* row, std::uint16_t* out, std::uint64_t width, std::uint64_t channels,
                    std::span<const std::uint16_t> weights);

// Output row y of a temporary holding `height` rows of `row_samples` values,
// every tap row reflected (reflect-101) into the raster.
void vertical_row(const std::uint16_t* temporary, std::uint64_t height, std::uint64_t row_samples, std::uint64_t y,
                  std::uint8_t* out, std::span<const std::uint16_t> weights);

}  // namespace tessalumen::kernels::blur
