/*
 * Implements the Perspective and GridDistortion image remaps declared in resample.h. Each entry
 * point checks that source and output hold exactly height x width x channels bytes, wraps the
 * source in a BorderedSource carrying the border mode and fill, and returns the output buffer
 * inside the result raster. Perspective runs the active kernel table's row function once per row.
 * GridDistortion first turns its two axis maps into per-axis tables in the caller's
 * AxisRemapScratch, then samples through them by nearest neighbour or by bilinear descriptor
 * batches, so the prepare step must run before any kernel reads the tables.
 */
#include "operations/remap/resample.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernels/bilinear.h"
#include "kernels/kernel_table.h"
#include "kernels/remap.h"
#include "operations/remap/transforms.h"
#include "validation.h"

namespace tessalumen {
namespace {

using kernels::DescriptorBatch;
using kernels::DescriptorKind;
using kernels::remap::BorderedSource;

// Sets the scratch array to exactly count entries, because the kernels write that many entries
// through its raw pointer; allocation failure and a count beyond max_size both become the same
// runtime error instead of an exception.
template <class T>
CoreStatus resize_axis(std::vector<T>& values, std::size_t count) {
    try {
        values.resize(count);
    } catch (const std::bad_alloc&) {
        return fail_runtime(AXIS_REMAP_ALLOCATION_MESSAGE);
    } catch (const std::length_error&) {
        return fail_runtime(AXIS_REMAP_ALLOCATION_MESSAGE);
    }
    return {};
}

// For a 4 x 5 x 3 raster both buffers must hold exactly 60 bytes; a product that overflows is
// reported by raster_sample_count before any length is compared.
CoreResult<std::uint64_t> checked_buffers(std::span<const std::uint8_t> source, std::uint64_t height,
                                          std::uint64_t width, std::uint64_t channels, const Bytes& output) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (source.size() != count || output.size() != count) return fail_runtime(REMAP_BUFFERS_MESSAGE);
    return count;
}

// Bilinear grid rows: the descriptors of each run of 32 columns combine the
// column entries with the row's entry.
void grid_bilinear(const BorderedSource& source, const AxisRemapScratch& axes, std::uint8_t* output) {
    DescriptorBatch batch;
    // Every descriptor on this path is bilinear, so the kinds are set once for the whole batch.
    batch.kind.fill(DescriptorKind::Bilinear);
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const BilinearAxisEntry row = axes.bilinear_rows[y];
        // The row index and fraction are the same for every column of the row, so they fill the
        // batch once per row and only the column entries change per run.
        batch.row.fill(row.index);
        batch.fy.fill(static_cast<std::int32_t>(row.fraction));
        for (std::uint64_t x = 0; x < source.width; x += DescriptorBatch::BATCH) {
            // The last run of a row may be short: a width of 70 gives runs of 32, 32 and 6, and
            // only the first count entries are passed to the kernel.
            const std::uint64_t count = std::min(DescriptorBatch::BATCH, source.width - x);
            for (std::uint64_t i = 0; i < count; ++i) {
                batch.column[i] = axes.bilinear_columns[x + i].index;
                batch.fx[i] = static_cast<std::int32_t>(axes.bilinear_columns[x + i].fraction);
            }
            kernels::bilinear::write_descriptors(source, batch, count, out);
            // Output rows are packed without padding, so after the last run of row y the pointer
            // sits at (y + 1) x width x channels bytes.
            out += count * source.channels;
        }
    }
}

}  // namespace

CoreStatus prepare_nearest_axes(std::span<const float> x_map, std::span<const float> y_map, AxisRemapScratch& axes) {
    // The arrays are sized before the kernels write one entry per map value through their data
    // pointers.
    CORE_TRY(resize_axis(axes.nearest_columns, x_map.size()));
    CORE_TRY(resize_axis(axes.nearest_rows, y_map.size()));
    kernels::remap::prepare_nearest_axis(x_map, axes.nearest_columns.data());
    kernels::remap::prepare_nearest_axis(y_map, axes.nearest_rows.data());
    return {};
}

CoreStatus prepare_bilinear_axes(std::span<const float> x_map, std::span<const float> y_map,
                                 AxisRemapScratch& axes) {
    CORE_TRY(resize_axis(axes.bilinear_columns, x_map.size()));
    CORE_TRY(resize_axis(axes.bilinear_rows, y_map.size()));
    kernels::remap::prepare_bilinear_axis(x_map, axes.bilinear_columns.data());
    kernels::remap::prepare_bilinear_axis(y_map, axes.bilinear_rows.data());
    return {};
}

CoreResult<RasterBuffer> perspective_raw(std::span<const std::uint8_t> source, std::uint64_t height,
                                         std::uint64_t width, std::uint64_t channels,
                                         const std::array<float, 9>& matrix, const SamplingSettings& settings,
                                         Bytes output) {
    CORE_TRY(checked_buffers(source, height, width, channels, output));
    const BorderedSource bordered{source.data(), height, width, channels, settings.border_mode, settings.fill};
    const bool bilinear = settings.interpolation == Interpolation::Bilinear;
    const kernels::KernelTable& kernels = kernels::active_kernels();
    const auto row = bilinear ? kernels.perspective_bilinear_row : kernels.perspective_nearest_row;
    // The row function is picked once from the active kernel table; each call fills one whole row
    // starting y x width x channels bytes into the output.
    for (std::uint64_t y = 0; y < height; ++y) row(bordered, matrix, y, 0, width, output.data() + y * width * channels);
    return RasterBuffer{std::move(output), height, width};
}

CoreResult<RasterBuffer> grid_distortion_raw(std::span<const std::uint8_t> source, std::uint64_t height,
                                             std::uint64_t width, std::uint64_t channels,
                                             std::span<const float> x_map, std::span<const float> y_map,
                                             const SamplingSettings& settings, Bytes output, AxisRemapScratch& axes) {
    // Map lengths are checked before the buffers, so this error wins when both are wrong.
    if (x_map.size() != width || y_map.size() != height) return fail_runtime(GRID_MAPS_IMAGE_MISMATCH_MESSAGE);
    CORE_TRY(checked_buffers(source, height, width, channels, output));
    const BorderedSource bordered{source.data(), height, width, channels, settings.border_mode, settings.fill};
    if (settings.interpolation == Interpolation::Nearest) {
        CORE_TRY(prepare_nearest_axes(x_map, y_map, axes));
        kernels::remap::resolve_axis(axes.nearest_columns.data(), width, width, settings.border_mode);
        kernels::remap::resolve_axis(axes.nearest_rows.data(), height, height, settings.border_mode);
        kernels::remap::nearest_resolved_axes(bordered, axes.nearest_columns.data(), axes.nearest_rows.data(),
                                              output.data());
    } else {
        CORE_TRY(prepare_bilinear_axes(x_map, y_map, axes));
        grid_bilinear(bordered, axes, output.data());
    }
    return RasterBuffer{std::move(output), height, width};
}

}  // namespace tessalumen
