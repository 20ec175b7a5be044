// The separable Gaussian blur against a direct evaluation of its definition,
// on every kernel tier: the 5 x 5 path, the general path (kernels longer than
// the raster included) and their agreement, uniform rasters, and the errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_tier.h"
#include "reference_support.h"
#include "operations/filters/gaussian_blur.h"
#include "plan/gaussian_kernel.h"
#include "workspace.h"

namespace tessalumen {
namespace {

using testing_support::mirror;
using testing_support::random_raster;

// Checks gaussian_blur_in_place, gaussian_blur_5x5 and gaussian_blur_general against
// reference_blur. reference_blur applies the u16 weights along each row with mirrored borders and
// keeps those sums unrounded at a scale of 256. It then applies the weights down each column and
// rounds the total, now at a scale of 65536, once. The tests that loop over supported_tiers hold a
// ScopedKernelTier for the whole iteration, so the calls inside run on that tier. The in-place
// entry takes a BlurTemporary and resizes it to the sample count; the 5x5 and general forms take a
// u16 scratch that the caller sizes.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using Kernel = std::vector<std::uint16_t>;

// Both passes evaluated sample by sample, as the definition states them.
Bytes reference_blur(const Bytes& source, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                     const Kernel& q) {
    // h is the distance from the centre tap to either end, so tap l reads offset l - h. For 5 taps
    // that is -2 to 2. Every kernel given here has an odd length.
    const auto h = static_cast<std::int64_t>(q.size() / 2);
    // The whole horizontal pass is finished before the vertical pass reads it, because each
    // vertical sum needs horizontal results from other rows.
    std::vector<std::uint32_t> horizontal(source.size());
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x)
            for (std::uint64_t c = 0; c < channels; ++c) {
                std::uint32_t t = 0;
                for (std::size_t l = 0; l < q.size(); ++l) {
                    // The offsets can land far outside the row. K11 on a 4-wide raster reads from
                    // x - 5 = -5 up to 3 - 5 + 10 = 8, so mirror has to fold those back into [0,
                    // width).
                    const std::uint64_t sx = mirror(static_cast<std::int64_t>(x) - h + static_cast<std::int64_t>(l), width);
                    t += q[l] * source[(y * width + sx) * channels + c];
                }
                // With weights summing to 256, a row sum is at most 255 * 256 = 65280, which fits
                // a u16. That is why the blur's temporaries can be u16 vectors. Checking it here
                // confirms each test kernel stays inside that bound.
                EXPECT_LE(t, 65280u);
                horizontal[(y * width + x) * channels + c] = t;
            }
    Bytes out(source.size());
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x)
            for (std::uint64_t c = 0; c < channels; ++c) {
                // The vertical sum carries both scales, 256 * 256 = 65536. Adding 32768 before the
                // shift by 16 rounds half up. For example, a uniform 255 gives 255 * 65536 =
                // 16711680, and (16711680 + 32768) >> 16 = 255.
                std::uint64_t a = 0;
                for (std::size_t l = 0; l < q.size(); ++l) {
                    const std::uint64_t sy = mirror(static_cast<std::int64_t>(y) - h + static_cast<std::int64_t>(l), height);
                    a += std::uint64_t{q[l]} * horizontal[(sy * width + x) * channels + c];
                }
                out[(y * width + x) * channels + c] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (a + 32768) >> 16));
            }
    return out;
}

// Kernels from the kernel construction's pinned cases, plus asymmetric ones
// (also summing to 256) that expose taps applied in the wrong order.
const Kernel K5_SIGMA_1 = {14, 63, 102, 63, 14};
// The zero outer taps still make this a 5-tap kernel, so it runs on the 5x5 path.
const Kernel K5_SIGMA_HALF = {0, 27, 202, 27, 0};
// 10 + 20 + 100 + 60 + 66 = 256. Because q[0] weighs offset -h, reversing the tap order changes
// the result.
const Kernel K5_ASYMMETRIC = {10, 20, 100, 60, 66};
const Kernel K3_SIGMA_1 = {70, 116, 70};
// 9 + 29 + 55 + 70 + 55 + 29 + 9 = 256. K3 (70 + 116 + 70) and K11 also sum to 256.
const Kernel K7_SIGMA_1_5 = {9, 29, 55, 70, 55, 29, 9};
const Kernel K7_ASYMMETRIC = {1, 2, 3, 200, 40, 6, 4};
const Kernel K1 = {256};
const Kernel K11 = {1, 5, 14, 30, 44, 68, 44, 30, 14, 5, 1};
// Longer than the vector forms take: 64 small weights, then the rest.
const Kernel K65 = [] {
    // l % 5 over l = 0..63 gives twelve runs of 0..4 (120), plus 0, 1, 2 and 3 (6), for 126 in
    // all. The last weight of 130 brings the total to 256.
    Kernel k(65);
    for (std::size_t l = 0; l < 64; ++l) k[l] = static_cast<std::uint16_t>(l % 5);
    k[64] = static_cast<std::uint16_t>(256 - 126);
    return k;
}();

