/*
 * Builds one constant table of function pointers per kernel tier and picks the one the process
 * calls through. The scalar table is the base: the SSE4.1 table is a copy of it with one entry
 * replaced, while the AVX2 table names every entry itself. supported_kernel_tier reads the
 * detected processor features, detail::active_kernel_table stores that tier's table on its first
 * call, and active_kernels reads the stored pointer, so nothing has to be called beforehand.
 */
#include "kernels/kernel_table.h"

#include "cpu_features.h"
#include "kernels/affine.h"
#include "kernels/bilinear.h"
#include "kernels/blur.h"
#include "kernels/channel_sums.h"
#include "kernels/color.h"
#include "kernels/flip.h"
#include "kernels/hue.h"
#include "kernels/layout.h"
#include "kernels/noise.h"
#include "kernels/point.h"
#include "kernels/remap.h"
#include "kernels/resample.h"
#include "kernels/sharpen.h"

namespace tessalumen::kernels {
namespace {

// Every entry is the scalar form. Designated initializers must follow the member order of
// KernelTable, and a member left out would be a null pointer.
constexpr KernelTable SCALAR_TABLE{
    .tier = KernelTier::Scalar,
    .horizontal_flip_rgb = flip::horizontal_flip_scalar,
    .horizontal_flip_gray = flip::horizontal_flip_gray_scalar,
    .hwc_u8_to_chw = layout::hwc_u8_to_chw_scalar,
    .normalize_hwc_to_chw = layout::normalize_hwc_to_chw_scalar,
    .normalize_hwc = layout::normalize_hwc_scalar,
    .apply_q14_rgb = color::apply_q14_rgb_scalar,
    .apply_q14_gray = color::apply_q14_gray_scalar,
    .add_channel_sums_rgb = channel_sums::add_rgb_scalar,
    .add_channel_sum_gray = channel_sums::add_gray_scalar,
    .adjust_hue = hue::adjust_hue_scalar,
    .grayscale = point::grayscale_scalar,
    .apply_byte_map = point::apply_byte_map_scalar,
    .blur_horizontal_5x5 = blur::horizontal_5x5_scalar,
    .blur_vertical_5x5 = blur::vertical_5x5_scalar,
    .blur_horizontal_taps = blur::horizontal_taps_scalar,
    .blur_vertical_taps = blur::vertical_taps_scalar,
    .sharpen = sharpen::apply_scalar,
    .noise_independent = noise::apply_independent_scalar,
    .noise_shared_rgb = noise::apply_shared_rgb_scalar,
    .ziggurat_inside = noise::ziggurat_inside_scalar,
    .affine_descriptors = affine::descriptors_scalar,
    .affine_nearest_row = affine::nearest_row_scalar,
    .affine_bilinear_q16 = affine::bilinear_scalar,
    .affine_nearest_inside = affine::nearest_inside_scalar,
    .perspective_descriptors = remap::perspective_descriptors_scalar,
    .perspective_nearest_row = remap::perspective_nearest_row_scalar,
    .perspective_bilinear_row = remap::perspective_bilinear_row_scalar,
    .bilinear_inside = bilinear::inside_run_scalar,
    .nearest_inside = bilinear::nearest_inside_run_scalar,
    .resample_horizontal_gray = resample::horizontal_gray_scalar,
    .resample_horizontal_rgb = resample::horizontal_rgb_scalar,
    .resample_vertical = resample::vertical_scalar,
};

// The SSE4.1 tier is the portable tier except where an SSSE3 or SSE4.1 form
// exists.
constexpr KernelTable SSE41_TABLE = [] {
    // Starting from a copy of the scalar table keeps every entry that has no SSSE3 or SSE4.1 form
    // scalar; only the tier tag and the layout conversion change.
    KernelTable table = SCALAR_TABLE;
    table.tier = KernelTier::Sse41;
    table.hwc_u8_to_chw = layout::hwc_u8_to_chw_ssse3;
    return table;
}();

// Lists every member again instead of copying a lower table, so a member added to KernelTable must
// be named here too. Its layout conversion is the AVX2 form, not the SSSE3 one.
constexpr KernelTable AVX2_TABLE{
    .tier = KernelTier::Avx2,
    .horizontal_flip_rgb = flip::horizontal_flip_avx2,
    .horizontal_flip_gray = flip::horizontal_flip_gray_avx2,
    .hwc_u8_to_chw = layout::hwc_u8_to_chw_avx2,
    .normalize_hwc_to_chw = layout::normalize_hwc_to_chw_avx2,
    .normalize_hwc = layout::normalize_hwc_avx2,
    .apply_q14_rgb = color::apply_q14_rgb_avx2,
    .apply_q14_gray = color::apply_q14_gray_avx2,
    .add_channel_sums_rgb = channel_sums::add_rgb_avx2,
    .add_channel_sum_gray = channel_sums::add_gray_avx2,
    .adjust_hue = hue::adjust_hue_avx2,
    .grayscale = point::grayscale_avx2,
    .apply_byte_map = point::apply_byte_map_avx2,
    .blur_horizontal_5x5 = blur::horizontal_5x5_avx2,
    .blur_vertical_5x5 = blur::vertical_5x5_avx2,
    .blur_horizontal_taps = blur::horizontal_taps_avx2,
    .blur_vertical_taps = blur::vertical_taps_avx2,
    .sharpen = sharpen::apply_avx2,
    .noise_independent = noise::apply_independent_avx2,
    .noise_shared_rgb = noise::apply_shared_rgb_avx2,
    .ziggurat_inside = noise::ziggurat_inside_avx2,
    .affine_descriptors = affine::descriptors_avx2,
    .affine_nearest_row = affine::nearest_row_avx2,
    .affine_bilinear_q16 = affine::bilinear_avx2,
    .affine_nearest_inside = affine::nearest_inside_avx2,
    .perspective_descriptors = remap::perspective_descriptors_avx2,
    .perspective_nearest_row = remap::perspective_nearest_row_avx2,
    .perspective_bilinear_row = remap::perspective_bilinear_row_avx2,
    .bilinear_inside = bilinear::inside_run_avx2,
    .nearest_inside = bilinear::nearest_inside_run_avx2,
    .resample_horizontal_gray = resample::horizontal_gray_avx2,
    .resample_horizontal_rgb = resample::horizontal_rgb_avx2,
    .resample_vertical = resample::vertical_avx2,
};

}  // namespace

// A value outside the three enumerators, such as one cast from another byte, falls through to an
// empty view.
std::string_view kernel_tier_name(KernelTier tier) {
    switch (tier) {
        case KernelTier::Scalar: return "scalar";
        case KernelTier::Sse41: return "sse4.1";
        case KernelTier::Avx2: return "avx2";
    }
    return {};
}

// The tables are namespace-scope constants, so the returned reference stays valid for the whole
// process; an out-of-range tier gets the scalar table.
const KernelTable& kernel_table(KernelTier tier) {
    switch (tier) {
        case KernelTier::Scalar: return SCALAR_TABLE;
        case KernelTier::Sse41: return SSE41_TABLE;
        case KernelTier::Avx2: return AVX2_TABLE;
    }
    return SCALAR_TABLE;
}

// Both SSSE3 and SSE4.1 are required before any vector tier is chosen. For example, a processor
// that reports AVX2 but not SSE4.1 gets Scalar, because the Avx2 tier assumes both.
KernelTier supported_kernel_tier() {
    const CpuFeatures& features = detected_cpu_features();
    if (!features.ssse3 || !features.sse41) return KernelTier::Scalar;
    return features.avx2 ? KernelTier::Avx2 : KernelTier::Sse41;
}

// A function-local static is initialized exactly once, on the first call, even with concurrent
// callers. Feature detection therefore runs at that point, and later calls only return the
// reference, which a test binary may overwrite.
std::atomic<const KernelTable*>& detail::active_kernel_table() {
    static std::atomic<const KernelTable*> active{&kernel_table(supported_kernel_tier())};
    return active;
}

// Loads the pointer with relaxed ordering and dereferences it; its initial value is the supported
// tier's table, never null.
const KernelTable& active_kernels() { return *detail::active_kernel_table().load(std::memory_order_relaxed); }

}  // namespace tessalumen::kernels
