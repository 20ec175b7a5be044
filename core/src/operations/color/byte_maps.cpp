/*
 * Runs the byte maps and the grayscale step over whole rasters through the active kernel table,
 * after checking the buffer shapes those kernels rely on.
 */
#include "operations/color/byte_maps.h"

#include "kernels/kernel_table.h"

namespace tessalumen {

CoreStatus apply_byte_map(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
                          kernels::point::ByteMapMode mode, std::uint8_t parameter) {
    // The kernel receives a single length, so unequal spans are refused here before any byte is
    // written.
    if (source.size() != destination.size()) return fail_runtime(BYTE_MAP_LENGTH_MESSAGE);
    kernels::active_kernels().apply_byte_map(source.data(), destination.data(), source.size(), mode, parameter);
    return {};
}

void grayscale_in_place(std::span<std::uint8_t> raster, std::uint64_t channels) {
    constexpr std::uint64_t RGB = 3;
    // One-channel rasters return untouched; for RGB the kernel gets the pixel count, e.g. 30 bytes
    // give 10 pixels.
    if (channels != RGB) return;
    kernels::active_kernels().grayscale(raster.data(), raster.size() / RGB);
}

}  // namespace tessalumen
