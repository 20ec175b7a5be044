// The affine warps, perspective and grid distortion against per-pixel
// references written from their definitions, on every kernel tier: the
// identities, quarter and half turns, half-pixel shifts, fills and mirrored
// borders, masks agreeing with nearest images, the errors, and random maps
// and sizes down to 1 x 1.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel_tier.h"
#include "kernels/remap.h"
#include "mask.h"
#include "operations/affine/matrix.h"
#include "operations/affine/rotate.h"
#include "operations/remap/resample.h"
#include "reference_support.h"
#include "workspace.h"

namespace tessalumen {
namespace {

using testing_support::mirror;
using testing_support::random_raster;

// Short aliases for the enum values used in the settings tables and cases below.
constexpr Interpolation NEAREST = Interpolation::Nearest;
constexpr Interpolation BILINEAR = Interpolation::Bilinear;
constexpr BorderMode CONSTANT = BorderMode::Constant;
constexpr BorderMode REFLECT = BorderMode::Reflect101;

// A source raster: interleaved bytes of length height * width * channels, together with its
// dimensions.
struct Raster {
    Bytes bytes;
    std::uint64_t height, width, channels;
};

// Each seed gives a fixed random raster, so a failure repeats on every run.
Raster random_image(std::uint64_t height, std::uint64_t width, std::uint64_t channels, std::uint64_t seed) {
    return {random_raster(height * width * channels, seed), height, width, channels};
}

// Only the fifth field, the angle, is set, and the sixth, the scale, is 1. The tests below fill
// the six fields as two shifts, two shears, the angle and the scale.
AffineParameters rotation(float degrees) { return {0, 0, 0, 0, degrees, 1}; }

// Each wrapper allocates an output of the source's length, so buffer errors are reached only
// through the direct *_raw calls.
CoreResult<RasterBuffer> rotate(const Raster& r, const AffineParameters& p, const SamplingSettings& s) {
    return rotate_raw(r.bytes, r.height, r.width, r.channels, p, s, Bytes(r.bytes.size()));
}

CoreResult<RasterBuffer> perspective(const Raster& r, const std::array<float, 9>& m, const SamplingSettings& s) {
    return perspective_raw(r.bytes, r.height, r.width, r.channels, m, s, Bytes(r.bytes.size()));
}

// workspace.axis_remap is passed as scratch, and one Workspace is reused across the calls within
// each test.
CoreResult<RasterBuffer> grid(const Raster& r, const std::vector<float>& xs, const std::vector<float>& ys,
                              const SamplingSettings& s, Workspace& workspace) {
    return grid_distortion_raw(r.bytes, r.height, r.width, r.channels, xs, ys, s, Bytes(r.bytes.size()),
                               workspace.axis_remap);
}

// Entry i holds i, so each output column or row reads its own source position and the grid warp
// returns the raster unchanged.
std::vector<float> identity_map(std::uint64_t n) {
    std::vector<float> map(n);
    for (std::uint64_t i = 0; i < n; ++i) map[i] = static_cast<float>(i);
    return map;
}

// ---- References, per pixel from the definitions ----

// Sample c of source (x, y): the sample, the fill (constant) or the mirrored sample.
int sample_at(const Raster& r, std::int64_t x, std::int64_t y, std::uint64_t c, const SamplingSettings& s) {
    const auto w = static_cast<std::int64_t>(r.width);
    const auto h = static_cast<std::int64_t>(r.height);
    if (s.border_mode == CONSTANT && (x < 0 || y < 0 || x >= w || y >= h)) return s.fill[c];
    return r.bytes[(mirror(y, r.height) * r.width + mirror(x, r.width)) * r.channels + c];
}

// Weights come in 1/256 steps with fx and fy in 0..255, so the four weights sum to 65536. Adding
// 32768 before the 16-bit shift therefore rounds halves up. Example: fx = 128, fy = 0 and samples
// 10 and 21 give 128 * 256 * 31 = 1015808, and (1015808 + 32768) >> 16 = 16, which is 15.5 rounded
// up.
int bilinear_at(const Raster& r, std::int64_t x0, std::int64_t fx, std::int64_t y0, std::int64_t fy, std::uint64_t c,
                const SamplingSettings& s) {
    const std::int64_t sum = (256 - fx) * (256 - fy) * sample_at(r, x0, y0, c, s) +
                             fx * (256 - fy) * sample_at(r, x0 + 1, y0, c, s) +
                             (256 - fx) * fy * sample_at(r, x0, y0 + 1, c, s) +
                             fx * fy * sample_at(r, x0 + 1, y0 + 1, c, s);
    return static_cast<int>((sum + 32768) >> 16);
}

// Saturating, NaN to 0.
std::int64_t to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The affine warp of moderate matrices: f64 rule everywhere, except the
// stepped 16.16 interior of bilinear rows with the constant border.
Bytes reference_affine(const Raster& r, const AffineMatrix& f, const SamplingSettings& s) {
    // The matrix maps an output pixel to its source point, X = m0 * x + m1 * y + m2 and Y = m3 * x
    // + m4 * y + m5, computed in double.
    const std::array<double, 6> m = {f[0], f[1], f[2], f[3], f[4], f[5]};
    Bytes out(r.bytes.size());
    const auto w = static_cast<double>(r.width);
    const auto h = static_cast<double>(r.height);
    for (std::uint64_t y = 0; y < r.height; ++y) {
        // row_x and row_y are the source point of column 0 in this row; each further column adds
        // m0 and m3.
        const double row_x = m[1] * static_cast<double>(y) + m[2];
        const double row_y = m[4] * static_cast<double>(y) + m[5];
        // The interior span, for the stepped rows.
        std::uint64_t first = r.width;
        std::uint64_t end = 0;
        // A column is interior when its whole bilinear 2 x 2 block lies inside the source, that is
        // X in [0, w - 1) and Y in [0, h - 1). A straight row crosses that rectangle in one run,
        // so first and end bound a half-open span. The span stays empty (first = width, end = 0)
        // when no column qualifies.
        for (std::uint64_t x = 0; x < r.width; ++x) {
            const double X = row_x + m[0] * static_cast<double>(x);
            const double Y = row_y + m[3] * static_cast<double>(x);
            if (X >= 0 && X < w - 1 && Y >= 0 && Y < h - 1) {
                first = std::min(first, x);
                end = x + 1;
            }
        }
        // Only bilinear sampling with the constant border steps across the span in 16.16 fixed
        // point. Every other combination, and every column outside the span, uses the f64 point
        // directly.
        const bool stepped = s.interpolation == BILINEAR && s.border_mode == CONSTANT && first < end;
        std::int64_t px = 0, py = 0;
        if (stepped) {
            // The start of the span is truncated toward zero into 16.16. X and Y are non-negative
            // there, so truncation equals flooring.
            px = static_cast<std::int64_t>(std::trunc((row_x + m[0] * static_cast<double>(first)) * 65536.0));
            py = static_cast<std::int64_t>(std::trunc((row_y + m[3] * static_cast<double>(first)) * 65536.0));
        }
        // The per-column steps are truncated too, so the stepped position drifts from the exact
        // point along the row. The reference repeats that drift instead of recomputing each point.
        const auto sx = static_cast<std::int64_t>(std::trunc(m[0] * 65536.0));
        const auto sy = static_cast<std::int64_t>(std::trunc(m[3] * 65536.0));
        for (std::uint64_t x = 0; x < r.width; ++x) {
            const double X = m[0] * static_cast<double>(x) + row_x;
            const double Y = m[3] * static_cast<double>(x) + row_y;
            for (std::uint64_t c = 0; c < r.channels; ++c) {
                int v = 0;
                if (s.interpolation == NEAREST) {
                    v = sample_at(r, to_i64(std::round(X)), to_i64(std::round(Y)), c, s);
                } else if (stepped && x >= first && x < end) {
                    // The integer part is px >> 16, and the fraction keeps bits 8..15, the top
                    // eight bits of the 16-bit fraction. Example: px = 0x18000 (1.5) gives ix = 1
                    // and fx = 0x180 & 255 = 128.
                    const std::int64_t ix = px >> 16, iy = py >> 16;
                    // The right column and lower row are clamped to the last index. This keeps the
                    // 2 x 2 read within the raster when the stepped position sits on, or drifts
                    // to, the last column or row.
                    const std::int64_t right = std::min<std::int64_t>(ix + 1, r.width - 1);
                    const std::int64_t down = std::min<std::int64_t>(iy + 1, r.height - 1);
                    const std::int64_t fx = (px >> 8) & 255, fy = (py >> 8) & 255;
                    const auto at = [&](std::int64_t cx, std::int64_t cy) {
                        return static_cast<std::int64_t>(r.bytes[(cy * r.width + cx) * r.channels + c]);
                    };
                    // Interpolates horizontally first, then vertically, with the same total weight
                    // of 65536 and the same half-up rounding as bilinear_at.
                    v = static_cast<int>(((at(ix, iy) * (256 - fx) + at(right, iy) * fx) * (256 - fy) +
                                          (at(ix, down) * (256 - fx) + at(right, down) * fx) * fy + 32768) >>
                                         16);
                } else {
                    // The f64 path floors the point and truncates the fraction to 1/256: X = 2.7
                    // gives column 2 and fx = 179.
                    const double fl_x = std::floor(X), fl_y = std::floor(Y);
                    v = bilinear_at(r, to_i64(fl_x), static_cast<std::int64_t>((X - fl_x) * 256), to_i64(fl_y),
                                    static_cast<std::int64_t>((Y - fl_y) * 256), c, s);
                }
                out[(y * r.width + x) * r.channels + c] = static_cast<std::uint8_t>(v);
            }
            // The position advances only inside the span, so at column x it equals the start plus
            // (x - first) steps.
            if (stepped && x >= first && x < end) {
                px += sx;
                py += sy;
            }
        }
    }
    return out;
}

// One source point (f32) of the remaps: nearest or bilinear.
int remap_at(const Raster& r, float sx, float sy, std::uint64_t c, const SamplingSettings& s) {
    if (s.interpolation == NEAREST) return sample_at(r, to_i64(std::round(sx)), to_i64(std::round(sy)), c, s);
    const float x0 = std::floor(sx), y0 = std::floor(sy);
    // The fraction is clamped because sx - x0 can round up to 1.0f. For sx = -1e-10f, x0 = -1 and
    // sx - x0 rounds to 1.0f, which gives 256 and is clamped to 255.
    const auto fraction = [](float v) {
        return static_cast<std::int64_t>(std::clamp(std::floor(v * 256.0f), 0.0f, 255.0f));
    };
    return bilinear_at(r, to_i64(x0), fraction(sx - x0), to_i64(y0), fraction(sy - y0), c, s);
}

// Evaluates the homography per pixel in float, with products and sums in this fixed order. The
// denominator d = m6 x + m7 y + m8 divides both numerators.
Bytes reference_perspective(const Raster& r, const std::array<float, 9>& m, const SamplingSettings& s) {
    Bytes out(r.bytes.size());
    for (std::uint64_t y = 0; y < r.height; ++y) {
        for (std::uint64_t x = 0; x < r.width; ++x) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            const float gx = m[6] * fx, hy = m[7] * fy;
            const float d = (gx + hy) + m[8];
            const float ax = m[0] * fx, by = m[1] * fy, dx = m[3] * fx, ey = m[4] * fy;
            const float sx = ((ax + by) + m[2]) / d;
            const float sy = ((dx + ey) + m[5]) / d;
            // A non-finite or near-zero denominator (|d| below 1e-8), or a non-finite source
            // point, takes the fill for every channel, whatever the border mode.
            const bool valid = std::isfinite(d) && std::fabs(d) >= 1e-8f && std::isfinite(sx) && std::isfinite(sy);
            for (std::uint64_t c = 0; c < r.channels; ++c) {
                out[(y * r.width + x) * r.channels + c] =
                    static_cast<std::uint8_t>(valid ? remap_at(r, sx, sy, c, s) : s.fill[c]);
            }
        }
    }
    return out;
}

// The grid is separable: output column x reads source x = xs[x] and row y reads source y = ys[y].
// So xs needs width entries and ys needs height entries.
Bytes reference_grid(const Raster& r, const std::vector<float>& xs, const std::vector<float>& ys,
                     const SamplingSettings& s) {
    Bytes out(r.bytes.size());
    for (std::uint64_t y = 0; y < r.height; ++y)
        for (std::uint64_t x = 0; x < r.width; ++x)
            for (std::uint64_t c = 0; c < r.channels; ++c)
                out[(y * r.width + x) * r.channels + c] = static_cast<std::uint8_t>(remap_at(r, xs[x], ys[y], c, s));
    return out;
}

// Returns an empty string when the buffers match, otherwise the first differing byte as a pixel
// and channel. Example: width 8, channels 3 and i = 50 give pixel 16, which is (0, 2), channel 2.
std::string first_difference(const Bytes& expected, const Bytes& actual, std::uint64_t width, std::uint64_t channels) {
    if (expected.size() != actual.size()) return "sizes differ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            const std::size_t pixel = i / channels;
            return "pixel (" + std::to_string(pixel % width) + ", " + std::to_string(pixel / width) + ") channel " +
                   std::to_string(i % channels) + ": expected " + std::to_string(expected[i]) + ", got " +
                   std::to_string(actual[i]);
        }
    }
    return {};
}

