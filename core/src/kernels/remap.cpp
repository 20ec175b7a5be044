/*
 * Maps every output pixel back to a source coordinate and writes the sample found there. The
 * coordinate comes from an affine matrix, a perspective matrix or separate column and row maps,
 * and the sample is the nearest pixel or a bilinear blend. PixelWriter applies the border rule for
 * single pixels: Reflect101 folds coordinates back into the source, and any other mode writes the
 * fill. Each perspective row has a scalar form and an AVX2 form. The AVX2 form works on blocks of
 * eight columns and hands any block it cannot take whole to the scalar form. The axis maps are
 * prepared once per axis with prepare_nearest_axis, resolve_axis or prepare_bilinear_axis, and the
 * row loops then only look the results up.
 */
#include "kernels/remap.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/bilinear.h"
#include "kernels/bilinear_avx2.h"
#include "kernels/border.h"
#include "numeric.h"
#include "workspace.h"

namespace tessalumen::kernels::remap {

// Perspective denominators smaller than this in magnitude map to the fill.
constexpr float PERSPECTIVE_MIN_DENOMINATOR = 1e-8f;

namespace {

// Copies the source pixel at (u, v) under the border rule.
class PixelWriter {
public:
    // Keeps a reference to the source, so the source must outlive the writer.
    explicit PixelWriter(const BorderedSource& source) : source_(source) {}

    // Writes `channels` bytes to `out`, either copied from the source or taken from the fill.
    void copy(std::int64_t u, std::int64_t v, std::uint8_t* out) const {
        const std::uint64_t width = source_.width;
        const std::uint64_t height = source_.height;
        std::uint64_t column = 0;
        std::uint64_t row = 0;
        // Under Reflect101 a pixel never takes the fill. Under every other border mode the fill is
        // written as soon as either coordinate lies off the source.
        if (source_.border == BorderMode::Reflect101) {
            column = border::reflect101(u, width);
            row = border::reflect101(v, height);
        } else if (u < 0 || v < 0 || static_cast<std::uint64_t>(u) >= width ||
                   static_cast<std::uint64_t>(v) >= height) {
            fill(out);
            return;
        } else {
            column = static_cast<std::uint64_t>(u);
            row = static_cast<std::uint64_t>(v);
        }
        // Pixels are packed row by row with no padding. Example: width 4, 3 channels, column 2,
        // row 1 gives (1*4 + 2)*3 = byte 18.
        const std::uint8_t* pixel = source_.data + (row * width + column) * source_.channels;
        for (std::uint64_t c = 0; c < source_.channels; ++c) out[c] = pixel[c];
    }

    // Writes one fill byte per channel, so `source.fill` must hold at least `channels` bytes.
    void fill(std::uint8_t* out) const {
        for (std::uint64_t c = 0; c < source_.channels; ++c) out[c] = source_.fill[c];
    }

private:
    const BorderedSource& source_;
};

}  // namespace

// The output has the source's size and layout. Output pixel (x, y) reads the source at (round(m0 x
// + m1 y + m2), round(m3 x + m4 y + m5)), worked in double. Example: matrix {1, 0, 2, 0, 1, 0}
// makes x = 3 read column 5 of the same row.
void nearest_affine(const BorderedSource& source, const std::array<float, 6>& matrix, std::uint8_t* output) {
    const PixelWriter writer(source);
    const double m0 = matrix[0], m1 = matrix[1], m2 = matrix[2];
    const double m3 = matrix[3], m4 = matrix[4], m5 = matrix[5];
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const double dy = static_cast<double>(y);
        // The y terms are worked out once per row, so each pixel only adds its own x term.
        const double row_u = m1 * dy + m2;
        const double row_v = m4 * dy + m5;
        for (std::uint64_t x = 0; x < source.width; ++x, out += source.channels) {
            const double dx = static_cast<double>(x);
            // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
            writer.copy(saturating_i64(std::round(m0 * dx + row_u)), saturating_i64(std::round(m3 * dx + row_v)),
                        out);
        }
    }
}

