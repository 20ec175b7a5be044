#pragma once
// Sharpening with the cross-shaped 3 x 3 kernel (centre 1 + 4L, the four edge
// neighbours -L, corners 0) blended with the unsharpened sample by alpha. Per
// sample, with C the centre and A the sum of the four neighbours (reflect-101;
// on an axis of length 1 both neighbours are the sample itself), in f32 and in
// exactly this order:
//   f = 4 L + 1
//   v = (((f * C) - (L * A)) - C) * alpha + C
// and the output byte is v rounded half away from zero and saturated (a NaN
// gives 0). A is a sum of at most 1020 and therefore exact in any order.
//
// Pixel loops only: the operation (operations/filters/sharpen.h) checks that
// both buffers hold height x width x channels bytes.

#include <cstdint>

namespace tessalumen::kernels::sharpen {

// Whether no intermediate of the formula can overflow single precision for
// any bytes: 1 + 4L is finite, and |1 + 4L| * 255, |L| * 1020 and
// (|1 + 4L| * 255 + |L| * 1020 + 255) * |alpha| + 255, taken in f64, are at
// most the largest finite f32.
[[nodiscard]] bool vector_safe(float alpha, float lightness);

void apply_scalar(const std::uint8_t* input, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                  std::uint8_t* output, float alpha, float lightness);

// 16 samples per step between the first and last pixel of each row. Runs the
// scalar form instead when width <= 2 or the parameters are not
// `vector_safe`. Rounds by adding one half to the value clamped to [0, 255]
// and taking the floor, which differs from the scalar rounding only for
// v = 0.49999997; no input of this formula produces that value (for C = 0, v
// is not positive; for C >= 1, v is a multiple of 2^-24 wherever it is below
// one), so both forms give the same bytes.
void apply_avx2(const std::uint8_t* input, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                std::uint8_t* output, float alpha, float lightness);

}  // namespace tessalumen::kernels::sharpen
