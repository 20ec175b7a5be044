/*
 * Sharpens a uint8 raster out of place through the active kernel table, writing into the caller's
 * output buffer, which is moved into the returned RasterBuffer.
 */
#include "operations/filters/sharpen.h"

#include <utility>

#include "kernels/kernel_table.h"
#include "validation.h"

namespace tessalumen {

CoreResult<RasterBuffer> sharpen_raw(std::span<const std::uint8_t> input, std::uint64_t height, std::uint64_t width,
                                     std::uint64_t channels, Bytes output, float alpha, float lightness) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (input.size() != count || output.size() != count) return fail_runtime(SHARPEN_BUFFERS_MESSAGE);
    // An empty raster skips the kernel call but still returns the empty output with its
    // dimensions.
    if (count != 0) {
        kernels::active_kernels().sharpen(input.data(), height, width, channels, output.data(), alpha, lightness);
    }
    return RasterBuffer{std::move(output), height, width};
}

}  // namespace tessalumen