// Covers both interpolations with both borders. The fill differs per channel so a channel mix-up
// shows, and gray rasters use only the first fill byte.
const SamplingSettings ALL_SETTINGS[] = {
    {NEAREST, CONSTANT, {200, 10, 90}},
    {NEAREST, REFLECT, {200, 10, 90}},
    {BILINEAR, CONSTANT, {200, 10, 90}},
    {BILINEAR, REFLECT, {200, 10, 90}},
};

// Names the settings and size for SCOPED_TRACE and failure messages.
std::string label(const SamplingSettings& s, std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
    return std::string(interpolation_name(s.interpolation)) + "/" + std::string(border_mode_name(s.border_mode)) +
           " " + std::to_string(height) + "x" + std::to_string(width) + "x" + std::to_string(channels);
}

// ---- Identities and exact geometry ----

TEST(Warps, IdentityMapsReproduceTheRaster) {
    // One Workspace serves every size, tier and setting here, so the grid's scratch is reused
    // across differing dimensions.
    Workspace workspace;
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const auto& [height, width] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {1, 9}, {5, 7}, {33, 70}}) {
            for (const std::uint64_t channels : {1u, 3u}) {
                const Raster image = random_image(height, width, channels, height * 131 + width);
                for (const SamplingSettings& s : ALL_SETTINGS) {
                    SCOPED_TRACE(label(s, height, width, channels) + " " +
                                 std::string(kernels::kernel_tier_name(tier)));
                    // No shift, shear or angle, and scale 1.
                    const auto affine = rotate(image, {0, 0, 0, 0, 0, 1}, s);
                    ASSERT_TRUE(affine) << affine.error().message;
                    EXPECT_EQ(affine->data, image.bytes) << "affine";
                    // An identity homography: d = 1, and each source point equals its output
                    // pixel.
                    const auto homography = perspective(image, {1, 0, 0, 0, 1, 0, 0, 0, 1}, s);
                    ASSERT_TRUE(homography);
                    EXPECT_EQ(homography->data, image.bytes) << "perspective";
                    const auto grid_out = grid(image, identity_map(width), identity_map(height), s, workspace);
                    ASSERT_TRUE(grid_out);
                    EXPECT_EQ(grid_out->data, image.bytes) << "grid";
                }
            }
        }
    }
}

