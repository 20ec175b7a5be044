#pragma once
// Pixel loops of the affine warps. The inverse map sends output pixel (x, y)
// to the source point X = m0 x + (m1 y + m2), Y = m3 x + (m4 y + m5).
//
// Two forms of the map exist:
// - f64 descriptors (every pixel of the nearest and mirrored-border warps,
//   and the border band of the constant-border bilinear warp): X and Y in f64
//   from the widened f32 entries; nearest u = round(X) half away from zero,
//   bilinear x0 = floor(X) and fx = trunc((X - floor(X)) * 256) in 0 .. 256,
//   the integers saturated to signed 64-bit (a NaN gives 0);
// - 16.16 fixed-point runs (the interior of the constant-border bilinear
//   warp): positions stepped by integer increments, no floating-point work
//   and no border test per pixel.
//
// Pixel loops only: the operation (operations/affine/rotate.h) checks sizes,
// matrices and the fixed-point range first.

#include <array>
#include <cstdint>

#include "kernels/descriptor.h"
#include "kernels/remap.h"

namespace tessalumen::kernels::affine {

// The map widened to f64, m0 .. m5.
using WideMatrix = std::array<double, 6>;

// Descriptors of output pixels first .. first + count - 1 (count at most
// DescriptorBatch::BATCH) of row y: nearest or bilinear.
void descriptors_scalar(const WideMatrix& matrix, std::uint64_t y, std::uint64_t first, std::uint64_t count,
                        bool bilinear, DescriptorBatch& batch);
// Four pixels per step in f64 lanes with the scalar order of operations; a
// step with a coordinate of magnitude 2^31 - 1 or more (or a NaN) is done by
// the scalar form.
void descriptors_avx2(const WideMatrix& matrix, std::uint64_t y, std::uint64_t first, std::uint64_t count,
                      bool bilinear, DescriptorBatch& batch);

// Output pixels first .. first + count - 1 of row y by the nearest rule,
// written to `out` (the row's pixel `first`): the source pixel at the
// rounded point, or under the border rule outside the source.
void nearest_row_scalar(const remap::BorderedSource& source, const WideMatrix& matrix, std::uint64_t y,
                        std::uint64_t first, std::uint64_t count, std::uint8_t* out);
// Eight pixels per step: f64 lanes with the scalar order of operations and
// one masked gather (points outside the source take the fill, or are
// mirrored once with `Reflect101`); steps with a point beyond one mirroring
// or the 32-bit range, and sources of 2^31 bytes or more, by the scalar form.
void nearest_row_avx2(const remap::BorderedSource& source, const WideMatrix& matrix, std::uint64_t y,
                      std::uint64_t first, std::uint64_t count, std::uint8_t* out);

// Output pixels first .. first + count - 1 of row y by the nearest rule
// where the caller guarantees that every point rounds into the source: the
// f64 source point lies in (-0.5, width - 0.5) x (-0.5, height - 0.5).
void nearest_inside_scalar(const remap::BorderedSource& source, const WideMatrix& matrix, std::uint64_t y,
                           std::uint64_t first, std::uint64_t count, std::uint8_t* out);
// Eight pixels per step with no bounds test: on that range the rounding is
// the truncation of the point plus the double just below one half. Blocks
// that would read past the source's last byte, and sources of 2^31 bytes or
// more, by the scalar form.
void nearest_inside_avx2(const remap::BorderedSource& source, const WideMatrix& matrix, std::uint64_t y,
                         std::uint64_t first, std::uint64_t count, std::uint8_t* out);

// A run of `count` interior pixels: pixel k has 16.16 position
// (x_q16 + k step_x, y_q16 + k step_y). Per pixel ix = x >> 16, fx =
// (x >> 8) & 255 (likewise iy, fy); the right and lower taps are
// min(ix + 1, width - 1) and min(iy + 1, height - 1). The caller guarantees
// 0 <= ix < width and 0 <= iy < height for every pixel of the run and that
// no position of the run, nor the one after it, overflows.
struct Q16Run {
    std::int64_t x_q16, y_q16;
    std::int64_t step_x, step_y;
    std::uint64_t count;
};

void bilinear_scalar(const remap::BorderedSource& source, const Q16Run& run, std::uint8_t* out);
// Eight pixels per step (both channel counts), same integers; hands the
// remainder, and sources of 2^31 bytes or more, to the scalar form.
void bilinear_avx2(const remap::BorderedSource& source, const Q16Run& run, std::uint8_t* out);

}  // namespace tessalumen::kernels::affine
