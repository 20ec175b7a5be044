#include "operations/affine/rotate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "kernels/bilinear.h"
#include "kernels/kernel_table.h"
#include "validation.h"

namespace tessalumen {
namespace {

using kernels::DescriptorBatch;
using kernels::remap::BorderedSource;

// Column steps below this magnitude leave a row's source coordinate constant.
constexpr double FLAT_STEP = 1e-12;
constexpr double TWO_POW_63 = 9223372036854775808.0;

kernels::affine::WideMatrix widened(const AffineMatrix& m) { return {m[0], m[1], m[2], m[3], m[4], m[5]}; }

// trunc(v * 65536) as a signed 64-bit integer, or nothing when v * 65536 is
// not finite or exceeds 2^63 in magnitude. Exactly 2^63 saturates to the
// largest integer.
std::optional<std::int64_t> to_q16(double v) {
    const double scaled = std::trunc(v * 65536.0);
    if (!std::isfinite(scaled) || std::fabs(scaled) > TWO_POW_63) return std::nullopt;
    if (scaled == TWO_POW_63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(scaled);
}

// The columns of one axis whose coordinate origin + step * x lies in [0, limit).
ColumnSpan axis_span(double step, double origin, double limit, std::uint64_t width) {
    if (std::fabs(step) < FLAT_STEP) return origin >= 0.0 && origin < limit ? ColumnSpan{0, width} : ColumnSpan{0, 0};
    const double start = std::ceil(step > 0.0 ? -origin / step : (limit - origin) / step);
    const double end = std::ceil(step > 0.0 ? (limit - origin) / step : -origin / step);
    const double w = static_cast<double>(width);
    const std::uint64_t first = !(start > 0.0) ? 0 : start >= w ? width : static_cast<std::uint64_t>(start);
    const std::uint64_t last = std::isnan(end) || end >= w ? width : !(end > 0.0) ? 0 : static_cast<std::uint64_t>(end);
    return {first, last};
}

// Source points this far outside the source, or further, read nothing but
// the fill under either interpolation with the constant border. Two pixels
// cover the bilinear reach of one pixel plus any rounding of the span bounds.
constexpr double REACH_MARGIN = 2.0;

// Rows whose terms |m0| width + |X0| (or |m3| width + |Y0|) stay below this
// compute every source point to within 2^-12 pixel; beyond it cancellation
// could move a point by more than the margin, and the whole row is reached.
constexpr double REACH_TERMS_LIMIT = 1099511627776.0;  // 2^40

// The columns of row y whose source point lies within REACH_MARGIN of the
// source on both axes; every other column of the row is the fill when the
// border is constant.
ColumnSpan reach_span(const kernels::affine::WideMatrix& m, std::uint64_t y, std::uint64_t height,
                      std::uint64_t width) {
    const double dy = static_cast<double>(y);
    const double x0 = m[1] * dy + m[2];
    const double y0 = m[4] * dy + m[5];
    const double w = static_cast<double>(width);
    if (!(std::fabs(m[0]) * w + std::fabs(x0) < REACH_TERMS_LIMIT) ||
        !(std::fabs(m[3]) * w + std::fabs(y0) < REACH_TERMS_LIMIT)) {
        return {0, width};
    }
    const double reach = 2.0 * REACH_MARGIN;
    const ColumnSpan columns = axis_span(m[0], x0 + REACH_MARGIN, w + reach, width);
    const ColumnSpan rows = axis_span(m[3], y0 + REACH_MARGIN, static_cast<double>(height) + reach, width);
    const std::uint64_t first = std::max(columns.first, rows.first);
    const std::uint64_t end = std::min(columns.end, rows.end);
    return first < end ? ColumnSpan{first, end} : ColumnSpan{0, 0};
}

// Whether the nearest source pixel of column x of row y lies in the source:
// the f64 point, computed as the nearest rule does, in (-0.5, width - 0.5) x
// (-0.5, height - 0.5). A row's points move monotonically with x, so a run
// whose two ends pass lies in the source throughout.
bool rounds_inside(const kernels::affine::WideMatrix& m, std::uint64_t y, std::uint64_t x, std::uint64_t height,
                   std::uint64_t width) {
    const double dy = static_cast<double>(y);
    const double dx = static_cast<double>(x);
    const double x_source = m[0] * dx + (m[1] * dy + m[2]);
    const double y_source = m[3] * dx + (m[4] * dy + m[5]);
    return x_source > -0.5 && x_source < static_cast<double>(width) - 0.5 && y_source > -0.5 &&
           y_source < static_cast<double>(height) - 0.5;
}

// The columns of row y whose nearest source pixel lies in the source: the
// estimate from the row's origin and step, trimmed until both ends pass.
ColumnSpan nearest_inside_span(const kernels::affine::WideMatrix& m, std::uint64_t y, std::uint64_t height,
                               std::uint64_t width) {
    const double dy = static_cast<double>(y);
    const ColumnSpan columns = axis_span(m[0], m[1] * dy + m[2] + 0.5, static_cast<double>(width), width);
    const ColumnSpan rows = axis_span(m[3], m[4] * dy + m[5] + 0.5, static_cast<double>(height), width);
    ColumnSpan span{std::max(columns.first, rows.first), std::min(columns.end, rows.end)};
    while (span.first < span.end && !rounds_inside(m, y, span.first, height, width)) ++span.first;
    while (span.end > span.first && !rounds_inside(m, y, span.end - 1, height, width)) --span.end;
    return span;
}

void fill_pixels(const BorderedSource& source, std::uint64_t count, std::uint8_t* out) {
    if (source.channels == 1) {
        std::fill_n(out, count, source.fill[0]);
        return;
    }
    if (count == 0) return;
    // One pixel, then the filled bytes doubled until the run is full.
    std::copy_n(source.fill.begin(), 3, out);
    const std::uint64_t bytes = count * 3;
    for (std::uint64_t done = 3; done < bytes; done *= 2) std::memcpy(out + done, out, std::min(done, bytes - done));
}

// Whether a 16.16 position lies on a source axis of `size` samples.
bool on_axis(std::int64_t q16, std::uint64_t size) {
    return q16 >= 0 && static_cast<std::uint64_t>(q16 >> 16) < size;
}

// Output tiles: rows of a warp read the source along a slanted line, so a
// tile keeps the source lines it reads warm in the cache for its next rows.
constexpr std::uint64_t TILE_ROWS = 16;
constexpr std::uint64_t TILE_COLUMNS = 256;

// Calls `segment(y, first, end)` for the columns [first, end) of row y
// within `spans[y - top]`, tile by tile over the rows top .. top + rows - 1.
template <class Segment>
void over_tiles(std::uint64_t top, std::uint64_t rows, std::uint64_t width, const ColumnSpan* spans,
                Segment&& segment) {
    for (std::uint64_t left = 0; left < width; left += TILE_COLUMNS) {
        const std::uint64_t right = std::min(width, left + TILE_COLUMNS);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t first = std::max(left, spans[r].first);
            const std::uint64_t end = std::min(right, spans[r].end);
            if (first < end) segment(top + r, first, end);
        }
    }
}

// The nearest warp, or the bilinear warp with mirrored borders: every pixel
// by the f64 rule.
void warp_per_pixel(const BorderedSource& source, const AffineMatrix& matrix, bool bilinear, std::uint8_t* output) {
    const kernels::KernelTable& kernels = kernels::active_kernels();
    const kernels::affine::WideMatrix wide = widened(matrix);
    DescriptorBatch batch;
    const std::uint64_t channels = source.channels;
    const std::uint64_t row_bytes = source.width * channels;
    std::array<ColumnSpan, TILE_ROWS> inside;
    std::uint64_t top = 0;
    const auto segment = [&](std::uint64_t y, std::uint64_t first, std::uint64_t end) {
        std::uint8_t* row_out = output + y * row_bytes;
        if (!bilinear) {
            const std::uint64_t begin = std::clamp(inside[y - top].first, first, end);
            const std::uint64_t stop = std::clamp(inside[y - top].end, begin, end);
            kernels.affine_nearest_row(source, wide, y, first, begin - first, row_out + first * channels);
            kernels.affine_nearest_inside(source, wide, y, begin, stop - begin, row_out + begin * channels);
            return kernels.affine_nearest_row(source, wide, y, stop, end - stop, row_out + stop * channels);
        }
        for (std::uint64_t x = first; x < end; x += DescriptorBatch::BATCH) {
            const std::uint64_t count = std::min(DescriptorBatch::BATCH, end - x);
            kernels.affine_descriptors(wide, y, x, count, true, batch);
            kernels::bilinear::write_descriptors(source, batch, count, row_out + x * channels);
        }
    };
    std::array<ColumnSpan, TILE_ROWS> reached;
    for (; top < source.height; top += TILE_ROWS) {
        const std::uint64_t rows = std::min(TILE_ROWS, source.height - top);
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (!bilinear) inside[r] = nearest_inside_span(wide, top + r, source.height, source.width);
            reached[r] = {0, source.width};
            if (source.border != BorderMode::Constant) continue;
            std::uint8_t* row_out = output + (top + r) * row_bytes;
            reached[r] = reach_span(wide, top + r, source.height, source.width);
            fill_pixels(source, reached[r].first, row_out);
            fill_pixels(source, source.width - reached[r].end, row_out + reached[r].end * channels);
        }
        over_tiles(top, rows, source.width, reached.data(), segment);
    }
}

// The stepped run of row y over `span`, trimmed at either end while its
// first or last position leaves the source; nothing when the trimmed run is
// empty. The positions of the run and the one after it fit 64 bits.
CoreResult<std::optional<kernels::affine::Q16Run>> interior_run(const kernels::affine::WideMatrix& m,
                                                                  std::uint64_t y, ColumnSpan& span,
                                                                  std::int64_t step_x, std::int64_t step_y,
                                                                  std::uint64_t height, std::uint64_t width) {
    const double dy = static_cast<double>(y);
    const double x0 = m[1] * dy + m[2];
    const double y0 = m[4] * dy + m[5];
    while (span.first < span.end) {
        const double s = static_cast<double>(span.first);
        const auto px = to_q16(x0 + m[0] * s);
        const auto py = to_q16(y0 + m[3] * s);
        if (!px || !py) return fail_invalid(AFFINE_Q16_OVERFLOW_MESSAGE);
        if (!on_axis(*px, width) || !on_axis(*py, height)) {
            ++span.first;
            continue;
        }
        while (span.end > span.first) {
            const auto steps = static_cast<std::int64_t>(span.end - span.first);
            std::int64_t after_x = 0;
            std::int64_t after_y = 0;
            std::int64_t offset_x = 0;
            std::int64_t offset_y = 0;
            if (__builtin_mul_overflow(steps, step_x, &offset_x) || __builtin_add_overflow(*px, offset_x, &after_x) ||
                __builtin_mul_overflow(steps, step_y, &offset_y) || __builtin_add_overflow(*py, offset_y, &after_y)) {
                return fail_invalid(AFFINE_Q16_OVERFLOW_MESSAGE);
            }
            // The last pixel's position is one step before `after`.
            if (on_axis(after_x - step_x, width) && on_axis(after_y - step_y, height)) {
                return kernels::affine::Q16Run{*px, *py, step_x, step_y, span.end - span.first};
            }
            --span.end;
        }
    }
    return std::optional<kernels::affine::Q16Run>{};
}

// Bilinear with the constant border: stepped interior runs, the f64 rule
// around them.
CoreStatus warp_bilinear_constant(const BorderedSource& source, const AffineMatrix& matrix, std::uint8_t* output) {
    const kernels::affine::WideMatrix m = widened(matrix);
    const auto step_x = to_q16(m[0]);
    const auto step_y = to_q16(m[3]);
    if (!step_x || !step_y) return fail_invalid(AFFINE_Q16_OVERFLOW_MESSAGE);
    const auto run_interior = kernels::active_kernels().affine_bilinear_q16;
    const std::uint64_t row_bytes = source.width * source.channels;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        std::uint8_t* row_out = output + y * row_bytes;
        ColumnSpan span = interior_span(matrix, y, source.height, source.width);
        std::optional<kernels::affine::Q16Run> run;
        if (span.first < span.end) {
            run = CORE_TRY(interior_run(m, y, span, *step_x, *step_y, source.height, source.width));
        }
        // Beyond the reach only the fill; the reach holds the interior span.
        ColumnSpan reached = reach_span(m, y, source.height, source.width);
        if (run) reached = {std::min(reached.first, span.first), std::max(reached.end, span.end)};
        fill_pixels(source, reached.first, row_out);
        fill_pixels(source, source.width - reached.end, row_out + reached.end * source.channels);
        if (!run) {
            rotate_bilinear_border(source, matrix, y, reached.first, reached.end, row_out);
            continue;
        }
        run_interior(source, *run, row_out + span.first * source.channels);
        rotate_bilinear_border(source, matrix, y, reached.first, span.first, row_out);
        rotate_bilinear_border(source, matrix, y, span.end, reached.end, row_out);
    }
    return {};
}

}  // namespace