TEST(Warps, QuarterAndHalfTurnsMovePixelsExactly) {
    // N is constexpr so the lambdas below can use it without capturing. Only captureless lambdas
    // convert to the function pointers held in Case.
    constexpr std::uint64_t N = 9;
    const Raster image = random_image(N, N, 3, 7);
    struct Case {
        float degrees;
        // column and row give the source column and row that output (x, y) must read. For example,
        // at 90 degrees output (0, 0) reads source column 0, row 8.
        std::uint64_t (*column)(std::uint64_t x, std::uint64_t y);
        std::uint64_t (*row)(std::uint64_t x, std::uint64_t y);
    };
    const Case cases[] = {
        {90.0f, [](std::uint64_t, std::uint64_t y) { return y; },
         [](std::uint64_t x, std::uint64_t) { return N - 1 - x; }},
        {180.0f, [](std::uint64_t x, std::uint64_t) { return N - 1 - x; },
         [](std::uint64_t, std::uint64_t y) { return N - 1 - y; }},
    };
    // Only nearest sampling is checked, and every expected source position lies inside the raster,
    // so the result must match under either border. This test runs on the current tier only.
    for (const Case& t : cases) {
        for (const BorderMode border : {CONSTANT, REFLECT}) {
            const auto out = rotate(image, rotation(t.degrees), {NEAREST, border, {1, 2, 3}});
            ASSERT_TRUE(out);
            for (std::uint64_t y = 0; y < N; ++y)
                for (std::uint64_t x = 0; x < N; ++x)
                    for (std::uint64_t c = 0; c < 3; ++c)
                        ASSERT_EQ(out->data[(y * N + x) * 3 + c],
                                  image.bytes[(t.row(x, y) * N + t.column(x, y)) * 3 + c])
                            << t.degrees << " degrees at (" << x << ", " << y << ")";
        }
    }
}

