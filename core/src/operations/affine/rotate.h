#pragma once
// The image warps of Affine and RandomRotation: every output pixel reads the
// source through the inverse affine map (matrix.h), by nearest neighbour or
// bilinear sampling (kernels/affine.h gives both rules), with the fill or
// mirrored source values outside the source. The output has the source's
// size.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "../../kernels/remap.h"
#include "../../parameters.h"
#include "../../raster.h"
#include "matrix.h"

namespace tessalumen {

inline constexpr std::uint64_t AFFINE_IMAGE_SIDE_LIMIT = std::uint64_t{1} << 24;
inline constexpr const char* AFFINE_IMAGE_TOO_LARGE_MESSAGE =
    "Affine image dimensions must not exceed 16777216 per axis";
inline constexpr const char* AFFINE_Q16_OVERFLOW_MESSAGE = "Affine Q16 coordinate overflow";
inline constexpr const char* AFFINE_BUFFERS_MESSAGE = "affine kernel requires matching non-empty RGB buffers";

// How a resampling step reads its source: the interpolation, the border rule
// and the fill (R, G, B; one-channel rasters use the first byte).
struct SamplingSettings {
    Interpolation interpolation;
    BorderMode border_mode;
    Fill fill;
};

// Warps `source` (height x width x channels bytes, channels 1 or 3) into
// `output` and returns it as a raster of height x width.
// - Nearest, and bilinear with `Reflect101`: every pixel by the f64 rule.
// - Bilinear with `Constant`: the interior span of each row (the pixels whose
//   f64 source point lies in [0, width - 1) x [0, height - 1)) by 16.16
//   fixed-point stepping from the span's first pixel; the rest of the row by
//   the f64 rule, each tap outside the source reading the fill. The two can
//   differ by one fraction step for the same geometric position. A span end
//   whose stepped position would leave the source (possible only with
//   extreme matrices) is handed to the f64 rule as well, so that no read
//   leaves the source.
// Errors, in this order:
//   "Affine image dimensions must not exceed 16777216 per axis" (Invalid);
//   "Affine parameters produce non-finite coordinates" (Invalid);
//   "affine kernel requires matching non-empty RGB buffers" (Runtime, for
//     either channel count) for an empty raster or buffers that do not hold
//     height x width x channels bytes;
//   "Affine Q16 coordinate overflow" (Invalid, bilinear with `Constant`) when
//     a 16.16 step, row start or stepped position does not fit 64 bits.
// On failure the output buffer is released.
[[nodiscard]] CoreResult<RasterBuffer> rotate_raw(std::span<const std::uint8_t> source, std::uint64_t height,
                                                  std::uint64_t width, std::uint64_t channels,
                                                  const AffineParameters& parameters,
                                                  const SamplingSettings& settings, Bytes output);

// Pixels [first, end) of output row y by the f64 bilinear rule, every tap
// through the border rule of `source`; `row_out` is the start of the row.
void rotate_bilinear_border(const kernels::remap::BorderedSource& source, const AffineMatrix& matrix,
                            std::uint64_t y, std::uint64_t first, std::uint64_t end, std::uint8_t* row_out);

// The interior span [first, end) of output row y: the columns x whose f64
// source point satisfies 0 <= X < width - 1 and 0 <= Y < height - 1, per axis
// from the row's origin and the column step (a step below 1e-12 in magnitude
// counts as zero). Empty (first == end) when there is none.
struct ColumnSpan {
    std::uint64_t first, end;
};
[[nodiscard]] ColumnSpan interior_span(const AffineMatrix& matrix, std::uint64_t y, std::uint64_t height,
                                       std::uint64_t width);

}  // namespace tessalumen