// Works in float with the same grouping of sums as describe_perspective and
// perspective_nearest_row_scalar, so all three round alike for a given pixel.
void nearest_perspective(const BorderedSource& source, const std::array<float, 9>& m, std::uint8_t* output) {
    const PixelWriter writer(source);
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const float fy = static_cast<float>(y);
        const float by = m[1] * fy;
        const float ey = m[4] * fy;
        const float hy = m[7] * fy;
        for (std::uint64_t x = 0; x < source.width; ++x, out += source.channels) {
            const float fx = static_cast<float>(x);
            const float denominator = (m[6] * fx + hy) + m[8];
            // NaN and infinities fail isfinite, and a denominator this small would blow the
            // quotient up, so each of these takes the fill.
            if (!std::isfinite(denominator) || std::fabs(denominator) < PERSPECTIVE_MIN_DENOMINATOR) {
                writer.fill(out);
                continue;
            }
            const float sx = ((m[0] * fx + by) + m[2]) / denominator;
            const float sy = ((m[3] * fx + ey) + m[5]) / denominator;
            // Even with a usable denominator the quotient can overflow, or be NaN when the
            // numerator is, so it is checked again.
            if (!std::isfinite(sx) || !std::isfinite(sy)) {
                writer.fill(out);
                continue;
            }
            // roundf also rounds halves away from zero, which round_half_away copies in the AVX2
            // rows.
            writer.copy(saturating_i64(roundf(sx)), saturating_i64(roundf(sy)), out);
        }
    }
}

// `indices` must have room for map.size() entries. Each entry is the rounded map value, left
// unresolved so that copy applies the border rule later.
void prepare_nearest_axis(std::span<const float> map, std::int64_t* indices) {
    for (std::size_t i = 0; i < map.size(); ++i) indices[i] = saturating_i64(roundf(map[i]));
}

// columns[x] serves every row and rows[y] every column. Both arrays hold raw indices, which go
// through the full border rule for each pixel.
void nearest_axes(const BorderedSource& source, const std::int64_t* columns, const std::int64_t* rows,
                  std::uint8_t* output) {
    const PixelWriter writer(source);
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        for (std::uint64_t x = 0; x < source.width; ++x, out += source.channels) writer.copy(columns[x], rows[y], out);
    }
}

}  // namespace tessalumen::kernels::remap

