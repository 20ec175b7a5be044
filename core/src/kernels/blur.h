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

// The first two and last two pixels of a row of `width` > 4 pixels, every
// channel, with the reflected taps written out: pixel 0 reads columns
// 2 1 0 1 2, pixel 1 reads 1 0 1 2 3, pixel width - 2 reads width - 4 ..
// width - 1 and width - 2, pixel width - 1 reads width - 3, width - 2,
// width - 1, width - 2, width - 3. Portable only: four pixels a row.
void horizontal_5x5_edges(const std::uint8_t* row, std::uint16_t* out, std::uint64_t width, std::uint64_t channels,
                          const Weights5& weights);

// One output row of `count` samples from five temporary rows.
void vertical_5x5_scalar(const Rows5& rows, std::uint8_t* out, std::uint64_t count, const Weights5& weights);
// 16 samples per step, then the scalar loop.
void vertical_5x5_avx2(const Rows5& rows, std::uint8_t* out, std::uint64_t count, const Weights5& weights);

// ---- Any odd number of taps k ----

// The vector forms keep one register per tap (or pair of taps); longer
// kernels run the scalar form.
inline constexpr std::uint64_t MAX_VECTOR_TAPS = 63;

// Samples [first, end) of one row: out[i] = (sum over l of w[l] * row[i + (l - k/2) * channels]) - 32768.
// Reads row[first - (k/2) channels, end + (k/2) channels).
void horizontal_taps_scalar(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                            std::uint64_t channels, std::span<const std::uint16_t> weights);
// 16 samples per step, then the scalar loop.
void horizontal_taps_avx2(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                          std::uint64_t channels, std::span<const std::uint16_t> weights);

// One output row of `count` samples; rows[l] is the temporary row tap l reads.
void vertical_taps_scalar(const std::uint16_t* const* rows, std::span<const std::uint16_t> weights, std::uint8_t* out,
                          std::uint64_t count);
// 16 samples per step, pairs of rows in multiply-adds, then the scalar loop.
void vertical_taps_avx2(const std::uint16_t* const* rows, std::span<const std::uint16_t> weights, std::uint8_t* out,
                        std::uint64_t count);

// Pixel x of a row of `width` pixels, every channel, with reflect-101 taps:
// any kernel length, also longer than the row. Portable only.
void horizontal_reflected(const std::uint8_t* row, std::uint16_t* out, std::uint64_t x, std::uint64_t width,
                          std::uint64_t channels, std::span<const std::uint16_t> weights);

// Output row y of a temporary holding `height` rows of `row_samples` values,
// every tap row reflected (reflect-101) into the raster, for kernels of more
// than MAX_VECTOR_TAPS taps: sums over chunks of samples in a stack
// accumulator, so that no list of k rows is needed. Portable only.
void vertical_reflected_row(const std::uint16_t* temporary, std::uint64_t height, std::uint64_t row_samples,
                            std::uint64_t y, std::uint8_t* out, std::span<const std::uint16_t> weights);

}  // namespace tessalumen::kernels::blur
