// Step policies: the value formats and every transform's list, written from
// the policy table by hand.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "plan/policies.h"
#include "plan/policy_format.h"

namespace tessalumen {
namespace {

TEST(PolicyFormat, RealsArePlainShortestDecimals) {
    struct Case {
        float value;
        std::string text;
    };
    // Negative zero keeps its sign, 0.1f prints as "0.1" rather than its longer exact binary
    // value, and 1e20f and denorm_min are written out in full with no exponent: 21 digits, and
    // "0." followed by 44 zeros and a 1.
    const Case cases[] = {
        {1.0f, "1"},           {255.0f, "255"},         {0.5f, "0.5"},
        {0.0f, "0"},           {-0.0f, "-0"},           {1e-7f, "0.0000001"},
        {0.08f, "0.08"},       {1.3333334f, "1.3333334"}, {0.1f, "0.1"},
        {-12.75f, "-12.75"},   {1e20f, "100000000000000000000"}, {1.5e-5f, "0.000015"},
        {16777216.0f, "16777216"}, {std::numeric_limits<float>::denorm_min(),
                                    "0." + std::string(44, '0') + "1"},
    };
    // Streaming the expected text tags a failing comparison with the case it came from.
    for (const Case& c : cases) EXPECT_EQ(policy::real(c.value), c.text) << c.text;
}

// The composite forms reuse real() for each bound, put ranges in brackets with a bare comma, and
// write 64-bit counts in full up to the largest uint64.
TEST(PolicyFormat, CompositeFormats) {
    EXPECT_EQ(policy::size(224, 320), "224x320");
    EXPECT_EQ(policy::range({0.08f, 1.0f}), "[0.08,1]");
    EXPECT_EQ(policy::range({-0.0f, 0.0f}), "[-0,0]");
    EXPECT_EQ(policy::count_range({1, 18446744073709551615ull}), "[1,18446744073709551615]");
    EXPECT_EQ(policy::fill({255, 0, 7}), "[255,0,7]");
    EXPECT_EQ(policy::pad_axis(32, std::nullopt), "minimum-32");
    EXPECT_EQ(policy::pad_axis(std::nullopt, 16), "multiple-of-16");
    // pad_axis yields "invalid" unless exactly one of minimum and multiple-of is set, as this line
    // and the next show.
    EXPECT_EQ(policy::pad_axis(32, 16), "invalid");
    EXPECT_EQ(policy::pad_axis(std::nullopt, std::nullopt), "invalid");
}

using Pairs = std::vector<std::pair<std::string_view, std::string>>;

// Reduces each explanation to its name and value in list order, so the vector equality in the
// table test checks both the entries and their order.
Pairs pairs_of(const PolicyList& list) {
    Pairs pairs;
    for (const PolicyExplanation& p : list) pairs.emplace_back(p.name, p.value);
    return pairs;
}

// The label must equal transform_name of the plan's kind, and expected lists the name-value pairs
// transform_policies should return for plan.
struct PolicyCase {
    const char* label;
    TransformPlan plan;
    Pairs expected;
};

// Shorthands that keep the case table below readable.
const Fill RED = {255, 0, 0};
constexpr auto BILINEAR = Interpolation::Bilinear;
constexpr auto NEAREST = Interpolation::Nearest;
constexpr auto REFLECT = BorderMode::Reflect101;
constexpr auto CONSTANT = BorderMode::Constant;

// Flips and Invert expect empty lists. Some entries are derived rather than copied: Affine's
// translate {0.1, 0.2} becomes the symmetric "[-0.1,0.1]x[-0.2,0.2]", and its four shear numbers
// become two ranges, "[-5,5]x[0,2.5]". Other entries, such as sampling-attempts or kernel, are
// fixed text that no plan field sets.
TEST(Policies, EveryTransformInTableOrder) {
    const std::vector<PolicyCase> cases = {
        {"Resize", plan::Resize{1, 224, 320, BILINEAR, false},
         {{"size", "224x320"}, {"interpolation", "bilinear"}, {"antialias", "false"}}},
        {"LongestMaxSize", plan::LongestMaxSize{1, 512, NEAREST, true},
         {{"max-size", "512"}, {"rounding", "nearest-half-up"}, {"upscaling", "enabled"},
          {"interpolation", "nearest"}, {"antialias", "true"}}},
        {"RandomCrop", plan::RandomCrop{1, 7, 9}, {{"size", "7x9"}, {"origin", "uniform-inclusive"}}},
        {"RandomResizedCrop", plan::RandomResizedCrop{1, 224, 224, {0.08f, 1}, {0.75f, 1.3333334f}, BILINEAR, true},
         {{"size", "224x224"}, {"scale", "[0.08,1]"}, {"ratio", "[0.75,1.3333334]"}, {"sampling-attempts", "10"},
          {"fallback", "centered-ratio-clamp"}, {"interpolation", "bilinear"}, {"antialias", "true"}}},
        {"HorizontalFlip", plan::HorizontalFlip{0.5f}, {}},
        {"VerticalFlip", plan::VerticalFlip{1}, {}},
        {"CenterCrop", plan::CenterCrop{1, 3, 5}, {{"size", "3x5"}, {"odd-remainder", "bottom-right"}}},
        {"PadIfNeeded",
         plan::PadIfNeeded{1, 32, std::nullopt, std::nullopt, 16, PadPosition::TopRight, REFLECT, {0, 0, 0}},
         {{"height", "minimum-32"}, {"width", "multiple-of-16"}, {"position", "top_right"}, {"border", "reflect101"},
          {"fill", "[0,0,0]"}}},
        {"CoarseDropout",
         plan::CoarseDropout{1, {1, 3}, PixelExtent{4, 8}, FractionExtent{0.1f, 0.2f}, RED},
         {{"holes", "[1,3]"}, {"hole-height", "pixels-[4,8]"}, {"hole-width", "fraction-[0.1,0.2]"},
          {"size-rounding", "floor-clamped-to-at-least-one"}, {"origin", "uniform-inclusive"}, {"overlap", "allowed"},
          {"fill", "[255,0,0]"}}},
        {"ColorJitter", plan::ColorJitter{1, {0.8f, 1.2f}, {1, 1}, {0, 2}, {-0.0f, 0.0f}},
         {{"brightness", "[0.8,1.2]"}, {"contrast", "[1,1]"}, {"saturation", "[0,2]"}, {"hue", "[-0,0]"},
          {"order", "uniform-random-permutation"}}},
        {"Affine",
         plan::Affine{1, {-15, 15}, {0.1f, 0.2f}, {0.9f, 1.1f}, {-5, 5, 0, 2.5f}, BILINEAR, CONSTANT, RED},
         {{"degrees", "[-15,15]"}, {"translate-fraction", "[-0.1,0.1]x[-0.2,0.2]"}, {"scale", "[0.9,1.1]"},
          {"shear-degrees", "[-5,5]x[0,2.5]"}, {"interpolation", "bilinear"}, {"border", "constant"},
          {"fill", "[255,0,0]"}}},
        {"RandomRotation", plan::RandomRotation{1, {-30, 30}, NEAREST, REFLECT, {1, 1, 1}},
         {{"degrees", "[-30,30]"}, {"interpolation", "nearest"}, {"border", "reflect101"}, {"fill", "[1,1,1]"},
          {"kernel", "Affine"}}},
        {"GaussianNoise", plan::GaussianNoise{1, {-2.5f, 2.5f}, {0, 10}, true},
         {{"mean-uint8", "[-2.5,2.5]"}, {"std-uint8", "[0,10]"},
          {"distribution", "ziggurat-256-doornik-2005-v1.0"}, {"channels", "independent-rgb"},
          {"rounding", "nearest-then-saturate-uint8"}}},
        {"Sharpen", plan::Sharpen{1, {0.2f, 0.5f}, {0.5f, 1}},
         {{"alpha", "[0.2,0.5]"}, {"lightness", "[0.5,1]"}, {"kernel", "cross-3x3-sum-one"},
          {"border", "reflect101"}, {"rounding", "nearest-then-saturate-uint8"}}},
        {"Perspective", plan::Perspective{1, {0.05f, 0.1f}, BILINEAR, REFLECT, {9, 9, 9}},
         {{"scale", "[0.05,0.1]"}, {"corner-displacement", "inward-bounded-fraction"},
          {"degenerate-attempts", "10-then-identity"}, {"interpolation", "bilinear"}, {"border", "reflect101"},
          {"fill", "[9,9,9]"}, {"sampler", "shared-inverse-q8"}}},
        {"GridDistortion", plan::GridDistortion{1, 5, {-0.3f, 0.3f}, NEAREST, CONSTANT, {0, 0, 0}},
         {{"steps", "5"}, {"distort-limit", "[-0.3,0.3]"}, {"maps", "positive-monotonic-anchored"},
          {"small-axis", "reduce-steps-to-axis-minus-one"}, {"interpolation", "nearest"}, {"border", "constant"},
          {"fill", "[0,0,0]"}, {"sampler", "shared-inverse-q8"}}},
        {"GaussianBlur", plan::GaussianBlur{1, 5, {0.1f, 2}, std::nullopt},
         {{"kernel-size", "5"}, {"sigma", "[0.1,2]"}, {"border", "reflect101"}}},
        {"Grayscale", plan::Grayscale{1}, {{"coefficients", "bt601-q8"}, {"channels", "replicate-rgb"}}},
        {"Invert", plan::Invert{1}, {}},
        {"Solarize", plan::Solarize{1, 128}, {{"threshold", "128"}, {"comparison", "at-or-above"}}},
        {"Posterize", plan::Posterize{1, 4}, {{"bits", "4"}}},
        {"Normalize", plan::Normalize{1, {0, 0, 0}, {1, 1, 1}, 255}, {{"max-pixel-value", "255"}}},
    };
    // ASSERT stops the test here, so a transform added to the table without a matching case fails
    // before any per-case comparison runs.
    ASSERT_EQ(cases.size(), TRANSFORM_COUNT);
    for (const PolicyCase& c : cases) {
        // Ties each case to its transform kind, so a plan listed under the wrong label fails even
        // when its policy list matches.
        EXPECT_EQ(transform_name(kind_of(c.plan)), c.label);
        EXPECT_EQ(pairs_of(transform_policies(c.plan)), c.expected) << c.label;
    }
}

// With the per-channel flag false, only the channels entry changes. The indices follow the
// GaussianNoise list order in the table test: mean, std, distribution, channels, rounding.
TEST(Policies, NoiseChannelsFollowPerChannel) {
    const PolicyList shared = transform_policies(plan::GaussianNoise{1, {0, 0}, {1, 1}, false});
    EXPECT_EQ(shared[3].value, "shared-rgb");
    // The distribution entry keeps its 30-character value whatever the flag, so only its length is
    // checked here.
    EXPECT_EQ(shared[2].value.size(), 30u);
}

}  // namespace
}  // namespace tessalumen
