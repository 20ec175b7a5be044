// Gaussian noise against a direct evaluation from the noise stream: both
// orders of addition, block boundaries, the identities, the seeding of the
// stream, and the one rounding corner where the vector form may differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_tier.h"
#include "reference_support.h"
#include "kernels/kernel_table.h"
#include "operations/filters/gaussian_noise.h"
#include "random_stream.h"
#include "workspace.h"

namespace tessalumen {
namespace {

using testing_support::random_raster;
using testing_support::to_byte;

// One deviate per byte, or per pixel for shared RGB noise, each drawn with
// `standard_normal` and rounded to f32, then the stated sums in f32.
Bytes reference_noise(Bytes raster, std::uint64_t channels, const sampled::GaussianNoise& noise) {
    StreamRng stream = StreamRng::from_seed(noise.noise_seed);
    if (channels == 3 && !noise.per_channel) {
        for (std::size_t p = 0; p < raster.size() / 3; ++p) {
            const auto z = static_cast<float>(stream.standard_normal());
            const float offset = noise.std * z + noise.mean;
            for (std::size_t c = 0; c < 3; ++c) raster[p * 3 + c] = to_byte(static_cast<float>(raster[p * 3 + c]) + offset);
        }
        return raster;
    }
    for (auto& b : raster) {
        const auto z = static_cast<float>(stream.standard_normal());
        const float shifted = static_cast<float>(b) + noise.mean;
        b = to_byte(shifted + noise.std * z);
    }
    return raster;
}

Bytes with_noise(Bytes raster, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                 const sampled::GaussianNoise& noise, std::uint64_t block_length = Workspace::NOISE_BLOCK_LENGTH) {
    std::vector<float> block(block_length);
    const auto status = add_gaussian_noise(raster, height, width, channels, noise, block);
    EXPECT_TRUE(status) << status.error().message;
    return raster;
}

TEST(GaussianNoise, MatchesTheNoiseStreamOnEveryTier) {
    struct Case {
        const char* label;
        std::uint64_t channels;
        sampled::GaussianNoise noise;
    };
    const Case cases[] = {
        {"gray", 1, {11, 0.0f, 25.0f, false}},
        {"gray ignores the flag", 1, {11, 0.0f, 25.0f, true}},
        {"rgb per channel", 3, {0x1234'5678'9abc'def0, -3.25f, 112.2f, true}},
        {"rgb shared", 3, {0x1234'5678'9abc'def0, -3.25f, 112.2f, false}},
        {"shared with a mean that saturates", 3, {5, 140.5f, 60.0f, false}},
        {"beyond the vector bounds", 3, {5, 2e6f, 3e6f, true}},
    };
    // 37 x 29 pixels: several blocks of 1024 and a partial one, in both kinds.
    constexpr std::uint64_t H = 37, W = 29;
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const Case& t : cases) {
            const Bytes source = random_raster(H * W * t.channels, 99);
            EXPECT_EQ(with_noise(source, H, W, t.channels, t.noise), reference_noise(source, t.channels, t.noise))
                << t.label << ", tier " << kernels::kernel_tier_name(tier);
        }
    }
}

TEST(GaussianNoise, BlockLengthDoesNotChangeTheResult) {
    const Bytes source = random_raster(20 * 30 * 3, 4);
    for (const bool per_channel : {true, false}) {
        const sampled::GaussianNoise noise{77, 1.5f, 30.0f, per_channel};
        const Bytes expected = with_noise(source, 20, 30, 3, noise);
        for (const std::uint64_t block : {1u, 7u, 600u, 5000u}) {
            EXPECT_EQ(with_noise(source, 20, 30, 3, noise, block), expected) << block;
        }
    }
}

TEST(GaussianNoise, IdentitiesAndSaturation) {
    const Bytes source = random_raster(9 * 11 * 3, 5);
    for (const bool per_channel : {true, false}) {
        // std 0 and mean 0: every sum is the byte itself.
        EXPECT_EQ(with_noise(source, 9, 11, 3, {3, 0.0f, 0.0f, per_channel}), source);
        // std 0 and mean 300: every byte saturates.
        EXPECT_EQ(with_noise(source, 9, 11, 3, {3, 300.0f, 0.0f, per_channel}), Bytes(source.size(), 255));
    }
}

// Sampled noise seeds are used as they are: a different seed gives a
// different sequence, and the same seed the same one.
TEST(GaussianNoise, SeedSelectsTheSequence) {
    const Bytes source(16 * 16, 128);
    const Bytes a = with_noise(source, 16, 16, 1, {1, 0.0f, 20.0f, false});
    EXPECT_EQ(with_noise(source, 16, 16, 1, {1, 0.0f, 20.0f, false}), a);
    EXPECT_NE(with_noise(source, 16, 16, 1, {2, 0.0f, 20.0f, false}), a);
}

// 0.49999997 (the largest f32 below one half) rounds to 0 in the scalar form
// and to 1 in the vector form, which adds one half and takes the floor; every
// other value rounds alike. The sum (0 + 0.49999997) + 1 * 0 lands on it.
TEST(GaussianNoise, TheDocumentedRoundingCorner) {
    const float corner = std::nextafter(0.5f, 0.0f);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(corner), 0x3effffffu);
    std::vector<float> deviates(16, 0.0f);
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        Bytes bytes(16, 0);
        kernels::kernel_table(tier).noise_independent(bytes.data(), deviates.data(), bytes.size(), corner, 1.0f);
        const std::uint8_t expected = tier == kernels::KernelTier::Avx2 ? 1 : 0;
        EXPECT_EQ(bytes, Bytes(16, expected)) << kernels::kernel_tier_name(tier);
        // Shared noise rounds exactly in every form.
        Bytes pixels(16 * 3, 0);
        kernels::kernel_table(tier).noise_shared_rgb(pixels.data(), deviates.data(), 16, corner, 1.0f);
        EXPECT_EQ(pixels, Bytes(16 * 3, 0)) << kernels::kernel_tier_name(tier);
    }
}

TEST(GaussianNoise, ReportsEachError) {
    Bytes raster(4 * 4 * 3, 0);
    std::vector<float> block(8);
    const sampled::GaussianNoise noise{1, 0.0f, 1.0f, true};
    const auto overflow = add_gaussian_noise(raster, ~std::uint64_t{0}, 4, 3, noise, block);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message, "image dimensions overflow");
    const auto short_raster = add_gaussian_noise(raster, 5, 4, 3, noise, block);
    ASSERT_FALSE(short_raster);
    EXPECT_EQ(short_raster.error().message, "invalid raster buffer");
    const auto no_block = add_gaussian_noise(raster, 4, 4, 3, noise, {});
    ASSERT_FALSE(no_block);
    EXPECT_EQ(no_block.error().kind, CoreErrorKind::Runtime);
    EXPECT_EQ(no_block.error().message, "noise workspace allocation failed");
}

}  // namespace
}  // namespace tessalumen
