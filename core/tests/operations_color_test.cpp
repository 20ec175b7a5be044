// The colour operations: Q14 quantization and its overflow proof, the stage
// records, ColorJitter stage by stage and composed (RGB and gray, Q14 and
// f64), the hue rotation with its one rounding corner, Grayscale and the byte
// maps, on every kernel tier. Expected bytes are worked out by hand from the
// arithmetic of each operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine.h"
#include "kernel_tier.h"
#include "kernels/color.h"
#include "kernels/hue.h"
#include "kernels/kernel_table.h"
#include "operations/color/byte_maps.h"
#include "operations/color/color_stage.h"
#include "operations/color/color_stages.h"
#include "operations/color/composed_jitter.h"

namespace tessalumen {
namespace {

using kernels::KernelTier;
using kernels::color::F64Matrix;
using kernels::color::Q14Matrix;
using kernels::point::ByteMapMode;
using testing_support::ScopedKernelTier;
using testing_support::supported_tiers;

constexpr std::array<std::uint8_t, 4> IN_ORDER = {0, 1, 2, 3};

sampled::ColorJitter jitter(float brightness, float contrast, float saturation, float hue,
                            std::array<std::uint8_t, 4> order = IN_ORDER, bool hue_active = false) {
    return {brightness, contrast, saturation, hue, order, hue_active};
}

std::array<std::int32_t, 9> diagonal(std::int32_t q) { return {q, 0, 0, 0, q, 0, 0, 0, q}; }

// `pixels` repeated until the raster holds at least 40 pixels, so that the
// vector loops see whole blocks and a tail.
Bytes tiled(const Bytes& pixels, std::uint64_t channels) {
    Bytes out;
    while (out.size() < 40 * channels) out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// ---- Q14 quantization ----

TEST(ColorQ14, QuantizesHalfAwayFromZeroAndRefusesWhatCouldOverflow) {
    struct Case {
        const char* label;
        std::array<float, 9> matrix;
        float offset;
        std::optional<Q14Matrix> expected;
    };
    const float half_unit = std::ldexp(1.0f, -15);  // 0.5 in Q14
    const float nan = std::nanf("");
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0f, Q14Matrix{diagonal(16384), 0}},
        {"brightness 2", {2, 0, 0, 0, 2, 0, 0, 0, 2}, 0.0f, Q14Matrix{diagonal(32768), 0}},
        {"halves round away from zero", {half_unit, -half_unit, 0, 0, 1, 0, 0, 0, 1}, -half_unit,
         Q14Matrix{{1, -1, 0, 0, 16384, 0, 0, 0, 16384}, -1}},
        {"gray weights", {0.299f, 0.587f, 0.114f, 0, 1, 0, 0, 0, 1}, 38.15f,
         Q14Matrix{{4899, 9617, 1868, 0, 16384, 0, 0, 0, 16384}, 625050}},
        // 255 * 1000 * 16384 exceeds 2^31 - 1.
        {"contrast 1000", {1000, 0, 0, 0, 1000, 0, 0, 0, 1000}, 0.0f, std::nullopt},
        // 131072 * 16384 = 2^31 is outside the 32-bit range.
        {"offset 2^31", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 131072.0f, std::nullopt},
        {"infinite coefficient", {INFINITY, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0f, std::nullopt},
        {"NaN offset", {1, 0, 0, 0, 1, 0, 0, 0, 1}, nan, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto q = kernels::color::quantize_safe_q14(c.matrix, c.offset);
        ASSERT_EQ(q.has_value(), c.expected.has_value()) << c.label;
        if (!q) continue;
        EXPECT_EQ(q->coefficients, c.expected->coefficients) << c.label;
        EXPECT_EQ(q->offset, c.expected->offset) << c.label;
    }
}

TEST(ColorQ14, AccumulatorBoundIsExact) {
    // 255 * 8421472 + 95 + 8192 = 2^31 - 1.
    constexpr std::int32_t WIDEST = 8421472;
    EXPECT_TRUE(kernels::color::q14_accumulator_fits({WIDEST, 0, 0, 0, 0, 0, 0, 0, 0}, 95));
    EXPECT_TRUE(kernels::color::q14_accumulator_fits({0, 0, 0, 0, 0, 0, WIDEST / 2, -WIDEST / 2, 0}, -95));
    EXPECT_FALSE(kernels::color::q14_accumulator_fits({WIDEST, 0, 0, 0, 0, 0, 0, 0, 0}, 96));
    EXPECT_FALSE(kernels::color::q14_accumulator_fits({0, 0, 0, 0, 0, 0, 0, 0, -WIDEST - 1}, 0));
    EXPECT_FALSE(kernels::color::q14_accumulator_fits({0, 0, 0, 0, 0, 0, 0, 0, 0}, -2147483647 - 1));
}

// Brightness and contrast records scale every channel alike; the steps run
// them as a one-channel map over all bytes, which must give the RGB bytes.
TEST(ColorQ14, UniformDiagonalMapsRunAsByteMaps) {
    std::mt19937 rng(12);
    Bytes input(67 * 7 * 3);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    const Q14Matrix maps[] = {{diagonal(21299), 0}, {diagonal(13107), 1340000}, {diagonal(2807000), -300000000}};
    for (const KernelTier tier : supported_tiers()) {
        const kernels::KernelTable& table = kernels::kernel_table(tier);
        for (const Q14Matrix& map : maps) {
            ASSERT_TRUE(kernels::color::is_uniform_diagonal(map));
            Bytes as_pixels = input, as_bytes = input;
            table.apply_q14_rgb(as_pixels.data(), input.size() / 3, map);
            table.apply_q14_gray(as_bytes.data(), input.size(), map);
            EXPECT_EQ(as_bytes, as_pixels) << map.coefficients[0];
        }
    }
    EXPECT_FALSE(kernels::color::is_uniform_diagonal({{1, 0, 0, 0, 1, 0, 0, 0, 2}, 0}));
    EXPECT_FALSE(kernels::color::is_uniform_diagonal({{1, 0, 0, 0, 1, 1, 0, 0, 1}, 0}));
}

// ---- Stage records ----

TEST(ColorStage, RecordsOfEachStage) {
    const auto q14 = [](const ColorStage& stage) { return std::get<Q14Matrix>(stage); };
    const auto s = jitter(0.5f, 1.0f, 0.0f, 0.25f);
    EXPECT_EQ(q14(*color_stage(ColorStageCode::Brightness, s)).coefficients, diagonal(8192));
    // Saturation 0: every row holds the gray weights in Q14.
    EXPECT_EQ(q14(*color_stage(ColorStageCode::Saturation, s)).coefficients,
              (std::array<std::int32_t, 9>{4899, 9617, 1868, 4899, 9617, 1868, 4899, 9617, 1868}));
    // Saturation 2 (u = -1): diagonal 2 - w, off-diagonal -w.
    EXPECT_EQ(q14(*color_stage(ColorStageCode::Saturation, jitter(1, 1, 2, 0))).coefficients,
              (std::array<std::int32_t, 9>{27869, -9617, -1868, -4899, 23151, -1868, -4899, -9617, 30900}));
    EXPECT_EQ(std::get<HueShift>(*color_stage(ColorStageCode::Hue, s)).shift, 0.25f);
    const auto contrast = color_stage(ColorStageCode::Contrast, s);
    ASSERT_FALSE(contrast);
    EXPECT_EQ(contrast.error().message, CONTRAST_NEEDS_MEAN_MESSAGE);
}

TEST(ColorStage, ContrastMeanFromChannelSums) {
    // Pixels (10, 20, 30) and (50, 60, 70): mean gray 100 * 0.114 / 2 +
    // (80 * 0.587 / 2 + 60 * 0.299 / 2) = 38.15.
    const ColorStage rgb = contrast_stage_rgb(0.0f, {60, 80, 100}, 2);
    EXPECT_EQ(std::get<Q14Matrix>(rgb).coefficients, diagonal(0));
    EXPECT_EQ(std::get<Q14Matrix>(rgb).offset, 625050);  // 38.15 * 16384 = 625049.6
    // Gray: mean 555 / 4 = 138.75, offset 138.75 * (1 - 0.5).
    const ColorStage gray = contrast_stage_gray(0.5f, 555, 4);
    EXPECT_EQ(std::get<Q14Matrix>(gray).coefficients, diagonal(8192));
    EXPECT_EQ(std::get<Q14Matrix>(gray).offset, 1136640);  // 69.375 * 16384
    // Contrast 1000 cannot be Q14: the f64 offset is (1 - 1000) * 138.75.
    const ColorStage wide = contrast_stage_gray(1000.0f, 555, 4);
    ASSERT_TRUE(std::holds_alternative<F64Matrix>(wide));
    EXPECT_EQ(std::get<F64Matrix>(wide).coefficients[0], 1000.0);
    EXPECT_EQ(std::get<F64Matrix>(wide).offset, -138611.25);
}

TEST(ColorStage, OrderMustBeAPermutation) {
    for (const std::array<std::uint8_t, 4> order :
         {std::array<std::uint8_t, 4>{0, 1, 1, 3}, std::array<std::uint8_t, 4>{0, 1, 2, 4}}) {
        const auto result = stage_order(jitter(1, 1, 1, 0, order));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, CoreErrorKind::Runtime);
        EXPECT_EQ(result.error().message, JITTER_ORDER_MESSAGE);
    }
    Bytes pixels(12, 7);
    EXPECT_FALSE(apply_jitter_stages(pixels, 3, jitter(2, 1, 1, 0, {3, 3, 3, 3})));
}

// ---- ColorJitter on rasters ----

enum class Path { Staged, Composed };

Bytes run_jitter(Path path, Bytes pixels, std::uint64_t channels, const sampled::ColorJitter& sample) {
    const CoreStatus status = path == Path::Staged ? apply_jitter_stages(pixels, channels, sample)
                                                   : apply_composed_jitter(pixels, channels, sample);
    EXPECT_TRUE(status) << status.error().message;
    return pixels;
}

struct JitterCase {
    const char* label;
    std::uint64_t channels;
    sampled::ColorJitter sample;
    Bytes input;
    Bytes staged;    // expected stage by stage
    Bytes composed;  // expected composed
};

// Both paths on every tier, the input tiled so that vector loops run.
TEST(ColorJitter, StagedAndComposedBytes) {
    const Bytes rgb6 = {10, 20, 30, 50, 60, 70};
    const Bytes mixed = {0, 128, 255, 37, 200, 91, 255, 255, 255, 1, 2, 3};
    const JitterCase cases[] = {
        {"all factors 1 leave the raster as it is", 3, jitter(1, 1, 1, 0), mixed, mixed, mixed},
        {"brightness 2 on 200 saturates", 3, jitter(2, 1, 1, 0), {200, 100, 0}, {255, 200, 0}, {255, 200, 0}},
        // (8192 x + 8192) >> 14 rounds x / 2 half up.
        {"brightness 0.5 rounds half up", 3, jitter(0.5f, 1, 1, 0), {201, 1, 2}, {101, 1, 1}, {101, 1, 1}},
        {"contrast 0 gives the rounded mean gray", 3, jitter(1, 0, 1, 0), rgb6, {38, 38, 38, 38, 38, 38},
         {38, 38, 38, 38, 38, 38}},
        {"saturation 0 gives the weighted gray", 3, jitter(1, 1, 0, 0), {255, 0, 0, 0, 255, 0, 0, 0, 255},
         {76, 76, 76, 150, 150, 150, 29, 29, 29}, {76, 76, 76, 150, 150, 150, 29, 29, 29}},
        // Staged: brightness clips 150 to 255 before the mean (177.5) is
        // measured; composed: the mean is predicted from the input (200).
        {"brightness 2 then contrast 0.5", 3, jitter(2, 0.5f, 1, 0), {50, 50, 50, 150, 150, 150},
         {139, 139, 139, 216, 216, 216}, {150, 150, 150, 250, 250, 250}},
        {"contrast 0.5 then brightness 2", 3, jitter(2, 0.5f, 1, 0, {1, 0, 2, 3}), {50, 50, 50, 150, 150, 150},
         {150, 150, 150, 250, 250, 250}, {150, 150, 150, 250, 250, 250}},
        // f64: 1000 x - 999 * 150 splits every channel at the mean gray 150.
        {"contrast 1000 in f64", 3, jitter(1, 1000, 1, 0), {100, 160, 140, 200, 140, 160},
         {0, 255, 0, 255, 0, 255}, {0, 255, 0, 255, 0, 255}},
        {"gray: all factors 1", 1, jitter(1, 1, 1, 0), {0, 9, 200, 255}, {0, 9, 200, 255}, {0, 9, 200, 255}},
        {"gray: brightness 2 then contrast 0.5", 1, jitter(2, 0.5f, 3, 0), {50, 150}, {139, 216}, {150, 250}},
        {"gray: contrast 1000 in f64", 1, jitter(1, 1000, 1, 0), {0, 100, 200, 255}, {0, 0, 255, 255},
         {0, 0, 255, 255}},
    };
    for (const KernelTier tier : supported_tiers()) {
        ScopedKernelTier forced(tier);
        for (const JitterCase& c : cases) {
            const std::string where = std::string(c.label) + ", tier " + std::string(kernels::kernel_tier_name(tier));
            // Whole repetitions keep the sums, so the expected bytes tile too.
            EXPECT_EQ(run_jitter(Path::Staged, tiled(c.input, c.channels), c.channels, c.sample),
                      tiled(c.staged, c.channels))
                << where << " (staged)";
            EXPECT_EQ(run_jitter(Path::Composed, tiled(c.input, c.channels), c.channels, c.sample),
                      tiled(c.composed, c.channels))
                << where << " (composed)";
        }
    }
}

// The composed map of brightness 2 then contrast 0.5 over channel means 100
// is the identity plus 100 (the f32 mean gray 200 puts the Q14 offset within
// a rounding of 100 * 16384).
TEST(ColorJitter, ComposedRecords) {
    const auto rgb = composed_rgb_record(jitter(2, 0.5f, 1, 0), {200, 200, 200}, 2);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(std::get<Q14Matrix>(*rgb).coefficients, diagonal(16384));
    EXPECT_EQ(std::get<Q14Matrix>(*rgb).offset, 1638400);
    const auto gray = composed_gray_record(jitter(2, 0.5f, 1, 0), 200, 2);
    ASSERT_TRUE(gray);
    EXPECT_EQ(std::get<Q14Matrix>(*gray).coefficients, diagonal(16384));
    EXPECT_EQ(std::get<Q14Matrix>(*gray).offset, 1638400);
    // Saturation 0 after brightness 3: every row 3 w.
    const auto saturated = composed_rgb_record(jitter(3, 1, 0, 0), {0, 0, 0}, 1);
    ASSERT_TRUE(saturated);
    EXPECT_EQ(std::get<Q14Matrix>(*saturated).coefficients,
              (std::array<std::int32_t, 9>{14696, 28852, 5603, 14696, 28852, 5603, 14696, 28852, 5603}));
    const auto wide = composed_rgb_record(jitter(1, 1000, 1, 0), {300, 300, 300}, 2);
    ASSERT_TRUE(wide);
    ASSERT_TRUE(std::holds_alternative<F64Matrix>(*wide));
    EXPECT_EQ(std::get<F64Matrix>(*wide).coefficients[4], 1000.0);
}

// With a single active stage there is nothing to compose: both paths build
// the same record and give the same bytes.
TEST(ColorJitter, SingleStagesAgreeOnBothPaths) {
    std::mt19937 rng(3);
    Bytes input(67 * 5 * 3);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    for (const auto& sample : {jitter(1.37f, 1, 1, 0), jitter(1, 1, 0.21f, 0), jitter(1, 1, 1.9f, 0),
                               jitter(0.0f, 1, 1, 0)}) {
        EXPECT_EQ(run_jitter(Path::Staged, input, 3, sample), run_jitter(Path::Composed, input, 3, sample));
    }
}

TEST(ColorStages, SumsAreTakenAfterTheStages) {
    for (const std::uint64_t channels : {1u, 3u}) {
        Bytes pixels = tiled({10, 250, 3}, channels);
        const ColorStage brightness = *color_stage(ColorStageCode::Brightness, jitter(2, 1, 1, 0));
        ChannelSums sums{};
        apply_color_stages(pixels, channels, {&brightness, 1}, &sums);
        ChannelSums expected{};
        for (std::size_t i = 0; i < pixels.size(); ++i) expected[i % channels] += pixels[i];
        EXPECT_EQ(sums, expected) << channels << " channels";
    }
}

// ---- Hue ----

Bytes hue_of(Bytes pixels, float shift) {
    kernels::active_kernels().adjust_hue(pixels.data(), pixels.size() / 3, shift);
    return pixels;
}

TEST(ColorHue, RotatesAndKeepsGrays) {
    for (const KernelTier tier : supported_tiers()) {
        ScopedKernelTier forced(tier);
        EXPECT_EQ(hue_of(tiled({255, 0, 0}, 3), 0.5f), tiled({0, 255, 255}, 3));
        // A third of a turn: red to green, green to blue.
        EXPECT_EQ(hue_of(tiled({255, 0, 0, 0, 255, 0}, 3), 1.0f / 3.0f), tiled({0, 255, 0, 0, 0, 255}, 3));
        // -1/6 from yellow (h = 1/6) is red; from red it wraps to magenta.
        EXPECT_EQ(hue_of(tiled({200, 200, 0, 200, 0, 0}, 3), -1.0f / 6.0f), tiled({200, 0, 0, 200, 0, 200}, 3));
        for (const float shift : {0.5f, -0.5f, 0.123f, 1e-7f}) {
            const Bytes grays = tiled({0, 0, 0, 1, 1, 1, 128, 128, 128, 255, 255, 255}, 3);
            EXPECT_EQ(hue_of(grays, shift), grays) << shift;
        }
    }
}

// Pixel (1, 0, 0) turned by this shift gives a green channel whose product
// c * 255 is exactly 0.5 - 2^-25: roundf gives 0, while floor(c * 255 + 0.5)
// rounds the sum up to 1.0 in f32 and gives 1.
TEST(ColorHue, TheOneRoundingCornerOfTheVectorForm) {
    const float shift = std::ldexp(static_cast<float>(0x1555552), -28);  // 0x1.555552p-4
    Bytes scalar = tiled({1, 0, 0}, 3);
    kernels::hue::adjust_hue_scalar(scalar.data(), scalar.size() / 3, shift);
    EXPECT_EQ(scalar, tiled({1, 0, 0}, 3));
    const auto tiers = supported_tiers();
    if (std::find(tiers.begin(), tiers.end(), KernelTier::Avx2) == tiers.end()) GTEST_SKIP() << "no AVX2";
    // 40 pixels: five vector blocks of 8, no scalar tail.
    Bytes vector = tiled({1, 0, 0}, 3);
    kernels::hue::adjust_hue_avx2(vector.data(), vector.size() / 3, shift);
    EXPECT_EQ(vector, tiled({1, 1, 0}, 3));
}

// ---- Grayscale and the byte maps ----

TEST(ColorPoint, GrayscaleWeights) {
    for (const KernelTier tier : supported_tiers()) {
        ScopedKernelTier forced(tier);
        Bytes pixels = tiled({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 10, 20, 30}, 3);
        grayscale_in_place(pixels, 3);
        // (77 * 255 + 128) >> 8 = 77, (150 * 255 + 128) >> 8 = 149, (29 * 255 + 128) >> 8 = 29,
        // (77 * 10 + 150 * 20 + 29 * 30 + 128) >> 8 = 18.
        EXPECT_EQ(pixels, tiled({77, 77, 77, 149, 149, 149, 29, 29, 29, 255, 255, 255, 18, 18, 18}, 3));
        Bytes gray = {1, 2, 3, 250};
        grayscale_in_place(gray, 1);
        EXPECT_EQ(gray, (Bytes{1, 2, 3, 250}));
    }
}

Bytes mapped(const Bytes& input, ByteMapMode mode, std::uint8_t parameter) {
    Bytes out(input.size());
    EXPECT_TRUE(apply_byte_map(input, out, mode, parameter));
    return out;
}

TEST(ColorPoint, ByteMapsOnTheirEdges) {
    struct Case {
        const char* label;
        ByteMapMode mode;
        std::uint8_t parameter;
        Bytes input, expected;
    };
    const Case cases[] = {
        {"invert", ByteMapMode::Invert, 0, {0, 1, 127, 128, 255}, {255, 254, 128, 127, 0}},
        {"solarize 128", ByteMapMode::Solarize, 128, {127, 128, 129, 255, 0}, {127, 127, 126, 0, 0}},
        {"solarize 0 inverts everything", ByteMapMode::Solarize, 0, {0, 1, 255}, {255, 254, 0}},
        {"solarize 255", ByteMapMode::Solarize, 255, {254, 255}, {254, 0}},
        {"posterize 3", ByteMapMode::Posterize, 3, {255, 31, 32, 224, 223}, {224, 0, 32, 224, 192}},
        {"posterize 1", ByteMapMode::Posterize, 1, {127, 128, 255}, {0, 128, 128}},
        {"posterize 8", ByteMapMode::Posterize, 8, {0, 77, 255}, {0, 77, 255}},
    };
    for (const KernelTier tier : supported_tiers()) {
        ScopedKernelTier forced(tier);
        for (const Case& c : cases) {
            EXPECT_EQ(mapped(tiled(c.input, 1), c.mode, c.parameter), tiled(c.expected, 1)) << c.label;
        }
    }
}

// Every byte, every threshold and every bit count, against the maps written out.
TEST(ColorPoint, ByteMapsOverTheirWholeDomain) {
    Bytes every(256);
    for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
    for (const KernelTier tier : supported_tiers()) {
        ScopedKernelTier forced(tier);
        Bytes expected(256);
        for (int b = 0; b < 256; ++b) expected[b] = static_cast<std::uint8_t>(255 - b);
        EXPECT_EQ(mapped(every, ByteMapMode::Invert, 0), expected);
        for (int t = 0; t < 256; ++t) {
            for (int b = 0; b < 256; ++b) expected[b] = static_cast<std::uint8_t>(b >= t ? 255 - b : b);
            EXPECT_EQ(mapped(every, ByteMapMode::Solarize, static_cast<std::uint8_t>(t)), expected) << t;
        }
        for (int bits = 1; bits <= 8; ++bits) {
            // Keep the top `bits` bits.
            for (int b = 0; b < 256; ++b) expected[b] = static_cast<std::uint8_t>(b >> (8 - bits) << (8 - bits));
            EXPECT_EQ(mapped(every, ByteMapMode::Posterize, static_cast<std::uint8_t>(bits)), expected) << bits;
        }
    }
}

// In place, and with the destination overlapping the source from either
// side, the result is the map of the original bytes.
TEST(ColorPoint, ByteMapsReadEverySourceByteBeforeOverwritingIt) {
    std::mt19937 rng(8);
    Bytes original(300);
    for (auto& b : original) b = static_cast<std::uint8_t>(rng());
    for (const KernelTier tier : supported_tiers()) {
        ScopedKernelTier forced(tier);
        for (const std::int64_t offset : {-45, -32, -1, 0, 1, 7, 32, 33, 45}) {
            constexpr std::uint64_t COUNT = 200;
            const std::uint64_t source_at = 50;
            Bytes buffer = original;
            const Bytes expected = mapped({original.begin() + source_at, original.begin() + source_at + COUNT},
                                          ByteMapMode::Solarize, 100);
            const std::span<const std::uint8_t> source(buffer.data() + source_at, COUNT);
            const std::span<std::uint8_t> destination(buffer.data() + source_at + offset, COUNT);
            ASSERT_TRUE(apply_byte_map(source, destination, ByteMapMode::Solarize, 100));
            EXPECT_EQ(Bytes(destination.begin(), destination.end()), expected) << "offset " << offset;
        }
    }
}

TEST(ColorPoint, ByteMapLengthsMustMatch) {
    Bytes source(10), destination(9);
    const CoreStatus status = apply_byte_map(source, destination, ByteMapMode::Invert, 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, CoreErrorKind::Runtime);
    EXPECT_EQ(status.error().message, BYTE_MAP_LENGTH_MESSAGE);
}

// ---- The steps in the engine ----

constexpr ExecutionMode ALL_MODES[] = {ExecutionMode::Reference, ExecutionMode::Compiled, ExecutionMode::StagedFresh,
                                       ExecutionMode::StagedReuse};

CompiledPipeline compile(std::vector<TransformSpec> steps, ExecutionMode mode) {
    auto spec = PipelineSpec::with_target_requirements(std::move(steps),
                                                       {TargetDescriptor{TargetRole::Image, 0, true, false}});
    auto compiled = ExecutionPlan::compile(std::move(spec), mode);
    EXPECT_TRUE(compiled) << compiled.error().message;
    return std::move(*compiled);
}

Bytes run(const CompiledPipeline& pipeline, const Bytes& input, std::uint64_t height, std::uint64_t width,
          std::uint64_t channels, std::span<const SampledTransform> samples) {
    Workspace workspace;
    auto out = pipeline.run_selected_image(input, height, width, samples, workspace, true, false, channels);
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::get<Bytes>(out->hwc->data) : Bytes{};
}

// RGB follows the lowering node: the composed map in modes reference and
// compiled, stage by stage in the staged modes. One channel composes in
// every mode while the hue stage is inactive and goes stage by stage when it
// is active. (Brightness 2 then contrast 0.5 tells the two paths apart.)
TEST(ColorSteps, JitterPathFollowsLoweringAndChannels) {
    const config::ColorJitter still_hue{1, {2, 2}, {0.5f, 0.5f}, {1, 1}, {0, 0}};
    const config::ColorJitter moving_hue{1, {2, 2}, {0.5f, 0.5f}, {1, 1}, {-0.1f, 0.1f}};
    const SampledTransform inactive = jitter(2, 0.5f, 1, 0);
    const SampledTransform active = jitter(2, 0.5f, 1, 0, IN_ORDER, true);
    const Bytes rgb = tiled({50, 50, 50, 150, 150, 150}, 3);
    const Bytes gray = tiled({50, 150}, 1);
    const Bytes composed_rgb = tiled({150, 150, 150, 250, 250, 250}, 3);
    const Bytes staged_rgb = tiled({139, 139, 139, 216, 216, 216}, 3);
    for (const ExecutionMode mode : ALL_MODES) {
        const bool composes = mode == ExecutionMode::Reference || mode == ExecutionMode::Compiled;
        const std::string label(execution_mode_name(mode));
        EXPECT_EQ(run(compile({still_hue}, mode), rgb, 4, 10, 3, {&inactive, 1}), composes ? composed_rgb : staged_rgb)
            << label;
        EXPECT_EQ(run(compile({moving_hue}, mode), rgb, 4, 10, 3, {&active, 1}), staged_rgb) << label;
        EXPECT_EQ(run(compile({still_hue}, mode), gray, 5, 8, 1, {&inactive, 1}), tiled({150, 250}, 1)) << label;
        EXPECT_EQ(run(compile({moving_hue}, mode), gray, 5, 8, 1, {&active, 1}), tiled({139, 216}, 1)) << label;
    }
}

// Every colour step in every mode and on every tier, sampled for several
// keys: modes that take the same path give the same bytes, and the forced
// scalar tier gives the bytes of the dispatched one. The byte maps also run
// as the borrowed first step of compiled mode.
TEST(ColorSteps, EveryModeAndTierAgree) {
    const std::vector<std::vector<TransformSpec>> pipelines = {
        {config::ColorJitter{1, {0.6f, 1.4f}, {0.6f, 1.4f}, {0.6f, 1.4f}, {-0.1f, 0.1f}}},
        {config::ColorJitter{1, {0.6f, 1.4f}, {0.6f, 1.4f}, {0.6f, 1.4f}, {0, 0}}, config::Grayscale{0.5f}},
        {config::Invert{1}, config::Solarize{0.5f, 100}, config::Posterize{1, 3}},
        {config::Solarize{1, 77}, config::ColorJitter{1, {0.5f, 2}, {1, 1}, {0, 3}, {-0.5f, 0.5f}}},
        {config::Posterize{1, 5}, config::Grayscale{1}, config::Invert{0.5f}},
        {config::Grayscale{1}, config::ColorJitter{0.5f, {0.9f, 1.1f}, {0.2f, 5}, {1, 1}, {0, 0}}},
    };
    std::mt19937 rng(21);
    for (std::size_t p = 0; p < pipelines.size(); ++p) {
        for (const std::uint64_t channels : {1u, 3u}) {
            for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{7, 67}, {13, 9}}) {
                Bytes input(height * width * channels);
                for (auto& b : input) b = static_cast<std::uint8_t>(rng());
                for (const std::uint64_t key : {0u, 1u, 2u, 3u, 4u}) {
                    // Reference and compiled, staged-fresh and staged-reuse.
                    std::optional<Bytes> expected[2];
                    for (const KernelTier tier : supported_tiers()) {
                        ScopedKernelTier forced(tier);
                        for (const ExecutionMode mode : ALL_MODES) {
                            const CompiledPipeline pipeline = compile(pipelines[p], mode);
                            auto samples = sample_plans(pipeline.plans, height, width, stream_seed(5, key));
                            ASSERT_TRUE(samples);
                            const Bytes out = run(pipeline, input, height, width, channels, *samples);
                            auto& baseline = expected[mode == ExecutionMode::Reference || mode == ExecutionMode::Compiled ? 0 : 1];
                            if (!baseline) baseline = out;
                            EXPECT_EQ(out, *baseline) << "pipeline " << p << ", channels " << channels << ", key "
                                                      << key << ", mode " << execution_mode_name(mode) << ", tier "
                                                      << kernels::kernel_tier_name(tier);
                        }
                    }
                    // Without a composed ColorJitter all four modes take the same path.
                    const bool composed_rgb = channels == 3 && (p == 1 || p == 5);
                    if (!composed_rgb) {
                        EXPECT_EQ(*expected[0], *expected[1]) << "pipeline " << p;
                    }
                }
            }
        }
    }
}

// The borrowed first step reads the caller's input and leaves it as it was.
TEST(ColorSteps, BorrowedByteMapsLeaveTheInputAlone) {
    Bytes input(4 * 5 * 3);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 37);
    const Bytes before = input;
    for (const TransformSpec& step : {TransformSpec{config::Invert{1}}, TransformSpec{config::Solarize{1, 128}},
                                      TransformSpec{config::Posterize{1, 2}}}) {
        const CompiledPipeline pipeline = compile({step}, ExecutionMode::Compiled);
        ASSERT_EQ(pipeline.lowering_rgb.borrowed_prefix, 1u);
        auto samples = sample_plans(pipeline.plans, 4, 5, 1);
        ASSERT_TRUE(samples);
        const Bytes out = run(pipeline, input, 4, 5, 3, *samples);
        EXPECT_EQ(input, before);
        EXPECT_EQ(out, run(compile({step}, ExecutionMode::Reference), input, 4, 5, 3, *samples));
        EXPECT_NE(out, input);
    }
}

}  // namespace
}  // namespace tessalumen
