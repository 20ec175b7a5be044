// Sharpening against a direct evaluation of its formula on every kernel tier:
// hand-computed values, borders of every small size, the identities, the
// overflow guard's both sides, and the errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "kernel_tier.h"
#include "reference_support.h"
#include "operations/filters/sharpen.h"

namespace tessalumen {
namespace {

using testing_support::mirror;
using testing_support::to_byte;

// Passed as the height in the overflow case: U64_MAX * 4 * 3 cannot fit in 64 bits, so the call
// fails with Invalid before any buffer length is compared.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Evaluates the formula one sample at a time: f * centre minus lightness times the four edge
// neighbours, minus the centre, then scaled by alpha and added back to the centre. Each
// intermediate is rounded to float in this exact order. The tests demand byte-for-byte equality
// with it, so regrouping these steps changes the expected bytes.
Bytes reference_sharpen(const Bytes& in, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                        float alpha, float lightness) {
    // With lightness 1, f = 5, so a uniform raster gives 5C - 4C - C = 0; with lightness 0.5, f =
    // 3.
    const float f = 4.0f * lightness + 1.0f;
    Bytes out(in.size());
    // Coordinates are signed so that y - 1 at row 0 is -1 rather than a wrapped unsigned value.
    // Each axis goes through mirror before the interleaved index is formed.
    const auto at = [&](std::int64_t y, std::int64_t x, std::uint64_t c) {
        return in[(mirror(y, height) * width + mirror(x, width)) * channels + c];
    };
    for (std::int64_t y = 0; y < static_cast<std::int64_t>(height); ++y)
        for (std::int64_t x = 0; x < static_cast<std::int64_t>(width); ++x)
            for (std::uint64_t c = 0; c < channels; ++c) {
                const float centre = at(y, x, c);
                // The four neighbours are summed as integers, at most 4 * 255 = 1020, so the sum
                // is exact before its single conversion to float.
                const float a = static_cast<float>(at(y - 1, x, c) + at(y + 1, x, c) + at(y, x - 1, c) + at(y, x + 1, c));
                const float fc = f * centre;
                const float la = lightness * a;
                const float d = (fc - la) - centre;
                const float scaled = d * alpha;
                // The output uses the same row-major interleaved layout as the input: sample c of
                // pixel (x, y) sits at (y * width + x) * channels + c.
                out[(static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x)) * channels + c] =
                    to_byte(scaled + centre);
            }
    return out;
}

// Gives the kernel a zeroed output of the input's length. Callers of this wrapper pass matching
// dimensions, so the mismatch paths are reached only through the direct sharpen_raw calls in the
// error test.
CoreResult<RasterBuffer> sharpen(const Bytes& in, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                                 float alpha, float lightness) {
    return sharpen_raw(in, height, width, channels, Bytes(in.size()), alpha, lightness);
}

// A 3 x 3 gray raster: centre `c`, all four edge neighbours `n`, corners 0.
Bytes cross(std::uint8_t c, std::uint8_t n) { return {0, n, 0, n, c, n, 0, n, 0}; }

// The centre of cross() is the only pixel whose four edge neighbours all lie inside the 3 x 3
// raster. Its value therefore follows the formula without any border reads, so only index 4 is
// checked.
TEST(Sharpen, HandComputedCentres) {
    struct Case {
        const char* label;
        std::uint8_t centre, neighbour;
        float alpha, lightness;
        std::uint8_t expected;
    };
    const Case cases[] = {
        // f = 3: 300 - 180 - 100 = 20; 20 * 0.5 + 100 = 110.
        {"blend", 100, 90, 0.5f, 0.5f, 110},
        // f = 2: 24 - 11 - 12 = 1; 0.5 + 12 = 12.5, rounded away from zero.
        {"half rounds up", 12, 11, 0.5f, 0.25f, 13},
        // f = 5: 500 - 200 - 100 = 200; + 100 = 300, saturated.
        {"saturates high", 100, 50, 1.0f, 1.0f, 255},
        // f = 5: 50 - 800 - 10 = -760; + 10 = -750, saturated.
        {"saturates low", 10, 200, 1.0f, 1.0f, 0},
    };
    // Each supported tier is forced while `forced` is alive, so every case runs once per tier.
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const Case& t : cases) {
            const auto out = sharpen(cross(t.centre, t.neighbour), 3, 3, 1, t.alpha, t.lightness);
            ASSERT_TRUE(out) << t.label;
            EXPECT_EQ(out->data[4], t.expected) << t.label;
        }
    }
}

