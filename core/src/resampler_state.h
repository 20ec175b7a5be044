#pragma once
// The image resampler's reusable state. It lives in a `Workspace` so that
// consecutive calls reuse its coefficient tables and intermediate buffers:
// after the first call of a given size, resampling allocates nothing. Its
// memory is not counted in the workspace retention budget.

#include <cstdint>
#include <optional>
#include <vector>

#include "buffers.h"

namespace tessalumen {

// What one axis's table is a function of.
struct ResampleAxisKey {
    std::uint64_t source_length, output_length;
    bool adaptive;           // support widened when shrinking
    std::uint8_t tap_group;  // how the taps are rounded up for the vector passes
    unsigned max_precision;
    bool operator==(const ResampleAxisKey&) const = default;
};

// One axis of a convolution, built when a call needs a different one than
// the last call did (`key` names the one it holds): output index t reads
// `taps` source indices from starts[t] with the weights
// weights[t * taps .. (t + 1) * taps), which are non-negative, zero past the
// end of the window, and sum to exactly 2^precision (kernels/resample.h).
struct ResampleAxisTable {
    std::vector<std::uint32_t> starts;
    std::vector<std::int16_t> weights;
    std::uint64_t taps = 0;
    unsigned precision = 0;
    std::uint64_t reach = 0;  // the largest start + taps
    std::optional<ResampleAxisKey> key;
};

using IntermediateSamples = std::vector<std::int16_t, UninitializedAllocator<std::int16_t>>;

struct ResamplerState {
    // Nearest neighbour: the source column of every output column.
    std::vector<std::uint32_t> nearest_columns;
    // Convolution: the weights of both axes.
    ResampleAxisTable columns;
    ResampleAxisTable rows;
    // Horizontally resampled source rows: a ring of `rows.taps` rows of the
    // output width, and the source row each slot holds.
    IntermediateSamples ring;
    std::vector<std::uint64_t> ring_sources;
    // The ring rows the current output row reads, tap by tap.
    std::vector<const std::int16_t*> tap_rows;
    // A source narrower than the horizontal taps, copied into rows of `taps`
    // pixels with zeros after the source pixels.
    Bytes narrow_source;
    // Building a table: one window's fixed-point remainders, and the order in
    // which its weights take the units their rounding down left over.
    std::vector<double> remainders;
    std::vector<std::uint32_t> remainder_order;
};

}  // namespace tessalumen