namespace tessalumen::kernels::remap {
namespace {

// Any value smaller than this in magnitude converts to a 32-bit integer without overflow, and so
// does its floor or rounding.
constexpr float I32_SAFE = 2147483520.0f;  // the largest f32 below 2^31 - 1
// Sources below this length address every byte with a signed 32-bit offset.
constexpr std::uint64_t GATHER_LIMIT = std::uint64_t{1} << 31;

// Returns the blend weight of v past `whole` in 256ths: floor((v - whole) * 256), clamped to
// 0..255. Example: v = 2.75, whole = 2 gives 192. The `!(f > 0)` test also sends NaN to 0.
std::int32_t float_fraction(float v, std::int64_t whole) {
    const float f = std::floor((v - static_cast<float>(whole)) * 256.0f);
    if (!(f > 0.0f)) return 0;
    return f >= 255.0f ? 255 : static_cast<std::int32_t>(f);
}

void describe_point(float sx, float sy, bool bilinear, DescriptorBatch& batch, std::uint64_t i) {
    if (bilinear) {
        const std::int64_t x0 = saturating_i64(std::floor(sx));
        const std::int64_t y0 = saturating_i64(std::floor(sy));
        batch.kind[i] = DescriptorKind::Bilinear;
        batch.column[i] = x0;
        batch.row[i] = y0;
        batch.fx[i] = float_fraction(sx, x0);
        batch.fy[i] = float_fraction(sy, y0);
    } else {
        batch.kind[i] = DescriptorKind::Nearest;
        batch.column[i] = saturating_i64(roundf(sx));
        batch.row[i] = saturating_i64(roundf(sy));
        batch.fx[i] = 0;
        batch.fy[i] = 0;
    }
}

// Coordinates and weights are zeroed so that every entry of the batch is defined. Readers go by
// `kind` and give Invalid pixels the fill.
void describe_invalid(DescriptorBatch& batch, std::uint64_t i) {
    batch.kind[i] = DescriptorKind::Invalid;
    batch.column[i] = 0;
    batch.row[i] = 0;
    batch.fx[i] = 0;
    batch.fy[i] = 0;
}

// One pixel of the perspective map; by, ey and hy are the row's products.
void describe_perspective(const std::array<float, 9>& m, float fx, float by, float ey, float hy, bool bilinear,
                          DescriptorBatch& batch, std::uint64_t i) {
    // Same checks and grouping as nearest_perspective, so that a pixel is found Invalid exactly
    // where the nearest loops write the fill.
    const float denominator = (m[6] * fx + hy) + m[8];
    if (!std::isfinite(denominator) || std::fabs(denominator) < PERSPECTIVE_MIN_DENOMINATOR) {
        return describe_invalid(batch, i);
    }
    const float sx = ((m[0] * fx + by) + m[2]) / denominator;
    const float sy = ((m[3] * fx + ey) + m[5]) / denominator;
    if (!std::isfinite(sx) || !std::isfinite(sy)) return describe_invalid(batch, i);
    describe_point(sx, sy, bilinear, batch, i);
}

}  // namespace

// Writes batch entries 0 .. count-1 for columns first .. first+count-1 of row y. The batch must
// hold `count` entries; perspective_bilinear_row_scalar keeps count at or below BATCH.
void perspective_descriptors_scalar(const std::array<float, 9>& m, std::uint64_t y, std::uint64_t first,
                                    std::uint64_t count, bool bilinear, DescriptorBatch& batch) {
    const float fy = static_cast<float>(y);
    // The y products are formed once per row, just as nearest_perspective does, so the sums match
    // it bit for bit.
    const float by = m[1] * fy;
    const float ey = m[4] * fy;
    const float hy = m[7] * fy;
    for (std::uint64_t i = 0; i < count; ++i) {
        describe_perspective(m, static_cast<float>(first + i), by, ey, hy, bilinear, batch, i);
    }
}

namespace {

// -0.0f has only the sign bit set, so andnot clears the sign and keeps the rest: the absolute
// value.
__attribute__((target("avx2"))) inline __m256 magnitude(__m256 v) {
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

// Round half away from zero: trunc, plus the sign when the dropped part is at
// least one half (exact below 2^23; above, v is whole).
__attribute__((target("avx2"))) inline __m256 round_half_away(__m256 v) {
    // Example: v = -2.5 gives whole -2, dropped 0.5, carry -1, result -3. v = 2.4 gives dropped
    // 0.4, no carry, result 2.
    const __m256 whole = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 dropped = magnitude(_mm256_sub_ps(v, whole));
    const __m256 carry = _mm256_and_ps(_mm256_cmp_ps(dropped, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                       _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(v, _mm256_set1_ps(-0.0f))));
    return _mm256_add_ps(whole, carry);
}

// Eight 32-bit lanes, zeroed where `keep` is clear, stored as eight signed 64-bit values.
__attribute__((target("avx2"))) inline void store_i64(std::int64_t* out, __m256i lanes, __m256i keep) {
    // Lanes cleared in `keep` store 0, the same as describe_invalid writes.
    const __m256i kept = _mm256_and_si256(lanes, keep);
    // Lanes 0..3 are sign-extended into out[0..3] and lanes 4..7 into out[4..7], with unaligned
    // stores, so `out` needs eight entries.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(kept)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_cvtepi32_epi64(_mm256_extracti128_si256(kept, 1)));
}

// Columns from here on are left to the scalar form, so that the lanes below
// can be formed from 32-bit integers.
constexpr std::uint64_t LANE_COLUMN_LIMIT = std::uint64_t{1} << 31;

// The columns first .. first + 7 in f32, each rounded from its own integer as
// the scalar form converts it (first + 8 <= LANE_COLUMN_LIMIT). Adding the
// lane to f32(first) instead would round differently from 2^27 on.
__attribute__((target("avx2"))) inline __m256 column_lanes(std::uint64_t first) {
    // Since first + 8 <= 2^31, the int cast and the lane sums stay positive in 32 bits.
    // cvtepi32_ps then rounds each integer to the nearest float, as static_cast<float> does in the
    // scalar form.
    return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// Lane-wise float_fraction. max_ps returns its second operand when either operand is NaN, so a NaN
// weight becomes 0 here too, and min then caps it at 255.
__attribute__((target("avx2"))) inline __m256i fraction(__m256 v, __m256 whole) {
    const __m256 f = _mm256_floor_ps(_mm256_mul_ps(_mm256_sub_ps(v, whole), _mm256_set1_ps(256.0f)));
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

}  // namespace

// Fills the same entries as perspective_descriptors_scalar, eight columns per step. Any block with
// a valid but oversized coordinate, and the columns left over, go through describe_perspective one
// by one.
__attribute__((target("avx2"))) void perspective_descriptors_avx2(const std::array<float, 9>& m, std::uint64_t y,
                                                                  std::uint64_t first, std::uint64_t count,
                                                                  bool bilinear, DescriptorBatch& batch) {
    const float fy = static_cast<float>(y);
    const float by = m[1] * fy;
    const float ey = m[4] * fy;
    const float hy = m[7] * fy;
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const DescriptorKind kind = bilinear ? DescriptorKind::Bilinear : DescriptorKind::Nearest;
    std::uint64_t i = 0;
    // Full blocks only, and only while every column in the block fits the 32-bit lanes of
    // column_lanes.
    for (; i + 8 <= count && first + i + 8 <= LANE_COLUMN_LIMIT; i += 8) {
        const __m256 xs = column_lanes(first + i);
        const __m256 denominator =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[6]), xs), _mm256_set1_ps(hy)),
                          _mm256_set1_ps(m[8]));
        const __m256 abs_d = magnitude(denominator);
        // Ordered compares are false on NaN, so NaN lanes drop out just as they fail isfinite in
        // the scalar form.
        __m256 valid = _mm256_and_ps(_mm256_cmp_ps(abs_d, infinity, _CMP_LT_OQ),
                                     _mm256_cmp_ps(abs_d, _mm256_set1_ps(PERSPECTIVE_MIN_DENOMINATOR), _CMP_GE_OQ));
        const __m256 sx = _mm256_div_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), xs), _mm256_set1_ps(by)),
                          _mm256_set1_ps(m[2])),
            denominator);
        const __m256 sy = _mm256_div_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[3]), xs), _mm256_set1_ps(ey)),
                          _mm256_set1_ps(m[5])),
            denominator);
        // Lanes whose quotient overflowed or is NaN are invalid, as at the second check of
        // describe_perspective.
        valid = _mm256_and_ps(valid, _mm256_and_ps(_mm256_cmp_ps(magnitude(sx), infinity, _CMP_LT_OQ),
                                                   _mm256_cmp_ps(magnitude(sy), infinity, _CMP_LT_OQ)));
        // Only valid lanes must be small. Invalid lanes are masked to zero later, so their
        // converted values never matter.
        const __m256 small = _mm256_and_ps(_mm256_cmp_ps(magnitude(sx), _mm256_set1_ps(I32_SAFE), _CMP_LT_OQ),
                                           _mm256_cmp_ps(magnitude(sy), _mm256_set1_ps(I32_SAFE), _CMP_LT_OQ));
        const int valid_bits = _mm256_movemask_ps(valid);
        // One valid lane too large for int32 is enough to send the whole block through the scalar
        // path, where saturating_i64 takes the full 64-bit range.
        if ((_mm256_movemask_ps(small) & valid_bits) != valid_bits) {
            for (std::uint64_t k = i; k < i + 8; ++k) {
                describe_perspective(m, static_cast<float>(first + k), by, ey, hy, bilinear, batch, k);
            }
            continue;
        }
        const __m256i keep = _mm256_castps_si256(valid);
        if (bilinear) {
            // Flooring first makes the truncating conversion exact and gives floor, not truncation
            // toward zero, for negative coordinates.
            const __m256 whole_x = _mm256_floor_ps(sx);
            const __m256 whole_y = _mm256_floor_ps(sy);
            store_i64(&batch.column[i], _mm256_cvttps_epi32(whole_x), keep);
            store_i64(&batch.row[i], _mm256_cvttps_epi32(whole_y), keep);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&batch.fx[i]),
                                _mm256_and_si256(fraction(sx, whole_x), keep));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&batch.fy[i]),
                                _mm256_and_si256(fraction(sy, whole_y), keep));
        } else {
            // Rounding half away from zero before truncating matches roundf in describe_point.
            store_i64(&batch.column[i], _mm256_cvttps_epi32(round_half_away(sx)), keep);
            store_i64(&batch.row[i], _mm256_cvttps_epi32(round_half_away(sy)), keep);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&batch.fx[i]), _mm256_setzero_si256());
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&batch.fy[i]), _mm256_setzero_si256());
        }
        // Bit k of valid_bits gives the kind of lane k. The coordinates of invalid lanes were
        // already zeroed through `keep`.
        for (std::uint64_t k = 0; k < 8; ++k) {
            batch.kind[i + k] = (valid_bits >> k) & 1 ? kind : DescriptorKind::Invalid;
        }
    }
    // Leftover columns, and everything past LANE_COLUMN_LIMIT, are described one at a time.
    for (; i < count; ++i) describe_perspective(m, static_cast<float>(first + i), by, ey, hy, bilinear, batch, i);
}

