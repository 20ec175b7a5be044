#pragma once
// Adding Gaussian noise to uint8 samples in place, from a block of f32
// deviates z. Both orders of addition below are required: they round
// differently in the last bit.
//
//   independent (one deviate per byte):  b' = round(((b + mean) + std * z))
//   shared (RGB, one deviate per pixel): n = (std * z) + mean, then b' = round(b + n)
//                                        for each of the pixel's three samples
//
// All in f32; round means half away from zero, saturated to 0..255 (a NaN
// gives 0). Pixel loops only: the caller passes as many deviates as the loop
// consumes.

#include <cstdint>

namespace tessalumen::kernels::noise {

// The vector form of independent noise runs only while |mean| and |std| are
// at most this; otherwise it runs the scalar form.
inline constexpr float VECTOR_PARAMETER_LIMIT = 1'000'000.0f;

void apply_independent_scalar(std::uint8_t* bytes, const float* noise, std::uint64_t count, float mean, float std);
// 8 samples per step, then the scalar loop. Rounds by adding one half to the
// value clamped to [0, 255] and taking the floor: a sum of exactly 0.49999997
// becomes 1 here and 0 in the scalar form, the only value where they differ.
void apply_independent_avx2(std::uint8_t* bytes, const float* noise, std::uint64_t count, float mean, float std);

void apply_shared_rgb_scalar(std::uint8_t* pixels, const float* noise, std::uint64_t pixel_count, float mean,
                             float std);
// 8 pixels (24 samples) per step, then the scalar loop. Rounds exactly as the
// scalar form does, so the two agree on every value.
void apply_shared_rgb_avx2(std::uint8_t* pixels, const float* noise, std::uint64_t pixel_count, float mean,
                           float std);

}  // namespace tessalumen::kernels::noise