// One shape and kernel. Each case runs with 1 and 3 channels on every supported tier.
struct BlurCase {
    const char* label;
    std::uint64_t height, width;
    Kernel kernel;
};

// The seed height * 131 + width gives the same content to every tier and channel count of a shape.
// Results are compared byte for byte with the reference, not within a tolerance.
TEST(GaussianBlur, MatchesTheDefinitionOnEveryTierAndPath) {
    const BlurCase cases[] = {
        {"5x5 path, odd sizes", 7, 9, K5_SIGMA_1},
        {"5x5 path, smallest", 5, 5, K5_SIGMA_1},
        {"5x5 path, wide rows past the vector width", 6, 67, K5_ASYMMETRIC},
        {"5x5 path, zero outer taps", 9, 21, K5_SIGMA_HALF},
        {"general: 4 rows with 5 taps", 4, 100, K5_SIGMA_1},
        {"general: 4 columns with 5 taps", 33, 4, K5_ASYMMETRIC},
        {"general: 3 taps", 8, 13, K3_SIGMA_1},
        {"general: 7 taps", 12, 19, K7_SIGMA_1_5},
        {"general: asymmetric 7 taps", 10, 17, K7_ASYMMETRIC},
        {"general: one tap", 3, 4, K1},
        {"kernel longer than both sides", 3, 4, K11},
        {"kernel longer than the rows", 20, 2, K7_ASYMMETRIC},
        {"one row", 1, 9, K5_SIGMA_1},
        {"one column", 9, 1, K5_ASYMMETRIC},
        {"one pixel", 1, 1, K11},
        {"65 taps", 70, 9, K65},
    };
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const BlurCase& t : cases) {
            for (const std::uint64_t channels : {1u, 3u}) {
                const std::string label = std::string(t.label) + ", " + std::to_string(channels) + " channels, tier " +
                                          std::string(kernels::kernel_tier_name(tier));
                // random_raster takes the sample count and a seed, so the reference and the blur
                // see the same bytes.
                const Bytes source = random_raster(t.height * t.width * channels, t.height * 131 + t.width);
                Bytes raster = source;
                BlurTemporary temporary;
                const auto status = gaussian_blur_in_place(raster, t.height, t.width, channels, t.kernel, temporary);
                ASSERT_TRUE(status) << label << ": " << status.error().message;
                EXPECT_EQ(raster, reference_blur(source, t.height, t.width, channels, t.kernel)) << label;
                // After a successful call the temporary holds exactly one entry per sample.
                EXPECT_EQ(temporary.size(), source.size()) << label;
            }
        }
    }
}

// Both forms share one scratch vector. The general form runs after the 5x5 form has written into
// it, so its result must not depend on what the scratch already holds.
TEST(GaussianBlur, FiveByFivePathGivesTheGeneralPathsValues) {
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const Kernel& kernel : {K5_SIGMA_1, K5_SIGMA_HALF, K5_ASYMMETRIC}) {
            for (const std::uint64_t channels : {1u, 3u}) {
                // 5x5 is the smallest shape the 5x5 form accepts. Widths 36 and 67 and the odd
                // 23x17 shape vary the row length and the number of rows.
                for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{5, 5}, {5, 36}, {23, 17}, {8, 67}}) {
                    const Bytes source = random_raster(height * width * channels, height * width + channels);
                    Bytes fast = source;
                    Bytes general = source;
                    std::vector<std::uint16_t> temporary(source.size());
                    ASSERT_TRUE(gaussian_blur_5x5(fast, height, width, channels, kernel, temporary));
                    ASSERT_TRUE(gaussian_blur_general(general, height, width, channels, kernel, temporary));
                    EXPECT_EQ(fast, general) << height << "x" << width << "x" << channels;
                }
            }
        }
    }
}

// When the weights sum to 256, a uniform v becomes 256v per row and then 65536v, which rounds back
// to exactly v. Values 0 and 255 test for any bias at the ends of the range. On 1x1 every tap
// mirrors onto the single pixel.
TEST(GaussianBlur, UniformRastersStayUniform) {
    for (const Kernel& kernel : {K5_SIGMA_1, K7_ASYMMETRIC, K11, K3_SIGMA_1}) {
        for (const std::uint8_t value : {0, 1, 127, 254, 255}) {
            for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {6, 6}, {2, 40}}) {
                Bytes raster(height * width * 3, value);
                BlurTemporary temporary;
                ASSERT_TRUE(gaussian_blur_in_place(raster, height, width, 3, kernel, temporary));
                EXPECT_EQ(raster, Bytes(height * width * 3, value)) << +value;
            }
        }
    }
}