// Writes `count` pixels of output row y for columns first .. first+count-1, with the same
// arithmetic as nearest_perspective. The AVX2 row falls back to it for whole blocks and for its
// tail.
void perspective_nearest_row_scalar(const BorderedSource& source, const std::array<float, 9>& m, std::uint64_t y,
                                    std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const PixelWriter writer(source);
    const float fy = static_cast<float>(y);
    const float by = m[1] * fy;
    const float ey = m[4] * fy;
    const float hy = m[7] * fy;
    for (std::uint64_t i = 0; i < count; ++i, out += source.channels) {
        const float fx = static_cast<float>(first + i);
        const float denominator = (m[6] * fx + hy) + m[8];
        if (!std::isfinite(denominator) || std::fabs(denominator) < PERSPECTIVE_MIN_DENOMINATOR) {
            writer.fill(out);
            continue;
        }
        const float sx = ((m[0] * fx + by) + m[2]) / denominator;
        const float sy = ((m[3] * fx + ey) + m[5]) / denominator;
        if (!std::isfinite(sx) || !std::isfinite(sy)) {
            writer.fill(out);
            continue;
        }
        writer.copy(saturating_i64(roundf(sx)), saturating_i64(roundf(sy)), out);
    }
}

// Produces the same pixels as perspective_nearest_row_scalar. Gathers use signed 32-bit byte
// offsets, so the block loop runs only on sources of at least 4 and under GATHER_LIMIT bytes;
// other sources go wholly to the scalar form.
__attribute__((target("avx2"))) void perspective_nearest_row_avx2(const BorderedSource& source,
                                                                  const std::array<float, 9>& m, std::uint64_t y,
                                                                  std::uint64_t first, std::uint64_t count,
                                                                  std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t length = source.height * source.width * channels;
    std::uint64_t i = 0;
    if (length >= 4 && length < GATHER_LIMIT) {
        const float fy = static_cast<float>(y);
        const __m256 by = _mm256_set1_ps(m[1] * fy);
        const __m256 ey = _mm256_set1_ps(m[4] * fy);
        const __m256 hy = _mm256_set1_ps(m[7] * fy);
        const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        // length < 2^31 with every dimension nonzero keeps width, height and row bytes within int
        // range.
        const __m256i width = _mm256_set1_epi32(static_cast<int>(source.width));
        const __m256i height = _mm256_set1_epi32(static_cast<int>(source.height));
        const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
        const bool mirrored = source.border == BorderMode::Reflect101;
        std::uint32_t fill_bytes = 0;
        // The first three fill bytes go into the low three bytes of each lane, fill[0] lowest
        // since x86 is little-endian.
        std::memcpy(&fill_bytes, source.fill.data(), 3);
        const __m256i fill = _mm256_set1_epi32(static_cast<int>(fill_bytes));
        for (; i + 8 <= count; i += 8) {
            std::uint8_t* o = out + i * channels;
            const __m256 xs = column_lanes(first + i);
            const __m256 denominator =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[6]), xs), hy), _mm256_set1_ps(m[8]));
            const __m256 abs_d = magnitude(denominator);
            __m256 valid = _mm256_and_ps(_mm256_cmp_ps(abs_d, infinity, _CMP_LT_OQ),
                                         _mm256_cmp_ps(abs_d, _mm256_set1_ps(PERSPECTIVE_MIN_DENOMINATOR), _CMP_GE_OQ));
            const __m256 sx = _mm256_div_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), xs), by), _mm256_set1_ps(m[2])),
                denominator);
            const __m256 sy = _mm256_div_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[3]), xs), ey), _mm256_set1_ps(m[5])),
                denominator);
            valid = _mm256_and_ps(valid, _mm256_and_ps(_mm256_cmp_ps(magnitude(sx), infinity, _CMP_LT_OQ),
                                                       _mm256_cmp_ps(magnitude(sy), infinity, _CMP_LT_OQ)));
            const __m256 small = _mm256_and_ps(_mm256_cmp_ps(magnitude(sx), _mm256_set1_ps(I32_SAFE), _CMP_LT_OQ),
                                               _mm256_cmp_ps(magnitude(sy), _mm256_set1_ps(I32_SAFE), _CMP_LT_OQ));
            const int valid_bits = _mm256_movemask_ps(valid);
            // As in perspective_descriptors_avx2, one valid lane beyond int32 range sends the
            // block to the scalar form.
            if ((_mm256_movemask_ps(small) & valid_bits) != valid_bits) {
                perspective_nearest_row_scalar(source, m, y, first + i, 8, o);
                continue;
            }
            const __m256i kept = _mm256_castps_si256(valid);
            // Invalid lanes are zeroed here, so their coordinates cannot disturb the inside and
            // offset tests.
            __m256i u = _mm256_and_si256(_mm256_cvttps_epi32(round_half_away(sx)), kept);
            __m256i v = _mm256_and_si256(_mm256_cvttps_epi32(round_half_away(sy)), kept);
            const __m256i inside =
                _mm256_and_si256(bilinear_avx2::inside_axis(u, width), bilinear_avx2::inside_axis(v, height));
            // Only lanes that are both valid and inside read the source. copy_pixels is given
            // `fill` for the others.
            __m256i read = _mm256_and_si256(kept, inside);
            // Under Reflect101 a lane outside the source is reflected with reflect_once if every
            // lane allows that. All valid lanes then read the source, and otherwise the block goes
            // scalar.
            if (mirrored && !_mm256_testc_si256(inside, _mm256_set1_epi32(-1))) {
                if (!bilinear_avx2::once_reflectable(u, width) || !bilinear_avx2::once_reflectable(v, height)) {
                    perspective_nearest_row_scalar(source, m, y, first + i, 8, o);
                    continue;
                }
                u = bilinear_avx2::reflect_once(u, width);
                v = bilinear_avx2::reflect_once(v, height);
                read = kept;
            }
            // Offsets of lanes that do not read are zeroed, so reads_fit only judges real reads.
            const __m256i offsets = _mm256_and_si256(bilinear_avx2::offsets(u, v, row_bytes, channels), read);
            // Any read that would run past `length` sends the block to the scalar form.
            if (!bilinear_avx2::reads_fit(offsets, length, 4)) {
                perspective_nearest_row_scalar(source, m, y, first + i, 8, o);
                continue;
            }
            bilinear_avx2::copy_pixels(source.data, channels, offsets, o, read, fill);
        }
    }
    perspective_nearest_row_scalar(source, m, y, first + i, count - i, out + i * channels);
}

