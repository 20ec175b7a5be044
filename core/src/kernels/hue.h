#pragma once
// The hue rotation of RGB pixels, all in f32, per pixel:
//   1. r, g, b = R / 255, G / 255, B / 255; v = max, n = min, d = v - n.
//   2. h = 0 when d = 0; else for v = r: fmod((g - b) / d, 6), plus 6 when
//      negative, over 6; for v = g: ((b - r) / d + 2) / 6; otherwise
//      ((r - g) / d + 4) / 6.
//   3. h' = fmod(shift + h, 1), plus 1 when negative; s = d / v (0 when v = 0).
//   4. x = 6 h'; i = floor(x) clamped to [0, 255], modulo 6; f = x - floor(x);
//      p = (1 - s) v, q = (1 - s f) v, t = (1 - s (1 - f)) v.
//   5. (R, G, B) = (v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v),
//      (v, p, q) for i = 0..5, each channel roundf(c * 255) clamped to [0, 255].
// `shift` is a fraction of a full turn.
//
// The AVX2 form rounds a channel as floor(c * 255 + 0.5) instead of
// roundf(c * 255). The two agree except where c * 255 is exactly
// 0.5 - 2^-25: the sum then rounds up to 1.0 in f32, so the AVX2 form gives 1
// and the scalar form 0. Every other step gives the same f32 values.
//
// Pixel loops only, in place, reached through the kernel table.

#include <cstdint>

namespace tessalumen::kernels::hue {

// One pixel (3 bytes).
void adjust_hue_pixel(std::uint8_t* pixel, float shift);

void adjust_hue_scalar(std::uint8_t* pixels, std::uint64_t pixel_count, float shift);
// 8 pixels per step, then the scalar loop.
void adjust_hue_avx2(std::uint8_t* pixels, std::uint64_t pixel_count, float shift);

}  // namespace tessalumen::kernels::hue
