#pragma once
// Nearest-neighbour remapping through an inverse map: every output pixel asks
// where it comes from in the source and copies that source pixel, or the fill
// outside the source. Images sampled with `Nearest` and mask targets share
// these loops, so a mask and a nearest image warped by one sample agree pixel
// for pixel. Pixel loops only: callers check sizes and matrices first.
//
// Rounded source coordinates become signed 64-bit integers with saturation
// (NaN gives 0) before the border rule: with `Constant` a pixel outside the
// source is the fill, with `Reflect101` it is the mirrored source pixel.

#include <array>
#include <cstdint>
#include <span>

#include "kernels/descriptor.h"
#include "parameters.h"

namespace tessalumen {
struct BilinearAxisEntry;
}

namespace tessalumen::kernels::remap {

// The raster read through a border rule: `channels` (1 or 3) bytes per pixel,
// height x width pixels; gray rasters use the first fill byte.
struct BorderedSource {
    const std::uint8_t* data;
    std::uint64_t height, width, channels;
    BorderMode border;
    Fill fill;
};

// Affine map m0..m5 (single precision), evaluated per output pixel in f64:
// u = round(m0 x + (m1 y + m2)), v = round(m3 x + (m4 y + m5)), half away
// from zero. The output has the source's size.
void nearest_affine(const BorderedSource& source, const std::array<float, 6>& matrix, std::uint8_t* output);

// Perspective matrix a..h, i in row order, evaluated per output pixel in f32:
// D = (g x + h y) + i; a pixel whose D is not finite or below 1e-8 in
// magnitude, or whose source point is not finite, takes the fill in either
// border mode; otherwise u = roundf(((a x + b y) + c) / D), v likewise.
void nearest_perspective(const BorderedSource& source, const std::array<float, 9>& matrix, std::uint8_t* output);

// The rounded source index (roundf, saturated) of every entry of one axis map.
void prepare_nearest_axis(std::span<const float> map, std::int64_t* indices);

// Separable maps: output pixel (x, y) reads source (columns[x], rows[y]);
// `columns` has the source's width and `rows` its height.
void nearest_axes(const BorderedSource& source, const std::int64_t* columns, const std::int64_t* rows,
                  std::uint8_t* output);

// Rounded indices of one axis of `size` samples, resolved in place by the
// border rule: with `Reflect101` the mirrored index, with `Constant` the
// index itself inside the axis and -1 outside.
void resolve_axis(std::int64_t* indices, std::uint64_t count, std::uint64_t size, BorderMode border);

// Separable maps already resolved by `resolve_axis`: output pixel (x, y)
// copies source (columns[x], rows[y]), or takes the fill where either is -1.
// The same bytes as `nearest_axes` on the unresolved indices.
void nearest_resolved_axes(const BorderedSource& source, const std::int64_t* columns, const std::int64_t* rows,
                           std::uint8_t* output);

// Descriptors of output pixels first .. first + count - 1 (count at most
// DescriptorBatch::BATCH) of row y through the perspective matrix, every
// operation in f32 on its own: D = ((g x) + (h y)) + i; a pixel whose D is
// not finite or below 1e-8 in magnitude, or whose source point
// sx = (((a x) + (b y)) + c) / D, sy = (((d x) + (e y)) + f) / D is not
// finite, is invalid (column, row and fractions 0). Otherwise nearest: the
// rounded point (half away from zero, saturated); bilinear: x0 = floor(sx)
// saturated and fx = floor((sx - f32(x0)) * 256) clamped to [0, 255], alike
// for y. Nearest descriptors carry zero fractions.
void perspective_descriptors_scalar(const std::array<float, 9>& matrix, std::uint64_t y, std::uint64_t first,
                                    std::uint64_t count, bool bilinear, DescriptorBatch& batch);
// Eight pixels per step in f32 lanes with the scalar order of operations; a
// step with a valid coordinate of magnitude 2^31 - 1 or more is done by the
// scalar form.
void perspective_descriptors_avx2(const std::array<float, 9>& matrix, std::uint64_t y, std::uint64_t first,
                                  std::uint64_t count, bool bilinear, DescriptorBatch& batch);

// Output pixels first .. first + count - 1 of row y by the nearest
// perspective rule (the descriptors above, then the pixel or the fill),
// written to `out` (the row's pixel `first`); the same bytes as
// `nearest_perspective` gives those pixels.
void perspective_nearest_row_scalar(const BorderedSource& source, const std::array<float, 9>& matrix,
                                    std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);
// Eight pixels per step in f32 lanes and one masked gather; steps with a
// coordinate beyond one mirroring or the 32-bit range, and sources of 2^31
// bytes or more, by the scalar form.
void perspective_nearest_row_avx2(const BorderedSource& source, const std::array<float, 9>& matrix,
                                  std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);

// Output pixels first .. first + count - 1 of row y by the bilinear
// perspective rule: the descriptors above, then the fill (no source point),
// the direct formula (all taps inside) or the border rule per tap.
void perspective_bilinear_row_scalar(const BorderedSource& source, const std::array<float, 9>& matrix,
                                     std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);
// Eight pixels per step: f32 lanes, and when all eight have their taps
// inside the source, 64-bit gathers and the vector combination; other steps,
// and sources of 2^31 bytes or more, by the scalar form.
void perspective_bilinear_row_avx2(const BorderedSource& source, const std::array<float, 9>& matrix,
                                   std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);

// The bilinear entry of every value v of one axis map: index floor(v)
// saturated, fraction floor((v - f32(index)) * 256) clamped to [0, 255].
void prepare_bilinear_axis(std::span<const float> map, BilinearAxisEntry* entries);

}  // namespace tessalumen::kernels::remap