TEST(Warps, HalfPixelShiftAveragesNeighboursEqually) {
    // One gray 4 x 11 raster; the shift of 0.5 in the first field moves only x.
    const Raster image = random_image(4, 11, 1, 3);
    for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
        testing_support::ScopedKernelTier forced(tier);
        for (const BorderMode border : {CONSTANT, REFLECT}) {
            const SamplingSettings s{BILINEAR, border, {40, 40, 40}};
            const auto out = rotate(image, {0.5f, 0, 0, 0, 0, 1}, s);
            ASSERT_TRUE(out);
            for (std::uint64_t y = 0; y < 4; ++y) {
                for (std::uint64_t x = 0; x < 11; ++x) {
                    // Output x reads source x - 0.5: columns x - 1 and x, weights 128 and 128.
                    const int mirrored = border == CONSTANT ? 40 : image.bytes[y * 11 + 1];
                    const int left = x == 0 ? mirrored : image.bytes[y * 11 + x - 1];
                    // The vertical weight is the full 256, so this is the half-up average: samples
                    // 10 and 21 give (31 * 128 * 256 + 32768) >> 16 = 16.
                    const int expected = ((left * 128 + image.bytes[y * 11 + x] * 128) * 256 + 32768) >> 16;
                    ASSERT_EQ(out->data[y * 11 + x], expected) << "(" << x << ", " << y << ")";
                }
            }
        }
    }
}