ColumnSpan interior_span(const AffineMatrix& matrix, std::uint64_t y, std::uint64_t height, std::uint64_t width) {
    const kernels::affine::WideMatrix m = widened(matrix);
    const double dy = static_cast<double>(y);
    const ColumnSpan columns =
        axis_span(m[0], m[1] * dy + m[2], static_cast<double>(width) - 1.0, width);
    const ColumnSpan rows = axis_span(m[3], m[4] * dy + m[5], static_cast<double>(height) - 1.0, width);
    const std::uint64_t first = std::max(columns.first, rows.first);
    const std::uint64_t end = std::min(columns.end, rows.end);
    return first < end ? ColumnSpan{first, end} : ColumnSpan{0, 0};
}

void rotate_bilinear_border(const BorderedSource& source, const AffineMatrix& matrix, std::uint64_t y,
                            std::uint64_t first, std::uint64_t end, std::uint8_t* row_out) {
    const auto describe = kernels::active_kernels().affine_descriptors;
    const kernels::affine::WideMatrix wide = widened(matrix);
    DescriptorBatch batch;
    for (std::uint64_t x = first; x < end; x += DescriptorBatch::BATCH) {
        const std::uint64_t count = std::min(DescriptorBatch::BATCH, end - x);
        describe(wide, y, x, count, true, batch);
        kernels::bilinear::write_descriptors(source, batch, count, row_out + x * source.channels);
    }
}