// Pixels are handled in batches of at most BATCH from one reused descriptor batch. An Invalid
// pixel gets the fill, a pixel with all four taps inside is blended directly, and the rest go
// through bilinear_border.
void perspective_bilinear_row_scalar(const BorderedSource& source, const std::array<float, 9>& m, std::uint64_t y,
                                     std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t row_bytes = source.width * channels;
    DescriptorBatch batch;
    for (std::uint64_t done = 0; done < count; done += DescriptorBatch::BATCH) {
        const std::uint64_t n = std::min(DescriptorBatch::BATCH, count - done);
        perspective_descriptors_scalar(m, y, first + done, n, true, batch);
        for (std::uint64_t i = 0; i < n; ++i, out += channels) {
            const auto fx = static_cast<std::uint32_t>(batch.fx[i]);
            const auto fy = static_cast<std::uint32_t>(batch.fy[i]);
            if (batch.kind[i] == DescriptorKind::Invalid) {
                for (std::uint64_t c = 0; c < channels; ++c) out[c] = source.fill[c];
            } else if (bilinear::taps_inside(batch.column[i], batch.row[i], source.height, source.width)) {
                const std::uint8_t* p00 = source.data + static_cast<std::uint64_t>(batch.row[i]) * row_bytes +
                                          static_cast<std::uint64_t>(batch.column[i]) * channels;
                bilinear::bilinear_channels(p00, p00 + channels, p00 + row_bytes, p00 + row_bytes + channels, fx, fy,
                                            channels, out);
            } else {
                bilinear::bilinear_border(source, batch.column[i], fx, batch.row[i], fy, out);
            }
        }
    }
}