// Source points entirely outside: the fill exactly with the constant
// border (a gray raster takes the first fill byte), mirrored samples with
// the reflected one; a vanishing perspective denominator fills in both modes.
TEST(Warps, OutsideTheSourceFillsOrMirrors) {
    Workspace workspace;
    for (const std::uint64_t channels : {1u, 3u}) {
        const Raster image = random_image(6, 8, channels, 11 + channels);
        // For the 6 x 8 raster, every column reads -50.25 and every row reads 300.5, so all grid
        // points lie outside the source.
        const std::vector<float> far_columns(8, -50.25f);
        const std::vector<float> far_rows(6, 300.5f);
        for (const SamplingSettings& s : ALL_SETTINGS) {
            SCOPED_TRACE(label(s, 6, 8, channels));
            // A shift of 100 pushes every source point beyond the 8 columns, and the perspective
            // translation of -60 gives source x = x - 60.
            const auto affine = rotate(image, {100.0f, 0, 0, 0, 0, 1}, s);
            const auto homography = perspective(image, {1, 0, -60.0f, 0, 1, 0, 0, 0, 1}, s);
            const auto grid_out = grid(image, far_columns, far_rows, s, workspace);
            ASSERT_TRUE(affine && homography && grid_out);
            // Under Reflect101 the outputs are mirrored samples, so only the reference comparisons
            // below check them.
            if (s.border_mode == CONSTANT) {
                for (std::size_t i = 0; i < image.bytes.size(); ++i) {
                    const std::uint8_t fill = s.fill[i % channels];
                    ASSERT_EQ(affine->data[i], fill);
                    ASSERT_EQ(homography->data[i], fill);
                    ASSERT_EQ(grid_out->data[i], fill);
                }
            }
            // The affine reference takes the inverse matrix for the same parameters and the 6 x 8
            // size.
            const AffineMatrix m = *inverse_affine_matrix({100.0f, 0, 0, 0, 0, 1}, 6, 8);
            EXPECT_EQ(first_difference(reference_affine(image, m, s), affine->data, 8, channels), "");
            EXPECT_EQ(first_difference(reference_perspective(image, {1, 0, -60.0f, 0, 1, 0, 0, 0, 1}, s),
                                       homography->data, 8, channels), "");
            EXPECT_EQ(
                first_difference(reference_grid(image, far_columns, far_rows, s), grid_out->data, 8, channels), "");
            // Denominator zero at column 4 (and tiny around it): the fill, whatever the border.
            const auto vanishing = perspective(image, {1, 0, 0, 0, 1, 0, -0.25f, 0, 1}, s);
            ASSERT_TRUE(vanishing);
            for (std::uint64_t y = 0; y < 6; ++y)
                for (std::uint64_t c = 0; c < channels; ++c)
                    ASSERT_EQ(vanishing->data[(y * 8 + 4) * channels + c], s.fill[c]);
        }
    }
}

// ---- Random maps against the references ----

