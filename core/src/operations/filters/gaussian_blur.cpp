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
constexpr std::uint64_t FIVE_TAP_REACH = 2;
// Sides of at most this many pixels take the general path.
constexpr std::uint64_t SMALLEST_5X5_EXCLUSIVE = 4;
constexpr std::uint64_t Q8_SUM = 256;

// Odd, not empty, and summing to exactly 256, so every pass stays exact.
CoreStatus check_kernel(std::span<const std::uint16_t> kernel) {
    if (kernel.empty() || kernel.size() % 2 == 0) return std::unexpected(invalid_gaussian_kernel());
    std::uint64_t sum = 0;
    for (const std::uint16_t w : kernel) sum += w;
    if (sum != Q8_SUM) return std::unexpected(invalid_gaussian_kernel());
    return {};
}

CoreStatus resize_temporary(BlurTemporary& temporary, std::uint64_t count) {
    try {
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
    std::uint64_t ready = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint64_t last_needed = reach >= height - 1 - y ? height - 1 : y + reach;
        while (ready <= last_needed) CORE_TRY(horizontal(ready++));
        CORE_TRY(vertical(y));
    }
    return {};
}

// The interior of one row through the active horizontal 5-tap kernel.
CoreStatus horizontal_5x5_row(const KernelTable& table, std::span<const std::uint8_t> source_row,
                              std::span<std::uint16_t> out_row, std::uint64_t first, std::uint64_t end,
                              std::uint64_t channels, const Weights5& weights) {
    const std::uint64_t reach = FIVE_TAP_REACH * channels;
    if (first < reach || end < first || end > out_row.size() || source_row.size() < reach ||
        end > source_row.size() - reach) {
        return fail_runtime(HORIZONTAL_BLUR_SPAN_MESSAGE);
    }
    table.blur_horizontal_5x5(source_row.data(), out_row.data(), first, end, channels, weights);
    return {};
}

// One output row through the active vertical 5-tap kernel, from the five
// temporary rows starting at `starts`.
CoreStatus vertical_5x5_row(const KernelTable& table, std::span<const std::uint16_t> temporary,
                            const std::array<std::uint64_t, FIVE_TAPS>& starts, std::span<std::uint8_t> out_row,
                            const Weights5& weights) {
    Rows5 rows{};
    for (std::uint64_t l = 0; l < FIVE_TAPS; ++l) {
        if (starts[l] > temporary.size() || temporary.size() - starts[l] < out_row.size()) {
            return fail_runtime(VERTICAL_BLUR_SPAN_MESSAGE);
        }
        rows[l] = temporary.data() + starts[l];
    }
    table.blur_vertical_5x5(rows, out_row.data(), out_row.size(), weights);
    return {};
}

}  // namespace

CoreStatus gaussian_blur_in_place(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                                  std::uint64_t channels, std::span<const std::uint16_t> kernel,
                                  BlurTemporary& temporary) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    CORE_TRY(resize_temporary(temporary, count));
    if (count == 0) return {};
    if (raster.size() != count) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    CORE_TRY(check_kernel(kernel));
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
    const std::uint64_t row = width * channels;
    return interleave_passes(
        height, kernel.size() / 2,
        [&](std::uint64_t r) -> CoreStatus {
            kernels::blur::horizontal_row(raster.data() + r * row, temporary.data() + r * row, width, channels,
                                          kernel);
            return {};
        },
        [&](std::uint64_t y) -> CoreStatus {
            kernels::blur::vertical_row(temporary.data(), height, row, y, raster.data() + y * row, kernel);
            return {};
        });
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
    const std::uint64_t reach = FIVE_TAP_REACH * channels;
    const auto horizontal = [&](std::uint64_t r) -> CoreStatus {
        const std::span<const std::uint8_t> source_row = raster.subspan(r * row, row);
        const std::span<std::uint16_t> out_row = temporary.subspan(r * row, row);
        // The first and last two pixels reach past the row: their taps reflect.
        for (const std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, width - 2, width - 1})
            kernels::blur::horizontal_reflected(source_row.data(), out_row.data(), x, width, channels, kernel);
        return horizontal_5x5_row(table, source_row, out_row, reach, row - reach, channels, weights);
    };
    const auto vertical = [&](std::uint64_t y) -> CoreStatus {
        std::array<std::uint64_t, FIVE_TAPS> starts{};
        for (std::uint64_t l = 0; l < FIVE_TAPS; ++l) {
            const auto coordinate = static_cast<std::int64_t>(y + l) - static_cast<std::int64_t>(FIVE_TAP_REACH);
            starts[l] = kernels::border::reflect101(coordinate, height) * row;
        }
        return vertical_5x5_row(table, temporary, starts, raster.subspan(y * row, row), weights);
    };
    return interleave_passes(height, FIVE_TAP_REACH, horizontal, vertical);
}

}  // namespace tessalumen