CoreResult<RasterBuffer> rotate_raw(std::span<const std::uint8_t> source, std::uint64_t height, std::uint64_t width,
                                    std::uint64_t channels, const AffineParameters& parameters,
                                    const SamplingSettings& settings, Bytes output) {
    if (height > AFFINE_IMAGE_SIDE_LIMIT || width > AFFINE_IMAGE_SIDE_LIMIT) {
        return fail_invalid(AFFINE_IMAGE_TOO_LARGE_MESSAGE);
    }
    const AffineMatrix matrix = CORE_TRY(inverse_affine_matrix(parameters, height, width));
    const std::uint64_t count = CORE_TRY(raster_sample_count(height, width, channels));
    if (count == 0 || source.size() != count || output.size() != count) return fail_runtime(AFFINE_BUFFERS_MESSAGE);
    const BorderedSource bordered{source.data(), height, width, channels, settings.border_mode, settings.fill};
    const bool bilinear = settings.interpolation == Interpolation::Bilinear;
    if (bilinear && settings.border_mode == BorderMode::Constant) {
        CORE_TRY(warp_bilinear_constant(bordered, matrix, output.data()));
    } else {
        warp_per_pixel(bordered, matrix, bilinear, output.data());
    }
    return RasterBuffer{std::move(output), height, width};
}

}  // namespace tessalumen