TEST(Warps, RandomMapsMatchTheReferencesOnEveryTier) {
    // A fixed seed, so the sixty trials draw the same sizes, maps and rasters on each run.
    std::mt19937_64 rng(0x3a7f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Workspace workspace;
    for (int trial = 0; trial < 60; ++trial) {
        // Heights run 1..23 and widths 1..41; even trials use three channels and odd trials use
        // gray.
        const std::uint64_t height = 1 + rng() % 23;
        const std::uint64_t width = 1 + rng() % 41;
        const std::uint64_t channels = trial % 2 == 0 ? 3 : 1;
        const Raster image = random_image(height, width, channels, 1000 + trial);
        // Shifts lie within ±5, shears within ±30, the angle within ±360, and the scale from 0.3
        // to 2.3.
        const AffineParameters p{(unit(rng) - 0.5f) * 10, (unit(rng) - 0.5f) * 10, (unit(rng) - 0.5f) * 60,
                                 (unit(rng) - 0.5f) * 60, unit(rng) * 720 - 360, 0.3f + unit(rng) * 2};
        const AffineMatrix m = *inverse_affine_matrix(p, height, width);
        // A near-identity homography: translations within ±4 and perspective terms within ±0.01.
        // So d = 1 + m6 x + m7 y stays between 0.38 and 1.62 for x up to 40 and y up to 22.
        const std::array<float, 9> h = {1 + (unit(rng) - 0.5f) / 2, (unit(rng) - 0.5f) / 2, (unit(rng) - 0.5f) * 8,
                                        (unit(rng) - 0.5f) / 2, 1 + (unit(rng) - 0.5f) / 2, (unit(rng) - 0.5f) * 8,
                                        (unit(rng) - 0.5f) / 50, (unit(rng) - 0.5f) / 50, 1};
        std::vector<float> xs(width), ys(height);
        // Map values run from -2 to size + 2, so some points fall outside and exercise the fill
        // and mirrored reads.
        for (auto& v : xs) v = unit(rng) * (static_cast<float>(width) + 4) - 2;
        for (auto& v : ys) v = unit(rng) * (static_cast<float>(height) + 4) - 2;
        for (const SamplingSettings& s : ALL_SETTINGS) {
            // References are built once per setting, outside the tier loop, so every tier is held
            // to the same bytes.
            const Bytes expected_affine = reference_affine(image, m, s);
            const Bytes expected_perspective = reference_perspective(image, h, s);
            const Bytes expected_grid = reference_grid(image, xs, ys, s);
            for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
                testing_support::ScopedKernelTier forced(tier);
                SCOPED_TRACE(label(s, height, width, channels) + " trial " + std::to_string(trial) + " " +
                             std::string(kernels::kernel_tier_name(tier)));
                const auto affine = rotate(image, p, s);
                ASSERT_TRUE(affine) << affine.error().message;
                ASSERT_EQ(first_difference(expected_affine, affine->data, width, channels), "") << "affine";
                const auto homography = perspective(image, h, s);
                ASSERT_TRUE(homography);
                ASSERT_EQ(first_difference(expected_perspective, homography->data, width, channels), "")
                    << "perspective";
                const auto grid_out = grid(image, xs, ys, s, workspace);
                ASSERT_TRUE(grid_out);
                ASSERT_EQ(first_difference(expected_grid, grid_out->data, width, channels), "") << "grid";
            }
        }
    }
}

// Extreme parameters (huge and tiny scales, shears near 90 degrees, huge
// translations and perspective coefficients) on sizes down to 1 x 1: either
// the documented error or the same bytes on every tier (nearest warps: the
// per-pixel reference too), and no read outside the source (the sanitizer
// build runs this too).
TEST(Warps, ExtremeMapsFailCleanlyOrAgreeAcrossTiers) {
    std::mt19937_64 rng(0xe47e);
    // Each table mixes tiny, ordinary and huge values. The fixed seed picks one entry per field in
    // each trial.
    const float scales[] = {1e-30f, 1e-9f, 1e-4f, 0.01f, 1.0f, 1e4f, 1e30f};
    const float shears[] = {0.0f, 45.0f, 89.999f, -89.99f};
    const float shifts[] = {0.0f, 0.5f, -1e6f, 3e38f};
    const float coefficients[] = {0.0f, 1.0f, -1e-7f, 1e7f, -3e38f, 1e-30f};
    for (int trial = 0; trial < 400; ++trial) {
        const std::uint64_t height = 1 + rng() % 9;
        const std::uint64_t width = 1 + rng() % 19;
        const std::uint64_t channels = trial % 2 == 0 ? 3 : 1;
        const Raster image = random_image(height, width, channels, trial);
        // Angles fall in 0.1-degree steps from 0 to 359.9.
        const AffineParameters p{shifts[rng() % 4], shifts[rng() % 4], shears[rng() % 4], shears[rng() % 4],
                                 static_cast<float>(rng() % 3600) / 10.0f, scales[rng() % 7]};
        std::array<float, 9> h{};
        for (auto& v : h) v = coefficients[rng() % 6];
        // h[8] is fixed at 1, and the other eight coefficients come from the table.
        h[8] = 1.0f;
        // The settings cycle through all four combinations by trial number.
        const SamplingSettings& s = ALL_SETTINGS[trial % 4];
        // The first tier's results are kept as the baseline for the later tiers.
        std::optional<CoreResult<RasterBuffer>> first_affine, first_perspective;
        for (const kernels::KernelTier tier : testing_support::supported_tiers()) {
            testing_support::ScopedKernelTier forced(tier);
            auto affine = rotate(image, p, s);
            // A failure may carry only the non-finite message or the 16.16 overflow message.
            if (!affine) {
                const std::string& message = affine.error().message;
                EXPECT_TRUE(message == AFFINE_NON_FINITE_MESSAGE || message == AFFINE_Q16_OVERFLOW_MESSAGE) << message;
            } else if (s.interpolation == NEAREST) {
                const Bytes expected = reference_affine(image, *inverse_affine_matrix(p, height, width), s);
                ASSERT_EQ(first_difference(expected, affine->data, width, channels), "") << "trial " << trial;
            }
            auto homography = perspective(image, h, s);
            // Perspective must succeed for every coefficient drawn, including -3e38 and 1e7.
            ASSERT_TRUE(homography);
            if (!first_affine) {
                first_affine = std::move(affine);
                first_perspective = std::move(homography);
                continue;
            }
            // Each later tier must fail or succeed exactly as the first did and, on success, give
            // the same bytes.
            ASSERT_EQ(affine.has_value(), first_affine->has_value()) << "trial " << trial;
            if (affine) {
                EXPECT_EQ(affine->data, (*first_affine)->data) << "trial " << trial;
            }
            EXPECT_EQ(homography->data, (*first_perspective)->data) << "trial " << trial;
        }
    }
}

