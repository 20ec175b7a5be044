// Crop, pad and flip against straightforward per-pixel references written
// from the definitions, for both channel counts, plus every error path.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_tier.h"
#include "operations/crop_pad_flip/geometry.h"

namespace tessalumen {
namespace {

// The largest 64-bit value, used to build windows and paddings whose sums wrap around to small
// numbers.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Fills the raster with the low byte of each draw from a 64-bit Mersenne Twister. The same seed
// always gives the same bytes, so a failing case can be reproduced from its dimensions alone.
Bytes random_raster(std::uint64_t height, std::uint64_t width, std::uint64_t channels, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes bytes(height * width * channels);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// Reflect-101 written directly from its definition, on signed coordinates.
std::int64_t reference_reflect(std::int64_t i, std::int64_t n) {
    // With a single row or column, every coordinate mirrors onto index 0. This early return also
    // keeps the period below from being zero, which would make the modulo undefined.
    if (n == 1) return 0;
    // Reflect-101 mirrors without repeating the edge, so the pattern repeats every 2n - 2 steps.
    // For n = 3 the period is 4 and indices run 0, 1, 2, 1, 0, 1, 2, and so on.
    const std::int64_t period = 2 * n - 2;
    // C++ `%` keeps the sign of the dividend, so the period is added and reduced again to land in
    // [0, period). For i = -1 and n = 3: (-1 % 4) = -1, then +4 = 3, and 3 % 4 = 3. Since 3 is not
    // below n, the result is 4 - 3 = 1.
    const std::int64_t m = ((i % period) + period) % period;
    return m < n ? m : period - m;
}

Bytes reference_pad(const Bytes& src, std::uint64_t h, std::uint64_t w, std::uint64_t c, PaddingGeometry g,
                    BorderMode mode, const Fill& fill) {
    // The output is sized from the padded geometry alone. The source lives inside it at offset
    // (top, left).
    Bytes out(g.padded_height * g.padded_width * c);
    for (std::uint64_t y = 0; y < g.padded_height; ++y) {
        for (std::uint64_t x = 0; x < g.padded_width; ++x) {
            // Signed source coordinates: negative above or left of the source, and at least h or w
            // below or right of it.
            const auto sy = static_cast<std::int64_t>(y) - static_cast<std::int64_t>(g.top);
            const auto sx = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(g.left);
            const bool inside = sy >= 0 && sx >= 0 && sy < static_cast<std::int64_t>(h) && sx < static_cast<std::int64_t>(w);
            for (std::uint64_t k = 0; k < c; ++k) {
                std::uint8_t value;
                // Only constant mode uses the fill outside the source. A one-channel raster takes
                // the first fill byte; three channels take the byte matching the channel.
                if (mode == BorderMode::Constant && !inside) {
                    value = c == 1 ? fill[0] : fill[k];
                } else {
                    const auto ry = static_cast<std::uint64_t>(reference_reflect(sy, static_cast<std::int64_t>(h)));
                    const auto rx = static_cast<std::uint64_t>(reference_reflect(sx, static_cast<std::int64_t>(w)));
                    value = src[(ry * w + rx) * c + k];
                }
                out[(y * g.padded_width + x) * c + k] = value;
            }
        }
    }
    return out;
}

// A horizontal flip reverses the columns and a vertical flip reverses the rows. The channels
// within each pixel keep their order.
Bytes reference_flip(const Bytes& src, std::uint64_t h, std::uint64_t w, std::uint64_t c, bool horizontal) {
    Bytes out(src.size());
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            for (std::uint64_t k = 0; k < c; ++k) {
                const std::uint64_t sy = horizontal ? y : h - 1 - y;
                const std::uint64_t sx = horizontal ? w - 1 - x : x;
                out[(y * w + x) * c + k] = src[(sy * w + sx) * c + k];
            }
    return out;
}

// ---- crop ----

TEST(Crop, CopiesTheWindowForBothChannelCounts) {
    struct Case {
        std::uint64_t h, w;
        CropWindow window;
    };
    // Each window fits inside its raster, and together they cover the full frame, an edge, a
    // corner pixel and rasters only one pixel wide or tall.
    const Case cases[] = {
        {4, 5, {0, 0, 4, 5}},  // the whole raster, unchanged
        {4, 5, {1, 2, 2, 3}},  // interior, touching the right edge
        {4, 5, {3, 4, 1, 1}},  // the last pixel
        {7, 1, {2, 0, 3, 1}},  // a single column
        {1, 9, {0, 3, 1, 4}},  // a single row
    };
    for (std::uint64_t c : {1u, 3u}) {
        for (const Case& t : cases) {
            // The seed comes from the raster size. A 4x5 raster, for example, gets seed 4 * 31 + 5
            // = 129.
            const Bytes src = random_raster(t.h, t.w, c, t.h * 31 + t.w);
            Bytes expected;
            // Each window row is one run of width * c bytes in the source, so the inner loop walks
            // bytes rather than pixels, starting at the window's left pixel in row top + y.
            for (std::uint64_t y = 0; y < t.window.height; ++y)
                for (std::uint64_t x = 0; x < t.window.width * c; ++x)
                    expected.push_back(src[((t.window.top + y) * t.w + t.window.left) * c + x]);
            // A destination of any prior length is resized to exactly the window.
            for (std::uint64_t prior : {0u, 3u, 500u}) {
                // The destination starts at different lengths, filled with 0xEE. Any stale byte
                // left behind, or any wrong resize, would show up in the comparison.
                auto out = random_crop_raw_into(src, t.h, t.w, c, t.window, Bytes(prior, 0xEE));
                ASSERT_TRUE(out.has_value()) << out.error().message;
                EXPECT_EQ(out->height, t.window.height);
                EXPECT_EQ(out->width, t.window.width);
                EXPECT_EQ(out->data, expected) << "channels " << c << ", prior length " << prior;
            }
        }
    }
}

struct ErrorCase {
    const char* label;
    std::uint64_t h, w, c;
    std::uint64_t source_length;
    CropWindow window;
    CoreErrorKind kind;
    const char* message;
};

TEST(Crop, RejectsWindowsAndRastersThatDoNotFit) {
    // In the wrap cases the sum overflows to a small value: U64_MAX + 2 becomes 1, and 2 +
    // (U64_MAX - 1) becomes 0. Both would look in range if only the wrapped sum were compared. The
    // short source is one byte under 4 * 4 * 3 = 48, and U64_MAX / 2 * 4 does not fit in 64 bits.
    const ErrorCase cases[] = {
        {"rows past the bottom", 4, 4, 3, 48, {2, 0, 3, 4}, CoreErrorKind::Runtime, "sampled crop exceeds input"},
        {"columns past the right", 4, 4, 1, 16, {0, 1, 4, 4}, CoreErrorKind::Runtime, "sampled crop exceeds input"},
        {"top + height wraps", 4, 4, 1, 16, {U64_MAX, 0, 2, 1}, CoreErrorKind::Runtime, "sampled crop exceeds input"},
        {"left + width wraps", 4, 4, 1, 16, {0, 2, 1, U64_MAX - 1}, CoreErrorKind::Runtime,
         "sampled crop exceeds input"},
        {"short source", 4, 4, 3, 47, {0, 0, 1, 1}, CoreErrorKind::Invalid, "invalid raster buffer"},
        {"two channels", 4, 4, 2, 32, {0, 0, 1, 1}, CoreErrorKind::Invalid, "image requires one or three channels"},
        {"size overflow", U64_MAX / 2, 4, 1, 0, {0, 0, 1, 1}, CoreErrorKind::Invalid, "image dimensions overflow"},
    };
    for (const ErrorCase& t : cases) {
        // The source length comes from the case, not from h * w * c, so mismatched buffers can be
        // built.
        const Bytes src(t.source_length, 1);
        auto out = random_crop_raw_into(src, t.h, t.w, t.c, t.window, Bytes(16));
        ASSERT_FALSE(out.has_value()) << t.label;
        EXPECT_EQ(out.error().kind, t.kind) << t.label;
        EXPECT_EQ(out.error().message, t.message) << t.label;
    }
}

// ---- pad ----

TEST(Pad, MatchesTheDefinitionOverAGridOfGeometries) {
    const Fill fill = {7, 8, 9};
    for (std::uint64_t c : {1u, 3u}) {
        for (BorderMode mode : {BorderMode::Constant, BorderMode::Reflect101}) {
            for (std::uint64_t h : {1u, 2u, 3u, 5u}) {
                for (std::uint64_t w : {1u, 2u, 4u}) {
                    const Bytes src = random_raster(h, w, c, h * 100 + w);
                    for (std::uint64_t top : {0u, 1u, 4u, 11u}) {
                        for (std::uint64_t left : {0u, 2u, 9u}) {
                            for (std::uint64_t extra : {0u, 3u, 8u}) {
                                // The bottom padding is extra and the right padding is extra
                                // rounded up by half. For extra = 3, that gives 3 rows below and 2
                                // columns to the right. Large top and left values on small rasters
                                // make the mirror wrap through several periods.
                                const PaddingGeometry g{top, left, top + h + extra, left + w + (extra + 1) / 2};
                                auto out = pad_raw(src, h, w, c, g, mode, fill, Bytes{});
                                ASSERT_TRUE(out.has_value()) << out.error().message;
                                ASSERT_EQ(out->data, reference_pad(src, h, w, c, g, mode, fill))
                                    << "c=" << c << " mode=" << static_cast<int>(mode) << " " << h << "x" << w
                                    << " top=" << top << " left=" << left << " extra=" << extra;
                                EXPECT_EQ(out->height, g.padded_height);
                                EXPECT_EQ(out->width, g.padded_width);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(Pad, SmallExamples) {
    // A 1x1 raster mirrored to 3x3 repeats its value.
    auto single = pad_raw(Bytes{42}, 1, 1, 1, {1, 1, 3, 3}, BorderMode::Reflect101, {0, 0, 0}, Bytes{});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->data, Bytes(9, 42));
    // [a, b, c] with four columns mirrored in on the left.
    auto row = pad_raw(Bytes{1, 2, 3}, 1, 3, 1, {0, 4, 1, 7}, BorderMode::Reflect101, {0, 0, 0}, Bytes{});
    ASSERT_TRUE(row.has_value());
    // Seven output columns with four on the left map to source coordinates -4 through 2. Tracing
    // the reflection: -4 gives 0, -3 gives 1, -2 gives 2 and -1 gives 1. This shows the edge value
    // is not repeated.
    EXPECT_EQ(row->data, (Bytes{1, 2, 3, 2, 1, 2, 3}));
    // A gray raster pads with the first fill byte; RGB with the triple.
    auto gray = pad_raw(Bytes{5}, 1, 1, 1, {0, 1, 1, 3}, BorderMode::Constant, {200, 200, 200}, Bytes{});
    ASSERT_TRUE(gray.has_value());
    // Padded width 3 with left = 1 puts one fill byte on each side of the source pixel.
    EXPECT_EQ(gray->data, (Bytes{200, 5, 200}));
    auto rgb = pad_raw(Bytes{1, 2, 3}, 1, 1, 3, {0, 0, 1, 2}, BorderMode::Constant, {10, 20, 30}, Bytes{});
    ASSERT_TRUE(rgb.has_value());
    // With left = 0 and padded width 2, the whole fill triple lands to the right of the source
    // pixel.
    EXPECT_EQ(rgb->data, (Bytes{1, 2, 3, 10, 20, 30}));
}

struct PadErrorCase {
    const char* label;
    std::uint64_t h, w, c;
    std::uint64_t source_length;
    PaddingGeometry padding;
    BorderMode mode;
    CoreErrorKind kind;
    const char* message;
};

TEST(Pad, RejectsGeometryThatDoesNotFit) {
    // 2^63 is one more than the largest signed 64-bit value, so this left padding cannot be held
    // as a signed offset.
    const std::uint64_t signed_past = std::uint64_t{1} << 63;
    // Unlike crop, a source of the wrong length here is a Runtime geometry error rather than
    // "invalid raster buffer". In the wrap case, U64_MAX + 2 wraps to 1. "Nothing to mirror" pairs
    // a zero-height source with Reflect101 and a nonzero top padding.
    const PadErrorCase cases[] = {
        {"padded size overflows", 2, 2, 3, 12, {0, 0, U64_MAX / 2, 4}, BorderMode::Constant, CoreErrorKind::Invalid,
         "image dimensions overflow"},
        {"source size overflows", U64_MAX / 2, 4, 1, 0, {0, 0, 2, 2}, BorderMode::Constant, CoreErrorKind::Invalid,
         "image dimensions overflow"},
        {"source taller than padded", 3, 2, 1, 6, {1, 0, 3, 2}, BorderMode::Constant, CoreErrorKind::Runtime,
         "invalid sampled padding geometry"},
        {"source wider than padded", 2, 3, 3, 18, {0, 0, 2, 2}, BorderMode::Reflect101, CoreErrorKind::Runtime,
         "invalid sampled padding geometry"},
        {"top + height wraps", 2, 2, 1, 4, {U64_MAX, 0, 4, 4}, BorderMode::Constant, CoreErrorKind::Runtime,
         "invalid sampled padding geometry"},
        {"source length wrong", 2, 2, 3, 11, {0, 0, 2, 2}, BorderMode::Constant, CoreErrorKind::Runtime,
         "invalid sampled padding geometry"},
        {"nothing to mirror", 0, 2, 1, 0, {1, 0, 1, 2}, BorderMode::Reflect101, CoreErrorKind::Runtime,
         "invalid sampled padding geometry"},
        {"left beyond signed range", 0, 1, 1, 0, {0, signed_past, 0, signed_past + 1}, BorderMode::Reflect101,
         CoreErrorKind::Invalid, "padding dimensions overflow"},
        {"two channels", 1, 1, 2, 2, {0, 0, 1, 1}, BorderMode::Constant, CoreErrorKind::Invalid,
         "image requires one or three channels"},
    };
    for (const PadErrorCase& t : cases) {
        const Bytes src(t.source_length, 1);
        auto out = pad_raw(src, t.h, t.w, t.c, t.padding, t.mode, {0, 0, 0}, Bytes{});
        ASSERT_FALSE(out.has_value()) << t.label;
        EXPECT_EQ(out.error().kind, t.kind) << t.label;
        EXPECT_EQ(out.error().message, t.message) << t.label;
    }
}

// ---- flips ----

TEST(Flip, MatchesTheDefinitionOnEveryTier) {
    // Each supported kernel tier is forced for one pass of the loop, so every implementation is
    // checked against the same reference.
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (std::uint64_t c : {1u, 3u}) {
            for (std::uint64_t h : {1u, 2u, 3u}) {
                // Widths are taken just below, at and just above 16, 32 and 64, next to very small
                // ones.
                for (std::uint64_t w : {1u, 2u, 3u, 16u, 31u, 32u, 33u, 64u, 65u, 70u}) {
                    const Bytes src = random_raster(h, w, c, w * 7 + h);
                    // The flips work in place, so each one runs on its own copy of the source.
                    Bytes horizontal = src;
                    ASSERT_TRUE(horizontal_flip(horizontal, h, w, c).has_value());
                    EXPECT_EQ(horizontal, reference_flip(src, h, w, c, true)) << c << "ch " << h << "x" << w;
                    Bytes vertical = src;
                    ASSERT_TRUE(vertical_flip(vertical, h, w, c).has_value());
                    EXPECT_EQ(vertical, reference_flip(src, h, w, c, false)) << c << "ch " << h << "x" << w;
                    // The out-of-place vertical flip must write exactly what the in-place vertical
                    // flip produced.
                    Bytes into(src.size());
                    ASSERT_TRUE(vertical_flip_into_channels(src, into, h, w, c).has_value());
                    EXPECT_EQ(into, vertical);
                }
            }
        }
    }
}

TEST(Flip, KeepsChannelOrderAndLeavesDegenerateAxesAlone) {
    Bytes rgb = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(horizontal_flip(rgb, 1, 2, 3).has_value());
    // Pixels swap places as whole pixels: the result is 4, 5, 6 then 1, 2, 3, not the reversed
    // bytes 6, 5, 4, 3, 2, 1.
    EXPECT_EQ(rgb, (Bytes{4, 5, 6, 1, 2, 3}));
    Bytes column = {1, 2, 3};
    // Flipping along an axis of length 1 leaves the raster unchanged.
    ASSERT_TRUE(horizontal_flip(column, 3, 1, 1).has_value());
    EXPECT_EQ(column, (Bytes{1, 2, 3}));
    Bytes row = {1, 2, 3};
    ASSERT_TRUE(vertical_flip(row, 1, 3, 1).has_value());
    EXPECT_EQ(row, (Bytes{1, 2, 3}));
}

TEST(Flip, RejectsRastersThatDoNotMatchTheirSize) {
    // Eleven bytes is one short of the 2 * 2 * 3 = 12 the dimensions need.
    Bytes short_raster(11, 9);
    const Bytes untouched = short_raster;
    for (auto status : {horizontal_flip(short_raster, 2, 2, 3), vertical_flip(short_raster, 2, 2, 3)}) {
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, CoreErrorKind::Runtime);
        EXPECT_EQ(status.error().message, "flip raster does not match its dimensions");
    }
    // A rejected in-place flip must leave its buffer untouched.
    EXPECT_EQ(short_raster, untouched);
    Bytes destination(12, 0);
    auto into = vertical_flip_into_channels(short_raster, destination, 2, 2, 3);
    ASSERT_FALSE(into.has_value());
    // A rejected out-of-place flip must not write to its destination.
    EXPECT_EQ(destination, Bytes(12, 0));
}

}  // namespace
}  // namespace tessalumen
