/*
 * Index-only crop, pad and flip on uint8 height x width x channels rasters. Each public function
 * first checks the channel count and that the buffer length equals raster_sample_count. Only then
 * does it pass raw pointers and byte strides to kernels in kernels::pad, kernels::flip or the
 * active kernel table. Crop and pad take ownership of a destination Bytes, size it through
 * set_length, fill it, and return it as a RasterBuffer tagged with the new height and width. The
 * flips work on the caller's spans instead.
 */
#include "operations/crop_pad_flip/geometry.h"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernels/border.h"
#include "kernels/flip.h"
#include "kernels/kernel_table.h"
#include "kernels/pad.h"
#include "numeric.h"
#include "validation.h"

namespace tessalumen {
namespace {

// Channel count that selects the three-channel kernels; after check_image_channels the only other
// count is 1, which takes the gray kernels.
constexpr std::uint64_t RGB = 3;

// Sets the length of `buffer` to exactly `size`, keeping its capacity when it suffices.
CoreStatus set_length(Bytes& buffer, std::uint64_t size) {
    // resize throws bad_alloc when memory runs out and length_error when size exceeds max_size;
    // both become the same runtime failure, so no exception leaves this file.
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    } catch (const std::length_error&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
    return {};
}

// The raster a flip works on must be exactly height x width x channels bytes.
CoreStatus check_flip_raster(std::uint64_t size, std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
    CORE_TRY(check_image_channels(channels));
    const std::uint64_t samples = CORE_TRY(raster_sample_count(height, width, channels));
    // Equality, not a lower bound: a span longer than the raster is rejected as well.
    if (size != samples) return fail_runtime(FLIP_RASTER_MISMATCH_MESSAGE);
    return {};
}

}  // namespace

CoreResult<RasterBuffer> random_crop_raw_into(std::span<const std::uint8_t> source, std::uint64_t height,
                                              std::uint64_t width, std::uint64_t channels, CropWindow window,
                                              Bytes destination) {
    CORE_TRY(check_image_channels(channels));
    const std::uint64_t samples = CORE_TRY(raster_sample_count(height, width, channels));
    if (source.size() != samples) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    // saturating_add keeps top + height from wrapping; with top = U64_MAX and height 2, a wrapped
    // sum of 1 would pass the test.
    if (saturating_add(window.top, window.height) > height || saturating_add(window.left, window.width) > width)
        return fail_runtime(SAMPLED_CROP_EXCEEDS_MESSAGE);

    // Cannot overflow: the window lies inside the source, whose size was checked.
    const std::uint64_t row_bytes = window.width * channels;
    // The length becomes exactly the window's bytes, so a larger reused buffer is truncated and
    // carries no stale tail.
    CORE_TRY(set_length(destination, window.height * row_bytes));
    // Row stride is width * channels and the first byte is at (top * width + left) * channels;
    // width 10, 3 channels, top 2, left 4 give stride 30 and offset 72.
    kernels::pad::crop_window(source.data(), width * channels, (window.top * width + window.left) * channels,
                              window.height, row_bytes, destination.data());
    return RasterBuffer{std::move(destination), window.height, window.width};
}

CoreResult<RasterBuffer> pad_raw(std::span<const std::uint8_t> source, std::uint64_t height, std::uint64_t width,
                                 std::uint64_t channels, PaddingGeometry padding, BorderMode border_mode,
                                 const Fill& fill, Bytes destination) {
    CORE_TRY(check_image_channels(channels));
    const std::uint64_t padded_samples =
        CORE_TRY(raster_sample_count(padding.padded_height, padding.padded_width, channels));
    const std::uint64_t source_samples = CORE_TRY(raster_sample_count(height, width, channels));
    // The source must fit at its offset, saturating so huge offsets cannot wrap past the test;
    // this also keeps the right margin computed below from going negative.
    if (saturating_add(padding.top, height) > padding.padded_height ||
        saturating_add(padding.left, width) > padding.padded_width || source.size() != source_samples)
        return fail_runtime(INVALID_PADDING_MESSAGE);
    // Mirroring needs at least one source pixel to mirror.
    if (border_mode == BorderMode::Reflect101 && padded_samples != 0 && source_samples == 0)
        return fail_runtime(INVALID_PADDING_MESSAGE);
    // Runs before the destination is resized, so this failure allocates nothing.
    if (border_mode == BorderMode::Reflect101 && (padding.left > I64_MAX_AS_U64 || width > I64_MAX_AS_U64))
        return fail_invalid(PADDING_DIMENSIONS_OVERFLOW_MESSAGE);

    CORE_TRY(set_length(destination, padded_samples));
    // An empty padded raster returns here, so no kernel is called with zero output.
    if (padded_samples == 0) return RasterBuffer{std::move(destination), padding.padded_height, padding.padded_width};

    switch (border_mode) {
        case BorderMode::Constant:
            if (channels == RGB) {
                kernels::pad::constant_rgb(source, height, width, padding.top, padding.left, padding.padded_width,
                                           fill, destination);
            } else {
                kernels::pad::constant(source, height, width, padding.top, padding.left, padding.padded_width,
                                       fill[0], destination);
            }
            break;
        case BorderMode::Reflect101: {
            // Source column (as a byte offset in a row) of every output column
            // outside the source: the left ones, then the right ones.
            const std::uint64_t left = padding.left;
            // Padded width 10, left 3 and width 4 give right 3.
            const std::uint64_t right = padding.padded_width - left - width;
            std::vector<std::uint64_t> border_columns;
            try {
                // A saturated count exceeds max_size, so reserve throws length_error and the map
                // allocation error is returned.
                border_columns.reserve(saturating_add(left, right));
            } catch (const std::bad_alloc&) {
                return fail_runtime(PADDING_MAP_ALLOCATION_MESSAGE);
            } catch (const std::length_error&) {
                return fail_runtime(PADDING_MAP_ALLOCATION_MESSAGE);
            }
            // Output column x lies left - x columns before the source edge (1 for the adjacent
            // column); the mapped column times channels is a byte offset within a row.
            for (std::uint64_t x = 0; x < left; ++x)
                border_columns.push_back(kernels::border::reflect101_before(left - x, width) * channels);
            // Right columns are passed as indices past the source, width + x, for reflect101_at to
            // map back inside it.
            for (std::uint64_t x = 0; x < right; ++x)
                border_columns.push_back(kernels::border::reflect101_at(width + x, width) * channels);
            kernels::pad::reflect101(source.data(), height, width, channels, padding.top, left,
                                     padding.padded_height, padding.padded_width, border_columns,
                                     destination.data());
            break;
        }
    }
    return RasterBuffer{std::move(destination), padding.padded_height, padding.padded_width};
}

CoreStatus horizontal_flip(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                           std::uint64_t channels) {
    CORE_TRY(check_flip_raster(raster.size(), height, width, channels));
    // RGB and gray have separate table entries because whole pixels of 3 or 1 bytes are swapped.
    const kernels::KernelTable& table = kernels::active_kernels();
    (channels == RGB ? table.horizontal_flip_rgb : table.horizontal_flip_gray)(raster.data(), height, width);
    return {};
}

CoreStatus vertical_flip(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                         std::uint64_t channels) {
    CORE_TRY(check_flip_raster(raster.size(), height, width, channels));
    // Row swaps need only the row length in bytes, so one kernel serves every channel count.
    kernels::flip::vertical_flip_in_place(raster.data(), height, width * channels);
    return {};
}

CoreStatus vertical_flip_into_channels(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
                                       std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
    CORE_TRY(check_flip_raster(source.size(), height, width, channels));
    // Both spans are checked before the kernel runs, so a bad destination stays unwritten.
    CORE_TRY(check_flip_raster(destination.size(), height, width, channels));
    kernels::flip::vertical_flip_into(source.data(), destination.data(), height, width * channels);
    return {};
}

}  // namespace tessalumen
