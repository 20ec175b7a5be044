/*
 * Computes the inverse affine map for each output row and turns it into either sampling
 * descriptors or sampled bytes. Each loop has a scalar form and an AVX2 form that produce the same
 * integers. Every row form first folds the y-dependent terms into two row constants and then steps
 * x, so the vector lanes and the scalar fallback evaluate X and Y with the same f64 operations in
 * the same order. The AVX2 forms take four or eight pixels per step. Any step whose coordinates
 * leave the exact 32-bit range, or whose reads would pass the source's last byte, goes to the
 * scalar form for just those pixels. The 16.16 bilinear form plans up to eight blocks before
 * sampling them, stops vectorising at the first block that touches the last column or reads out of
 * range, and finishes the run with the scalar loop from that pixel on.
 */
#include "kernels/affine.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/bilinear.h"
#include "kernels/bilinear_avx2.h"
#include "numeric.h"

namespace tessalumen::kernels::affine {
namespace {

// Sources of this many bytes or more are sampled only by the scalar forms, since the vector paths
// hold byte offsets in signed 32-bit lanes.
constexpr std::uint64_t GATHER_LIMIT = std::uint64_t{1} << 31;
// Lanes below this magnitude convert to 32-bit integers exactly.
constexpr double I32_SAFE = 2147483647.0;

// The fraction of one bilinear axis: trunc((v - floor(v)) * 256), clamped to
// [0, 2^32 - 1] (a NaN gives 0); at most 256 for any v.
std::int32_t fraction(double v, double floor_v) {
    // Worked: v = 3.75 with floor 3 gives 0.75 * 256 = 192, and v = -1.25 with floor -2 also gives
    // 192.
    const std::uint64_t f = saturating_u64((v - floor_v) * 256.0);
    return static_cast<std::int32_t>(std::min<std::uint64_t>(f, 256));
}

// Writes descriptor i of the batch from one f64 source point; the vector form calls it for the
// pixels it cannot do in lanes, so its results define what the lanes must reproduce.
void describe(double x_source, double y_source, bool bilinear, DescriptorBatch& batch, std::uint64_t i) {
    if (bilinear) {
        const double fx = std::floor(x_source);
        const double fy = std::floor(y_source);
        batch.kind[i] = DescriptorKind::Bilinear;
        batch.column[i] = saturating_i64(fx);
        batch.row[i] = saturating_i64(fy);
        batch.fx[i] = fraction(x_source, fx);
        batch.fy[i] = fraction(y_source, fy);
    } else {
        batch.kind[i] = DescriptorKind::Nearest;
        // std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3; the fractions
        // are left at 0, so a nearest descriptor carries no weights.
        batch.column[i] = saturating_i64(std::round(x_source));
        batch.row[i] = saturating_i64(std::round(y_source));
        batch.fx[i] = 0;
        batch.fy[i] = 0;
    }
}

}  // namespace

// Folds the y terms into x0 and y0 once per row, so each pixel costs one multiply and one add per
// axis, in the order the AVX2 form repeats.
void descriptors_scalar(const WideMatrix& m, std::uint64_t y, std::uint64_t first, std::uint64_t count,
                        bool bilinear, DescriptorBatch& batch) {
    const double dy = static_cast<double>(y);
    const double x0 = m[1] * dy + m[2];
    const double y0 = m[4] * dy + m[5];
    for (std::uint64_t i = 0; i < count; ++i) {
        const double dx = static_cast<double>(first + i);
        describe(m[0] * dx + x0, m[3] * dx + y0, bilinear, batch, i);
    }
}

namespace {

// Round half away from zero on four lanes: trunc, plus the sign when the
// dropped part is at least one half (exact below 2^52; above, v is whole).
__attribute__((target("avx2"))) inline __m256d round_half_away(__m256d v) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d dropped = _mm256_andnot_pd(sign_bit, _mm256_sub_pd(v, whole));
    // Worked: v = -2.5 gives whole -2, dropped 0.5 and carry 1.0 with v's sign bit, i.e. -1, so
    // the result is -3; v = 2.4 gives dropped 0.4 and carry 0, so the result is 2.
    const __m256d carry = _mm256_and_pd(_mm256_cmp_pd(dropped, _mm256_set1_pd(0.5), _CMP_GE_OQ),
                                        _mm256_or_pd(_mm256_set1_pd(1.0), _mm256_and_pd(v, sign_bit)));
    return _mm256_add_pd(whole, carry);
}

// True only when all four lanes are below 2^31 - 1 in magnitude, so _mm256_cvttpd_epi32 on them,
// or on their floor or rounding, stays in int32.
__attribute__((target("avx2"))) inline bool converts_exactly(__m256d v) {
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    // Ordered compare: a NaN lane fails.
    return _mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(I32_SAFE), _CMP_LT_OQ)) == 0xf;
}

