// Every entry of every kernel tier against the scalar reference table:
// seeded random rasters of awkward sizes, both channel counts, extreme
// values, exhaustive byte domains, and buffers that end at a guard page so
// that any read or write past the end faults. A mismatch reports the first
// differing sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "kernel_tier.h"
#include "kernels/affine.h"
#include "kernels/bilinear.h"
#include "kernels/blur.h"
#include "kernels/color.h"
#include "kernels/kernel_table.h"
#include "kernels/layout.h"
#include "kernels/noise.h"
#include "kernels/point.h"
#include "kernels/remap.h"
#include "random_stream.h"
#include "resampler.h"

namespace tessalumen {
namespace {

using kernels::KernelTable;
using kernels::layout::NormalizeConstants;
using testing_support::GuardedBuffer;

// Widths and counts below run up to this value or small multiples of it. The range 1 to 67 covers
// every remainder modulo 16, 32 and 64, so vector blocks of those sizes meet every tail length.
constexpr std::uint64_t MAX_WIDTH = 67;
// Heights of one row and of a few rows, so each kernel sees both a single row and several.
constexpr std::array<std::uint64_t, 4> HEIGHTS = {1, 2, 3, 5};

// Random bytes plus the two constant extremes, all 0 and all 255.
enum class Content { Random, Zeros, Ones };
constexpr std::array<Content, 3> CONTENTS = {Content::Random, Content::Zeros, Content::Ones};

// Random content takes the low byte of each 64-bit draw. Constant content draws nothing, so the
// stream only advances for random buffers and each check's sequence stays fixed for its seed.
std::vector<std::uint8_t> make_bytes(std::uint64_t count, Content content, std::mt19937_64& rng) {
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) {
        switch (content) {
            case Content::Random: b = static_cast<std::uint8_t>(rng()); break;
            case Content::Zeros: b = 0; break;
            case Content::Ones: b = 255; break;
        }
    }
    return bytes;
}

// The first index where the two buffers differ (compared bit for bit), if any.
template <class T>
std::string first_difference(const std::vector<T>& expected, const std::vector<T>& actual) {
    // A size mismatch is reported before any element is read.
    if (expected.size() != actual.size()) return "sizes differ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // memcmp compares bytes. So -0.0 against 0.0 counts as a difference, and two NaNs with the
        // same bits count as equal, where == on floats gives the opposite answer in both cases.
        if (std::memcmp(&expected[i], &actual[i], sizeof(T)) != 0) {
            std::ostringstream text;
            // Unary + promotes uint8_t to int, so bytes print as numbers rather than characters.
            text << "first difference at element " << i << ": scalar " << +expected[i] << ", vector " << +actual[i];
            return text.str();
        }
    }
    // An empty string means no difference. Callers assert equality with an empty string, so the
    // message itself becomes the failure text.
    return {};
}

// ---- One check per table entry: the candidate's entry against the scalar one ----

using FlipEntry = void (*KernelTable::*)(std::uint8_t*, std::uint64_t, std::uint64_t);

// Flips a copy of the same raster with each table's entry, named by a member pointer, and compares
// the full buffers. The channel count only sets the raster size, because the entry takes height
// and width. Adding it to the seed gives the gray and RGB checks different streams.
template <FlipEntry Entry, std::uint64_t Channels>
void check_horizontal_flip(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0x5eed'f11b + Channels);
    // Widths past 67 reach several full vector blocks per row for both forms.
    for (std::uint64_t width = 1; width <= MAX_WIDTH + 70; ++width) {
        for (std::uint64_t height : HEIGHTS) {
            for (Content content : CONTENTS) {
                const auto input = make_bytes(height * width * Channels, content, rng);
                // Both copies end at a guard page, so a write or read one byte past the raster
                // faults instead of going unnoticed.
                GuardedBuffer<std::uint8_t> expected(input);
                GuardedBuffer<std::uint8_t> actual(input);
                (scalar.*Entry)(expected.data(), height, width);
                (candidate.*Entry)(actual.data(), height, width);
                // ASSERT returns from this check at the first mismatch; the test then sees the
                // fatal failure and stops.
                ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                    << Channels << " channels, " << height << "x" << width;
            }
        }
    }
}

// Counts run from 0 pixels, an empty call, to 201 pixels of three samples each. The same guarded
// source feeds both tables.
void check_hwc_u8_to_chw(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0x1a70'0750);
    for (std::uint64_t pixels = 0; pixels <= MAX_WIDTH * 3; ++pixels) {
        for (Content content : CONTENTS) {
            // The source ends at a guard page, like the two outputs.
            const GuardedBuffer<std::uint8_t> source(make_bytes(pixels * 3, content, rng));
            GuardedBuffer<std::uint8_t> expected(pixels * 3);
            GuardedBuffer<std::uint8_t> actual(pixels * 3);
            // data() is non-const, so the const source is cast to reach its pointer.
            scalar.hwc_u8_to_chw(const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), expected.data(), pixels);
            candidate.hwc_u8_to_chw(const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), actual.data(), pixels);
            ASSERT_EQ(first_difference(expected.values(), actual.values()), "") << pixels << " pixels";
        }
    }
}

// Constant sets: the common ones, a zero mean (offset -0.0), odd max values
// and tiny or huge std values that push results far from 1.
std::vector<NormalizeConstants> constant_sets() {
    using kernels::layout::normalize_constants;
    // Each set goes through normalize_constants with a mean, a std and a max pixel value, so the
    // checks use derived constants rather than hand-written ones.
    return {
        normalize_constants({0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 255.0f),
        normalize_constants({0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}, 255.0f),
        normalize_constants({0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 255.0f),
        normalize_constants({-3.0f, 7.25f, 1e-3f}, {1e-4f, 3e3f, 0.7f}, 1.0f),
        normalize_constants({123.0f, -0.0f, 42.5f}, {0.001f, 17.0f, 1e6f}, 4095.0f),
    };
}

// Every byte value in every channel: 256 pixels whose channels hold b, 255 - b, b * 7.
std::vector<std::uint8_t> all_byte_values() {
    // Gives 768 bytes. Channel 0 counts up, channel 1 counts down, and channel 2 takes b * 7
    // truncated to a byte, which also visits every value because 7 is odd. For example, b = 37
    // gives 259, stored as 3.
    std::vector<std::uint8_t> bytes;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<std::uint8_t>(b));
        bytes.push_back(static_cast<std::uint8_t>(255 - b));
        bytes.push_back(static_cast<std::uint8_t>(b * 7));
    }
    return bytes;
}

using NormalizeEntry = void (*KernelTable::*)(const std::uint8_t*, float*, std::uint64_t,
                                               const NormalizeConstants&);

