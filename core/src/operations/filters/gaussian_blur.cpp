/*
 * Implements the in-place separable blur. gaussian_blur_in_place sizes the caller's temporary,
 * validates the raster and kernel, then picks the 5 x 5 path or the general path. Each path builds
 * a horizontal lambda that writes one u16 temporary row and a vertical lambda that writes one
 * output row. interleave_passes calls them in an order where every temporary row an output row
 * reads already exists. Edge pixels go through the reflected scalar helpers and the interior
 * through the active kernel table.
 */
#include "operations/filters/gaussian_blur.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

#include "kernels/blur.h"
#include "kernels/border.h"
#include "kernels/kernel_table.h"
#include "plan/gaussian_kernel.h"
#include "validation.h"

namespace tessalumen {
namespace {

using kernels::KernelTable;
using kernels::blur::Rows5;
using kernels::blur::Weights5;

constexpr std::uint64_t FIVE_TAPS = 5;
// The number of taps on each side of the centre tap of a five-tap kernel.
constexpr std::uint64_t FIVE_TAP_REACH = 2;
// Sides of at most this many pixels take the general path.
constexpr std::uint64_t SMALLEST_5X5_EXCLUSIVE = 4;
// Q8 weights summing to 256 represent a total of 1.0.
constexpr std::uint64_t Q8_SUM = 256;

// Odd, not empty, and summing to exactly 256, so every pass stays exact.
CoreStatus check_kernel(std::span<const std::uint16_t> kernel) {
    // An even length has no centre tap and an empty kernel has no taps, so both fail with the same
    // error as a wrong sum.
    if (kernel.empty() || kernel.size() % 2 == 0) return std::unexpected(invalid_gaussian_kernel());
    std::uint64_t sum = 0;
    for (const std::uint16_t w : kernel) sum += w;
    if (sum != Q8_SUM) return std::unexpected(invalid_gaussian_kernel());
    return {};
}

CoreStatus resize_temporary(BlurTemporary& temporary, std::uint64_t count) {
    try {
        // Checking max_size first and catching both bad_alloc and length_error turns every
        // allocation failure into the same Runtime error instead of an escaping exception.
        if (count > temporary.max_size()) return fail_runtime(BLUR_WORKSPACE_ALLOCATION_MESSAGE);
        temporary.resize(count);
        return {};
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail_runtime(BLUR_WORKSPACE_ALLOCATION_MESSAGE);
}

// Calls `vertical(y)` for every output row in order, each once `horizontal(r)`
// has run for every temporary row r <= y + reach (rows in order, each once).
template <class Horizontal, class Vertical>
CoreStatus interleave_passes(std::uint64_t height, std::uint64_t reach, Horizontal&& horizontal,
                             Vertical&& vertical) {
    // The number of temporary rows computed so far, which is also the next row to compute.
    std::uint64_t ready = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        // Comparing reach with the rows left below y avoids computing y + reach, which could
        // overflow, and clamps to the last row. For example, with height 10 and reach 2, y = 3
        // needs rows up to 5 and y = 8 up to 9.
        const std::uint64_t last_needed = reach >= height - 1 - y ? height - 1 : y + reach;
        while (ready <= last_needed) CORE_TRY(horizontal(ready++));
        CORE_TRY(vertical(y));
    }
    return {};
}

// Samples [first, end) of one row through a horizontal row kernel of `reach`
// samples either side, once the span is known to fit both buffers.
template <class RowKernel>
CoreStatus horizontal_span(std::span<const std::uint8_t> source_row, std::span<std::uint16_t> out_row,
                           std::uint64_t first, std::uint64_t end, std::uint64_t reach, RowKernel&& kernel) {
    // The span is checked in samples so that every left tap stays at or after index 0 and every
    // right tap before the row's end. source_row.size() < reach is tested before size() - reach so
    // that the subtraction cannot wrap.
    if (first < reach || end < first || end > out_row.size() || source_row.size() < reach ||
        end > source_row.size() - reach) {
        return fail_runtime(HORIZONTAL_BLUR_SPAN_MESSAGE);
    }
    kernel(source_row.data(), out_row.data(), first, end);
    return {};
}

// One output row through the active vertical 5-tap kernel, from the five
// temporary rows starting at `starts`.
CoreStatus vertical_5x5_row(const KernelTable& table, std::span<const std::uint16_t> temporary,
                            const std::array<std::uint64_t, FIVE_TAPS>& starts, std::span<std::uint8_t> out_row,
                            const Weights5& weights) {
    Rows5 rows{};
    for (std::uint64_t l = 0; l < FIVE_TAPS; ++l) {
        // The check is written as a subtraction so that start plus row length cannot overflow.
        // Each of the five rows must hold a full output row from its start.
        if (starts[l] > temporary.size() || temporary.size() - starts[l] < out_row.size()) {
            return fail_runtime(VERTICAL_BLUR_SPAN_MESSAGE);
        }
        rows[l] = temporary.data() + starts[l];
    }
    table.blur_vertical_5x5(rows, out_row.data(), out_row.size(), weights);
    return {};
}

// Coordinate y - 2 + l of the five-tap window reflected into a side of more
// than four: at most two places past either edge, so one mirror suffices.
std::uint64_t five_tap_row(std::uint64_t y, std::uint64_t l, std::uint64_t side) {
    // For example, with side 6: y = 0, l = 0 gives shifted 0, so coordinate -2 maps to row 2. y =
    // 5, l = 4 gives p = 7, so 2*6 - 2 - 7 = 3. A side above 4 keeps a single mirror in range.
    const std::uint64_t shifted = y + l;  // the coordinate plus 2
    if (shifted < FIVE_TAP_REACH) return FIVE_TAP_REACH - shifted;
    const std::uint64_t p = shifted - FIVE_TAP_REACH;
    return p < side ? p : 2 * side - 2 - p;
}

}  // namespace

CoreStatus gaussian_blur_in_place(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                                  std::uint64_t channels, std::span<const std::uint16_t> kernel,
                                  BlurTemporary& temporary) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    CORE_TRY(resize_temporary(temporary, count));
    // An empty image returns right after the temporary is resized to zero, before the
    // raster-length and kernel checks.
    if (count == 0) return {};
    if (raster.size() != count) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    CORE_TRY(check_kernel(kernel));
    // For example, a 5-weight kernel on a 5 x 5 image takes the 5 x 5 path, while the same kernel
    // on a 4 x 100 image takes the general path.
    if (kernel.size() == FIVE_TAPS && height > SMALLEST_5X5_EXCLUSIVE && width > SMALLEST_5X5_EXCLUSIVE) {
        return gaussian_blur_5x5(raster, height, width, channels, kernel, temporary);
    }
    return gaussian_blur_general(raster, height, width, channels, kernel, temporary);
}

