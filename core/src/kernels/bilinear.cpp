/*
 * Turns a batch of sampling descriptors into output pixels, writing descriptor i at out + i *
 * channels. write_descriptors splits the batch into runs whose reads stay inside the source and
 * hands each run to a function from the active kernel table (the scalar or AVX2 run forms here).
 * Every other descriptor goes one at a time through the border path, where tap maps each
 * coordinate by reflect-101 or returns nullptr to mean the fill. The AVX2 forms gather through
 * 32-bit byte offsets, so they run only for sources under 2^31 bytes. They stop at the first group
 * of eight whose gathers would read past the source end and leave the rest to the scalar forms.
 */
#include "kernels/bilinear.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "kernels/bilinear_avx2.h"
#include "kernels/border.h"
#include "kernels/kernel_table.h"

namespace tessalumen::kernels::bilinear {
namespace {

// Sources below this length address every byte with a signed 32-bit offset.
constexpr std::uint64_t GATHER_LIMIT = std::uint64_t{1} << 31;

// Saturates at the largest int64 so that x0 + 1 cannot overflow; at that value both taps use the
// same coordinate.
[[nodiscard]] constexpr std::int64_t next(std::int64_t i) {
    return i == std::numeric_limits<std::int64_t>::max() ? i : i + 1;
}

// The source pixel (x, y) under the border rule, or nullptr for the fill.
const std::uint8_t* tap(const remap::BorderedSource& source, std::int64_t x, std::int64_t y) {
    std::uint64_t column = 0;
    std::uint64_t row = 0;
    // Reflect101 maps every coordinate into the source, so tap returns nullptr only under other
    // modes, and every mode other than Reflect101 takes the fill outside the source.
    if (source.border == BorderMode::Reflect101) {
        column = border::reflect101(x, source.width);
        row = border::reflect101(y, source.height);
    } else if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= source.width ||
               static_cast<std::uint64_t>(y) >= source.height) {
        // The unsigned casts are reached only after the sign tests, so a negative coordinate never
        // wraps into range here.
        return nullptr;
    } else {
        column = static_cast<std::uint64_t>(x);
        row = static_cast<std::uint64_t>(y);
    }
    // Pixels are interleaved row-major: for width 10 and 3 channels, (2, 1) starts at (1 * 10 + 2)
    // * 3 = 36 bytes.
    return source.data + (row * source.width + column) * source.channels;
}

void write_fill(const remap::BorderedSource& source, std::uint8_t* out) {
    // Reads one fill byte per channel, so fill must hold at least `channels` entries.
    for (std::uint64_t c = 0; c < source.channels; ++c) out[c] = source.fill[c];
}

void write_nearest(const remap::BorderedSource& source, std::int64_t x, std::int64_t y, std::uint8_t* out) {
    const std::uint8_t* pixel = tap(source, x, y);
    if (pixel == nullptr) return write_fill(source, out);
    for (std::uint64_t c = 0; c < source.channels; ++c) out[c] = pixel[c];
}

}  // namespace

std::uint8_t border_sample(const remap::BorderedSource& source, std::int64_t x, std::int64_t y,
                           std::uint64_t channel) {
    const std::uint8_t* pixel = tap(source, x, y);
    // channel is not bounds-checked here, so the caller keeps it below source.channels.
    return pixel == nullptr ? source.fill[channel] : pixel[channel];
}