// `PerPixel`: the count is of pixels (3 samples each); otherwise of samples.
template <NormalizeEntry Entry, bool PerPixel>
void check_normalize(const KernelTable& scalar, const KernelTable& candidate) {
    // Adding PerPixel to the seed gives the two normalize entries separate streams.
    std::mt19937_64 rng(0x0a11'f10a + PerPixel);
    // Both outputs are sized to the input's sample count. In per-pixel mode, count pixels hold
    // count * 3 samples, which matches input.size().
    const auto run = [&](const std::vector<std::uint8_t>& input, std::uint64_t count, const NormalizeConstants& k) {
        GuardedBuffer<std::uint8_t> source(input);
        GuardedBuffer<float> expected(input.size());
        GuardedBuffer<float> actual(input.size());
        (scalar.*Entry)(source.data(), expected.data(), count, k);
        (candidate.*Entry)(source.data(), actual.data(), count, k);
        return first_difference(expected.values(), actual.values());
    };
    for (const NormalizeConstants& constants : constant_sets()) {
        const auto exhaustive = all_byte_values();
        // The exhaustive raster holds 256 pixels, so the per-pixel entry gets a count of 256 and
        // the per-sample entry all 768 samples.
        ASSERT_EQ(run(exhaustive, PerPixel ? 256 : exhaustive.size(), constants), "") << "all byte values";
        // Counts that are not multiples of 8, 24 or even 3.
        for (std::uint64_t count = 0; count <= MAX_WIDTH * 3 + 2; ++count) {
            for (Content content : CONTENTS) {
                // Per-pixel counts need three bytes each, so the largest count, 203, feeds 609
                // samples.
                const auto input = make_bytes(PerPixel ? count * 3 : count, content, rng);
                ASSERT_EQ(run(input, count, constants), "") << count << (PerPixel ? " pixels" : " samples");
            }
        }
    }
}

// ---- Colour kernels ----

using kernels::color::Q14Matrix;

// Q14 maps: the identity, brightness, saturation-like rows with negative
// coefficients, negative and positive offsets, coefficients at both ends of
// the 16-bit range and just beyond it, and coefficients at the limit
// of the overflow proof (255 * 3 * 2807000 + 8192 < 2^31).
std::vector<Q14Matrix> q14_maps() {
    // Q14_ONE on the diagonal, as in the first map, is the identity case the header comment names.
    constexpr std::int32_t ONE = kernels::color::Q14_ONE;
    // 255 * 3 is 765, and 765 × 2807000 + 8192 = 2147363192, just under 2^31 = 2147483648. A limit
    // of 2808000 would give 2148128192 and overflow.
    constexpr std::int32_t LIMIT = 2807000;
    return {
        {{ONE, 0, 0, 0, ONE, 0, 0, 0, ONE}, 0},
        {{32768, 0, 0, 0, 32768, 0, 0, 0, 32768}, 0},
        {{32767, -32768, 32767, -32768, 32767, -32768, 32767, 32767, -32768}, 1 << 22},
        {{21299, -3575, -1339, -1835, 19539, -1339, -1835, -3575, 21775}, 0},
        {{9830, 0, 0, 0, 9830, 0, 0, 0, 9830}, 1020000},
        {{40000, -7000, 123, 0, -16384, 0, 5, 6, 7}, -900000},
        {{LIMIT, -LIMIT, LIMIT, -LIMIT, LIMIT, -LIMIT, 1, 2, 3}, -8192},
        {{-LIMIT, -LIMIT, -LIMIT, LIMIT, LIMIT, LIMIT, 0, 0, 0}, 0},
    };
}

// Each run returns an empty string on a match. The sweep calls it once on the exhaustive pixels,
// then on 67 widths × 4 heights × 3 contents, 805 calls in all.
template <class Run>
void over_rgb_rasters(std::uint64_t seed, Run&& run) {
    std::mt19937_64 rng(seed);
    // An ASSERT inside this helper only returns from the helper, so callers check HasFatalFailure
    // afterwards.
    ASSERT_EQ(run(all_byte_values()), "") << "all byte values";
    for (std::uint64_t width = 1; width <= MAX_WIDTH; ++width) {
        for (std::uint64_t height : HEIGHTS) {
            for (Content content : CONTENTS) {
                ASSERT_EQ(run(make_bytes(height * width * 3, content, rng)), "") << height << "x" << width;
            }
        }
    }
}

// The gray counterpart: all 256 values in order, then lengths from 0 to 335 samples in each
// content.
template <class Run>
void over_gray_lengths(std::uint64_t seed, Run&& run) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> every(256);
    for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
    ASSERT_EQ(run(every), "") << "all byte values";
    for (std::uint64_t count = 0; count <= MAX_WIDTH * 5; ++count) {
        for (Content content : CONTENTS) ASSERT_EQ(run(make_bytes(count, content, rng)), "") << count << " samples";
    }
}

// Runs an in-place entry of both tables on copies of `input`.
template <class Call>
std::string in_place(const std::vector<std::uint8_t>& input, Call&& call) {
    // Each table gets its own copy of the input. The bool tells the call which table to use, true
    // for the scalar reference, and the whole results are compared.
    GuardedBuffer<std::uint8_t> expected(input);
    GuardedBuffer<std::uint8_t> actual(input);
    call(true, expected.data());
    call(false, actual.data());
    return first_difference(expected.values(), actual.values());
}

