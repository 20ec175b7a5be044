#pragma once
// Rasters as the operations pass them around: contiguous row-major uint8
// samples in HWC order, exactly height x width x channels bytes, where the
// channel count (1 or 3) is known to the code holding the raster. Masks are
// one-channel rasters.

#include <cstdint>
#include <span>

#include "parameters.h"

namespace tessalumen {

struct RasterSize {
    std::uint64_t height, width;
    bool operator==(const RasterSize&) const = default;
};

// An owned raster and its size.
struct RasterBuffer {
    Bytes data;
    std::uint64_t height, width;
};

// A mask: an owned one-channel label map.
using MaskRaster = RasterBuffer;

// A read-only raster in caller memory, valid while it is used.
struct RasterView {
    std::span<const std::uint8_t> bytes;
    std::uint64_t height, width;
};

}  // namespace tessalumen
