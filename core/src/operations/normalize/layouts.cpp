/*
 * Builds the final buffers of a run: a planar byte copy, the Normalize step into f32 samples in
 * HWC or CHW order, and a planar copy of an f32 HWC result. The public functions check the channel
 * count and that the buffer length equals height × width × channels, with normalize_channels as
 * the exception since it checks neither. Each then allocates through allocate and hands the
 * per-sample work to the active kernels or the layout kernels. normalize_raster chooses among the
 * three normalize paths by kind and channel count. make_raster tags every result with its kind and
 * three dimensions.
 */
#include "operations/normalize/layouts.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/kernel_table.h"
#include "kernels/layout.h"
#include "validation.h"

namespace tessalumen {
namespace {

constexpr std::uint64_t GRAY = 1;
constexpr std::uint64_t RGB = 3;

// f32 outputs of 2^61 elements or more cannot be addressed in bytes.
constexpr std::uint64_t MAX_F32_ELEMENTS = std::uint64_t{1} << 61;

// A result buffer of `elements` values, left for the kernel to fill.
template <class Buffer>
CoreResult<Buffer> allocate(std::uint64_t elements) {
    // Only float buffers get this limit; byte buffers rely on the allocation throwing.
    if constexpr (std::is_same_v<Buffer, Floats>) {
        if (elements >= MAX_F32_ELEMENTS) return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
    // The exceptions a failed construction can raise are turned into the Runtime "output
    // allocation failed" error.
    try {
        return Buffer(elements);
    } catch (const std::bad_alloc&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    } catch (const std::length_error&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
}

OutputRaster make_raster(RasterKind kind, std::uint64_t channels, std::uint64_t height, std::uint64_t width,
                         std::variant<Bytes, Floats> data) {
    // Three dimensions even for one channel.
    constexpr std::uint64_t RESULT_NDIM = 3;
    return OutputRaster{kind, channels, RESULT_NDIM, height, width, std::move(data)};
}

}  // namespace

CoreResult<Bytes> channels_u8_to_chw(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                     std::uint64_t width, std::uint64_t channels) {
    // Checks run in this order: channel count, overflow of the sample count, then buffer length.
    // Zero samples give an empty result with no allocation.
    CORE_TRY(check_image_channels(channels));
    const std::uint64_t samples = CORE_TRY(raster_sample_count(height, width, channels));
    if (bytes.size() != samples) {
        return fail_invalid(channels == RGB ? INVALID_RGB_BUFFER_MESSAGE : INVALID_RASTER_BUFFER_MESSAGE);
    }
    if (samples == 0) return Bytes{};
    Bytes out = CORE_TRY(allocate<Bytes>(samples));
    if (channels == GRAY) {
        // With one plane, HWC and CHW order are the same, so a copy suffices.
        std::copy(bytes.begin(), bytes.end(), out.begin());
    } else {
        // Receives the pixel count, not the sample count; the product cannot overflow because
        // raster_sample_count already succeeded.
        kernels::active_kernels().hwc_u8_to_chw(bytes.data(), out.data(), height * width);
    }
    return out;
}

CoreResult<Floats> normalize_channels(std::span<const std::uint8_t> bytes, float mean, float std,
                                                  float max_pixel_value) {
    // No shape check: exactly the given bytes are converted.
    if (bytes.empty()) return Floats{};
    Floats out = CORE_TRY(allocate<Floats>(bytes.size()));
    // Example: max_pixel_value 255 with std 0.5 gives scale 1/127.5, and mean 0.5 gives
    // mean_over_std 1.
    const float scale = 1.0f / (max_pixel_value * std);
    const float mean_over_std = mean / std;
    kernels::layout::normalize_gray(bytes.data(), out.data(), bytes.size(), scale, mean_over_std);
    return out;
}

CoreResult<Floats> normalize_channels(std::span<const std::uint8_t> bytes,
                                                  const std::array<float, 3>& mean, const std::array<float, 3>& std,
                                                  float max_pixel_value) {
    if (bytes.empty()) return Floats{};
    Floats out = CORE_TRY(allocate<Floats>(bytes.size()));
    const auto constants = kernels::layout::normalize_constants(mean, std, max_pixel_value);
    kernels::active_kernels().normalize_hwc(bytes.data(), out.data(), bytes.size(), constants);
    return out;
}

CoreResult<Floats> normalize_channels_to_chw(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                         std::uint64_t width, const std::array<float, 3>& mean,
                                                         float max_pixel_value, const std::array<float, 3>& std) {
    // The channel count is fixed at three, so no channel check is needed before the length test.
    const std::uint64_t samples = CORE_TRY(raster_sample_count(height, width, RGB));
    if (bytes.size() != samples) return fail_invalid(INVALID_RGB_BUFFER_MESSAGE);
    if (samples == 0) return Floats{};
    Floats out = CORE_TRY(allocate<Floats>(samples));
    const auto constants = kernels::layout::normalize_constants(mean, std, max_pixel_value);
    kernels::active_kernels().normalize_hwc_to_chw(bytes.data(), out.data(), height * width, constants);
    return out;
}

CoreResult<OutputRaster> u8_chw_raster(std::span<const std::uint8_t> source, std::uint64_t height,
                                       std::uint64_t width, std::uint64_t channels) {
    Bytes planar = CORE_TRY(channels_u8_to_chw(source, height, width, channels));
    return make_raster(RasterKind::U8Chw, channels, height, width, std::move(planar));
}

CoreResult<OutputRaster> normalize_raster(std::span<const std::uint8_t> source, std::uint64_t height,
                                          std::uint64_t width, std::uint64_t channels, const plan::Normalize& step,
                                          RasterKind kind) {
    // Integer kinds are rejected before any other check, so they report the float-result error
    // even for a bad buffer.
    switch (kind) {
        case RasterKind::F32Hwc:
        case RasterKind::F32Chw:
            break;
        case RasterKind::U8Hwc:
        case RasterKind::U8Chw:
            return fail_runtime(NOT_FLOAT_RESULT_MESSAGE);
    }
    CORE_TRY(check_image_channels(channels));
    const std::uint64_t samples = CORE_TRY(raster_sample_count(height, width, channels));
    if (source.size() != samples) {
        return fail_invalid(channels == RGB ? INVALID_RGB_BUFFER_MESSAGE : INVALID_RASTER_BUFFER_MESSAGE);
    }
    Floats values;
    if (channels == GRAY) {
        // One plane: interleaved and planar orders coincide.
        values = CORE_TRY(normalize_channels(source, step.mean[0], step.std[0], step.max_pixel_value));
    } else if (kind == RasterKind::F32Chw) {
        values = CORE_TRY(normalize_channels_to_chw(source, height, width, step.mean, step.max_pixel_value, step.std));
    } else {
        values = CORE_TRY(normalize_channels(source, step.mean, step.std, step.max_pixel_value));
    }
    return make_raster(kind, channels, height, width, std::move(values));
}

CoreResult<OutputRaster> f32_chw_copy(std::span<const float> hwc, std::uint64_t height, std::uint64_t width,
                                      std::uint64_t channels) {
    CORE_TRY(check_image_channels(channels));
    std::uint64_t pixels = 0;
    // Overflow of height × width is caught here; the product times channels is bounded by the real
    // buffer size.
    if (__builtin_mul_overflow(height, width, &pixels)) return fail_invalid(DIMENSIONS_OVERFLOW_MESSAGE);
    // pixels * channels cannot overflow when it equals the element count of a real buffer.
    if (hwc.size() / channels != pixels || hwc.size() % channels != 0) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);

    // By this point hwc.size() equals pixels × channels, so plane c starts at c × pixels.
    Floats planar = CORE_TRY(allocate<Floats>(hwc.size()));
    for (std::uint64_t c = 0; c < channels; ++c) {
        float* plane = planar.data() + c * pixels;
        // Example with 3 channels and 2 pixels: [r0 g0 b0 r1 g1 b1] becomes [r0 r1 g0 g1 b0 b1].
        for (std::uint64_t i = 0; i < pixels; ++i) plane[i] = hwc[i * channels + c];
    }
    return make_raster(RasterKind::F32Chw, channels, height, width, std::move(planar));
}

}  // namespace tessalumen
