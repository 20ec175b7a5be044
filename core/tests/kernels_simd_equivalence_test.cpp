// Every entry of every kernel tier against the scalar reference table:
// seeded random rasters of awkward sizes, both channel counts, extreme
// values, exhaustive byte domains, and buffers that end at a guard page so
// that any read or write past the end faults. A mismatch reports the first
// differing sample.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "kernel_tier.h"
#include "kernels/kernel_table.h"
#include "kernels/layout.h"

namespace tessalumen {
namespace {

using kernels::KernelTable;
using kernels::layout::NormalizeConstants;
using testing_support::GuardedBuffer;

constexpr std::uint64_t MAX_WIDTH = 67;
constexpr std::array<std::uint64_t, 4> HEIGHTS = {1, 2, 3, 5};

enum class Content { Random, Zeros, Ones };
constexpr std::array<Content, 3> CONTENTS = {Content::Random, Content::Zeros, Content::Ones};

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
    if (expected.size() != actual.size()) return "sizes differ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::memcmp(&expected[i], &actual[i], sizeof(T)) != 0) {
            std::ostringstream text;
            text << "first difference at element " << i << ": scalar " << +expected[i] << ", vector " << +actual[i];
            return text.str();
        }
    }
    return {};
}

// ---- One check per table entry: the candidate's entry against the scalar one ----

using FlipEntry = void (*KernelTable::*)(std::uint8_t*, std::uint64_t, std::uint64_t);

template <FlipEntry Entry, std::uint64_t Channels>
void check_horizontal_flip(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0x5eed'f11b + Channels);
    // Widths past 67 reach several full vector blocks per row for both forms.
    for (std::uint64_t width = 1; width <= MAX_WIDTH + 70; ++width) {
        for (std::uint64_t height : HEIGHTS) {
            for (Content content : CONTENTS) {
                const auto input = make_bytes(height * width * Channels, content, rng);
                GuardedBuffer<std::uint8_t> expected(input);
                GuardedBuffer<std::uint8_t> actual(input);
                (scalar.*Entry)(expected.data(), height, width);
                (candidate.*Entry)(actual.data(), height, width);
                ASSERT_EQ(first_difference(expected.values(), actual.values()), "")
                    << Channels << " channels, " << height << "x" << width;
            }
        }
    }
}

void check_hwc_u8_to_chw(const KernelTable& scalar, const KernelTable& candidate) {
    std::mt19937_64 rng(0x1a70'0750);
    for (std::uint64_t pixels = 0; pixels <= MAX_WIDTH * 3; ++pixels) {
        for (Content content : CONTENTS) {
            const GuardedBuffer<std::uint8_t> source(make_bytes(pixels * 3, content, rng));
            GuardedBuffer<std::uint8_t> expected(pixels * 3);
            GuardedBuffer<std::uint8_t> actual(pixels * 3);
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
    std::mt19937_64 rng(0x0a11'f10a + PerPixel);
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
        ASSERT_EQ(run(exhaustive, PerPixel ? 256 : exhaustive.size(), constants), "") << "all byte values";
        // Counts that are not multiples of 8, 24 or even 3.
        for (std::uint64_t count = 0; count <= MAX_WIDTH * 3 + 2; ++count) {
            for (Content content : CONTENTS) {
                const auto input = make_bytes(PerPixel ? count * 3 : count, content, rng);
                ASSERT_EQ(run(input, count, constants), "") << count << (PerPixel ? " pixels" : " samples");
            }
        }
    }
}

struct EntryCheck {
    const char* name;
    void (*check)(const KernelTable& scalar, const KernelTable& candidate);
};

constexpr EntryCheck ENTRY_CHECKS[] = {
    {"horizontal_flip_rgb", check_horizontal_flip<&KernelTable::horizontal_flip_rgb, 3>},
    {"horizontal_flip_gray", check_horizontal_flip<&KernelTable::horizontal_flip_gray, 1>},
    {"hwc_u8_to_chw", check_hwc_u8_to_chw},
    {"normalize_hwc_to_chw", check_normalize<&KernelTable::normalize_hwc_to_chw, true>},
    {"normalize_hwc", check_normalize<&KernelTable::normalize_hwc, false>},
};

// Every entry of the table has its check: the tier plus one pointer per entry.
static_assert(sizeof(KernelTable) == sizeof(void*) * (1 + std::size(ENTRY_CHECKS)),
              "a kernel table entry has no equivalence check");

TEST(SimdEquivalence, EveryTierMatchesTheScalarTableOnEveryEntry) {
    const KernelTable& scalar = kernels::kernel_table(kernels::KernelTier::Scalar);
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        if (tier == kernels::KernelTier::Scalar) continue;
        for (const EntryCheck& entry : ENTRY_CHECKS) {
            SCOPED_TRACE(std::string(kernels::kernel_tier_name(tier)) + " " + entry.name);
            entry.check(scalar, kernels::kernel_table(tier));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tessalumen
