/*
 * Resamples one whole u8 raster of one or three channels into a buffer the caller hands over.
 * Sizes, channels and the source length are checked first. Only then is the destination grown and
 * wrapped, and the workspace resampler runs the algorithm chosen from the interpolation and
 * antialias flag. Every check that can fail without allocating runs before the buffer grows.
 */
#include "operations/resize/resize_raw.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "resampler.h"
#include "validation.h"

namespace tessalumen {
namespace {

// Nearest ignores antialias. Bilinear picks the adaptive filter with antialias and the fixed one
// without it. The trailing return sends an enum value outside the listed cases to nearest.
ResampleAlgorithm algorithm_of(Interpolation interpolation, bool antialias) {
    switch (interpolation) {
        case Interpolation::Nearest: return ResampleAlgorithm::Nearest;
        case Interpolation::Bilinear:
            return antialias ? ResampleAlgorithm::BilinearAdaptive : ResampleAlgorithm::BilinearFixed;
    }
    return ResampleAlgorithm::Nearest;
}

}  // namespace

CoreResult<RasterBuffer> resize_raw(std::span<const std::uint8_t> source, std::uint64_t height, std::uint64_t width,
                                    std::uint64_t channels, RasterSize output, Interpolation interpolation,
                                    bool antialias, ResamplerState& resampler, Bytes destination) {
    if (output.height == 0 || output.width == 0) return fail_invalid(RESIZE_DIMENSIONS_MESSAGE);
    CORE_TRY(check_image_channels(channels));
    // The count is discarded: this call only rejects an input size whose product overflows, and
    // resample_exact_source then checks the span length against the sides.
    CORE_TRY(raster_sample_count(height, width, channels));
    const std::uint64_t length = CORE_TRY(raster_sample_count(output.height, output.width, channels));
    const ResamplePixel pixel = channels == 1 ? ResamplePixel::U8x1 : ResamplePixel::U8x3;
    const auto input = resample_exact_source(width, height, pixel, source);
    if (!input) return fail_invalid(input.error());
    // A size the resampler cannot take is refused before the buffer grows.
    if (auto sides = check_resample_sides(output.width, output.height); !sides) return fail_invalid(sides.error());
    // Both exceptions that growing the vector can throw become the same runtime error, so an
    // oversized output fails as a result instead of escaping as an exception.
    try {
        destination.resize(length);
    } catch (const std::bad_alloc&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    } catch (const std::length_error&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
    const auto target = resample_destination(output.width, output.height, pixel, destination);
    if (!target) return fail_runtime(target.error());
    if (auto done = resample(resampler, *input, *target, algorithm_of(interpolation, antialias)); !done) {
        return fail_runtime(done.error());
    }
    return RasterBuffer{std::move(destination), output.height, output.width};
}

}  // namespace tessalumen
