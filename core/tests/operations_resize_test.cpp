// Resizing against a direct double-precision evaluation of the bilinear
// weights (both passes in double, rounded once): awkward ratios on every
// kernel tier, the exact cases (copies, a single pixel, constants), the
// window widths of a 4x shrink, the vector forms against the scalar form,
// table reuse across calls, and the errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_tier.h"
#include "operations/resize/resize_raw.h"
#include "resampler.h"
#include "validation.h"

namespace tessalumen {
namespace {

using kernels::KernelTier;
using testing_support::ScopedKernelTier;
using testing_support::supported_tiers;

// Checks resize_raw against reference_resize, which builds each axis's weights with
// reference_weights, filters rows then columns in double, and rounds once. resize wraps resize_raw
// with a caller-owned ResamplerState, and resized wraps it again with a fresh state per call.
// interior_tap_counts uses the lower-level resample call directly and reads the column weight
// table it leaves in the state. Later calls with the same geometry reuse that state's tables and
// ring.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Height comes first, so the brace initialisers below read {height, width}.
struct Size {
    std::uint64_t height, width;
};

// The weights of one axis straight from their definition: centre, support
// (widened by the scale when shrinking with antialias), triangle, normalized.
std::vector<std::vector<std::pair<std::uint64_t, double>>> reference_weights(std::uint64_t source,
                                                                               std::uint64_t output,
                                                                               bool antialias) {
    // s is source pixels per output pixel. f is the half-width of the triangle, widened to s only
    // when antialiasing a shrink. For example, 64 to 16 gives s = 4, and f = 4 with antialias or 1
    // without.
    const double s = static_cast<double>(source) / static_cast<double>(output);
    const double f = antialias ? std::max(s, 1.0) : 1.0;
    std::vector<std::vector<std::pair<std::uint64_t, double>>> axis(output);
    for (std::uint64_t t = 0; t < output; ++t) {
        // c is the output pixel's centre in source coordinates, where source pixel i spans [i, i +
        // 1).
        const double c = (static_cast<double>(t) + 0.5) * s;
        // The window [floor(c - f), ceil(c + f)) is clipped to the source, so edge outputs see
        // fewer pixels.
        const double lo = std::max(0.0, std::floor(c - f));
        const double hi = std::min(static_cast<double>(source), std::ceil(c + f));
        double sum = 0.0;
        for (double i = lo; i < hi; i += 1.0) {
            // Source pixel i is measured from its centre i + 0.5. For 64 to 16 with antialias,
            // output 5 has c = 22 and window 18..25. Its weights run from 0.125 at distance 3.5 up
            // to 0.875, giving 8 non-zero weights. Without antialias, pixels 21 and 22 get 0.5
            // each.
            const double w = std::max(0.0, 1.0 - std::abs((i - c + 0.5) / f));
            if (w > 0.0) axis[t].emplace_back(static_cast<std::uint64_t>(i), w);
            sum += w;
        }
        // Dividing by the sum makes each output's weights add to 1, including the clipped edge
        // windows.
        for (auto& [i, w] : axis[t]) w /= sum;
    }
    return axis;
}

std::vector<std::uint8_t> reference_resize(const Bytes& in, Size from, std::uint64_t channels, Size to,
                                           bool antialias) {
    const auto columns = reference_weights(from.width, to.width, antialias);
    const auto rows = reference_weights(from.height, to.height, antialias);
    // The intermediate keeps every source row at the output width, unrounded. This is why the
    // reference rounds only once.
    std::vector<double> horizontal(from.height * to.width * channels, 0.0);
    for (std::uint64_t y = 0; y < from.height; ++y)
        for (std::uint64_t x = 0; x < to.width; ++x)
            for (std::uint64_t c = 0; c < channels; ++c) {
                double v = 0.0;
                for (const auto& [i, w] : columns[x]) v += w * in[(y * from.width + i) * channels + c];
                horizontal[(y * to.width + x) * channels + c] = v;
            }
    std::vector<std::uint8_t> out(to.height * to.width * channels);
    for (std::uint64_t y = 0; y < to.height; ++y)
        for (std::uint64_t x = 0; x < to.width * channels; ++x) {
            double v = 0.0;
            for (const auto& [i, w] : rows[y]) v += w * horizontal[i * to.width * channels + x];
            // std::round takes halves away from zero, and the clamp keeps the value within a byte.
            out[y * to.width * channels + x] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
        }
    return out;
}

// Random bytes, the hardest content for fixed point, or a smooth gradient
// with some noise, closer to a photograph.
Bytes test_raster(Size size, std::uint64_t channels, bool smooth, std::uint64_t seed) {
    // A noise value is drawn for every sample, so random content uses two draws per sample. Smooth
    // content is (7y + 5x + 60c + noise) mod 256 with noise in [0, 24).
    std::mt19937_64 rng(seed);
    Bytes bytes(size.height * size.width * channels);
    for (std::uint64_t y = 0; y < size.height; ++y)
        for (std::uint64_t x = 0; x < size.width; ++x)
            for (std::uint64_t c = 0; c < channels; ++c) {
                const std::uint64_t noise = rng() % 24;
                const std::uint64_t value = smooth ? (y * 7 + x * 5 + c * 60 + noise) % 256 : rng() % 256;
                bytes[(y * size.width + x) * channels + c] = static_cast<std::uint8_t>(value);
            }
    return bytes;
}

CoreResult<RasterBuffer> resize(const Bytes& in, Size from, std::uint64_t channels, Size to,
                                Interpolation interpolation, bool antialias, ResamplerState& state) {
    return resize_raw(in, from.height, from.width, channels, {to.height, to.width}, interpolation, antialias, state,
                      Bytes{});
}

// On failure the EXPECT records the error and an empty raster comes back, so the caller's size or
// byte comparison fails too.
Bytes resized(const Bytes& in, Size from, std::uint64_t channels, Size to, Interpolation interpolation,
              bool antialias) {
    ResamplerState state;
    auto out = resize(in, from, channels, to, interpolation, antialias, state);
    EXPECT_TRUE(out) << out.error().message;
    return out ? out->data : Bytes{};
}

// Every sample must be within 1 of the double evaluation. In addition, more than 99% of samples
// must match it exactly, counted separately for smooth and random content across all tiers,
// ratios, channel counts and antialias settings.
TEST(Resize, AwkwardRatiosStayWithinOneOfTheDoubleEvaluation) {
    const std::vector<std::pair<Size, Size>> ratios = {
        {{30, 33}, {10, 11}},    // 1/3
        {{11, 44}, {10, 40}},    // 10/11
        {{256, 19}, {251, 19}},  // 251/256 on rows
        {{19, 256}, {19, 251}},  // and on columns
        {{5, 6}, {35, 42}},      // 7x up
        {{1, 40}, {3, 13}},      // a single row
        {{40, 1}, {13, 3}},      // a single column
        {{97, 61}, {23, 200}},   // shrink one axis, enlarge the other
        {{300, 7}, {4, 2}},      // a wide window
    };
    // Per content (smooth, random): samples compared and samples equal.
    std::uint64_t samples[2] = {0, 0};
    std::uint64_t exact[2] = {0, 0};
    for (const KernelTier tier : supported_tiers()) {
        const ScopedKernelTier forced(tier);
        for (const auto& [from, to] : ratios) {
            for (const std::uint64_t channels : {1u, 3u}) {
                for (const bool antialias : {true, false}) {
                    for (const bool smooth : {true, false}) {
                        const Bytes in = test_raster(from, channels, smooth, from.width * 31 + to.height);
                        const Bytes out = resized(in, from, channels, to, Interpolation::Bilinear, antialias);
                        const auto expected = reference_resize(in, from, channels, to, antialias);
                        ASSERT_EQ(out.size(), expected.size());
                        for (std::size_t i = 0; i < out.size(); ++i) {
                            ASSERT_LE(std::abs(int{out[i]} - int{expected[i]}), 1)
                                << kernels::kernel_tier_name(tier) << " " << from.height << "x" << from.width
                                << " to " << to.height << "x" << to.width << ", " << channels
                                << " channels, antialias " << antialias << ", sample " << i;
                            // The comparison adds 1 for an exact match and 0 otherwise.
                            exact[smooth ? 0 : 1] += out[i] == expected[i];
                        }
                        samples[smooth ? 0 : 1] += out.size();
                    }
                }
            }
        }
    }
    for (const int content : {0, 1}) {
        const double share = static_cast<double>(exact[content]) / static_cast<double>(samples[content]);
        const char* name = content == 0 ? "smooth" : "random";
        std::cout << "[ resize ] " << name << " rasters: " << exact[content] << " of " << samples[content]
                  << " samples equal the double evaluation (" << share * 100.0 << "%)\n";
        RecordProperty(std::string("exact_share_") + name, std::to_string(share));
        // The share is printed and stored as a test property before it is checked.
        EXPECT_GT(share, 0.99) << name;
    }
}

TEST(Resize, ExactCases) {
    struct Case {
        const char* label;
        Size from, to;
        Interpolation interpolation;
        bool antialias;
    };
    const Case cases[] = {
        {"same size, bilinear", {13, 17}, {13, 17}, Interpolation::Bilinear, true},
        {"same size, bilinear without antialias", {13, 17}, {13, 17}, Interpolation::Bilinear, false},
        {"same size, nearest", {13, 17}, {13, 17}, Interpolation::Nearest, false},
        {"1x1 to 3x3, bilinear", {1, 1}, {3, 3}, Interpolation::Bilinear, true},
        {"1x1 to 3x3, nearest", {1, 1}, {3, 3}, Interpolation::Nearest, true},
        {"constant, shrink", {50, 61}, {7, 9}, Interpolation::Bilinear, true},
        {"constant, enlarge", {3, 2}, {41, 29}, Interpolation::Bilinear, false},
    };
    for (const KernelTier tier : supported_tiers()) {
        const ScopedKernelTier forced(tier);
        for (const Case& c : cases) {
            for (const std::uint64_t channels : {1u, 3u}) {
                // Same-size cases keep random content and must return it byte for byte. The others
                // replace it with one colour.
                const bool same = c.from.height == c.to.height && c.from.width == c.to.width;
                Bytes in = test_raster(c.from, channels, false, 7);
                if (!same) {
                    // The other cases resize one colour, with 255 (the top of the range) in its last channel.
                    for (std::size_t i = 0; i < in.size(); ++i) {
                        // Three channels give 90, 91, 255 in every pixel. One channel gives 255
                        // everywhere, since i % 1 is always channels - 1 = 0.
                        in[i] = static_cast<std::uint8_t>(i % channels == channels - 1 ? 255 : 90 + i % channels);
                    }
                }
                const Bytes out = resized(in, c.from, channels, c.to, c.interpolation, c.antialias);
                if (same) {
                    EXPECT_EQ(out, in) << c.label << ", " << channels << " channels";
                    continue;
                }
                Bytes expected(c.to.height * c.to.width * channels);
                // Weights that sum to one reproduce a constant, so each output pixel must repeat
                // the first input pixel. This also covers 1x1 to 3x3.
                for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = in[i % channels];
                EXPECT_EQ(out, expected) << c.label << ", " << channels << " channels";
            }
        }
    }
}

// The number of non-zero weights of each interior output column after a
// resize of `from` to `to` columns.
std::vector<std::uint64_t> interior_tap_counts(std::uint64_t from, std::uint64_t to, ResampleAlgorithm algorithm) {
    // The content is zero because only the weight table matters. One row of from pixels with one
    // channel exercises just the column axis.
    const Bytes in(from, 0);
    Bytes out(to);
    ResamplerState state;
    const auto source = resample_exact_source(from, 1, ResamplePixel::U8x1, in);
    const auto destination = resample_destination(to, 1, ResamplePixel::U8x1, out);
    EXPECT_TRUE(resample(state, *source, *destination, algorithm));
    std::vector<std::uint64_t> counts;
    // Two columns at each end are skipped because their windows are clipped by the border. Only t
    // in [2, to - 2) is counted.
    for (std::uint64_t t = 2; t + 2 < to; ++t) {
        const auto taps = static_cast<std::ptrdiff_t>(state.columns.taps);
        // Each output column owns taps consecutive weights, so column t starts at t * taps. Zero
        // padding is left out by counting only non-zero weights.
        const auto begin = state.columns.weights.begin() + static_cast<std::ptrdiff_t>(t) * taps;
        counts.push_back(static_cast<std::uint64_t>(std::count_if(begin, begin + taps, [](auto w) { return w != 0; })));
    }
    return counts;
}

TEST(Resize, ShrinkingByFourWeighsEightSourcePixelsWithAntialiasAndTwoWithout) {
    for (const std::uint64_t count : interior_tap_counts(64, 16, ResampleAlgorithm::BilinearAdaptive)) {
        EXPECT_EQ(count, 8u);
    }
    for (const std::uint64_t count : interior_tap_counts(64, 16, ResampleAlgorithm::BilinearFixed)) {
        EXPECT_EQ(count, 2u);
    }
    // Nearest copies single source pixels: output t reads source 4t + 2.
    const Size from{8, 64};
    const Bytes in = test_raster(from, 3, false, 3);
    const Bytes out = resized(in, from, 3, {2, 16}, Interpolation::Nearest, true);
    for (std::uint64_t y = 0; y < 2; ++y)
        for (std::uint64_t x = 0; x < 16; ++x)
            for (std::uint64_t c = 0; c < 3; ++c) {
                ASSERT_EQ(out[(y * 16 + x) * 3 + c], in[((4 * y + 2) * 64 + 4 * x + 2) * 3 + c]);
            }
}

// The scalar tier's bytes are the reference here, and every supported tier, scalar included, must
// reproduce them exactly.
TEST(Resize, VectorFormsGiveTheScalarBytes) {
    const std::vector<KernelTier> tiers = supported_tiers();
    if (tiers.size() == 1) GTEST_SKIP() << "only the scalar tier runs here";
    std::mt19937_64 rng(0x7e512e);
    for (std::uint64_t width = 1; width <= 67; ++width) {
        for (const std::uint64_t height : {1u, 3u, 7u}) {
            for (const std::uint64_t channels : {1u, 3u}) {
                const Size from{height, width};
                const Bytes in = test_raster(from, channels, false, rng());
                // Shrink, enlarge and nearly keep each axis.
                const std::uint64_t widths[] = {std::max<std::uint64_t>(1, width / 3), width * 2 + 1, width + 1};
                const std::uint64_t heights[] = {1, height * 3, height + 2};
                for (std::size_t k = 0; k < 3; ++k) {
                    const Size to{heights[k], widths[k]};
                    for (const bool antialias : {true, false}) {
                        Bytes expected;
                        {
                            const ScopedKernelTier scalar(KernelTier::Scalar);
                            expected = resized(in, from, channels, to, Interpolation::Bilinear, antialias);
                        }
                        for (const KernelTier tier : tiers) {
                            const ScopedKernelTier forced(tier);
                            const Bytes actual = resized(in, from, channels, to, Interpolation::Bilinear, antialias);
                            ASSERT_EQ(actual, expected) << kernels::kernel_tier_name(tier) << " " << height << "x"
                                                        << width << " to " << to.height << "x" << to.width << ", "
                                                        << channels << " channels, antialias " << antialias;
                        }
                    }
                }
            }
        }
    }
}

// The first call sizes the column and row weight tables and the ring. The three identical calls
// after it must leave their data pointers unchanged, so the steady state does not reallocate.
TEST(Resize, ASteadyStreamReusesTheResamplerBuffers) {
    const Size from{120, 90};
    const Bytes in = test_raster(from, 3, true, 1);
    ResamplerState state;
    ASSERT_TRUE(resize(in, from, 3, {31, 47}, Interpolation::Bilinear, true, state));
    const auto* columns = state.columns.weights.data();
    const auto* rows = state.rows.weights.data();
    const auto* ring = state.ring.data();
    for (int call = 0; call < 3; ++call) {
        ASSERT_TRUE(resize(in, from, 3, {31, 47}, Interpolation::Bilinear, true, state));
    }
    EXPECT_EQ(state.columns.weights.data(), columns);
    EXPECT_EQ(state.rows.weights.data(), rows);
    EXPECT_EQ(state.ring.data(), ring);
}

TEST(Resize, Errors) {
    struct Case {
        const char* label;
        std::uint64_t length, height, width, channels;
        Size to;
        CoreErrorKind kind;
        std::string message;
    };
    // 2x2 RGB needs 12 bytes, so 11 is short. 2x2 gray needs 4, so 5 is long. Zero source height
    // gets its own message, different from zero output sides. An output side of 2^32 is over the
    // limit, and U64_MAX / 2 * 4 * 3 overflows.
    const Case cases[] = {
        {"zero height", 12, 2, 2, 3, {0, 4}, CoreErrorKind::Invalid, RESIZE_DIMENSIONS_MESSAGE},
        {"zero width", 12, 2, 2, 3, {4, 0}, CoreErrorKind::Invalid, RESIZE_DIMENSIONS_MESSAGE},
        {"two channels", 8, 2, 2, 2, {4, 4}, CoreErrorKind::Invalid, IMAGE_CHANNELS_MESSAGE},
        {"short source", 11, 2, 2, 3, {4, 4}, CoreErrorKind::Invalid,
         "source buffer of 11 bytes does not hold 2 x 2 pixels of 3 bytes"},
        {"long source", 5, 2, 2, 1, {4, 4}, CoreErrorKind::Invalid,
         "source buffer of 5 bytes does not hold 2 x 2 pixels of 1 byte"},
        {"empty source", 0, 0, 2, 1, {4, 4}, CoreErrorKind::Invalid, "image width and height must be positive"},
        {"source size overflows", 12, U64_MAX, 2, 3, {4, 4}, CoreErrorKind::Invalid, DIMENSIONS_OVERFLOW_MESSAGE},
        {"output size overflows", 12, 2, 2, 3, {U64_MAX / 2, 4}, CoreErrorKind::Invalid, DIMENSIONS_OVERFLOW_MESSAGE},
        {"output side too large", 12, 2, 2, 3, {1, std::uint64_t{1} << 32}, CoreErrorKind::Invalid,
         "image width and height must be below 4294967296"},
    };
    for (const Case& c : cases) {
        // Each case must give the same error under Nearest and Bilinear.
        for (const Interpolation interpolation : {Interpolation::Nearest, Interpolation::Bilinear}) {
            const Bytes in(c.length, 9);
            ResamplerState state;
            const auto out = resize_raw(in, c.height, c.width, c.channels, {c.to.height, c.to.width}, interpolation,
                                        true, state, Bytes(3));
            ASSERT_FALSE(out) << c.label;
            EXPECT_EQ(out.error().kind, c.kind) << c.label;
            EXPECT_EQ(out.error().message, c.message) << c.label;
        }
    }
}

}  // namespace
}  // namespace tessalumen