// Truncates four whole-valued lanes to int32 and sign-extends them into the batch's 64-bit fields;
// callers pass only floored or rounded lanes that passed converts_exactly, so the truncation loses
// nothing.
__attribute__((target("avx2"))) inline void store_i64(std::int64_t* out, __m256d whole) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(whole)));
}

}  // namespace

// Uses the same row constants and the same multiply-then-add order as descriptors_scalar, so a
// step done in lanes yields the scalar descriptors.
__attribute__((target("avx2"))) void descriptors_avx2(const WideMatrix& m, std::uint64_t y, std::uint64_t first,
                                                      std::uint64_t count, bool bilinear, DescriptorBatch& batch) {
    const double dy = static_cast<double>(y);
    const double x0 = m[1] * dy + m[2];
    const double y0 = m[4] * dy + m[5];
    const __m256d m0 = _mm256_set1_pd(m[0]);
    const __m256d m3 = _mm256_set1_pd(m[3]);
    const __m256d row_x = _mm256_set1_pd(x0);
    const __m256d row_y = _mm256_set1_pd(y0);
    const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const DescriptorKind kind = bilinear ? DescriptorKind::Bilinear : DescriptorKind::Nearest;
    // The scalar fallback below rewrites the kind of the pixels it describes.
    std::fill_n(batch.kind.begin(), count, kind);
    std::uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        // first + i + k < 2^24 + 32: exact in f64 either way.
        const __m256d dx = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(first + i)), steps);
        const __m256d xs = _mm256_add_pd(_mm256_mul_pd(m0, dx), row_x);
        const __m256d ys = _mm256_add_pd(_mm256_mul_pd(m3, dx), row_y);
        // One out-of-range or NaN lane sends the whole group of four to describe, which saturates
        // as the scalar form does and writes the same kind again.
        if (!converts_exactly(xs) || !converts_exactly(ys)) {
            for (std::uint64_t k = i; k < i + 4; ++k) {
                const double d = static_cast<double>(first + k);
                describe(m[0] * d + x0, m[3] * d + y0, bilinear, batch, k);
            }
            continue;
        }
        if (bilinear) {
            const __m256d fx = _mm256_floor_pd(xs);
            const __m256d fy = _mm256_floor_pd(ys);
            store_i64(&batch.column[i], fx);
            store_i64(&batch.row[i], fy);
            const __m256d scale = _mm256_set1_pd(256.0);
            // This is the same f64 product that fraction computes; for finite in-range lanes it
            // lies in [0, 256], where fraction's clamps have no effect, so a plain 32-bit
            // truncation matches.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&batch.fx[i]),
                             _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(xs, fx), scale)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&batch.fy[i]),
                             _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(ys, fy), scale)));
        } else {
            store_i64(&batch.column[i], round_half_away(xs));
            store_i64(&batch.row[i], round_half_away(ys));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&batch.fx[i]), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&batch.fy[i]), _mm_setzero_si128());
        }
    }
    // The tail of fewer than four pixels (e.g. the last 2 of count 10), and every pixel when count
    // is below 4, is described one at a time.
    for (; i < count; ++i) {
        const double d = static_cast<double>(first + i);
        describe(m[0] * d + x0, m[3] * d + y0, bilinear, batch, i);
    }
}

// Reference nearest form: every pixel, inside or outside, goes through border_sample per channel,
// which applies the source's border rule to the saturated integer point.
void nearest_row_scalar(const remap::BorderedSource& source, const WideMatrix& m, std::uint64_t y,
                        std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const double dy = static_cast<double>(y);
    const double x0 = m[1] * dy + m[2];
    const double y0 = m[4] * dy + m[5];
    for (std::uint64_t i = 0; i < count; ++i, out += source.channels) {
        const double dx = static_cast<double>(first + i);
        const std::int64_t u = saturating_i64(std::round(m[0] * dx + x0));
        const std::int64_t v = saturating_i64(std::round(m[3] * dx + y0));
        for (std::uint64_t c = 0; c < source.channels; ++c) out[c] = bilinear::border_sample(source, u, v, c);
    }
}