namespace {

// One block of eight pixels of a perspective row, planned before any of its
// taps is read so that the reads of a run of blocks do not wait on the
// divisions of each: the tap offsets (lanes with a tap outside the source
// read pixel 0), the columns, rows and fractions, the lanes with a tap
// outside (`outside`) and those whose four taps all miss a constant-border
// source (`missing`). `scalar` blocks go whole to the scalar form.
struct PerspectiveBlock {
    // lower is upper + row_bytes, the second row of taps. columns and rows hold the floor of each
    // lane.
    __m256i upper, lower, columns, rows, fx, fy;
    // Lane masks: bit k stands for lane k.
    int outside, missing;
    // Set when plan gave up, so the block goes whole to perspective_bilinear_row_scalar.
    bool scalar;
};

// Up to eight blocks, so 64 pixels, are planned before any of them is written.
constexpr std::uint64_t PLANNED_BLOCKS = 8;

}  // namespace

// Produces the same pixels as perspective_bilinear_row_scalar. It runs blocks only on sources of
// at least 8 and under GATHER_LIMIT bytes, plans runs of blocks, then blends each block, and sends
// any remaining columns to the scalar form.
__attribute__((target("avx2"))) void perspective_bilinear_row_avx2(const BorderedSource& source,
                                                                   const std::array<float, 9>& m, std::uint64_t y,
                                                                   std::uint64_t first, std::uint64_t count,
                                                                   std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t length = source.height * source.width * channels;
    std::uint64_t i = 0;
    if (length >= 8 && length < GATHER_LIMIT) {
        const float fy = static_cast<float>(y);
        const __m256 by = _mm256_set1_ps(m[1] * fy);
        const __m256 ey = _mm256_set1_ps(m[4] * fy);
        const __m256 hy = _mm256_set1_ps(m[7] * fy);
        const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        // Taps inside: 0 <= x0 < width - 1 and 0 <= y0 < height - 1.
        const __m256i last_column = _mm256_set1_epi32(static_cast<int>(source.width - 1));
        const __m256i last_row = _mm256_set1_epi32(static_cast<int>(source.height - 1));
        const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
        const bool mirrored = source.border == BorderMode::Reflect101;
        const PixelWriter writer(source);
        const auto plan = [&](std::uint64_t at, PerspectiveBlock& block) __attribute__((target("avx2"))) {
            // Set first, so that every early return below leaves the block to the scalar form.
            block.scalar = true;
            const __m256 xs = column_lanes(first + at);
            const __m256 denominator =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[6]), xs), hy), _mm256_set1_ps(m[8]));
            const __m256 abs_d = magnitude(denominator);
            const __m256 sx = _mm256_div_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), xs), by), _mm256_set1_ps(m[2])),
                denominator);
            const __m256 sy = _mm256_div_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[3]), xs), ey), _mm256_set1_ps(m[5])),
                denominator);
            // Valid, and small enough for 32-bit lanes (an ordered compare fails on NaN).
            const __m256 usable = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(abs_d, infinity, _CMP_LT_OQ),
                              _mm256_cmp_ps(abs_d, _mm256_set1_ps(PERSPECTIVE_MIN_DENOMINATOR), _CMP_GE_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(magnitude(sx), _mm256_set1_ps(I32_SAFE), _CMP_LT_OQ),
                              _mm256_cmp_ps(magnitude(sy), _mm256_set1_ps(I32_SAFE), _CMP_LT_OQ)));
            // Unlike the nearest row, any invalid lane sends the block scalar, where it becomes
            // the fill.
            if (_mm256_movemask_ps(usable) != 0xff) return;
            const __m256 whole_x = _mm256_floor_ps(sx);
            const __m256 whole_y = _mm256_floor_ps(sy);
            const __m256i x0 = _mm256_cvttps_epi32(whole_x);
            const __m256i y0 = _mm256_cvttps_epi32(whole_y);
            const __m256i inside =
                _mm256_and_si256(bilinear_avx2::inside_axis(x0, last_column), bilinear_avx2::inside_axis(y0, last_row));
            // Lanes with a tap outside the source: with the constant border,
            // those whose four taps all miss it are the fill; the others
            // (straddling the edge, or any under reflection) go one by one
            // through the border rule.
            block.outside = ~_mm256_movemask_ps(_mm256_castsi256_ps(inside)) & 0xff;
            block.missing = 0;
            // x0 < -1 or x0 > width - 1 means both columns x0 and x0 + 1 miss the source, and
            // likewise for rows. Example with width 10: x0 = -1 or 9 straddles the edge, while x0
            // = -2 or 10 misses entirely.
            if (block.outside != 0 && !mirrored) {
                const __m256i minus_one = _mm256_set1_epi32(-1);
                const __m256i away = _mm256_or_si256(
                    _mm256_or_si256(_mm256_cmpgt_epi32(minus_one, x0), _mm256_cmpgt_epi32(x0, last_column)),
                    _mm256_or_si256(_mm256_cmpgt_epi32(minus_one, y0), _mm256_cmpgt_epi32(y0, last_row)));
                block.missing = _mm256_movemask_ps(_mm256_castsi256_ps(away));
            }
            // Outside lanes read offset 0, pixel 0, which their later per-lane write replaces.
            block.upper = _mm256_and_si256(bilinear_avx2::offsets(x0, y0, row_bytes, channels), inside);
            block.lower = _mm256_add_epi32(block.upper, row_bytes);
            // The lower row holds the highest reads, so checking it with a reach of 8 bytes covers
            // the block.
            if (!bilinear_avx2::reads_fit(block.lower, length, 8)) return;
            block.columns = x0;
            block.rows = y0;
            block.fx = fraction(sx, whole_x);
            block.fy = fraction(sy, whole_y);
            block.scalar = false;
        };
        PerspectiveBlock blocks[PLANNED_BLOCKS];
        while (i + 8 <= count) {
            // Example: count 70 from i = 0 plans 8 blocks and moves i to 64. The 6 columns left
            // are too few for a block and fall to the scalar tail.
            const std::uint64_t planned = std::min(PLANNED_BLOCKS, (count - i) / 8);
            for (std::uint64_t b = 0; b < planned; ++b) plan(i + 8 * b, blocks[b]);
            for (std::uint64_t b = 0; b < planned; ++b, i += 8) {
                const PerspectiveBlock& block = blocks[b];
                std::uint8_t* o = out + i * channels;
                if (block.scalar) {
                    perspective_bilinear_row_scalar(source, m, y, first + i, 8, o);
                    continue;
                }
                // combine is skipped only when no lane is inside. Otherwise the per-lane writes
                // below come after it and set the outside pixels.
                if (block.outside != 0xff) {
                    bilinear_avx2::combine(source.data, channels, {block.upper, block.lower, block.fx, block.fy}, o);
                }
                if (block.outside == 0) continue;
                // The lanes are spilled to arrays so each outside lane can be handled in scalar
                // code.
                alignas(32) std::int32_t columns[8];
                alignas(32) std::int32_t rows[8];
                alignas(32) std::int32_t fractions_x[8];
                alignas(32) std::int32_t fractions_y[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(columns), block.columns);
                _mm256_store_si256(reinterpret_cast<__m256i*>(rows), block.rows);
                _mm256_store_si256(reinterpret_cast<__m256i*>(fractions_x), block.fx);
                _mm256_store_si256(reinterpret_cast<__m256i*>(fractions_y), block.fy);
                // ctz finds the lowest lane still set, and `lanes_left & (lanes_left - 1)` clears
                // it. Example: outside 0b00100100 visits lanes 2 and 5.
                for (int lanes_left = block.outside; lanes_left != 0; lanes_left &= lanes_left - 1) {
                    const auto k = static_cast<unsigned>(__builtin_ctz(lanes_left));
                    std::uint8_t* pixel = o + k * channels;
                    // `missing` is only set under a constant border, where such a pixel is
                    // entirely the fill. bilinear_border handles the rest with the block's floors
                    // and weights.
                    if ((block.missing >> k) & 1) {
                        writer.fill(pixel);
                    } else {
                        bilinear::bilinear_border(source, columns[k], static_cast<std::uint32_t>(fractions_x[k]),
                                                  rows[k], static_cast<std::uint32_t>(fractions_y[k]), pixel);
                    }
                }
            }
        }
    }
    // Handles the leftover columns, or the whole row when the source size ruled out blocks.
    perspective_bilinear_row_scalar(source, m, y, first + i, count - i, out + i * channels);
}

