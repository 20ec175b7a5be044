/*
 * Adds Gaussian noise to a raster in place. The caller's float block is refilled with standard
 * normal deviates from a stream seeded by the noise seed, and each block is passed to the active
 * kernel table, with one deviate per byte or one per RGB pixel.
 */
#include "operations/filters/gaussian_noise.h"

#include <algorithm>

#include "kernels/kernel_table.h"
#include "random_stream.h"
#include "validation.h"
#include "workspace.h"

namespace tessalumen {

CoreStatus add_gaussian_noise(std::span<std::uint8_t> raster, std::uint64_t height, std::uint64_t width,
                              std::uint64_t channels, const sampled::GaussianNoise& noise, std::span<float> block) {
    constexpr std::uint64_t RGB = 3;
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (raster.size() != count) return fail_invalid(INVALID_RASTER_BUFFER_MESSAGE);
    if (block.empty()) return fail_runtime(NOISE_WORKSPACE_ALLOCATION_FAILED);
    const kernels::KernelTable& table = kernels::active_kernels();
    StreamRng stream = StreamRng::from_seed(noise.noise_seed);
    const bool shared = channels == RGB && !noise.per_channel;
    // Deviates per element: one per byte, or one per pixel when shared.
    const std::uint64_t elements = shared ? height * width : count;
    // For example, shared noise on a 4 x 4 RGB image has 16 elements; a block of 10 gives chunks
    // of 10 and 6. The second chunk starts at raster byte 30 because first counts pixels, not
    // bytes.
    for (std::uint64_t first = 0; first < elements; first += block.size()) {
        // The final chunk is cut to the elements that remain, so no deviates are drawn past the
        // raster.
        const std::span<float> deviates = block.first(std::min<std::uint64_t>(block.size(), elements - first));
        stream.fill_standard_normal(deviates);
        if (shared) {
            table.noise_shared_rgb(raster.data() + first * RGB, deviates.data(), deviates.size(), noise.mean,
                                   noise.std);
        } else {
            table.noise_independent(raster.data() + first, deviates.data(), deviates.size(), noise.mean, noise.std);
        }
    }
    return {};
}

}  // namespace tessalumen
