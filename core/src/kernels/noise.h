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

// The first test of the normal sampler's ziggurat (random_stream.h) on
// consecutive words: word j selects layer i = word & 0xff and
// u = (the f64 with bits (word >> 12) | 0x4000000000000000) - 3, and lands
// inside its layer's rectangle when |u * X[i]| < X[i + 1] (`layer_edges` is
// X[0..256]). Writes out[j] = f32(u * X[i]) for the words that land inside, in
// order, up to the first that does not, and returns how many did; `out` has
// room for `count` values (values past the returned count may be written).
std::uint64_t ziggurat_inside_scalar(const std::uint64_t* words, std::uint64_t count, const double* layer_edges,
                                     float* out);
// Four words per step: the edges X[i] and X[i + 1] of each come in one 16-byte
// load, so no gather is needed. Then the scalar loop.
std::uint64_t ziggurat_inside_avx2(const std::uint64_t* words, std::uint64_t count, const double* layer_edges,
                                   float* out);

void apply_shared_rgb_scalar(std::uint8_t* pixels, const float* noise, std::uint64_t pixel_count, float mean,
                             float std);
// 8 pixels (24 samples) per step, then the scalar loop. Rounds exactly as the
// scalar form does, so the two agree on every value.
void apply_shared_rgb_avx2(std::uint8_t* pixels, const float* noise, std::uint64_t pixel_count, float mean,
                           float std);

}  // namespace tessalumen::kernels::noise
