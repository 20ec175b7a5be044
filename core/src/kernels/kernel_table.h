#pragma once
// The kernel table: one entry point per pixel loop that exists in several
// instruction-set forms. Each tier's table holds that tier's vector forms and
// the scalar reference forms for everything it has no vector form of. The
// tier is chosen once per process from the processor's features, and every
// operation, benchmark and test calls through `active_kernels()`.
//
// Every vector form gives the same bytes (or f32 bits) as its scalar form;
// the equivalence tests walk every entry of every tier against the scalar
// table.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernels/affine.h"
#include "kernels/blur.h"
#include "kernels/color.h"
#include "kernels/layout.h"
#include "kernels/point.h"
#include "kernels/remap.h"
#include "kernels/resample.h"

namespace tessalumen::kernels {

enum class KernelTier : std::uint8_t {
    Scalar = 0,  // portable reference forms
    Sse41 = 1,   // SSSE3 and SSE4.1
    Avx2 = 2,    // AVX2 (with SSSE3 and SSE4.1)
};

[[nodiscard]] std::string_view kernel_tier_name(KernelTier tier);

struct KernelTable {
    KernelTier tier;
    // kernels/flip.h
    void (*horizontal_flip_rgb)(std::uint8_t* data, std::uint64_t height, std::uint64_t width);
    void (*horizontal_flip_gray)(std::uint8_t* data, std::uint64_t height, std::uint64_t width);
    // kernels/layout.h
    void (*hwc_u8_to_chw)(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t pixel_count);
    void (*normalize_hwc_to_chw)(const std::uint8_t* src, float* dst, std::uint64_t pixel_count,
                                 const layout::NormalizeConstants& constants);
    void (*normalize_hwc)(const std::uint8_t* src, float* dst, std::uint64_t sample_count,
                          const layout::NormalizeConstants& constants);
    // kernels/color.h
    void (*apply_q14_rgb)(std::uint8_t* pixels, std::uint64_t pixel_count, const color::Q14Matrix& map);
    void (*apply_q14_gray)(std::uint8_t* samples, std::uint64_t count, const color::Q14Matrix& map);
    // kernels/channel_sums.h
    void (*add_channel_sums_rgb)(const std::uint8_t* pixels, std::uint64_t pixel_count,
                                 std::array<std::uint64_t, 3>& sums);
    void (*add_channel_sum_gray)(const std::uint8_t* samples, std::uint64_t count, std::uint64_t& sum);
    // kernels/hue.h
    void (*adjust_hue)(std::uint8_t* pixels, std::uint64_t pixel_count, float shift);
    // kernels/point.h
    void (*grayscale)(std::uint8_t* pixels, std::uint64_t pixel_count);
    void (*apply_byte_map)(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count, point::ByteMapMode mode,
                           std::uint8_t parameter);
    // kernels/blur.h
    void (*blur_horizontal_5x5)(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                                std::uint64_t channels, const blur::Weights5& weights);
    void (*blur_vertical_5x5)(const blur::Rows5& rows, std::uint8_t* out, std::uint64_t count,
                              const blur::Weights5& weights);
    void (*blur_horizontal_taps)(const std::uint8_t* row, std::uint16_t* out, std::uint64_t first, std::uint64_t end,
                                 std::uint64_t channels, std::span<const std::uint16_t> weights);
    void (*blur_vertical_taps)(const std::uint16_t* const* rows, std::span<const std::uint16_t> weights,
                               std::uint8_t* out, std::uint64_t count);
    // kernels/sharpen.h
    void (*sharpen)(const std::uint8_t* input, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                    std::uint8_t* output, float alpha, float lightness);
    // kernels/noise.h
    void (*noise_independent)(std::uint8_t* bytes, const float* noise, std::uint64_t count, float mean, float std);
    void (*noise_shared_rgb)(std::uint8_t* pixels, const float* noise, std::uint64_t pixel_count, float mean,
                             float std);
    std::uint64_t (*ziggurat_inside)(const std::uint64_t* words, std::uint64_t count, const double* layer_edges,
                                     float* out);
    // kernels/affine.h, kernels/remap.h, kernels/bilinear.h (the warps and remaps)
    void (*affine_descriptors)(const affine::WideMatrix& matrix, std::uint64_t y, std::uint64_t first,
                               std::uint64_t count, bool bilinear, DescriptorBatch& batch);
    void (*affine_nearest_row)(const remap::BorderedSource& source, const affine::WideMatrix& matrix, std::uint64_t y,
                               std::uint64_t first, std::uint64_t count, std::uint8_t* out);
    void (*affine_bilinear_q16)(const remap::BorderedSource& source, const affine::Q16Run& run, std::uint8_t* out);
    void (*affine_nearest_inside)(const remap::BorderedSource& source, const affine::WideMatrix& matrix,
                                  std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);
    void (*perspective_descriptors)(const std::array<float, 9>& matrix, std::uint64_t y, std::uint64_t first,
                                    std::uint64_t count, bool bilinear, DescriptorBatch& batch);
    void (*perspective_nearest_row)(const remap::BorderedSource& source, const std::array<float, 9>& matrix,
                                    std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);
    void (*perspective_bilinear_row)(const remap::BorderedSource& source, const std::array<float, 9>& matrix,
                                     std::uint64_t y, std::uint64_t first, std::uint64_t count, std::uint8_t* out);
    void (*bilinear_inside)(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t first,
                            std::uint64_t count, std::uint8_t* out);
    void (*nearest_inside)(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t first,
                           std::uint64_t count, std::uint8_t* out);
    // kernels/resample.h
    void (*resample_horizontal_gray)(const std::uint8_t* row, std::uint64_t readable, std::int16_t* out,
                                     std::uint64_t count, const resample::AxisWeights& axis);
    void (*resample_horizontal_rgb)(const std::uint8_t* row, std::uint64_t readable, std::int16_t* out,
                                    std::uint64_t count, const resample::AxisWeights& axis);
    void (*resample_vertical)(const std::int16_t* const* rows, const std::int16_t* weights, std::uint64_t taps,
                              unsigned precision, std::uint8_t* out, std::uint64_t count);
};

// The table of one tier.
[[nodiscard]] const KernelTable& kernel_table(KernelTier tier);

// The best tier the processor and the operating system support.
[[nodiscard]] KernelTier supported_kernel_tier();

// The table the operations call: the supported tier's, unless a test binary
// forced a lower tier.
[[nodiscard]] const KernelTable& active_kernels();

namespace detail {
// The active table, set on first use. Only a test binary writes it, to force
// a lower tier.
[[nodiscard]] std::atomic<const KernelTable*>& active_kernel_table();
}  // namespace detail

}  // namespace tessalumen::kernels