__attribute__((target("avx2"))) void nearest_row_avx2(const remap::BorderedSource& source, const WideMatrix& m,
                                                      std::uint64_t y, std::uint64_t first, std::uint64_t count,
                                                      std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    // The source's size in bytes; it gates the vector path and bounds every gathered read.
    const std::uint64_t length = source.height * source.width * channels;
    std::uint64_t i = 0;
    // Below 4 bytes no 4-byte read fits, and from 2^31 bytes the offsets leave 32-bit lanes; in
    // either case i stays 0 and the final scalar call does the whole row.
    if (length >= 4 && length < GATHER_LIMIT) {
        const double dy = static_cast<double>(y);
        const __m256d m0 = _mm256_set1_pd(m[0]);
        const __m256d m3 = _mm256_set1_pd(m[3]);
        const __m256d row_x = _mm256_set1_pd(m[1] * dy + m[2]);
        const __m256d row_y = _mm256_set1_pd(m[4] * dy + m[5]);
        const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
        const __m256d four = _mm256_set1_pd(4.0);
        const __m256i width = _mm256_set1_epi32(static_cast<int>(source.width));
        const __m256i height = _mm256_set1_epi32(static_cast<int>(source.height));
        const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
        const bool mirrored = source.border == BorderMode::Reflect101;
        std::uint32_t fill_bytes = 0;
        // The first three fill bytes become one 32-bit lane value with a zero fourth byte, used
        // for the outside lanes of the gather.
        std::memcpy(&fill_bytes, source.fill.data(), 3);
        const __m256i fill = _mm256_set1_epi32(static_cast<int>(fill_bytes));
        for (; i + 8 <= count; i += 8) {
            const __m256d dx = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(first + i)), steps);
            const __m256d dx4 = _mm256_add_pd(dx, four);
            const __m256d xs0 = _mm256_add_pd(_mm256_mul_pd(m0, dx), row_x);
            const __m256d xs1 = _mm256_add_pd(_mm256_mul_pd(m0, dx4), row_x);
            const __m256d ys0 = _mm256_add_pd(_mm256_mul_pd(m3, dx), row_y);
            const __m256d ys1 = _mm256_add_pd(_mm256_mul_pd(m3, dx4), row_y);
            // A single lane out of the exact range sends all eight pixels of the step to the
            // scalar form, written at their place in out.
            if (!converts_exactly(xs0) || !converts_exactly(xs1) || !converts_exactly(ys0) || !converts_exactly(ys1)) {
                nearest_row_scalar(source, m, y, first + i, 8, out + i * channels);
                continue;
            }
            // Packs the rounded points as eight 32-bit lanes: pixels 0..3 from the dx group and
            // pixels 4..7 from the dx + 4 group.
            __m256i u = _mm256_setr_m128i(_mm256_cvttpd_epi32(round_half_away(xs0)),
                                          _mm256_cvttpd_epi32(round_half_away(xs1)));
            __m256i v = _mm256_setr_m128i(_mm256_cvttpd_epi32(round_half_away(ys0)),
                                          _mm256_cvttpd_epi32(round_half_away(ys1)));
            const __m256i inside =
                _mm256_and_si256(bilinear_avx2::inside_axis(u, width), bilinear_avx2::inside_axis(v, height));
            std::uint8_t* o = out + i * channels;
            if (mirrored) {
                // One reflection covers -(n - 1) .. 2n - 2; beyond it the scalar form.
                if (!_mm256_testc_si256(inside, _mm256_set1_epi32(-1))) {
                    if (!bilinear_avx2::once_reflectable(u, width) || !bilinear_avx2::once_reflectable(v, height)) {
                        nearest_row_scalar(source, m, y, first + i, 8, o);
                        continue;
                    }
                    // Reached only when some lane is outside; a step that lies fully inside keeps
                    // u and v unchanged.
                    u = bilinear_avx2::reflect_once(u, width);
                    v = bilinear_avx2::reflect_once(v, height);
                }
                const __m256i offsets = bilinear_avx2::offsets(u, v, row_bytes, channels);
                // reads_fit gets the 4-byte width of each lane's read, so a block whose last read
                // would pass byte length is sampled by the scalar form instead.
                if (!bilinear_avx2::reads_fit(offsets, length, 4)) {
                    nearest_row_scalar(source, m, y, first + i, 8, o);
                    continue;
                }
                bilinear_avx2::copy_pixels(source.data, channels, offsets, o);
            } else {
                // Outside lanes are masked to offset 0, which lies in the source because length is
                // at least 4; the inside mask and fill passed to copy_pixels decide what those
                // lanes write.
                const __m256i offsets = _mm256_and_si256(bilinear_avx2::offsets(u, v, row_bytes, channels), inside);
                if (!bilinear_avx2::reads_fit(offsets, length, 4)) {
                    nearest_row_scalar(source, m, y, first + i, 8, o);
                    continue;
                }
                bilinear_avx2::copy_pixels(source.data, channels, offsets, o, inside, fill);
            }
        }
    }
    // Covers the pixels after the last full block of eight, or the whole row when the vector path
    // was skipped; count - i may be 0.
    nearest_row_scalar(source, m, y, first + i, count - i, out + i * channels);
}