// Rewrites indices in place. Reflect101 folds each one into 0..size-1; under other modes in-range
// values stay and out-of-range ones become -1, which nearest_resolved_axes reads as the fill.
void resolve_axis(std::int64_t* indices, std::uint64_t count, std::uint64_t size, BorderMode border) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::int64_t v = indices[i];
        if (border == BorderMode::Reflect101) {
            indices[i] = static_cast<std::int64_t>(border::reflect101(v, size));
        } else if (v < 0 || static_cast<std::uint64_t>(v) >= size) {
            indices[i] = -1;
        }
    }
}

// Takes axes already run through resolve_axis. A row marked -1 is all fill, and a column marked -1
// takes the fill in that column only.
void nearest_resolved_axes(const BorderedSource& source, const std::int64_t* columns, const std::int64_t* rows,
                           std::uint8_t* output) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t width = source.width;
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        if (rows[y] < 0) {
            for (std::uint64_t x = 0; x < width; ++x, out += channels) {
                for (std::uint64_t c = 0; c < channels; ++c) out[c] = source.fill[c];
            }
            continue;
        }
        const std::uint8_t* row = source.data + static_cast<std::uint64_t>(rows[y]) * width * channels;
        // Three-channel pixels are copied as three bytes; otherwise each pixel is a single byte.
        if (channels == 3) {
            for (std::uint64_t x = 0; x < width; ++x, out += 3) {
                // A marked column points at the fill itself, so the same three copies serve both
                // cases.
                const std::uint8_t* pixel = columns[x] < 0 ? source.fill.data() : row + columns[x] * 3;
                out[0] = pixel[0];
                out[1] = pixel[1];
                out[2] = pixel[2];
            }
        } else {
            for (std::uint64_t x = 0; x < width; ++x, ++out) *out = columns[x] < 0 ? source.fill[0] : row[columns[x]];
        }
    }
}

// Each entry is the floor of the map value and its weight in 256ths. Example: 3.5 gives {3, 128}
// and -0.5 gives {-1, 128}.
void prepare_bilinear_axis(std::span<const float> map, BilinearAxisEntry* entries) {
    for (std::size_t i = 0; i < map.size(); ++i) {
        const std::int64_t index = saturating_i64(std::floor(map[i]));
        entries[i] = {index, static_cast<std::uint32_t>(float_fraction(map[i], index))};
    }
}

}  // namespace tessalumen::kernels::remap
