#pragma once
// Linear colour maps on 8-bit pixels: a 3x3 matrix (output channel by input
// channel) and one offset shared by the three channels, applied either in
// 14-bit fixed point, when that provably cannot overflow, or in f64.
//
//   Q14: a_r = q_r0 R + q_r1 G + q_r2 B + q_o + 8192 in 32-bit integers;
//        out_r = 0 when a_r < 0, else min(a_r >> 14, 255).
//   F64: v_r = ((m_r0 R + m_r1 G) + m_r2 B) + o in f64;
//        out_r = round(v_r) (half away from zero) clamped to [0, 255].
//
// A one-channel raster uses the first diagonal entry and the offset:
// out = f(q_00 x + q_o) in the same arithmetic.
//
// Pixel loops only, without checks: the caller sizes every buffer. Loops that
// have vector forms are reached through the kernel table; every form gives
// the same bytes.

#include <array>
#include <cstdint>
#include <optional>

namespace tessalumen::kernels::color {

// 1.0 in Q14; its half rounds the shift to nearest.
inline constexpr std::int32_t Q14_ONE = 1 << 14;
inline constexpr std::int32_t Q14_HALF = 1 << 13;

// A linear map in 14-bit fixed point. Invariant: q14_accumulator_fits holds,
// so no partial sum of a_r leaves the signed 32-bit range.
struct Q14Matrix {
    std::array<std::int32_t, 9> coefficients;  // row-major, output channel by input channel
    std::int32_t offset;
};

// The same map in f64, for maps whose fixed-point form could overflow.
struct F64Matrix {
    std::array<double, 9> coefficients;
    double offset;
};

// Whether the map scales every channel alike and mixes none (brightness and
// contrast): it then acts on each byte alone, the same way in every channel,
// and the one-channel loop over all 3 N bytes gives the bytes of the RGB loop.
[[nodiscard]] bool is_uniform_diagonal(const Q14Matrix& map);

// For every row r: 255 (|q_r0| + |q_r1| + |q_r2|) + |q_o| + 8192 <= 2^31 - 1,
// evaluated in 64 bits (each term is below 2^31, so the sum stays below 2^42).
// Every partial sum of a_r is bounded by that row's total, so the 32-bit
// accumulation cannot overflow whatever the order of its additions.
[[nodiscard]] bool q14_accumulator_fits(const std::array<std::int32_t, 9>& coefficients, std::int32_t offset);

// Each value becomes roundf(value * 16384) in f32 (half away from zero); each
// must be finite and lie in the signed 32-bit range, and the result must
// satisfy q14_accumulator_fits. Otherwise nullopt: the caller uses F64Matrix.
[[nodiscard]] std::optional<Q14Matrix> quantize_safe_q14(const std::array<float, 9>& matrix, float offset);

// The F64 output of one value: round half away from zero, clamped to [0, 255]
// (NaN, which no caller produces, gives 0).
[[nodiscard]] std::uint8_t f64_to_byte(double value);

// In place on `pixel_count` RGB pixels.
void apply_q14_rgb_scalar(std::uint8_t* pixels, std::uint64_t pixel_count, const Q14Matrix& map);
// 8 pixels per step, then the scalar loop.
void apply_q14_rgb_avx2(std::uint8_t* pixels, std::uint64_t pixel_count, const Q14Matrix& map);

// In place on `count` one-channel samples, with q_00 and q_o.
void apply_q14_gray_scalar(std::uint8_t* samples, std::uint64_t count, const Q14Matrix& map);
// 32 samples per step, then the scalar loop.
void apply_q14_gray_avx2(std::uint8_t* samples, std::uint64_t count, const Q14Matrix& map);

// The f64 forms, scalar only: they serve maps too large for fixed point.
void apply_f64_rgb(std::uint8_t* pixels, std::uint64_t pixel_count, const F64Matrix& map);
void apply_f64_gray(std::uint8_t* samples, std::uint64_t count, const F64Matrix& map);

}  // namespace tessalumen::kernels::color