// Applies no border rule: the caller's guarantee keeps both rounded coordinates non-negative and
// in range, so the unsigned casts and the direct index address a real pixel.
void nearest_inside_scalar(const remap::BorderedSource& source, const WideMatrix& m, std::uint64_t y,
                           std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const double dy = static_cast<double>(y);
    const double x0 = m[1] * dy + m[2];
    const double y0 = m[4] * dy + m[5];
    for (std::uint64_t i = 0; i < count; ++i, out += channels) {
        const double dx = static_cast<double>(first + i);
        const auto u = static_cast<std::uint64_t>(saturating_i64(std::round(m[0] * dx + x0)));
        const auto v = static_cast<std::uint64_t>(saturating_i64(std::round(m[3] * dx + y0)));
        std::copy_n(source.data + (v * source.width + u) * channels, channels, out);
    }
}

namespace {

// The double just below one half. For v in (-0.5, 2^31 - 1) the sum
// v + BELOW_HALF, rounded, lies in [r, r + 1) with r = round-half-away(v),
// so its truncation is r (v + 0.5 would round 0.49999999999999994 up to one).
constexpr double BELOW_HALF = 0.49999999999999994;

__attribute__((target("avx2"), always_inline)) inline __m256i rounded_inside(__m256d low, __m256d high) {
    const __m256d bias = _mm256_set1_pd(BELOW_HALF);
    return _mm256_setr_m128i(_mm256_cvttpd_epi32(_mm256_add_pd(low, bias)),
                             _mm256_cvttpd_epi32(_mm256_add_pd(high, bias)));
}

}  // namespace

// Uses the same row constants and lane order as nearest_row_avx2, but makes no range or inside
// test, since the caller's guarantee bounds every coordinate.
__attribute__((target("avx2"))) void nearest_inside_avx2(const remap::BorderedSource& source, const WideMatrix& m,
                                                         std::uint64_t y, std::uint64_t first, std::uint64_t count,
                                                         std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t length = source.height * source.width * channels;
    // Runs shorter than one block go scalar, so count - 8 below never underflows.
    if (count < 8 || length < 4 || length >= GATHER_LIMIT) return nearest_inside_scalar(source, m, y, first, count, out);
    const double dy = static_cast<double>(y);
    const __m256d m0 = _mm256_set1_pd(m[0]);
    const __m256d m3 = _mm256_set1_pd(m[3]);
    const __m256d row_x = _mm256_set1_pd(m[1] * dy + m[2]);
    const __m256d row_y = _mm256_set1_pd(m[4] * dy + m[5]);
    const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d four = _mm256_set1_pd(4.0);
    const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
    // Worked: with count 13, blocks start at 0 and 8, the second is clamped to 5, and pixels 5..7
    // are written twice with identical bytes.
    for (std::uint64_t block = 0; block < count; block += 8) {
        // A last block of 1 .. 7 pixels is the run's last eight pixels again.
        const std::uint64_t i = std::min(block, count - 8);
        const __m256d dx = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(first + i)), steps);
        const __m256d dx4 = _mm256_add_pd(dx, four);
        // rounded_inside equals rounding half away from zero on this range: 2.5 becomes
        // 2.99999999999999994, which rounds to 3.0 and truncates to 3, while 2.4 gives 2.
        const __m256i u = rounded_inside(_mm256_add_pd(_mm256_mul_pd(m0, dx), row_x),
                                         _mm256_add_pd(_mm256_mul_pd(m0, dx4), row_x));
        const __m256i v = rounded_inside(_mm256_add_pd(_mm256_mul_pd(m3, dx), row_y),
                                         _mm256_add_pd(_mm256_mul_pd(m3, dx4), row_y));
        const __m256i offsets = bilinear_avx2::offsets(u, v, row_bytes, channels);
        std::uint8_t* o = out + i * channels;
        // Only the read bound is checked here; a failing block is sampled by the scalar form at
        // the same eight positions.
        if (!bilinear_avx2::reads_fit(offsets, length, 4)) {
            nearest_inside_scalar(source, m, y, first + i, 8, o);
            continue;
        }
        bilinear_avx2::copy_pixels(source.data, channels, offsets, o);
    }
}