// ---- Masks follow nearest images ----

TEST(Warps, MasksAgreeWithNearestImages) {
    // A fixed seed; sizes run 1..30 on each side, and the rasters are gray only.
    std::mt19937_64 rng(0x3a5c);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Workspace workspace;
    for (int trial = 0; trial < 20; ++trial) {
        const std::uint64_t height = 1 + rng() % 30;
        const std::uint64_t width = 1 + rng() % 30;
        const Raster image = random_image(height, width, 1, 77 + trial);
        for (const BorderMode border : {CONSTANT, REFLECT}) {
            const SamplingSettings s{NEAREST, border, {9, 9, 9}};
            // Wraps the same gray bytes with the same border and fill 9, so the remap kernels can
            // be called directly for the expected perspective and grid outputs.
            const kernels::remap::BorderedSource as_mask{image.bytes.data(), height, width, 1, border, {9, 9, 9}};
            const AffineParameters p{unit(rng) * 6 - 3, unit(rng) * 6 - 3, unit(rng) * 40 - 20, unit(rng) * 40 - 20,
                                     unit(rng) * 360, 0.5f + unit(rng)};
            // The mask path takes the border as a byte and the fill 9. Its output must equal the
            // nearest rotate of the same raster.
            auto mask = affine_mask(MaskRaster{image.bytes, height, width}, p, static_cast<std::uint8_t>(border), 9,
                                    workspace, true);
            ASSERT_TRUE(mask);
            EXPECT_EQ(rotate(image, p, s)->data, mask->data) << "affine, trial " << trial;

            // A fixed affine part with small random perspective terms, each up to 1/40 in size.
            const std::array<float, 9> h = {1.1f, 0.1f, -2, -0.05f, 0.9f, 1.5f, unit(rng) / 40, -unit(rng) / 40, 1};
            Bytes expected(image.bytes.size());
            kernels::remap::nearest_perspective(as_mask, h, expected.data());
            EXPECT_EQ(perspective(image, h, s)->data, expected) << "perspective, trial " << trial;

            std::vector<float> xs(width), ys(height);
            // Map values run from -1.5 to size + 0.5, so the outermost points can round outside
            // the raster.
            for (auto& v : xs) v = unit(rng) * static_cast<float>(width + 2) - 1.5f;
            for (auto& v : ys) v = unit(rng) * static_cast<float>(height + 2) - 1.5f;
            std::vector<std::int64_t> columns(width), rows(height);
            // prepare_nearest_axis fills one int64 entry per map value, and nearest_axes then
            // gathers through those columns and rows. The grid warp with nearest sampling must
            // give the same bytes.
            kernels::remap::prepare_nearest_axis(xs, columns.data());
            kernels::remap::prepare_nearest_axis(ys, rows.data());
            kernels::remap::nearest_axes(as_mask, columns.data(), rows.data(), expected.data());
            EXPECT_EQ(grid(image, xs, ys, s, workspace)->data, expected) << "grid, trial " << trial;
        }
    }
}

// ---- Errors ----