void check_apply_q14_rgb(const KernelTable& scalar, const KernelTable& candidate) {
    for (const Q14Matrix& map : q14_maps()) {
        // Every map must pass the library's own accumulator bound, so the limit maps also confirm
        // that the bound accepts them.
        ASSERT_TRUE(kernels::color::q14_accumulator_fits(map.coefficients, map.offset));
        // The seed varies with the map's offset, so maps that share an offset also share a random
        // sequence.
        over_rgb_rasters(0xc0105 + map.offset, [&](const std::vector<std::uint8_t>& input) {
            return in_place(input, [&](bool reference, std::uint8_t* data) {
                (reference ? scalar : candidate).apply_q14_rgb(data, input.size() / 3, map);
            });
        });
        // over_rgb_rasters cannot stop this loop itself. Checking for a fatal failure here keeps
        // one failing map from running the rest.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The same maps, applied by the gray entry over the gray lengths.
void check_apply_q14_gray(const KernelTable& scalar, const KernelTable& candidate) {
    for (const Q14Matrix& map : q14_maps()) {
        over_gray_lengths(0x9a7 + map.offset, [&](const std::vector<std::uint8_t>& input) {
            return in_place(input, [&](bool reference, std::uint8_t* data) {
                (reference ? scalar : candidate).apply_q14_gray(data, input.size(), map);
            });
        });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void check_channel_sums_rgb(const KernelTable& scalar, const KernelTable& candidate) {
    over_rgb_rasters(0x5c5, [&](const std::vector<std::uint8_t>& input) -> std::string {
        GuardedBuffer<std::uint8_t> source(input);
        // The sums start non-zero, so an entry that overwrote the totals instead of adding to them
        // would differ.
        std::array<std::uint64_t, 3> expected = {1, 2, 3};
        std::array<std::uint64_t, 3> actual = expected;
        scalar.add_channel_sums_rgb(source.data(), input.size() / 3, expected);
        candidate.add_channel_sums_rgb(source.data(), input.size() / 3, actual);
        return expected == actual ? "" : "sums differ";
    });
}

void check_channel_sum_gray(const KernelTable& scalar, const KernelTable& candidate) {
    over_gray_lengths(0x5c6, [&](const std::vector<std::uint8_t>& input) -> std::string {
        GuardedBuffer<std::uint8_t> source(input);
        // Starts at 7 for the same reason as the RGB totals.
        std::uint64_t expected = 7;
        std::uint64_t actual = 7;
        scalar.add_channel_sum_gray(source.data(), input.size(), expected);
        candidate.add_channel_sum_gray(source.data(), input.size(), actual);
        return expected == actual ? "" : "sums differ";
    });
}

// Shifts that put h' = fmod(shift + h, 1) on and next to every sector
// boundary k / 6 for hues that are themselves on a boundary, plus arbitrary ones.
std::vector<float> hue_shifts() {
    // Arbitrary shifts, including tiny ones on either side of zero. The loop then adds k/6 for k
    // from -3 to 3 and the next float in each direction, 21 more, for 27 in all.
    std::vector<float> shifts = {0.1f, -0.37f, 0.4999f, 1e-7f, -1e-7f, 0.0123f};
    for (int k = -3; k <= 3; ++k) {
        const float boundary = static_cast<float>(k) / 6.0f;
        shifts.push_back(boundary);
        // nextafter toward 1 and toward -1 gives the neighbouring floats on each side of the
        // boundary.
        shifts.push_back(std::nextafter(boundary, 1.0f));
        shifts.push_back(std::nextafter(boundary, -1.0f));
    }
    return shifts;
}

// Pixels whose hue is exactly a sector boundary (the primaries and
// secondaries at every value, over several minimums) and pixels just off it.
std::vector<std::uint8_t> sector_boundary_pixels() {
    std::vector<std::uint8_t> bytes;
    // Appends one pixel as three bytes in R, G, B order.
    const auto push = [&](int r, int g, int b) {
        for (int c : {r, g, b}) bytes.push_back(static_cast<std::uint8_t>(c));
    };
    // For each value v, five lower levels n (0, v/3, v/2, v-1 and v) and their midpoint m give
    // twelve pixels. The first six put two channels at v or n, and the next six place m between
    // them, giving 256 × 5 × 12 = 15360 pixels. Where n equals v, all three channels match.
    for (int v = 0; v < 256; ++v) {
        for (int n : {0, v / 3, v / 2, v > 0 ? v - 1 : 0, v}) {
            const int m = (v + n) / 2;
            push(v, n, n), push(v, v, n), push(n, v, n), push(n, v, v), push(n, n, v), push(v, n, v);
            push(v, m, n), push(m, v, n), push(n, v, m), push(n, m, v), push(m, n, v), push(v, n, m);
        }
    }
    return bytes;
}

// Sector boundaries under every shift; random rasters under a few.
void check_adjust_hue(const KernelTable& scalar, const KernelTable& candidate) {
    // The boundary pixels and the shifts are built once and reused for every shift.
    const std::vector<std::uint8_t> boundaries = sector_boundary_pixels();
    const std::vector<float> shifts = hue_shifts();
    for (std::size_t k = 0; k < shifts.size(); ++k) {
        // The lambda reads shifts[k] when it is called, so it always uses the current shift.
        const auto run = [&](const std::vector<std::uint8_t>& input) {
            return in_place(input, [&](bool reference, std::uint8_t* data) {
                (reference ? scalar : candidate).adjust_hue(data, input.size() / 3, shifts[k]);
            });
        };
        ASSERT_EQ(run(boundaries), "") << "sector boundaries, shift " << shifts[k];
        // Only the first four shifts also get the random raster sweep, each with its own seed.
        if (k < 4) over_rgb_rasters(0x40e + k, run);
        // Stops at the first fatal failure from either sweep.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Grayscale is checked in place on RGB rasters, with the count given in pixels.
void check_grayscale(const KernelTable& scalar, const KernelTable& candidate) {
    over_rgb_rasters(0x9ae, [&](const std::vector<std::uint8_t>& input) {
        return in_place(input, [&](bool reference, std::uint8_t* data) {
            (reference ? scalar : candidate).grayscale(data, input.size() / 3);
        });
    });
}

// One byte map: its mode and its single byte parameter.
struct ByteMapCase {
    kernels::point::ByteMapMode mode;
    std::uint8_t parameter;
};

// Invert once with parameter 0, Solarize at all 256 thresholds and Posterize at 1 to 8 bits, for
// 265 maps.
std::vector<ByteMapCase> every_byte_map() {
    using kernels::point::ByteMapMode;
    std::vector<ByteMapCase> cases = {{ByteMapMode::Invert, 0}};
    for (int t = 0; t < 256; ++t) cases.push_back({ByteMapMode::Solarize, static_cast<std::uint8_t>(t)});
    for (int bits = 1; bits <= 8; ++bits) cases.push_back({ByteMapMode::Posterize, static_cast<std::uint8_t>(bits)});
    return cases;
}

// Every map on all 256 byte values; random lengths into a separate buffer
// and in place; and destinations overlapping the source from either side.
void check_apply_byte_map(const KernelTable& scalar, const KernelTable& candidate) {
    std::vector<std::uint8_t> every(256);
    for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
    std::mt19937_64 rng(0xb17e);
    for (const ByteMapCase& map : every_byte_map()) {
        // Calls one table's entry with this map's mode and parameter. Source and destination may
        // be separate, the same, or overlapping.
        const auto apply = [&](const KernelTable& table, const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n) {
            table.apply_byte_map(src, dst, n, map.mode, map.parameter);
        };
        // Separate source and destination buffers, each ending at a guard page.
        const auto into = [&](const std::vector<std::uint8_t>& input) {
            GuardedBuffer<std::uint8_t> source(input);
            GuardedBuffer<std::uint8_t> expected(input.size());
            GuardedBuffer<std::uint8_t> actual(input.size());
            apply(scalar, source.data(), expected.data(), input.size());
            apply(candidate, source.data(), actual.data(), input.size());
            return first_difference(expected.values(), actual.values());
        };
        // The destination is the source.
        const auto same = [&](const std::vector<std::uint8_t>& input) {
            return in_place(input, [&](bool reference, std::uint8_t* data) {
                apply(reference ? scalar : candidate, data, data, input.size());
            });
        };
        ASSERT_EQ(into(every), "") << "all byte values, mode " << +static_cast<int>(map.mode) << " parameter "
                                   << +map.parameter;
        ASSERT_EQ(same(every), "") << "in place, all byte values";
        // Lengths on both sides of 32 and 64 plus odd sizes, with fresh random bytes for each.
        for (std::uint64_t count : {1u, 7u, 31u, 32u, 33u, 64u, 95u, 201u}) {
            const auto input = make_bytes(count, Content::Random, rng);
            ASSERT_EQ(into(input), "") << count << " bytes";
            ASSERT_EQ(same(input), "") << count << " bytes in place";
        }
        // A window of `count` bytes mapped onto itself shifted by `offset`.
        for (std::int64_t offset : {-40, -33, -32, -8, -1, 1, 3, 8, 31, 32, 40}) {
            // The buffer holds count + 40 bytes. A negative offset starts the source at 40 so that
            // the destination stays inside. For offset -40 the source is bytes 40 to 189 and the
            // destination 0 to 149. For +40 the source is 0 to 149 and the destination 40 to 189,
            // ending at the guard page.
            const std::uint64_t count = 150;
            const auto input = make_bytes(count + 40, Content::Random, rng);
            const std::uint64_t src_at = offset < 0 ? 40 : 0;
            const auto overlapped = [&](const KernelTable& table) {
                GuardedBuffer<std::uint8_t> buffer(input);
                // Each table gets a fresh copy and the whole buffer is compared, so bytes outside
                // the destination must agree too.
                apply(table, buffer.data() + src_at, buffer.data() + src_at + offset, count);
                return buffer.values();
            };
            ASSERT_EQ(first_difference(overlapped(scalar), overlapped(candidate)), "") << "offset " << offset;
        }
    }
}

// ---- Blur ----

// Q8 weights summing to 256: common Gaussian kernels, a pass-through, zero
// outer taps, and an asymmetric kernel that would expose swapped taps.
constexpr std::array<kernels::blur::Weights5, 5> FIVE_TAP_WEIGHTS = {{
    {14, 63, 102, 63, 14},
    {0, 0, 256, 0, 0},
    {0, 27, 202, 27, 0},
    {44, 55, 58, 55, 44},
    {10, 20, 100, 60, 66},
}};

// Widths start at 5, the smallest row that holds all five taps. The row has width × channels
// samples and reach is two pixels. For example, width 5 with 3 channels gives a row of 15, a reach
// of 6, and spans 6 to 9 and 7 to 8.
void check_blur_horizontal_5x5(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0xb1a4'0011);
    for (const std::uint64_t channels : {1u, 3u}) {
        for (std::uint64_t width = 5; width <= MAX_WIDTH; ++width) {
            const std::uint64_t row = width * channels;
            const std::uint64_t reach = 2 * channels;
            // The whole interior, and a span one sample in from either end.
            const std::array<std::array<std::uint64_t, 2>, 2> spans = {{{reach, row - reach}, {reach + 1, row - reach - 1}}};
            for (Content content : CONTENTS) {
                const GuardedBuffer<std::uint8_t> source(make_bytes(row, content, rng));
                for (const auto& weights : FIVE_TAP_WEIGHTS) {
                    for (const auto& [first, end] : spans) {
                        // Outputs are prefilled with 0xabcd and compared whole, so whatever each
                        // form leaves outside the span must agree too.
                        GuardedBuffer<std::uint16_t> expected(std::vector<std::uint16_t>(row, 0xabcd));
                        GuardedBuffer<std::uint16_t> actual(std::vector<std::uint16_t>(row, 0xabcd));
                        const auto* bytes = const_cast<GuardedBuffer<std::uint8_t>&>(source).data();
                        scalar.blur_horizontal_5x5(bytes, expected.data(), first, end, channels, weights);
                        candidate.blur_horizontal_5x5(bytes, actual.data(), first, end, channels, weights);
                        ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                            << channels << " channels, width " << width << ", span " << first << ".." << end;
                    }
                }
            }
        }
    }
}

// Builds five rows of 16-bit temporaries per count. Ones fills them with 65280 = 255 × 256: a 255
// sample times the weight total of 256 that every weight set here sums to.
void check_blur_vertical_5x5(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0xb1a4'0022);
    // Stored temporary values: every 16-bit pattern stands for some t in 0..65535.
    const auto make_rows = [&](std::uint64_t count, Content content) {
        std::vector<std::vector<std::uint16_t>> rows(5, std::vector<std::uint16_t>(count));
        for (auto& r : rows) {
            for (auto& v : r) {
                switch (content) {
                    case Content::Random: v = static_cast<std::uint16_t>(rng()); break;
                    case Content::Zeros: v = 0; break;
                    case Content::Ones: v = 65280; break;
                }
            }
        }
        return rows;
    };
    // Counts run from 0 to 201 samples, including an empty call.
    for (std::uint64_t count = 0; count <= MAX_WIDTH * 3; ++count) {
        for (Content content : CONTENTS) {
            const auto values = make_rows(count, content);
            // Each row has its own guarded buffer, so a read past the end of any row faults.
            std::vector<std::unique_ptr<GuardedBuffer<std::uint16_t>>> rows;
            for (const auto& r : values) rows.push_back(std::make_unique<GuardedBuffer<std::uint16_t>>(r));
            // Distinct rows, and the repeated rows of a reflected border.
            const kernels::blur::Rows5 distinct = {rows[0]->data(), rows[1]->data(), rows[2]->data(), rows[3]->data(),
                                                   rows[4]->data()};
            // Rows 2, 1, 0, 1, 2: rows 2 and 1 each feed two taps and row 0 the centre, as at a
            // reflected top border.
            const kernels::blur::Rows5 reflected = {rows[2]->data(), rows[1]->data(), rows[0]->data(),
                                                    rows[1]->data(), rows[2]->data()};
            for (const auto& weights : FIVE_TAP_WEIGHTS) {
                for (const auto& taps : {distinct, reflected}) {
                    GuardedBuffer<std::uint8_t> expected(count);
                    GuardedBuffer<std::uint8_t> actual(count);
                    scalar.blur_vertical_5x5(taps, expected.data(), count, weights);
                    candidate.blur_vertical_5x5(taps, actual.data(), count, weights);
                    ASSERT_EQ(first_difference(expected.values(), actual.values()), "") << count << " samples";
                }
            }
        }
    }
}

// Kernels of k taps summing to 256, uneven so that a tap applied at the wrong
// offset shows: 1, 3 and 7 taps, the longest vector form and one beyond it.
std::vector<std::vector<std::uint16_t>> tap_kernels() {
    // All weights but the last follow (l * 7 + 3) % 11, capped by what remains of 256, and the
    // last takes the rest. With 3 taps: 3, 10, 243. With 1 tap the loop is skipped and the only
    // weight is 256. With 63 or 65 taps the running sum reaches 256 at l = 50, so every later
    // weight, the last included, is 0.
    std::vector<std::vector<std::uint16_t>> kernels;
    for (const std::uint64_t k : {1u, 3u, 7u, 9u, 63u, 65u}) {
        std::vector<std::uint16_t> weights(k);
        std::uint64_t left = 256;
        for (std::uint64_t l = 0; l + 1 < k; ++l) {
            weights[l] = static_cast<std::uint16_t>(std::min<std::uint64_t>(left, (l * 7 + 3) % 11));
            left -= weights[l];
        }
        weights[k - 1] = static_cast<std::uint16_t>(left);
        kernels.push_back(weights);
    }
    return kernels;
}

void check_blur_horizontal_taps(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0xb1a4'0033);
    for (const auto& weights : tap_kernels()) {
        // h is the half-width; a k-tap kernel reaches h pixels on each side, 32 for 65 taps.
        const std::uint64_t h = weights.size() / 2;
        for (const std::uint64_t channels : {1u, 3u}) {
            // Widths start at 2h + 1, the narrowest row that holds the whole kernel, and go to 67
            // or 2h + 40, whichever is larger: 65 to 104 for 65 taps.
            for (std::uint64_t width = 2 * h + 1; width <= std::max<std::uint64_t>(MAX_WIDTH, 2 * h + 40); ++width) {
                const std::uint64_t row = width * channels;
                const std::uint64_t reach = h * channels;
                for (Content content : CONTENTS) {
                    const GuardedBuffer<std::uint8_t> source(make_bytes(row, content, rng));
                    GuardedBuffer<std::uint16_t> expected(std::vector<std::uint16_t>(row, 0xabcd));
                    GuardedBuffer<std::uint16_t> actual(std::vector<std::uint16_t>(row, 0xabcd));
                    const auto* bytes = const_cast<GuardedBuffer<std::uint8_t>&>(source).data();
                    // The span is the whole interior, h pixels in from each end.
                    scalar.blur_horizontal_taps(bytes, expected.data(), reach, row - reach, channels, weights);
                    candidate.blur_horizontal_taps(bytes, actual.data(), reach, row - reach, channels, weights);
                    ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                        << weights.size() << " taps, " << channels << " channels, width " << width;
                }
            }
        }
    }
}

void check_blur_vertical_taps(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0xb1a4'0044);
    // Taps choose among five distinct guarded rows.
    constexpr std::uint64_t DISTINCT_ROWS = 5;
    for (const auto& weights : tap_kernels()) {
        // The step grows with the count as 1 + count/16, so small counts are all tried and larger
        // ones sampled: 0 to 16 one by one, then 18, 20 and so on.
        for (std::uint64_t count = 0; count <= MAX_WIDTH * 3; count += 1 + count / 16) {
            std::vector<std::unique_ptr<GuardedBuffer<std::uint16_t>>> rows;
            for (std::uint64_t r = 0; r < DISTINCT_ROWS; ++r) {
                std::vector<std::uint16_t> values(count);
                for (auto& v : values) v = static_cast<std::uint16_t>(rng());
                rows.push_back(std::make_unique<GuardedBuffer<std::uint16_t>>(values));
            }
            // Each tap reads one of the distinct rows, repeated as a reflected border repeats them.
            std::vector<const std::uint16_t*> taps(weights.size());
            // Random picks from the five rows, so some rows repeat across taps.
            for (auto& tap : taps) tap = rows[rng() % DISTINCT_ROWS]->data();
            GuardedBuffer<std::uint8_t> expected(count);
            GuardedBuffer<std::uint8_t> actual(count);
            scalar.blur_vertical_taps(taps.data(), weights, expected.data(), count);
            candidate.blur_vertical_taps(taps.data(), weights, actual.data(), count);
            ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                << weights.size() << " taps, " << count << " samples";
        }
    }
}

// ---- Sharpen ----

// (alpha, lightness): ordinary values, the identities, large lightness inside
// the overflow guard, and values outside it (the vector entry then runs the
// scalar form).
constexpr std::array<std::array<float, 2>, 8> SHARPEN_PARAMETERS = {{
    {0.5f, 0.75f},
    {1.0f, 1.0f},
    {0.0f, 0.3f},
    {1.0f, 0.0f},
    {0.37f, 12.5f},
    {1e-3f, 1e30f},
    {1.0f, 3e37f},
    {1.0f, 1e38f},
}};

// Sharpen reads the raster and writes a separate output. Every channel count, width, height and
// content runs all eight parameter pairs.
void check_sharpen(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0x5ba4'0e11);
    for (const std::uint64_t channels : {1u, 3u}) {
        for (std::uint64_t width = 1; width <= MAX_WIDTH; ++width) {
            for (std::uint64_t height : HEIGHTS) {
                for (Content content : CONTENTS) {
                    // One guarded input per raster, shared by both tables and by all parameter
                    // pairs.
                    const GuardedBuffer<std::uint8_t> input(make_bytes(height * width * channels, content, rng));
                    const auto* bytes = const_cast<GuardedBuffer<std::uint8_t>&>(input).data();
                    for (const auto& [alpha, lightness] : SHARPEN_PARAMETERS) {
                        GuardedBuffer<std::uint8_t> expected(height * width * channels);
                        GuardedBuffer<std::uint8_t> actual(height * width * channels);
                        scalar.sharpen(bytes, height, width, channels, expected.data(), alpha, lightness);
                        candidate.sharpen(bytes, height, width, channels, actual.data(), alpha, lightness);
                        ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                            << channels << " channels, " << height << "x" << width << ", alpha " << alpha
                            << ", lightness " << lightness;
                    }
                }
            }
        }
    }
}

// ---- Noise ----

// (mean, std) in sample units: ordinary values, a mean that saturates, and
// values beyond the vector form's bounds (it then runs the scalar form).
constexpr std::array<std::array<float, 2>, 7> NOISE_PARAMETERS = {{
    {0.0f, 25.0f},
    {-3.5f, 0.01f},
    {300.0f, 0.0f},
    {0.25f, 112.2f},
    {-1e6f, 1e6f},
    {2e6f, 1.0f},
    {0.0f, 5e6f},
}};

// Deviates as the sampler gives them, with extremes mixed in: signed zeros,
// values that push any byte out of range, and the largest finite ones.
std::vector<float> make_deviates(std::uint64_t count, std::mt19937_64& rng) {
    // Standard normal deviates. Roughly one in sixteen is replaced by one of the six extremes,
    // picked with a second draw.
    std::normal_distribution<float> normal;
    constexpr std::array<float, 6> EXTREMES = {0.0f, -0.0f, 40.0f, -40.0f, 3.4e38f, -3.4e38f};
    std::vector<float> values(count);
    for (auto& v : values) v = rng() % 16 == 0 ? EXTREMES[rng() % EXTREMES.size()] : normal(rng);
    return values;
}

// Independent noise sees every byte value; the rasters are single bytes.
void check_noise_independent(const KernelTable& scalar, const KernelTable& candidate) {
    // Noise with one deviate per sample, checked over the same bytes with fresh deviates on each
    // call.
    std::mt19937_64 rng(0x2015e'0001);
    const auto run = [&](const std::vector<std::uint8_t>& bytes, const std::vector<float>& deviates, float mean,
                         float std) {
        // Both tables read the same guarded deviates; only the byte buffers are separate.
        GuardedBuffer<std::uint8_t> expected(bytes);
        GuardedBuffer<std::uint8_t> actual(bytes);
        GuardedBuffer<float> noise(deviates);
        scalar.noise_independent(expected.data(), noise.data(), bytes.size(), mean, std);
        candidate.noise_independent(actual.data(), noise.data(), bytes.size(), mean, std);
        return first_difference(expected.values(), actual.values());
    };
    for (const auto& [mean, std] : NOISE_PARAMETERS) {
        std::vector<std::uint8_t> every_byte(256);
        for (int b = 0; b < 256; ++b) every_byte[b] = static_cast<std::uint8_t>(b);
        // Eight rounds of fresh deviates over all 256 byte values for each parameter pair.
        for (int round = 0; round < 8; ++round) {
            ASSERT_EQ(run(every_byte, make_deviates(256, rng), mean, std), "") << "all byte values, mean " << mean;
        }
        // Counts run from 0 to 203 samples.
        for (std::uint64_t count = 0; count <= MAX_WIDTH * 3 + 2; ++count) {
            for (Content content : CONTENTS) {
                ASSERT_EQ(run(make_bytes(count, content, rng), make_deviates(count, rng), mean, std), "")
                    << count << " samples, mean " << mean << ", std " << std;
            }
        }
    }
}

// Shared RGB noise takes one deviate per pixel, so the deviate buffer has pixels entries while the
// bytes have three per pixel.
void check_noise_shared_rgb(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0x2015e'0002);
    for (const auto& [mean, std] : NOISE_PARAMETERS) {
        for (std::uint64_t pixels = 0; pixels <= MAX_WIDTH * 3; ++pixels) {
            for (Content content : CONTENTS) {
                const auto bytes = make_bytes(pixels * 3, content, rng);
                GuardedBuffer<std::uint8_t> expected(bytes);
                GuardedBuffer<std::uint8_t> actual(bytes);
                GuardedBuffer<float> noise(make_deviates(pixels, rng));
                scalar.noise_shared_rgb(expected.data(), noise.data(), pixels, mean, std);
                candidate.noise_shared_rgb(actual.data(), noise.data(), pixels, mean, std);
                ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                    << pixels << " pixels, mean " << mean << ", std " << std;
            }
        }
    }
}

// The rectangle test on words that land inside and words that miss: random
// words (about one in a hundred misses), and every layer with the smallest,
// middle and largest mantissas placed at each position of a vector step among
// words sure to land inside. Both forms must stop at the same word and write
// the same values before it.
void check_ziggurat_inside(const KernelTable& scalar, const KernelTable& candidate) {
    // Both forms test against the same layer edge table from ziggurat_tables().
    const double* edges = ziggurat_tables().x.data();
    // Each form returns how many words it handled before stopping. The stop positions must agree,
    // and only the outputs before that point are compared.
    const auto run = [&](const std::vector<std::uint64_t>& words) {
        GuardedBuffer<std::uint64_t> input(words);
        GuardedBuffer<float> expected(words.size());
        GuardedBuffer<float> actual(words.size());
        const std::uint64_t a = scalar.ziggurat_inside(input.data(), words.size(), edges, expected.data());
        const std::uint64_t b = candidate.ziggurat_inside(input.data(), words.size(), edges, actual.data());
        // A stop mismatch is reported with both stop positions.
        if (a != b) return "stops at word " + std::to_string(a) + " (scalar) and " + std::to_string(b);
        const auto e = expected.values();
        const auto v = actual.values();
        return first_difference(std::vector<float>(e.begin(), e.begin() + a), std::vector<float>(v.begin(), v.begin() + a));
    };
    std::mt19937_64 rng(0x219'9a7);
    // Counts run from 0 to 2048 words, with a step that grows as count/8.
    for (std::uint64_t count = 0; count <= 2048; count += 1 + count / 8) {
        std::vector<std::uint64_t> words(count);
        for (auto& w : words) w = rng();
        ASSERT_EQ(run(words), "") << count << " random words";
    }
    // Layer 128 with u = 0 (mantissa 2^51) gives x = 0, always inside.
    constexpr std::uint64_t SURELY_INSIDE = (std::uint64_t{1} << 63) | 128;
    for (std::uint64_t layer = 0; layer < ZIGGURAT_LAYERS; ++layer) {
        // Mantissas 0, 2^51, 2^52 - 1 and a random 52-bit one: the smallest, middle and largest,
        // plus an arbitrary one.
        for (const std::uint64_t mantissa : {std::uint64_t{0}, std::uint64_t{1} << 51, (std::uint64_t{1} << 52) - 1,
                                             rng() >> 12}) {
            for (std::uint64_t position = 0; position < 4; ++position) {
                // Nine surely-inside words with a probe placed at each of positions 4 to 7; a
                // later word always follows the probe.
                std::vector<std::uint64_t> words(9, SURELY_INSIDE);
                // The probe keeps the layer in the low bits and the mantissa shifted up by 12, the
                // same layout as the surely-inside word.
                words[position + 4] = (mantissa << 12) | layer;
                ASSERT_EQ(run(words), "") << "layer " << layer << ", mantissa " << mantissa;
            }
        }
    }
}

// ---- Warps and remaps ----

using kernels::DescriptorBatch;

// The first `count` descriptors of two batches, field by field.
std::string descriptor_difference(const DescriptorBatch& expected, const DescriptorBatch& actual,
                                  std::uint64_t count) {
    // Only the first count descriptors are compared. Both batches start zeroed, so entries past
    // count are not checked.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (expected.kind[i] != actual.kind[i] || expected.column[i] != actual.column[i] ||
            expected.row[i] != actual.row[i] || expected.fx[i] != actual.fx[i] || expected.fy[i] != actual.fy[i]) {
            std::ostringstream text;
            text << "first difference at descriptor " << i << ": scalar (" << +static_cast<int>(expected.kind[i])
                 << ", " << expected.column[i] << ", " << expected.row[i] << ", " << expected.fx[i] << ", "
                 << expected.fy[i] << "), vector (" << +static_cast<int>(actual.kind[i]) << ", " << actual.column[i]
                 << ", " << actual.row[i] << ", " << actual.fx[i] << ", " << actual.fy[i] << ")";
            return text.str();
        }
    }
    return {};
}

// Every start column and count of a batch for a few rows, both interpolations.
template <class Matrix, class Entry>
void over_descriptor_runs(const KernelTable& scalar, const KernelTable& candidate, Entry entry,
                          const std::vector<Matrix>& matrices) {
    // Start columns near the row's start, and far out where f32 no longer
    // holds every column (from 2^24) and rounds neighbours apart (2^27 and up).
    std::vector<std::uint64_t> firsts;
    // Start columns 0, 3, and so on up to 39, near the row's start.
    for (std::uint64_t first = 0; first < 40; first += 3) firsts.push_back(first);
    // Far start columns just below 2^24, just above 2^27, and on either side of 2^31.
    for (const std::uint64_t far : {(std::uint64_t{1} << 24) - 3, (std::uint64_t{1} << 27) + 5,
                                    (std::uint64_t{1} << 31) - 20, (std::uint64_t{1} << 31) + 8}) {
        firsts.push_back(far);
    }
    for (std::size_t m = 0; m < matrices.size(); ++m) {
        // Rows 0, 1, 17 and 4099.
        for (const std::uint64_t y : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{17}, std::uint64_t{4099}}) {
            for (const bool bilinear : {false, true}) {
                for (const std::uint64_t first : firsts) {
                    // Every batch length from 1 to a full batch, for each start column.
                    for (std::uint64_t count = 1; count <= DescriptorBatch::BATCH; ++count) {
                        // Value-initialised, so any field an entry leaves unwritten is zero in
                        // both batches.
                        DescriptorBatch expected{};
                        DescriptorBatch actual{};
                        (scalar.*entry)(matrices[m], y, first, count, bilinear, expected);
                        (candidate.*entry)(matrices[m], y, first, count, bilinear, actual);
                        ASSERT_EQ(descriptor_difference(expected, actual, count), "")
                            << "matrix " << m << ", row " << y << ", columns " << first << " + " << count
                            << (bilinear ? ", bilinear" : ", nearest");
                    }
                }
            }
        }
    }
}

// Rotations and shears, exact half-pixel positions, negative coordinates,
// entries whose products overflow to infinity or cancel to NaN, and values
// past the 32-bit range.
void check_affine_descriptors(const KernelTable& scalar, const KernelTable& candidate) {
    // Eight fixed matrices, then 24 random ones with entries in -3 to 3 and offsets in -50 to 80.
    // Each maps an output pixel (x, y) to the source point (m0 x + m1 y + m2, m3 x + m4 y + m5),
    // as the inside test below computes. For example, {1, 0, 0.5, 0, 1, -0.5} moves every pixel
    // half a pixel in both axes.
    std::mt19937_64 rng(0xaff1'0001);
    std::uniform_real_distribution<float> entry(-3.0f, 3.0f);
    std::uniform_real_distribution<float> origin(-50.0f, 80.0f);
    std::vector<kernels::affine::WideMatrix> matrices = {
        {1, 0, 0, 0, 1, 0},
        {1, 0, 0.5, 0, 1, -0.5},
        {0.5, 0, -0.25, 0, 0.5, 2.5},
        {-1, 0, 40.5, 0, -1, 3},
        {3.0e38, 0, 1, 0, 1, 0},
        {3.0e38, 0, -3.0e38, 1e-300, 3.0e38, -1e308},
        {1e9, 2e9, -3e9, 0, 1, 0},
        {2147483000.0 / 40.0, 0, 0, 0, 1, -2147483000.0},
    };
    for (int i = 0; i < 24; ++i) {
        matrices.push_back({entry(rng), entry(rng), origin(rng), entry(rng), entry(rng), origin(rng)});
    }
    over_descriptor_runs(scalar, candidate, &KernelTable::affine_descriptors, matrices);
}

// The affine matrices of the descriptor check on rasters of awkward sizes
// (guarded), both borders, every start column and run length up to 40.
void check_affine_nearest_row(const KernelTable& scalar, const KernelTable& candidate) {
    // Widths 1, 7 and so on up to 67, both borders with a fill of {7, 8, 9}, and two rows per
    // matrix. Each row gets a random start column from 0 to 8 and a random run of 1 to 40 pixels.
    std::mt19937_64 rng(0xaff1'0003);
    std::uniform_real_distribution<float> entry(-3.0f, 3.0f);
    std::uniform_real_distribution<float> origin(-10.0f, 40.0f);
    std::vector<kernels::affine::WideMatrix> matrices = {
        {1, 0, 0, 0, 1, 0}, {1, 0, 0.5, 0, 1, -0.5}, {-1, 0, 40.5, 0, -1, 3}, {3.0e38, 0, 1, 0, 1, 0},
        {0.25, 0, 2.5, 0, 0.5, 0.5}, {1e9, 2e9, -3e9, 0, 1, 0},
    };
    for (int i = 0; i < 12; ++i) {
        matrices.push_back({entry(rng), entry(rng), origin(rng), entry(rng), entry(rng), origin(rng)});
    }
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        for (std::uint64_t width = 1; width <= MAX_WIDTH; width += 6) {
            for (const std::uint64_t height : HEIGHTS) {
                // One random guarded source per raster size, reused for both borders and all
                // matrices.
                const GuardedBuffer<std::uint8_t> source(make_bytes(height * width * channels, Content::Random, rng));
                for (const BorderMode border : {BorderMode::Constant, BorderMode::Reflect101}) {
                    const kernels::remap::BorderedSource bordered{
                        const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), height, width, channels, border,
                        {7, 8, 9}};
                    for (std::size_t m = 0; m < matrices.size(); ++m) {
                        for (const std::uint64_t y : {std::uint64_t{0}, std::uint64_t{3}}) {
                            const std::uint64_t first = rng() % 9;
                            const std::uint64_t count = 1 + rng() % 40;
                            GuardedBuffer<std::uint8_t> expected(count * channels);
                            GuardedBuffer<std::uint8_t> actual(count * channels);
                            scalar.affine_nearest_row(bordered, matrices[m], y, first, count, expected.data());
                            candidate.affine_nearest_row(bordered, matrices[m], y, first, count, actual.data());
                            ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                                << channels << " channels, " << height << "x" << width << ", matrix " << m;
                        }
                    }
                }
            }
        }
    }
}

// Runs of rows whose points all round into the source (found pixel by pixel
// here), against the scalar border-aware row: random maps, exact half-pixel
// points, points just below one half, and the last pixel of guarded sources.
void check_affine_nearest_inside(const KernelTable& scalar, const KernelTable& candidate) {
    // The candidate's inside entry is checked against the scalar border-aware row entry; the
    // scalar inside entry is not used here.
    std::mt19937_64 rng(0xaff1'0004);
    std::uniform_real_distribution<float> entry(-1.5f, 1.5f);
    std::uniform_real_distribution<float> origin(-5.0f, 30.0f);
    // The largest double below 0.5.
    constexpr double BELOW_HALF = 0.49999999999999994;
    std::vector<kernels::affine::WideMatrix> matrices = {
        {1, 0, 0, 0, 1, 0},         {0.5, 0, 0, 0, 0.5, 0.5},        {0, 0, BELOW_HALF, 0, 0, BELOW_HALF},
        {1, 0, -BELOW_HALF, 0, 1, 0}, {-1, 0, 40.5, 0, -1, 30.5},    {0.25, 0, 2.5, 0.125, 0.5, -0.375},
        {1, 0, 0.5, 0, 1, 0.5},     {1.0000001, 0.3, -0.4999999, -0.7, 1, 20},
    };
    for (int i = 0; i < 12; ++i) {
        matrices.push_back({entry(rng), entry(rng), origin(rng), entry(rng), entry(rng), origin(rng)});
    }
    // Maps column x of output row y to the source in double precision and tests the open bounds
    // (-0.5, w - 0.5) and (-0.5, h - 0.5). A point exactly on -0.5 or w - 0.5 counts as outside.
    const auto inside = [](const kernels::affine::WideMatrix& m, std::uint64_t y, std::uint64_t x, std::uint64_t h,
                           std::uint64_t w) {
        const double x0 = m[1] * static_cast<double>(y) + m[2];
        const double y0 = m[4] * static_cast<double>(y) + m[5];
        const double xs = m[0] * static_cast<double>(x) + x0;
        const double ys = m[3] * static_cast<double>(x) + y0;
        return xs > -0.5 && xs < static_cast<double>(w) - 0.5 && ys > -0.5 && ys < static_cast<double>(h) - 0.5;
    };
    constexpr std::uint64_t ROW = 48;
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        for (std::uint64_t width = 1; width <= MAX_WIDTH; width += 6) {
            for (const std::uint64_t height : HEIGHTS) {
                const GuardedBuffer<std::uint8_t> source(make_bytes(height * width * channels, Content::Random, rng));
                const kernels::remap::BorderedSource bordered{
                    const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), height, width, channels,
                    BorderMode::Constant, {7, 8, 9}};
                for (std::size_t m = 0; m < matrices.size(); ++m) {
                    // Rows from 0 up to 39, advancing by a random 1 to 7.
                    for (std::uint64_t y = 0; y < 40; y += 1 + rng() % 7) {
                        // Scans 48 columns. Outside points are skipped, each maximal inside run is
                        // checked whole, and scanning resumes after it. For example, if columns 5
                        // to 12 are inside, count is 8 and the scan moves on from 13.
                        for (std::uint64_t first = 0; first < ROW;) {
                            if (!inside(matrices[m], y, first, height, width)) {
                                ++first;
                                continue;
                            }
                            std::uint64_t end = first;
                            while (end < ROW && inside(matrices[m], y, end, height, width)) ++end;
                            const std::uint64_t count = end - first;
                            GuardedBuffer<std::uint8_t> expected(count * channels);
                            GuardedBuffer<std::uint8_t> actual(count * channels);
                            scalar.affine_nearest_row(bordered, matrices[m], y, first, count, expected.data());
                            candidate.affine_nearest_inside(bordered, matrices[m], y, first, count, actual.data());
                            ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                                << channels << " channels, " << height << "x" << width << ", matrix " << m
                                << ", row " << y << ", from " << first;
                            first = end;
                        }
                    }
                }
            }
        }
    }
}

// Identity, random homographies, rows where the denominator crosses zero,
// tiny and huge coefficients.
std::vector<std::array<float, 9>> perspective_matrices() {
    // A fixed seed, so every caller gets the same list: eight fixed matrices, then 24 random ones.
    std::mt19937_64 rng(0x9e25'0001);
    std::uniform_real_distribution<float> entry(-2.0f, 2.0f);
    std::uniform_real_distribution<float> tilt(-0.05f, 0.05f);
    std::vector<std::array<float, 9>> matrices = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {1, 0, 0.5f, 0, 1, -0.5f, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, -0.05f, 0, 1},  // zero denominator at column 20
        {1, 0, 0, 0, 1, 0, 0.1f, -0.1f, 1e-9f},
        {3e38f, 0, 3e38f, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, 1e-12f, 0, 1e-9f},
        {1e10f, 0, 0, 0, -1e10f, 0, 0, 0, 1},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    // Random homographies with entries in -2 to 2, translations scaled by 30, tilt terms in -0.05
    // to 0.05, and 1 in the last place.
    for (int i = 0; i < 24; ++i) {
        matrices.push_back({entry(rng), entry(rng), 30.0f * entry(rng), entry(rng), entry(rng), 30.0f * entry(rng),
                            tilt(rng), tilt(rng), 1.0f});
    }
    return matrices;
}

void check_perspective_descriptors(const KernelTable& scalar, const KernelTable& candidate) {
    over_descriptor_runs(scalar, candidate, &KernelTable::perspective_descriptors, perspective_matrices());
}

// The perspective matrices on rasters of awkward sizes (guarded), both
// borders, random start columns and run lengths up to 160 (more than one planned run of blocks).
template <auto Entry>
void check_perspective_row(const KernelTable& scalar, const KernelTable& candidate) {
    // Shared by the nearest and bilinear perspective row entries through the member pointer Entry.
    std::mt19937_64 rng(0x9e25'0002);
    const auto matrices = perspective_matrices();
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        for (std::uint64_t width = 1; width <= MAX_WIDTH; width += 6) {
            for (const std::uint64_t height : HEIGHTS) {
                const GuardedBuffer<std::uint8_t> source(make_bytes(height * width * channels, Content::Random, rng));
                for (const BorderMode border : {BorderMode::Constant, BorderMode::Reflect101}) {
                    const kernels::remap::BorderedSource bordered{
                        const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), height, width, channels, border,
                        {7, 8, 9}};
                    for (std::size_t m = 0; m < matrices.size(); ++m) {
                        for (const std::uint64_t y : {std::uint64_t{0}, std::uint64_t{3}}) {
                            // A random start column from 0 to 29 and a run of 1 to 160 pixels per
                            // row.
                            const std::uint64_t first = rng() % 30;
                            const std::uint64_t count = 1 + rng() % 160;
                            GuardedBuffer<std::uint8_t> expected(count * channels);
                            GuardedBuffer<std::uint8_t> actual(count * channels);
                            (scalar.*Entry)(bordered, matrices[m], y, first, count, expected.data());
                            (candidate.*Entry)(bordered, matrices[m], y, first, count, actual.data());
                            ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                                << channels << " channels, " << height << "x" << width << ", matrix " << m;
                        }
                    }
                }
            }
        }
    }
}

// Stepped runs between two random positions inside rasters of awkward sizes,
// including runs along the last column and row (clamped taps) and sources
// ending at a guard page.
void check_affine_bilinear_q16(const KernelTable& scalar, const KernelTable& candidate) {
    // Heights 1, 2 and 7 and widths 1, 4 and so on up to 67, all with a constant border.
    std::mt19937_64 rng(0xaff1'0002);
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        for (std::uint64_t width = 1; width <= MAX_WIDTH; width += 3) {
            for (const std::uint64_t height : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7}}) {
                const GuardedBuffer<std::uint8_t> source(make_bytes(height * width * channels, Content::Random, rng));
                const kernels::remap::BorderedSource bordered{
                    const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), height, width, channels,
                    BorderMode::Constant, {0, 0, 0}};
                for (int trial = 0; trial < 12; ++trial) {
                    // Positions are Q16: side << 16 is the side in 1/65536 units. Every fourth
                    // trial takes whole - 65536, exactly the last sample. For width 5 that is
                    // 327680 - 65536 = 262144, which is column 4.
                    const auto position = [&](std::uint64_t side) {
                        const std::int64_t whole = static_cast<std::int64_t>(side << 16);
                        // The last sample exactly, or anywhere on the axis.
                        return trial % 4 == 0 ? whole - 65536 : static_cast<std::int64_t>(rng() % whole);
                    };
                    const std::uint64_t count = 1 + rng() % 160;
                    const std::int64_t x0 = position(width);
                    const std::int64_t y0 = position(height);
                    // Dividing by count - 1 makes the last step land near the second position. A
                    // run of one uses 1 so the division never divides by zero.
                    const std::int64_t span = count > 1 ? static_cast<std::int64_t>(count - 1) : 1;
                    // Integer division truncates the step. On the last-sample trials both ends are
                    // equal, so the step is 0 and the run stays on the last column and row.
                    const kernels::affine::Q16Run run{x0, y0, (position(width) - x0) / span,
                                                      (position(height) - y0) / span, count};
                    GuardedBuffer<std::uint8_t> expected(count * channels);
                    GuardedBuffer<std::uint8_t> actual(count * channels);
                    scalar.affine_bilinear_q16(bordered, run, expected.data());
                    candidate.affine_bilinear_q16(bordered, run, actual.data());
                    ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                        << channels << " channels, " << height << "x" << width << ", run of " << count;
                }
            }
        }
    }
}

// Random inside descriptors (fractions 0 .. 256) at every start position of
// a batch, taps reaching the last pixel of a guarded source.
void check_bilinear_inside(const KernelTable& scalar, const KernelTable& candidate) {
    // Bilinear taps read a 2 × 2 block, so widths start at 2 and descriptors are drawn below width
    // - 1 and height - 1.
    std::mt19937_64 rng(0xb111'0001);
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        for (std::uint64_t width = 2; width <= MAX_WIDTH; width += 5) {
            for (const std::uint64_t height : {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{9}}) {
                const GuardedBuffer<std::uint8_t> source(make_bytes(height * width * channels, Content::Random, rng));
                const kernels::remap::BorderedSource bordered{
                    const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), height, width, channels,
                    BorderMode::Reflect101, {0, 0, 0}};
                for (std::uint64_t first = 0; first < 9; ++first) {
                    DescriptorBatch batch{};
                    for (std::uint64_t i = 0; i < DescriptorBatch::BATCH; ++i) {
                        // One descriptor in four sits on the last block, so its taps reach the
                        // last pixel before the guard page.
                        const bool corner = rng() % 4 == 0;
                        batch.kind[i] = kernels::DescriptorKind::Bilinear;
                        batch.column[i] = corner ? static_cast<std::int64_t>(width - 2)
                                                 : static_cast<std::int64_t>(rng() % (width - 1));
                        batch.row[i] = corner ? static_cast<std::int64_t>(height - 2)
                                              : static_cast<std::int64_t>(rng() % (height - 1));
                        // Fractions run from 0 to 256 inclusive.
                        batch.fx[i] = static_cast<std::int32_t>(rng() % 257);
                        batch.fy[i] = static_cast<std::int32_t>(rng() % 257);
                    }
                    // Start positions 0 to 8 within the batch, each running to the end of it.
                    const std::uint64_t count = DescriptorBatch::BATCH - first;
                    GuardedBuffer<std::uint8_t> expected(count * channels);
                    GuardedBuffer<std::uint8_t> actual(count * channels);
                    scalar.bilinear_inside(bordered, batch, first, count, expected.data());
                    candidate.bilinear_inside(bordered, batch, first, count, actual.data());
                    ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                        << channels << " channels, " << height << "x" << width << ", from " << first;
                }
            }
        }
    }
}