// Interior bilinear loop: positions advance by the integer steps with no floating-point work per
// pixel, and only the right and lower taps are clamped, because the run's contract keeps ix and iy
// in range.
void bilinear_scalar(const remap::BorderedSource& source, const Q16Run& run, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t row_bytes = source.width * channels;
    const std::uint64_t last_column = source.width - 1;
    const std::uint64_t last_row = source.height - 1;
    std::int64_t px = run.x_q16;
    std::int64_t py = run.y_q16;
    for (std::uint64_t k = 0; k < run.count; ++k, out += channels) {
        // Worked: x_q16 = 0x28000 (2.5) gives ix 2 and fx = 0x280 & 255 = 128, an even blend of
        // columns 2 and 3.
        const auto ix = static_cast<std::uint64_t>(px >> 16);
        const auto iy = static_cast<std::uint64_t>(py >> 16);
        const auto fx = static_cast<std::uint32_t>((px >> 8) & 255);
        const auto fy = static_cast<std::uint32_t>((py >> 8) & 255);
        // On the last column both horizontal taps are the same pixel, so the blend returns that
        // column; the lower tap on the last row works the same way.
        const std::uint64_t right = std::min(ix + 1, last_column) * channels;
        const std::uint64_t left = ix * channels;
        const std::uint8_t* upper = source.data + iy * row_bytes;
        const std::uint8_t* lower = source.data + std::min(iy + 1, last_row) * row_bytes;
        bilinear::bilinear_channels(upper + left, upper + right, lower + left, lower + right, fx, fy, channels, out);
        px += run.step_x;
        py += run.step_y;
    }
}

namespace {

// Positions x >> 8 (which fit 32 bits for 0 <= x < 2^40) of eight pixels
// whose 16.16 positions lie in the 64-bit lanes of `even` (pixels 0, 1, 4, 5)
// and `odd` (pixels 2, 3, 6, 7), as lanes 0..7: one in-half shuffle picks
// the low dwords.
__attribute__((target("avx2"))) inline __m256i q8_lanes(__m256i even, __m256i odd) {
    // Shuffle control 0x88 takes elements 0 and 2 of each operand in each 128-bit half, which are
    // the low dwords of the 64-bit lanes, first from even and then from odd.
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(_mm256_srli_epi64(even, 8)),
                                                 _mm256_castsi256_ps(_mm256_srli_epi64(odd, 8)), 0x88));
}

}  // namespace