TEST(Sharpen, MatchesTheFormulaOnEveryTierAndSize) {
    struct Parameters {
        float alpha, lightness;
    };
    // Inside the vector guard, and beyond it: |1 + 4L| * 255 above the f32
    // range, then 1 + 4L itself infinite (which makes 0 * f a NaN).
    const Parameters parameters[] = {{0.3f, 0.7f}, {1.0f, 1.0f}, {0.77f, 19.5f}, {1.0f, 3e37f}, {1.0f, 1e38f}};
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const std::uint64_t channels : {1u, 3u}) {
            for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {1, 2}, {2, 1}, {2, 2},
                                                {3, 1}, {1, 5}, {4, 3}, {3, 11}, {7, 36}, {5, 67}}) {
                // Seeding from the size gives each shape its own fixed bytes. For example, 7 x 36
                // seeds 7036, and the same seed serves both channel counts.
                std::mt19937_64 rng(height * 1000 + width);
                Bytes in(height * width * channels);
                for (auto& b : in) b = static_cast<std::uint8_t>(rng());
                // With lightness 3e37, f = 1.2e38 and f * 255 is about 3.1e40, which is past the
                // f32 maximum of about 3.4e38. With lightness 1e38, 4 * lightness alone is about
                // 4e38 and rounds to infinity.
                for (const Parameters& p : parameters) {
                    const auto out = sharpen(in, height, width, channels, p.alpha, p.lightness);
                    ASSERT_TRUE(out);
                    // Equality is exact, with no tolerance, so each tier must round at the same
                    // steps as reference_sharpen for every size and lightness.
                    EXPECT_EQ(out->data, reference_sharpen(in, height, width, channels, p.alpha, p.lightness))
                        << height << "x" << width << "x" << channels << ", alpha " << p.alpha << ", lightness "
                        << p.lightness << ", tier " << kernels::kernel_tier_name(tier);
                    EXPECT_EQ(out->height, height);
                    EXPECT_EQ(out->width, width);
                }
            }
        }
    }
}

TEST(Sharpen, IdentitiesLeaveTheRasterUnchanged) {
    std::mt19937_64 rng(7);
    Bytes noisy(9 * 20 * 3);
    for (auto& b : noisy) b = static_cast<std::uint8_t>(rng());
    const Bytes uniform(9 * 20 * 3, 201);
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        // Alpha 0 keeps every sample.
        EXPECT_EQ(sharpen(noisy, 9, 20, 3, 0.0f, 0.8f)->data, noisy);
        // A uniform raster with f = 5: 5C - 4C - C is exactly 0.
        EXPECT_EQ(sharpen(uniform, 9, 20, 3, 1.0f, 1.0f)->data, uniform);
    }
}

TEST(Sharpen, ReportsEachError) {
    // 4 x 4 x 3 = 48 bytes, all 1; the gray buffer is 16 bytes.
    const Bytes rgb(4 * 4 * 3, 1);
    const Bytes gray(4 * 4, 1);
    struct Case {
        const char* label;
        CoreResult<RasterBuffer> result;
        CoreErrorKind kind;
        const char* message;
    };
    // Each call runs while the array is built, under whichever tier is current. Only the dimension
    // overflow is Invalid. Every length mismatch reports Runtime with one message: 5 x 4 x 3 needs
    // 60 bytes against 48, 47 bytes stand against 48, and 17 against 16.
    const Case cases[] = {
        {"size overflows", sharpen_raw(rgb, U64_MAX, 4, 3, Bytes(rgb.size()), 1, 1), CoreErrorKind::Invalid,
         "image dimensions overflow"},
        {"short input", sharpen_raw(rgb, 5, 4, 3, Bytes(60), 1, 1), CoreErrorKind::Runtime,
         "sharpen requires matching RGB buffers"},
        {"short output", sharpen_raw(rgb, 4, 4, 3, Bytes(47), 1, 1), CoreErrorKind::Runtime,
         "sharpen requires matching RGB buffers"},
        {"gray output", sharpen_raw(gray, 4, 4, 1, Bytes(17), 1, 1), CoreErrorKind::Runtime,
         "sharpen requires matching RGB buffers"},
    };
    for (const Case& t : cases) {
        ASSERT_FALSE(t.result) << t.label;
        EXPECT_EQ(t.result.error().kind, t.kind) << t.label;
        EXPECT_EQ(t.result.error().message, t.message) << t.label;
    }
}

}  // namespace
}  // namespace tessalumen