// Random inside nearest descriptors at every start position of a batch,
// reaching the last pixel of a guarded source.
void check_nearest_inside(const KernelTable& scalar, const KernelTable& candidate) {
    // Nearest descriptors from columns 0 to width-1 and rows 0 to height-1, one in four on the
    // last pixel, for widths 1, 5 and so on up to 65.
    std::mt19937_64 rng(0x9ea7'0001);
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        for (std::uint64_t width = 1; width <= MAX_WIDTH; width += 4) {
            for (const std::uint64_t height : HEIGHTS) {
                const GuardedBuffer<std::uint8_t> source(make_bytes(height * width * channels, Content::Random, rng));
                const kernels::remap::BorderedSource bordered{
                    const_cast<GuardedBuffer<std::uint8_t>&>(source).data(), height, width, channels,
                    BorderMode::Constant, {0, 0, 0}};
                for (std::uint64_t first = 0; first < 9; ++first) {
                    DescriptorBatch batch{};
                    for (std::uint64_t i = 0; i < DescriptorBatch::BATCH; ++i) {
                        const bool last = rng() % 4 == 0;
                        batch.kind[i] = kernels::DescriptorKind::Nearest;
                        batch.column[i] = static_cast<std::int64_t>(last ? width - 1 : rng() % width);
                        batch.row[i] = static_cast<std::int64_t>(last ? height - 1 : rng() % height);
                    }
                    const std::uint64_t count = DescriptorBatch::BATCH - first;
                    GuardedBuffer<std::uint8_t> expected(count * channels);
                    GuardedBuffer<std::uint8_t> actual(count * channels);
                    scalar.nearest_inside(bordered, batch, first, count, expected.data());
                    candidate.nearest_inside(bordered, batch, first, count, actual.data());
                    ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                        << channels << " channels, " << height << "x" << width << ", from " << first;
                }
            }
        }
    }
}

