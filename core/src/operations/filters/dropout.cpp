/*
 * Fills the sampled dropout holes of a uint8 HWC raster in place, checking each hole against the
 * raster bounds before the pad kernel fills its window.
 */
#include "operations/filters/dropout.h"

#include "kernels/pad.h"
#include "numeric.h"
#include "validation.h"

namespace tessalumen {

CoreStatus fill_dropout_holes(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                              std::uint64_t channels, const sampled::CoarseDropout& dropout) {
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (raster.size() != count) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    for (const sampled::DropoutHole& hole : dropout.holes) {
        // Saturating sums keep a huge offset from wrapping round and passing the check; a top of
        // 2^64 - 1 plus any height stays at the maximum, which exceeds every raster height.
        if (saturating_add(hole.top, hole.height) > height || saturating_add(hole.left, hole.width) > width) {
            return fail_runtime(DROPOUT_HOLE_EXCEEDS_MESSAGE);
        }
        kernels::pad::fill_window(raster.data(), width, channels, hole.top, hole.left, hole.height, hole.width,
                                  dropout.fill);
    }
    return {};
}

}  // namespace tessalumen
