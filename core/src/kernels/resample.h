#pragma once
// The two passes of separable 8-bit resampling with fixed-point weights.
//
// The horizontal pass runs first, on the source rows an output row needs: it
// turns one row of uint8 pixels into an intermediate row of int16 samples
// that keep INTERMEDIATE_BITS fraction bits,
//   t = (sum over k of w[k] * src[start + k] + 2^(p - 8)) >> (p - 7)
// with the weights w in Q p (p = the axis's precision). The vertical pass
// combines intermediate rows into output bytes,
//   out = clamp((sum over k of w[k] * t[k] + 2^(q + 6)) >> (q + 7), 0, 255)
// with its weights in Q q. Both round half up, which on these non-negative
// sums is half away from zero.
//
// Why nothing overflows: the weights of every output index are non-negative
// and sum to exactly 2^p. A horizontal sum is then at most 255 * 2^p, which
// fits 32 bits for p <= MAX_HORIZONTAL_PRECISION (22), and t is at most
// 255 * 2^7 = 32640, an int16. A vertical sum (and any partial sum of a pair
// of terms) is at most 32640 * 2^q + 2^(q + 6), below 2^31 for
// q <= MAX_VERTICAL_PRECISION (16). Every weight is at most 32767, so the
// vector forms multiply pairs of int16 values in signed multiply-adds. All
// sums are exact, so every form gives the same bytes whatever its order of
// additions.
//
// A three-channel pass computes per channel what the one-channel pass
// computes on that plane. Pixel loops only: the resampler builds the tables
// and sizes every buffer.

#include <cstdint>

namespace tessalumen::kernels::resample {

inline constexpr unsigned INTERMEDIATE_BITS = 7;
inline constexpr unsigned MAX_HORIZONTAL_PRECISION = 22;
inline constexpr unsigned MAX_VERTICAL_PRECISION = 16;

// The horizontal vector forms load a few bytes past the last tap of a window
// (their weights are zero there); they take the scalar route for any output
// pixel whose loads would pass the end of the readable bytes.
inline constexpr std::uint64_t HORIZONTAL_OVERREAD = 4;

// One axis's weights: output index t reads `taps` source indices from
// starts[t], with weights[t * taps + k] (zero past the end of its window).
struct AxisWeights {
    const std::uint32_t* starts;
    const std::int16_t* weights;
    std::uint64_t taps;
    unsigned precision;   // the weights of every output index sum to 2^precision
    std::uint64_t reach;  // the largest starts[t] + taps
};

// Output pixels [0, count) of one row into `out` (count * channels int16).
// `row` holds the source pixels; `readable` is how many bytes from `row` on
// may be read (at least (starts[t] + taps) * channels for every t).
void horizontal_gray_scalar(const std::uint8_t* row, std::uint64_t readable, std::int16_t* out,
                            std::uint64_t count, const AxisWeights& axis);
void horizontal_rgb_scalar(const std::uint8_t* row, std::uint64_t readable, std::int16_t* out,
                           std::uint64_t count, const AxisWeights& axis);
// Gray: one output pixel per step, 16, 8 or 4 taps at a time; `taps` must be
// a multiple of 4. RGB: two output pixels per step, 2 or 4 taps at a time;
// `taps` must be 2 or a multiple of 4 (any other count runs the scalar form).
void horizontal_gray_avx2(const std::uint8_t* row, std::uint64_t readable, std::int16_t* out,
                          std::uint64_t count, const AxisWeights& axis);
void horizontal_rgb_avx2(const std::uint8_t* row, std::uint64_t readable, std::int16_t* out,
                         std::uint64_t count, const AxisWeights& axis);

// One output row of `count` samples: rows[k] is the intermediate row tap k
// reads, weighted by weights[k] (Q precision).
void vertical_scalar(const std::int16_t* const* rows, const std::int16_t* weights, std::uint64_t taps,
                     unsigned precision, std::uint8_t* out, std::uint64_t count);
// 32 and then 16 samples per step, pairs of rows in multiply-adds, then the
// scalar loop.
void vertical_avx2(const std::int16_t* const* rows, const std::int16_t* weights, std::uint64_t taps,
                   unsigned precision, std::uint8_t* out, std::uint64_t count);

}  // namespace tessalumen::kernels::resample