// The temporary follows the current raster: 100 entries, then 9, then 132. So it shrinks as well
// as grows.
TEST(GaussianBlur, ReusesAndRegrowsItsTemporary) {
    BlurTemporary temporary;
    for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {3, 3}, {12, 11}}) {
        const Bytes source = random_raster(height * width, height);
        Bytes raster = source;
        ASSERT_TRUE(gaussian_blur_in_place(raster, height, width, 1, K5_SIGMA_1, temporary));
        EXPECT_EQ(raster, reference_blur(source, height, width, 1, K5_SIGMA_1));
        EXPECT_EQ(temporary.size(), height * width);
    }
    // An empty raster only sizes the temporary.
    Bytes empty;
    // Height 0 with width 7 and 3 channels gives 0 samples. The call succeeds and leaves the
    // temporary empty.
    ASSERT_TRUE(gaussian_blur_in_place(empty, 0, 7, 3, K5_SIGMA_1, temporary));
    EXPECT_TRUE(temporary.empty());
}

// status holds a call's result that was computed when the array was built.
struct ErrorCase {
    const char* label;
    CoreStatus status;
    CoreErrorKind kind;
    const char* message;
};

// All calls run while the cases array is initialised, before any check. So the final comparison of
// the raster covers every failure.
TEST(GaussianBlur, ReportsEachError) {
    // 5 * 6 * 3 = 90 samples, each 9. short_scratch has 89 entries.
    Bytes raster(5 * 6 * 3, 9);
    BlurTemporary temporary;
    std::vector<std::uint16_t> scratch(raster.size());
    std::vector<std::uint16_t> short_scratch(raster.size() - 1);
    // 5 * 7 * 3 = 105 samples are more than the 90 present. For gaussian_blur_5x5, 6 * 5 * 1 = 30
    // and 4 * 10 * 1 = 40 do not match the 90-byte raster, and four rows is below five. All of
    // these report one shared message.
    const ErrorCase cases[] = {
        {"size overflows", gaussian_blur_in_place(raster, U64_MAX, 2, 3, K5_SIGMA_1, temporary),
         CoreErrorKind::Invalid, "image dimensions overflow"},
        // 2^63 samples fit 64 bits but no vector of u16 can hold them.
        {"temporary too large", gaussian_blur_in_place(raster, 1ull << 62, 2, 1, K5_SIGMA_1, temporary),
         CoreErrorKind::Runtime, "blur workspace allocation failed"},
        {"raster too short", gaussian_blur_in_place(raster, 5, 7, 3, K5_SIGMA_1, temporary), CoreErrorKind::Invalid,
         "invalid raster buffer"},
        {"even kernel", gaussian_blur_in_place(raster, 5, 6, 3, Kernel{128, 128}, temporary), CoreErrorKind::Invalid,
         "GaussianBlur kernel could not be quantized safely"},
        {"kernel sum", gaussian_blur_in_place(raster, 5, 6, 3, Kernel{1, 2, 1}, temporary), CoreErrorKind::Invalid,
         "GaussianBlur kernel could not be quantized safely"},
        {"empty kernel", gaussian_blur_in_place(raster, 5, 6, 3, Kernel{}, temporary), CoreErrorKind::Invalid,
         "GaussianBlur kernel could not be quantized safely"},
        {"5x5: short temporary", gaussian_blur_5x5(raster, 5, 6, 3, K5_SIGMA_1, short_scratch),
         CoreErrorKind::Runtime, "5x5 blur requires matching raster buffers and five weights"},
        {"5x5: seven weights", gaussian_blur_5x5(raster, 5, 6, 3, K7_SIGMA_1_5, scratch), CoreErrorKind::Runtime,
         "5x5 blur requires matching raster buffers and five weights"},
        {"5x5: raster length", gaussian_blur_5x5(raster, 6, 5, 1, K5_SIGMA_1, scratch), CoreErrorKind::Runtime,
         "5x5 blur requires matching raster buffers and five weights"},
        {"5x5: four rows", gaussian_blur_5x5(raster, 4, 10, 1, K5_SIGMA_1, scratch), CoreErrorKind::Runtime,
         "5x5 blur requires matching raster buffers and five weights"},
        {"5x5: size overflows", gaussian_blur_5x5(raster, U64_MAX, 5, 3, K5_SIGMA_1, scratch),
         CoreErrorKind::Invalid, "image dimensions overflow"},
        {"general: short temporary", gaussian_blur_general(raster, 5, 6, 3, K3_SIGMA_1, short_scratch),
         CoreErrorKind::Runtime, "blur workspace allocation failed"},
    };
    // Each case must fail and report the exact kind and message listed.
    for (const ErrorCase& t : cases) {
        ASSERT_FALSE(t.status) << t.label;
        EXPECT_EQ(t.status.error().kind, t.kind) << t.label;
        EXPECT_EQ(t.status.error().message, t.message) << t.label;
    }
    // None of the failures above touched the raster.
    EXPECT_EQ(raster, Bytes(5 * 6 * 3, 9));
}

}  // namespace
}  // namespace tessalumen