CoreStatus gaussian_blur_general(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                                 std::uint64_t channels, std::span<const std::uint16_t> kernel,
                                 std::span<std::uint16_t> temporary) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (raster.size() != count) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    CORE_TRY(check_kernel(kernel));
    if (temporary.size() < count) return fail_runtime(BLUR_WORKSPACE_ALLOCATION_MESSAGE);
    if (count == 0) return {};
    const KernelTable& table = kernels::active_kernels();
    const std::uint64_t row = width * channels;
    // The half length of the kernel, which is its reach in pixels; a 7-weight kernel gives 3.
    const std::uint64_t h = kernel.size() / 2;
    // Pixels [inner_first, inner_end) have every tap inside the row.
    const std::uint64_t inner_first = std::min(h, width);
    // With width 10 and h = 2, the interior is [2, 8). With width 5 and h = 3, both bounds are 3,
    // so the two reflected loops cover the whole row and the vector call is skipped.
    const std::uint64_t inner_end = width > 2 * h ? width - h : inner_first;
    const auto horizontal = [&](std::uint64_t r) -> CoreStatus {
        const std::span<const std::uint8_t> source_row = raster.subspan(r * row, row);
        const std::span<std::uint16_t> out_row = temporary.subspan(r * row, row);
        for (std::uint64_t x = 0; x < inner_first; ++x)
            kernels::blur::horizontal_reflected(source_row.data(), out_row.data(), x, width, channels, kernel);
        for (std::uint64_t x = inner_end; x < width; ++x)
            kernels::blur::horizontal_reflected(source_row.data(), out_row.data(), x, width, channels, kernel);
        if (inner_end == inner_first) return {};
        // Pixel bounds and reach are scaled by channels because the row kernel indexes samples,
        // not pixels.
        return horizontal_span(source_row, out_row, inner_first * channels, inner_end * channels, h * channels,
                               [&](const std::uint8_t* in, std::uint16_t* out, std::uint64_t first, std::uint64_t end) {
                                   table.blur_horizontal_taps(in, out, first, end, channels, kernel);
                               });
    };
    const auto vertical = [&](std::uint64_t y) -> CoreStatus {
        std::uint8_t* out = raster.data() + y * row;
        // Kernels longer than the rows array can hold take the scalar reflected path. Only shorter
        // kernels fill the pointer array for the table's vector kernel.
        if (kernel.size() > kernels::blur::MAX_VECTOR_TAPS) {
            kernels::blur::vertical_reflected_row(temporary.data(), height, row, y, out, kernel);
            return {};
        }
        std::array<const std::uint16_t*, kernels::blur::MAX_VECTOR_TAPS> rows{};
        for (std::uint64_t l = 0; l < kernel.size(); ++l) {
            // The signed coordinate y + l - h can fall outside [0, height). reflect101 maps it
            // back onto a temporary row.
            const auto coordinate = static_cast<std::int64_t>(y + l) - static_cast<std::int64_t>(h);
            rows[l] = temporary.data() + kernels::border::reflect101(coordinate, height) * row;
        }
        table.blur_vertical_taps(rows.data(), kernel, out, row);
        return {};
    };
    return interleave_passes(height, h, horizontal, vertical);
}

