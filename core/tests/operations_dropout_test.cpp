// Dropout holes: where they land (edges included), their fills on both
// channel counts, overlaps, and the hole check.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "operations/filters/dropout.h"

namespace tessalumen {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The raster's pixels as characters: '.' for an untouched pixel, '#' for a
// filled one, row by row. The source raster is all 7s; the fill is (1, 2, 3).
std::string picture(const Bytes& raster, std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
    std::string text;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint8_t* pixel = raster.data() + (y * width + x) * channels;
            const bool filled = channels == 3 ? pixel[0] == 1 && pixel[1] == 2 && pixel[2] == 3 : pixel[0] == 1;
            const bool untouched = channels == 3 ? pixel[0] == 7 && pixel[1] == 7 && pixel[2] == 7 : pixel[0] == 7;
            text += filled ? '#' : untouched ? '.' : '?';
        }
        text += '\n';
    }
    return text;
}

TEST(CoarseDropout, FillsEachHoleUpToItsLastRowAndColumn) {
    struct Case {
        const char* label;
        std::vector<sampled::DropoutHole> holes;
        const char* expected;
    };
    const Case cases[] = {
        {"no holes", {}, "....\n....\n....\n"},
        {"top left corner", {{0, 0, 1, 2}}, "##..\n....\n....\n"},
        // Ends exactly at the last row and column.
        {"bottom right corner", {{1, 2, 2, 2}}, "....\n..##\n..##\n"},
        {"whole raster", {{0, 0, 3, 4}}, "####\n####\n####\n"},
        {"overlapping", {{0, 1, 2, 2}, {1, 0, 2, 2}}, ".##.\n###.\n##..\n"},
        {"empty extent", {{1, 1, 0, 3}, {2, 3, 1, 0}}, "....\n....\n....\n"},
    };
    for (const std::uint64_t channels : {1u, 3u}) {
        for (const Case& t : cases) {
            Bytes raster(3 * 4 * channels, 7);
            ASSERT_TRUE(fill_dropout_holes(raster, 3, 4, channels, {{1, 2, 3}, t.holes})) << t.label;
            EXPECT_EQ(picture(raster, 3, 4, channels), t.expected) << t.label << ", " << channels << " channels";
        }
    }
}

TEST(CoarseDropout, HoleBeyondTheRasterFailsAfterTheEarlierHoles) {
    struct Case {
        const char* label;
        sampled::DropoutHole hole;
    };
    const Case cases[] = {
        {"one row too low", {1, 0, 3, 1}},
        {"one column too far", {0, 2, 1, 3}},
        {"top overflows", {U64_MAX, 0, 2, 1}},
        {"width overflows", {0, 1, 1, U64_MAX}},
    };
    for (const Case& t : cases) {
        Bytes raster(3 * 4 * 3, 7);
        const auto status = fill_dropout_holes(raster, 3, 4, 3, {{1, 2, 3}, {{0, 0, 1, 1}, t.hole, {2, 3, 1, 1}}});
        ASSERT_FALSE(status) << t.label;
        EXPECT_EQ(status.error().kind, CoreErrorKind::Runtime) << t.label;
        EXPECT_EQ(status.error().message, "sampled dropout hole exceeds input") << t.label;
        // The hole before the failing one stays filled, the one after is not reached.
        EXPECT_EQ(picture(raster, 3, 4, 3), "#...\n....\n....\n") << t.label;
    }
    Bytes raster(3 * 4, 7);
    const auto short_raster = fill_dropout_holes(raster, 4, 4, 1, {{1, 1, 1}, {}});
    ASSERT_FALSE(short_raster);
    EXPECT_EQ(short_raster.error().message, "invalid raster buffer");
}

}  // namespace
}  // namespace tessalumen
