#pragma once
// Per-pixel source descriptors of the coordinate-mapped resamplers (affine
// warps with mirrored borders, perspective, grid distortion): for a run of up
// to BATCH consecutive output pixels of one row, where each one reads the
// source. Computed and consumed immediately, in a fixed array.

#include <array>
#include <cstdint>

namespace tessalumen::kernels {

enum class DescriptorKind : std::uint8_t {
    Invalid = 0,   // no source point: the fill, whatever the border mode
    Nearest = 1,   // the source pixel (column, row)
    Bilinear = 2,  // taps (column, row) .. (column + 1, row + 1), weights from fx and fy
};

// Structure of arrays, so that vector forms load eight entries at once.
// Columns and rows are signed 64-bit (saturated source coordinates);
// fractions are in 1/256 of a pixel, 0 .. 256.
struct DescriptorBatch {
    static constexpr std::uint64_t BATCH = 32;
    std::array<std::int64_t, BATCH> column;
    std::array<std::int64_t, BATCH> row;
    std::array<std::int32_t, BATCH> fx;
    std::array<std::int32_t, BATCH> fy;
    std::array<DescriptorKind, BATCH> kind;
};

}  // namespace tessalumen::kernels