// Names a table entry and its check; the test below loops over these.
struct EntryCheck {
    const char* name;
    void (*check)(const KernelTable& scalar, const KernelTable& candidate);
};

// ---- Resampling: tables from the resampler, every pass against its scalar form ----

// The resampler's tables for a `source` x `source` image resized to
// `output` x `output` pixels.
ResamplerState resample_tables(std::uint64_t source, std::uint64_t output, std::uint64_t channels, bool antialias) {
    // Builds the tables only. The source image is all zeros, and the output buffer is not read
    // afterwards.
    const ResamplePixel pixel = channels == 1 ? ResamplePixel::U8x1 : ResamplePixel::U8x3;
    const std::vector<std::uint8_t> in(source * source * channels, 0);
    std::vector<std::uint8_t> out(output * output * channels);
    ResamplerState state;
    const auto from = resample_source(source, source, pixel, in);
    const auto to = resample_destination(output, output, pixel, out);
    const auto algorithm = antialias ? ResampleAlgorithm::BilinearAdaptive : ResampleAlgorithm::BilinearFixed;
    // A refusal is recorded as a non-fatal failure, and the state is returned as it stands.
    if (!from || !to || !resample(state, *from, *to, algorithm)) ADD_FAILURE() << "resampler refused " << source;
    return state;
}

