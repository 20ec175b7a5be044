#pragma once
// The separable Gaussian blur of a uint8 HWC raster, in place: a horizontal
// pass along every row into the blur temporary, then a vertical pass back
// into the raster (kernels/blur.h gives the arithmetic; every sum is exact,
// so the result does not depend on the path or the processor). Borders
// reflect without repeating the edge sample (reflect-101), as often as a
// kernel longer than the raster needs; on an axis of length 1 every tap reads
// the one sample.
//
// The passes are interleaved: each output row is written as soon as the rows
// of the temporary it reads exist, and a row of the temporary is computed
// just before it is first needed. An output row y reads temporary rows up to
// y + k/2 only, whose source rows are still unwritten, so working in place is
// safe. On the 5 x 5 path an output row reads the five rows y - 2 .. y + 2
// (reflected, but never further away), so the horizontal rows cycle through
// the first five rows of the temporary and stay in cache; the temporary still
// has its full size.

#include <cstdint>
#include <span>

#include "../../error.h"
#include "../../workspace.h"

namespace tessalumen {

inline constexpr const char* BLUR_WORKSPACE_ALLOCATION_MESSAGE = "blur workspace allocation failed";
inline constexpr const char* BLUR_5X5_BUFFERS_MESSAGE = "5x5 blur requires matching raster buffers and five weights";
inline constexpr const char* HORIZONTAL_BLUR_SPAN_MESSAGE = "invalid horizontal blur kernel span";
inline constexpr const char* VERTICAL_BLUR_SPAN_MESSAGE = "invalid vertical blur kernel span";

// Blurs the raster (height x width x channels bytes, channels 1 or 3) with
// the Q8 kernel (odd length, weights summing to 256). The temporary is
// resized to exactly height x width x channels values first; its contents
// are irrelevant. Takes the 5 x 5 path when the kernel has five weights and
// both sides exceed 4, the general path otherwise. Errors, in order:
//   "image dimensions overflow" (Invalid);
//   "blur workspace allocation failed" (Runtime);
//   "invalid raster buffer" (Invalid) when the raster's length is wrong;
//   "GaussianBlur kernel could not be quantized safely" (Invalid) for a
//     kernel that is empty, even or does not sum to 256;
//   the 5 x 5 path's errors below.
[[nodiscard]] CoreStatus gaussian_blur_in_place(std::span<std::uint8_t> raster, std::uint64_t height,
                                                std::uint64_t width, std::uint64_t channels,
                                                std::span<const std::uint16_t> kernel, BlurTemporary& temporary);

// The general path alone: any odd kernel length and any size, the temporary
// at least height x width x channels values. Same values as the 5 x 5 path
// wherever both apply. Errors: "image dimensions overflow",
// "invalid raster buffer", the kernel error above, and
// "blur workspace allocation failed" for a short temporary.
[[nodiscard]] CoreStatus gaussian_blur_general(std::span<std::uint8_t> raster, std::uint64_t height,
                                               std::uint64_t width, std::uint64_t channels,
                                               std::span<const std::uint16_t> kernel,
                                               std::span<std::uint16_t> temporary);

// The 5 x 5 path alone (height and width above 4): the edge columns with the
// reflected taps, the interior through the active kernel table's row
// kernels. Errors: "image dimensions overflow" (Invalid); "5x5 blur requires
// matching raster buffers and five weights" (Runtime) when the raster does
// not hold exactly height x width x channels bytes, the temporary fewer
// values, the kernel is not five weights or a side is 4 or less; "invalid
// horizontal blur kernel span" / "invalid vertical blur kernel span"
// (Runtime) when a row kernel's span would leave its buffers, which correctly
// sized buffers never cause.
[[nodiscard]] CoreStatus gaussian_blur_5x5(std::span<std::uint8_t> raster, std::uint64_t height,
                                           std::uint64_t width, std::uint64_t channels,
                                           std::span<const std::uint16_t> kernel,
                                           std::span<std::uint16_t> temporary);

}  // namespace tessalumen
