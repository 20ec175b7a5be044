#pragma once
// Bilinear sampling with 8-bit fractions, shared by the affine warps,
// perspective and grid distortion. For taps P00 = (x0, y0), P01 = (x0 + 1, y0),
// P10 = (x0, y0 + 1), P11 = (x0 + 1, y0 + 1) (column, row) and fractions fx,
// fy in 0 .. 256, every channel is
//   ((P00 (256 - fx) + P01 fx) (256 - fy) + (P10 (256 - fx) + P11 fx) fy + 32768) >> 16
// in 32-bit integers. The weights sum to 65536, so the result is a byte and
// no intermediate exceeds 255 * 65536 + 32768 < 2^24.

#include <cstdint>

#include "kernels/descriptor.h"
#include "kernels/remap.h"

namespace tessalumen::kernels::bilinear {

// One channel from its four taps.
[[nodiscard]] constexpr std::uint8_t combine(std::uint32_t p00, std::uint32_t p01, std::uint32_t p10,
                                             std::uint32_t p11, std::uint32_t fx, std::uint32_t fy) {
    const std::uint32_t top = p00 * (256 - fx) + p01 * fx;
    const std::uint32_t bottom = p10 * (256 - fx) + p11 * fx;
    return static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + 32768) >> 16);
}

// Every channel of one pixel from its four tap pixels.
inline void bilinear_channels(const std::uint8_t* p00, const std::uint8_t* p01, const std::uint8_t* p10,
                              const std::uint8_t* p11, std::uint32_t fx, std::uint32_t fy, std::uint64_t channels,
                              std::uint8_t* out) {
    for (std::uint64_t c = 0; c < channels; ++c) out[c] = combine(p00[c], p01[c], p10[c], p11[c], fx, fy);
}

// Sample `channel` of source pixel (x, y) under the border rule: inside the
// source the sample itself; outside it the fill (`Constant`) or the sample at
// the mirrored column and row (`Reflect101`).
[[nodiscard]] std::uint8_t border_sample(const remap::BorderedSource& source, std::int64_t x, std::int64_t y,
                                         std::uint64_t channel);

// One pixel whose taps may leave the source: each tap through the border
// rule. x0 + 1 and y0 + 1 saturate.
void bilinear_border(const remap::BorderedSource& source, std::int64_t x0, std::uint32_t fx, std::int64_t y0,
                     std::uint32_t fy, std::uint8_t* out);

// Whether all four taps of (x0, y0) lie inside a height x width source.
[[nodiscard]] constexpr bool taps_inside(std::int64_t x0, std::int64_t y0, std::uint64_t height,
                                         std::uint64_t width) {
    return x0 >= 0 && y0 >= 0 && static_cast<std::uint64_t>(x0) + 1 < width &&
           static_cast<std::uint64_t>(y0) + 1 < height;
}

// Descriptors first .. first + count - 1 of `batch`, all bilinear with every
// tap inside the source, into count pixels at `out`.
void inside_run_scalar(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t first,
                       std::uint64_t count, std::uint8_t* out);
// Eight pixels per step (both channel counts); hands the remainder, and
// sources of 2^31 bytes or more, to the scalar form.
void inside_run_avx2(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t first,
                     std::uint64_t count, std::uint8_t* out);

// Descriptors first .. first + count - 1 of `batch`, all nearest and inside
// the source, into count pixels at `out`: copies of the source pixels.
void nearest_inside_run_scalar(const remap::BorderedSource& source, const DescriptorBatch& batch,
                               std::uint64_t first, std::uint64_t count, std::uint8_t* out);
// Eight pixels per step by 32-bit gathers; hands the remainder, and sources
// of 2^31 bytes or more, to the scalar form.
void nearest_inside_run_avx2(const remap::BorderedSource& source, const DescriptorBatch& batch,
                             std::uint64_t first, std::uint64_t count, std::uint8_t* out);

// The first `count` descriptors of `batch` into count pixels at `out`:
// invalid ones take the fill, nearest ones the source pixel under the border
// rule, bilinear ones the formula above with their taps under the border
// rule. Runs of bilinear descriptors whose taps are all inside, and of
// nearest descriptors inside the source, go as whole runs through the active
// kernel table's `bilinear_inside` and `nearest_inside`, without per-tap
// border tests.
void write_descriptors(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t count,
                       std::uint8_t* out);

}  // namespace tessalumen::kernels::bilinear
