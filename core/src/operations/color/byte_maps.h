#pragma once
// The byte maps of Invert, Solarize and Posterize over whole rasters, and the
// gray value of Grayscale (kernels/point.h states the arithmetic).

#include <cstdint>
#include <span>

#include "../../error.h"
#include "../../kernels/point.h"

namespace tessalumen {

inline constexpr const char* BYTE_MAP_LENGTH_MESSAGE = "byte map source and destination differ in length";

// Maps every byte of `source` into `destination`, which may be the same
// buffer (or overlap it). Lengths that differ are an internal error (Runtime).
[[nodiscard]] CoreStatus apply_byte_map(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
                                        kernels::point::ByteMapMode mode, std::uint8_t parameter);

// Writes each RGB pixel's gray value to its three channels; one channel is
// already gray and stays as it is.
void grayscale_in_place(std::span<std::uint8_t> raster, std::uint64_t channels);

}  // namespace tessalumen