CoreStatus gaussian_blur_5x5(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                             std::uint64_t channels, std::span<const std::uint16_t> kernel,
                             std::span<std::uint16_t> temporary) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (raster.size() != count || temporary.size() < count || kernel.size() != FIVE_TAPS ||
        height <= SMALLEST_5X5_EXCLUSIVE || width <= SMALLEST_5X5_EXCLUSIVE) {
        return fail_runtime(BLUR_5X5_BUFFERS_MESSAGE);
    }
    const Weights5 weights{kernel[0], kernel[1], kernel[2], kernel[3], kernel[4]};
    const KernelTable& table = kernels::active_kernels();
    const std::uint64_t row = width * channels;
    // The reach in samples is two pixels times channels, so it is 6 on RGB.
    const std::uint64_t reach = FIVE_TAP_REACH * channels;
    const auto horizontal = [&](std::uint64_t r) -> CoreStatus {
        const std::span<const std::uint8_t> source_row = raster.subspan(r * row, row);
        // Temporary row r lives in slot r mod 5. Computing row y + 2 overwrites row y - 3, which
        // output row y no longer reads.
        const std::span<std::uint16_t> out_row = temporary.subspan(r % FIVE_TAPS * row, row);
        // The scalar edge helper writes the reflected outer columns. The table kernel then covers
        // the interior samples [reach, row - reach), which is not empty because width exceeds 4.
        kernels::blur::horizontal_5x5_edges(source_row.data(), out_row.data(), width, channels, weights);
        return horizontal_span(source_row, out_row, reach, row - reach, reach,
                               [&](const std::uint8_t* in, std::uint16_t* out, std::uint64_t first, std::uint64_t end) {
                                   table.blur_horizontal_5x5(in, out, first, end, channels, weights);
                               });
    };
    const auto vertical = [&](std::uint64_t y) -> CoreStatus {
        std::array<std::uint64_t, FIVE_TAPS> starts{};
        // Each tap's reflected row is mapped to its ring slot and then to that slot's offset in
        // samples.
        for (std::uint64_t l = 0; l < FIVE_TAPS; ++l) starts[l] = five_tap_row(y, l, height) % FIVE_TAPS * row;
        return vertical_5x5_row(table, temporary, starts, raster.subspan(y * row, row), weights);
    };
    // The reach passed here is in rows, not samples, so each output row waits for temporary rows
    // up to y + 2.
    return interleave_passes(height, FIVE_TAP_REACH, horizontal, vertical);
}

}  // namespace tessalumen