void bilinear_border(const remap::BorderedSource& source, std::int64_t x0, std::uint32_t fx, std::int64_t y0,
                     std::uint32_t fy, std::uint8_t* out) {
    const auto w = static_cast<std::int64_t>(source.width);
    const auto h = static_cast<std::int64_t>(source.height);
    // Under Constant, x0 < -1 puts both x0 and x0 + 1 left of the source and x0 >= width puts both
    // right of it (rows alike), so all four taps take the fill; x0 = -1 still reaches column 0.
    if (source.border == BorderMode::Constant && (x0 < -1 || y0 < -1 || x0 >= w || y0 >= h)) {
        return write_fill(source, out);  // every tap outside
    }
    const std::int64_t x1 = next(x0);
    const std::int64_t y1 = next(y0);
    // Each tap resolved once for all channels; nullptr reads the fill.
    const std::uint8_t* taps[4] = {tap(source, x0, y0), tap(source, x1, y0), tap(source, x0, y1), tap(source, x1, y1)};
    // Catches cases the test above misses, such as a source with no columns or a mode that is
    // neither Constant nor Reflect101; four equal taps f would give the same byte anyway, since (f
    // * 65536 + 32768) >> 16 = f.
    if (taps[0] == nullptr && taps[1] == nullptr && taps[2] == nullptr && taps[3] == nullptr) {
        return write_fill(source, out);
    }
    for (std::uint64_t c = 0; c < source.channels; ++c) {
        const auto at = [&](const std::uint8_t* pixel) { return pixel == nullptr ? source.fill[c] : pixel[c]; };
        out[c] = combine(at(taps[0]), at(taps[1]), at(taps[2]), at(taps[3]), fx, fy);
    }
}

void inside_run_scalar(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t first,
                       std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t row_bytes = source.width * channels;
    // The taps sit at p00, one pixel right (+channels), one row down (+row_bytes) and both; the
    // caller guarantees column + 1 < width and row + 1 < height, as direct_run_end checks.
    for (std::uint64_t i = first; i < first + count; ++i, out += channels) {
        const std::uint8_t* p00 = source.data + static_cast<std::uint64_t>(batch.row[i]) * row_bytes +
                                  static_cast<std::uint64_t>(batch.column[i]) * channels;
        const auto fx = static_cast<std::uint32_t>(batch.fx[i]);
        const auto fy = static_cast<std::uint32_t>(batch.fy[i]);
        bilinear_channels(p00, p00 + channels, p00 + row_bytes, p00 + row_bytes + channels, fx, fy, channels, out);
    }
}

// Eight signed 64-bit entries starting at `values` as eight 32-bit lanes (the
// low halves; inside descriptors fit 32 bits).
__attribute__((target("avx2"))) static __m256i low_halves(const std::int64_t* values) {
    // Dwords 0, 2, 4, 6 are the low halves of the four int64 values on little-endian x86; the
    // permute moves them into the lower 128 bits.
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values)), even);
    const __m256i hi =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 4)), even);
    // Selector 0x20 joins the lower 128 bits of lo and of hi, giving values[0..3] then
    // values[4..7] in order.
    return _mm256_permute2x128_si256(lo, hi, 0x20);
}

__attribute__((target("avx2"))) void inside_run_avx2(const remap::BorderedSource& source,
                                                     const DescriptorBatch& batch, std::uint64_t first,
                                                     std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t length = source.height * source.width * channels;
    std::uint64_t i = first;
    const std::uint64_t end = first + count;
    // length >= 8 keeps length - 8 in reads_fit from wrapping, and length below 2^31 lets every
    // byte offset fit a signed 32-bit gather index.
    if (length >= 8 && length < GATHER_LIMIT) {
        const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
        for (; i + 8 <= end; i += 8) {
            const __m256i upper = bilinear_avx2::offsets(low_halves(&batch.column[i]), low_halves(&batch.row[i]),
                                                         row_bytes, channels);
            const __m256i lower = _mm256_add_epi32(upper, row_bytes);
            // Lower-row offsets are each pixel's largest, and every gather reads 8 bytes at its
            // left tap. For a gray 4 x 2 source (8 bytes), a pixel at column 2, row 0 has lower =
            // 6 > 8 - 8, so the loop stops here and the scalar form finishes from this group.
            if (!bilinear_avx2::reads_fit(lower, length, 8)) break;
            const bilinear_avx2::Taps taps{
                upper,
                lower,
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&batch.fx[i])),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&batch.fy[i])),
            };
            bilinear_avx2::combine(source.data, channels, taps, out + (i - first) * channels);
        }
    }
    // Takes the fewer than eight leftover descriptors, everything after a break, or the whole run
    // when the source failed the size test.
    inside_run_scalar(source, batch, i, end - i, out + (i - first) * channels);
}