// Output lengths that shrink, keep and enlarge a source axis of length n.
std::vector<std::uint64_t> resample_outputs(std::uint64_t n) {
    // For n = 10 this gives 1, 3, 9, 10, 11 and 23. Small n repeats lengths: n = 1 gives 1, 1, 1,
    // 1, 2 and 5.
    return {1, std::max<std::uint64_t>(1, n / 3), std::max<std::uint64_t>(1, n - 1), n, n + 1, 2 * n + 3};
}

using ResampleHorizontalEntry = void (*KernelTable::*)(const std::uint8_t*, std::uint64_t, std::int16_t*,
                                                       std::uint64_t, const kernels::resample::AxisWeights&);

// Rows of widths 1 to 67 (at least `taps` pixels, as the resampler
// guarantees), ending at a guard page so that the vector loads' reach is
// checked against `readable`.
template <ResampleHorizontalEntry Entry, std::uint64_t Channels>
void check_resample_horizontal(const KernelTable& scalar, const KernelTable& candidate) {
    // For each width and output length, under both antialias settings, the resampler's column
    // table drives both forms over the same guarded row.
    std::mt19937_64 rng(0x2e5a'3b1e + Channels);
    for (std::uint64_t width = 1; width <= MAX_WIDTH; ++width) {
        for (const std::uint64_t output : resample_outputs(width)) {
            for (const bool antialias : {true, false}) {
                const ResamplerState state = resample_tables(width, output, Channels, antialias);
                const ResampleAxisTable& columns = state.columns;
                const kernels::resample::AxisWeights axis{columns.starts.data(), columns.weights.data(), columns.taps,
                                                          columns.precision, columns.reach};
                // The row is at least taps pixels long, and this byte count is passed as the
                // readable length.
                const std::uint64_t row_bytes = std::max(width, axis.taps) * Channels;
                for (Content content : CONTENTS) {
                    const GuardedBuffer<std::uint8_t> row(make_bytes(row_bytes, content, rng));
                    GuardedBuffer<std::int16_t> expected(output * Channels);
                    GuardedBuffer<std::int16_t> actual(output * Channels);
                    auto* bytes = const_cast<GuardedBuffer<std::uint8_t>&>(row).data();
                    (scalar.*Entry)(bytes, row_bytes, expected.data(), output, axis);
                    (candidate.*Entry)(bytes, row_bytes, actual.data(), output, axis);
                    ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                        << Channels << " channels, " << width << " to " << output << ", antialias " << antialias;
                }
            }
        }
    }
}

// Intermediate rows of 1 to 67 samples at the extremes of their range
// (0 and 255 with 7 fraction bits) and random within it, for source heights
// up to 13 and every output row.
void check_resample_vertical(const KernelTable& scalar, const KernelTable& candidate) {
    // With 7 fraction bits, TOP is 255 << 7 = 32640.
    constexpr std::int16_t TOP = 255 << kernels::resample::INTERMEDIATE_BITS;
    std::mt19937_64 rng(0x0e27'1ca1);
    for (std::uint64_t height = 1; height <= 13; ++height) {
        for (const std::uint64_t output : resample_outputs(height)) {
            for (const bool antialias : {true, false}) {
                const ResamplerState state = resample_tables(height, output, 1, antialias);
                const ResampleAxisTable& rows = state.rows;
                // Counts of 1, 4 and so on up to 67 samples per row.
                for (std::uint64_t count = 1; count <= MAX_WIDTH; count += 3) {
                    for (Content content : CONTENTS) {
                        std::vector<std::int16_t> values(height * count);
                        for (auto& v : values) {
                            // Random values span 0 to TOP inclusive.
                            v = content == Content::Random ? static_cast<std::int16_t>(rng() % (TOP + 1))
                                                           : (content == Content::Ones ? TOP : 0);
                        }
                        // One guarded block of height rows of count samples each; only the last
                        // row ends at the guard page.
                        GuardedBuffer<std::int16_t> block(values);
                        for (std::uint64_t y = 0; y < output; ++y) {
                            std::vector<const std::int16_t*> taps(rows.taps);
                            // Tap k of output row y points at source row starts[y] + k.
                            for (std::uint64_t k = 0; k < rows.taps; ++k) {
                                taps[k] = block.data() + (rows.starts[y] + k) * count;
                            }
                            // Row y's weights are the next taps entries of the flat weight table.
                            const std::int16_t* weights = rows.weights.data() + y * rows.taps;
                            GuardedBuffer<std::uint8_t> expected(count);
                            GuardedBuffer<std::uint8_t> actual(count);
                            scalar.resample_vertical(taps.data(), weights, rows.taps, rows.precision, expected.data(),
                                                     count);
                            candidate.resample_vertical(taps.data(), weights, rows.taps, rows.precision,
                                                        actual.data(), count);
                            ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                                << height << " to " << output << ", row " << y << ", " << count << " samples";
                        }
                    }
                }
            }
        }
    }
}

// One check per table entry. The templated checks are instantiated with the entry's member pointer
// and its channel count or mode.
constexpr EntryCheck ENTRY_CHECKS[] = {
    {"horizontal_flip_rgb", check_horizontal_flip<&KernelTable::horizontal_flip_rgb, 3>},
    {"horizontal_flip_gray", check_horizontal_flip<&KernelTable::horizontal_flip_gray, 1>},
    {"hwc_u8_to_chw", check_hwc_u8_to_chw},
    {"normalize_hwc_to_chw", check_normalize<&KernelTable::normalize_hwc_to_chw, true>},
    {"normalize_hwc", check_normalize<&KernelTable::normalize_hwc, false>},
    {"apply_q14_rgb", check_apply_q14_rgb},
    {"apply_q14_gray", check_apply_q14_gray},
    {"add_channel_sums_rgb", check_channel_sums_rgb},
    {"add_channel_sum_gray", check_channel_sum_gray},
    {"adjust_hue", check_adjust_hue},
    {"grayscale", check_grayscale},
    {"apply_byte_map", check_apply_byte_map},
    {"blur_horizontal_5x5", check_blur_horizontal_5x5},
    {"blur_vertical_5x5", check_blur_vertical_5x5},
    {"blur_horizontal_taps", check_blur_horizontal_taps},
    {"blur_vertical_taps", check_blur_vertical_taps},
    {"sharpen", check_sharpen},
    {"noise_independent", check_noise_independent},
    {"noise_shared_rgb", check_noise_shared_rgb},
    {"ziggurat_inside", check_ziggurat_inside},
    {"affine_descriptors", check_affine_descriptors},
    {"affine_nearest_row", check_affine_nearest_row},
    {"affine_bilinear_q16", check_affine_bilinear_q16},
    {"affine_nearest_inside", check_affine_nearest_inside},
    {"perspective_descriptors", check_perspective_descriptors},
    {"perspective_nearest_row", check_perspective_row<&KernelTable::perspective_nearest_row>},
    {"perspective_bilinear_row", check_perspective_row<&KernelTable::perspective_bilinear_row>},
    {"bilinear_inside", check_bilinear_inside},
    {"nearest_inside", check_nearest_inside},
    {"resample_horizontal_gray", check_resample_horizontal<&KernelTable::resample_horizontal_gray, 1>},
    {"resample_horizontal_rgb", check_resample_horizontal<&KernelTable::resample_horizontal_rgb, 3>},
    {"resample_vertical", check_resample_vertical},
};

// Every entry of the table has its check: the tier plus one pointer per entry.
static_assert(sizeof(KernelTable) == sizeof(void*) * (1 + std::size(ENTRY_CHECKS)),
              "a kernel table entry has no equivalence check");

// The scalar table is the reference. On a processor that supports only the scalar tier, the loop
// checks nothing.
TEST(SimdEquivalence, EveryTierMatchesTheScalarTableOnEveryEntry) {
    const KernelTable& scalar = kernels::kernel_table(kernels::KernelTier::Scalar);
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        if (tier == kernels::KernelTier::Scalar) continue;
        for (const EntryCheck& entry : ENTRY_CHECKS) {
            // Every failure message carries the tier and the entry name.
            SCOPED_TRACE(std::string(kernels::kernel_tier_name(tier)) + " " + entry.name);
            // The tables are called directly, without forcing the active tier.
            entry.check(scalar, kernels::kernel_table(tier));
            // The checks use ASSERT, which only returns from the check, so the test stops here on
            // a fatal failure.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tessalumen