// Produces the same integers as bilinear_scalar: lanes hold 64-bit 16.16 positions, q8_lanes
// narrows them to x >> 8, and the column and weight come from that.
__attribute__((target("avx2"))) void bilinear_avx2(const remap::BorderedSource& source, const Q16Run& run,
                                                   std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t length = source.height * source.width * channels;
    std::uint64_t done = 0;
    // The minimum of 8 bytes matches the 8-byte width checked by reads_fit below; when the gate
    // fails, done stays 0 and the scalar loop takes the whole run.
    if (length >= 8 && length < GATHER_LIMIT) {
        const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
        const __m256i last_column = _mm256_set1_epi32(static_cast<int>(source.width - 1));
        const __m256i last_row = _mm256_set1_epi32(static_cast<int>(source.height - 1));
        const __m256i byte = _mm256_set1_epi32(255);
        const __m256i one = _mm256_set1_epi32(1);
        // Positions of pixels k = (0, 1, 4, 5) and (2, 3, 6, 7) of the block,
        // advanced by eight steps per block. The offsets k * step are taken
        // modulo 2^64, as the lane additions are: a product may leave the
        // 64-bit range (a run shorter than a block, with a huge step), but
        // every position the blocks read lies within the run, which the
        // caller keeps in range, so the wrapped sums are exact there.
        const auto times = [](std::int64_t step, std::uint64_t k) {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(step) * k);
        };
        const std::int64_t sx = run.step_x;
        const std::int64_t sy = run.step_y;
        __m256i x_even = _mm256_add_epi64(_mm256_set1_epi64x(run.x_q16),
                                          _mm256_setr_epi64x(0, sx, times(sx, 4), times(sx, 5)));
        __m256i x_odd = _mm256_add_epi64(_mm256_set1_epi64x(run.x_q16),
                                         _mm256_setr_epi64x(times(sx, 2), times(sx, 3), times(sx, 6), times(sx, 7)));
        __m256i y_even = _mm256_add_epi64(_mm256_set1_epi64x(run.y_q16),
                                          _mm256_setr_epi64x(0, sy, times(sy, 4), times(sy, 5)));
        __m256i y_odd = _mm256_add_epi64(_mm256_set1_epi64x(run.y_q16),
                                         _mm256_setr_epi64x(times(sy, 2), times(sy, 3), times(sy, 6), times(sy, 7)));
        const __m256i block_x = _mm256_set1_epi64x(times(sx, 8));
        const __m256i block_y = _mm256_set1_epi64x(times(sy, 8));
        // Blocks are planned a run at a time before any is sampled, so that
        // the tap reads of a run do not wait on each block's positions.
        constexpr std::uint64_t PLANNED = 8;
        bilinear_avx2::Taps planned[PLANNED];
        bool stopped = false;
        // Each outer round plans up to PLANNED full blocks and then samples them; once stopped is
        // set, the vector part ends for the rest of the run.
        while (!stopped && done + 8 <= run.count) {
            std::uint64_t n = 0;
            // Only full blocks are planned: with count 20 and done 0, n reaches 2, and pixels
            // 16..19 go to the scalar tail.
            for (; n < PLANNED && done + 8 * (n + 1) <= run.count; ++n) {
                const __m256i qx = q8_lanes(x_even, x_odd);
                const __m256i qy = q8_lanes(y_even, y_odd);
                // qx >> 8 is x >> 16, the integer column, and qx & 255 is the scalar's fx, so both
                // forms use identical taps and weights.
                const __m256i ix = _mm256_srli_epi32(qx, 8);
                const __m256i iy = _mm256_srli_epi32(qy, 8);
                // A pixel on the last column has both its taps there (clamped):
                // not two adjacent samples, so the block goes to the scalar form.
                const __m256i on_last_column = _mm256_cmpeq_epi32(ix, last_column);
                // The unsigned min clamps the lower row as min(iy + 1, last_row) does in the
                // scalar form.
                const __m256i lower_row = _mm256_min_epu32(_mm256_add_epi32(iy, one), last_row);
                const __m256i lower = bilinear_avx2::offsets(ix, lower_row, row_bytes, channels);
                const __m256i upper = bilinear_avx2::offsets(ix, iy, row_bytes, channels);
                // Because lower_row is at least iy, the larger offset bounds both rows' reads.
                // Blocks planned before a failing one are still combined below; the failing block
                // and everything after it go to the scalar tail.
                if (!_mm256_testz_si256(on_last_column, on_last_column) ||
                    !bilinear_avx2::reads_fit(_mm256_max_epu32(upper, lower), length, 8)) {
                    stopped = true;
                    break;
                }
                // Taps holds both row offsets and the two 8-bit weights; the positions then
                // advance by eight steps for the next block.
                planned[n] = {upper, lower, _mm256_and_si256(qx, byte), _mm256_and_si256(qy, byte)};
                x_even = _mm256_add_epi64(x_even, block_x);
                x_odd = _mm256_add_epi64(x_odd, block_x);
                y_even = _mm256_add_epi64(y_even, block_y);
                y_odd = _mm256_add_epi64(y_odd, block_y);
            }
            // done advances only over combined blocks, so it always marks the first pixel not yet
            // written.
            for (std::uint64_t b = 0; b < n; ++b, done += 8) {
                bilinear_avx2::combine(source.data, channels, planned[b], out + done * channels);
            }
        }
    }
    // The scalar tail resumes at pixel done, e.g. done 16 starts at x_q16 + 16 step_x; the run's
    // contract keeps these products from overflowing.
    const auto steps = static_cast<std::int64_t>(done);
    const Q16Run rest{run.x_q16 + steps * run.step_x, run.y_q16 + steps * run.step_y, run.step_x, run.step_y,
                      run.count - done};
    // When done equals count, the tail has count 0 and writes nothing.
    bilinear_scalar(source, rest, out + done * channels);
}

}  // namespace tessalumen::kernels::affine