TEST(Warps, ErrorsAndTheirOrder) {
    // 4 x 5 x 3 = 60 bytes.
    const Raster image = random_image(4, 5, 3, 1);
    const SamplingSettings bilinear_constant{BILINEAR, CONSTANT, {0, 0, 0}};
    const SamplingSettings nearest{NEAREST, REFLECT, {0, 0, 0}};
    Workspace workspace;
    struct Case {
        const char* label;
        CoreResult<RasterBuffer> result;
        CoreErrorKind kind;
        std::string message;
    };
    // One above the per-axis limit, which the expected message gives as 16777216 = 2^24.
    const std::uint64_t too_tall = AFFINE_IMAGE_SIDE_LIMIT + 1;
    // Each case pairs a failing call with its kind and message, and runs as the array is built.
    // Passing empty buffers shows which checks come before the buffer check. Scale 1e-39 inverts
    // to about 1e39, past the f32 maximum. Scale 1e-15 inverts to 1e15, and 1e15 * 65536 is about
    // 6.6e19, above 2^63 (about 9.2e18). The perspective size 2^40 * 2^30 = 2^70 overflows 64
    // bits.
    Case cases[] = {
        {"side above 2^24, before the buffers",
         rotate_raw({}, too_tall, 1, 1, rotation(0), nearest, Bytes{}), CoreErrorKind::Invalid,
         "Affine image dimensions must not exceed 16777216 per axis"},
        {"width above 2^24", rotate_raw({}, 1, too_tall, 3, rotation(0), nearest, Bytes{}), CoreErrorKind::Invalid,
         "Affine image dimensions must not exceed 16777216 per axis"},
        {"infinite inverse scale", rotate(image, {0, 0, 0, 0, 0, 1e-39f}, nearest), CoreErrorKind::Invalid,
         AFFINE_NON_FINITE_MESSAGE},
        {"16.16 step beyond 64 bits", rotate(image, {0, 0, 0, 0, 0, 1e-15f}, bilinear_constant), CoreErrorKind::Invalid,
         AFFINE_Q16_OVERFLOW_MESSAGE},
        {"short output", rotate_raw(image.bytes, 4, 5, 3, rotation(10), nearest, Bytes(59)), CoreErrorKind::Runtime,
         AFFINE_BUFFERS_MESSAGE},
        {"empty raster", rotate_raw({}, 0, 5, 1, rotation(10), bilinear_constant, Bytes{}), CoreErrorKind::Runtime,
         AFFINE_BUFFERS_MESSAGE},
        {"perspective short source",
         perspective_raw(std::span(image.bytes).first(59), 4, 5, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, nearest, Bytes(60)),
         CoreErrorKind::Runtime, REMAP_BUFFERS_MESSAGE},
        {"perspective size overflow",
         perspective_raw({}, std::uint64_t{1} << 40, std::uint64_t{1} << 30, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, nearest,
                         Bytes{}),
         CoreErrorKind::Invalid, "image dimensions overflow"},
        {"x map one short, before the buffers",
         grid_distortion_raw({}, 4, 5, 3, identity_map(4), identity_map(4), nearest, Bytes{}, workspace.axis_remap),
         CoreErrorKind::Runtime, GRID_MAPS_IMAGE_MISMATCH_MESSAGE},
        {"grid short output",
         grid_distortion_raw(image.bytes, 4, 5, 3, identity_map(5), identity_map(4), nearest, Bytes(3),
                             workspace.axis_remap),
         CoreErrorKind::Runtime, REMAP_BUFFERS_MESSAGE},
    };
    for (const Case& t : cases) {
        ASSERT_FALSE(t.result) << t.label;
        EXPECT_EQ(t.result.error().kind, t.kind) << t.label;
        EXPECT_EQ(t.result.error().message, t.message) << t.label;
    }
    // The same tiny scale is fine for nearest sampling: every pixel reads far outside.
    EXPECT_TRUE(rotate(image, {0, 0, 0, 0, 0, 1e-15f}, nearest));
}

// Scale 2^-47 makes the 16.16 column step exactly 2^63: it does not exceed
// 2^63, so it saturates to the largest step instead of failing. Only the
// centre lies inside the source, at column and row 0 with no fraction.
TEST(Warps, Q16StepOfExactlyTwoToThe63Saturates) {
    const Raster image = random_image(3, 3, 1, 4);
    const SamplingSettings bilinear_constant{BILINEAR, CONSTANT, {7, 7, 7}};
    // The hex literal is exactly 2^-47, so no rounding moves the step off 2^63.
    const auto warped = rotate(image, {0, 0, 0, 0, 0, 0x1p-47f}, bilinear_constant);
    ASSERT_TRUE(warped) << warped.error().message;
    // Eight pixels take the fill 7. Index 4, the centre, reads source byte 0 with zero fraction,
    // so its weight is the full 65536 and the byte comes through unblended.
    const Bytes expected = {7, 7, 7, 7, image.bytes[0], 7, 7, 7, 7};
    EXPECT_EQ(warped->data, expected);
}

}  // namespace
}  // namespace tessalumen