void nearest_inside_run_scalar(const remap::BorderedSource& source, const DescriptorBatch& batch,
                               std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    for (std::uint64_t i = first; i < first + count; ++i, out += channels) {
        const std::uint8_t* pixel =
            source.data + (static_cast<std::uint64_t>(batch.row[i]) * source.width +
                           static_cast<std::uint64_t>(batch.column[i])) * channels;
        for (std::uint64_t c = 0; c < channels; ++c) out[c] = pixel[c];
    }
}

__attribute__((target("avx2"))) void nearest_inside_run_avx2(const remap::BorderedSource& source,
                                                             const DescriptorBatch& batch, std::uint64_t first,
                                                             std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t channels = source.channels;
    const std::uint64_t length = source.height * source.width * channels;
    std::uint64_t i = first;
    const std::uint64_t end = first + count;
    // length >= 4 keeps length - 4 in reads_fit from wrapping.
    if (length >= 4 && length < GATHER_LIMIT) {
        const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(source.width * channels));
        for (; i + 8 <= end; i += 8) {
            const __m256i offsets = bilinear_avx2::offsets(low_halves(&batch.column[i]), low_halves(&batch.row[i]),
                                                           row_bytes, channels);
            // Each lane gathers a whole dword even for one channel, so the last pixel of a gray
            // source (offset length - 1) fails this test and goes scalar.
            if (!bilinear_avx2::reads_fit(offsets, length, 4)) break;
            bilinear_avx2::copy_pixels(source.data, channels, offsets, out + (i - first) * channels);
        }
    }
    nearest_inside_run_scalar(source, batch, i, end - i, out + (i - first) * channels);
}

namespace {

// The end of the run from `i` of descriptors of `kind` that read only source
// pixels through the direct formulas (a negative coordinate wraps above the
// limit in the unsigned comparisons).
std::uint64_t direct_run_end(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t i,
                             std::uint64_t count, DescriptorKind kind) {
    // Invalid descriptors never form a run, so write_descriptors fills them one at a time through
    // its switch.
    if (kind == DescriptorKind::Invalid) return i;
    // Bilinear taps reach one column and one row further.
    const std::uint64_t reach = kind == DescriptorKind::Bilinear ? 1 : 0;
    // Bilinear needs column + 1 inside, so column must be below width - 1; nearest needs only
    // column below width.
    const std::uint64_t columns = source.width - reach;
    const std::uint64_t rows = source.height - reach;
    // The run ends at the first change of kind or the first descriptor that would read outside; a
    // negative coordinate cast to unsigned is at least 2^63 and fails the test.
    while (i < count && batch.kind[i] == kind && static_cast<std::uint64_t>(batch.column[i]) < columns &&
           static_cast<std::uint64_t>(batch.row[i]) < rows) {
        ++i;
    }
    return i;
}

}  // namespace

void write_descriptors(const remap::BorderedSource& source, const DescriptorBatch& batch, std::uint64_t count,
                       std::uint8_t* out) {
    const KernelTable& kernels = active_kernels();
    const std::uint64_t channels = source.channels;
    std::uint64_t i = 0;
    while (i < count) {
        const DescriptorKind kind = batch.kind[i];
        const std::uint64_t run = direct_run_end(source, batch, i, count, kind);
        if (run > i) {
            // For kinds [B, B, B, N] all inside, the three bilinear descriptors go through
            // bilinear_inside, then the next pass sends one through nearest_inside.
            const auto inside_run = kind == DescriptorKind::Bilinear ? kernels.bilinear_inside : kernels.nearest_inside;
            // The run function writes run - i pixels, starting at the output slot of descriptor i.
            inside_run(source, batch, i, run - i, out + i * channels);
            i = run;
            continue;
        }
        std::uint8_t* pixel = out + i * channels;
        switch (kind) {
            case DescriptorKind::Invalid: write_fill(source, pixel); break;
            case DescriptorKind::Nearest: write_nearest(source, batch.column[i], batch.row[i], pixel); break;
            case DescriptorKind::Bilinear:
                bilinear_border(source, batch.column[i], static_cast<std::uint32_t>(batch.fx[i]), batch.row[i],
                                static_cast<std::uint32_t>(batch.fy[i]), pixel);
                break;
        }
        // Each border-path step advances by exactly one, so the loop always progresses even when
        // no run forms.
        ++i;
    }
}

}  // namespace tessalumen::kernels::bilinear
