// The remapping steps: their checks, their draws (the corner homography and
// the grid axis maps), their image remaps and how masks follow them.

#include "operations/remap/transforms.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kernels/remap.h"
#include "mask.h"
#include "numeric.h"
#include "operations/image_step.h"
#include "operations/remap/resample.h"
#include "validation.h"
#include "workspace.h"

namespace tessalumen {
namespace {

// Attempts before Perspective gives up on a degenerate system and keeps the identity.
constexpr int PERSPECTIVE_ATTEMPTS = 10;
// A pivot below this makes the corner system degenerate.
constexpr double PERSPECTIVE_MIN_PIVOT = 1e-10;

// Returned when the raster is too small for displaced corners or every attempt is degenerate; it
// sends each output pixel to the same source pixel.
constexpr std::array<float, 9> IDENTITY_MATRIX = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

// The homography that maps each displaced corner (x, y) back to its source
// corner (u, v), by Gauss-Jordan elimination with partial pivoting on the
// 8 x 9 augmented system. Empty when the system is degenerate or a
// coefficient does not fit f32.
std::optional<std::array<float, 9>> solve_corner_homography(const std::array<std::array<double, 2>, 4>& displaced,
                                                            const std::array<std::array<double, 2>, 4>& source) {
    // Each corner gives two rows for u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) and the matching v
    // equation, multiplied out so the eight unknowns h0 .. h7 are linear, with h8 fixed at 1.
    std::array<std::array<double, 9>, 8> a{};
    for (std::size_t c = 0; c < 4; ++c) {
        const double x = displaced[c][0];
        const double y = displaced[c][1];
        const double u = source[c][0];
        const double v = source[c][1];
        a[2 * c] = {x, y, 1.0, 0.0, 0.0, 0.0, x * (-u), y * (-u), u};
        a[2 * c + 1] = {0.0, 0.0, 0.0, x, y, 1.0, x * (-v), y * (-v), v};
    }
    for (std::size_t col = 0; col < 8; ++col) {
        // Largest magnitude at or below the diagonal; the later row wins ties.
        std::size_t pivot_row = col;
        for (std::size_t r = col + 1; r < 8; ++r) {
            if (std::fabs(a[r][col]) >= std::fabs(a[pivot_row][col])) pivot_row = r;
        }
        // A best remaining pivot under 1e-10 ends the solve with no result, which the caller
        // treats as a degenerate draw and retries.
        if (std::fabs(a[pivot_row][col]) < PERSPECTIVE_MIN_PIVOT) return std::nullopt;
        std::swap(a[col], a[pivot_row]);
        const double pivot = a[col][col];
        // Columns before col are already zero in this row, so scaling starts at the diagonal.
        for (std::size_t k = col; k < 9; ++k) a[col][k] /= pivot;
        // Elimination covers rows above and below the pivot, so after the last column the left 8 x
        // 8 block is the identity and column 8 holds h0 .. h7 in order.
        for (std::size_t r = 0; r < 8; ++r) {
            if (r == col) continue;
            const double factor = a[r][col];
            for (std::size_t k = col; k < 9; ++k) a[r][k] = a[r][k] - a[col][k] * factor;
        }
    }
    std::array<float, 9> matrix{};
    for (std::size_t i = 0; i < 8; ++i) {
        matrix[i] = static_cast<float>(a[i][8]);
        // A coefficient that overflows f32 rejects the whole matrix rather than passing an
        // infinity to the sampler.
        if (!std::isfinite(matrix[i])) return std::nullopt;
    }
    matrix[8] = 1.0f;
    return matrix;
}

template <class T>
CoreStatus reserve(std::vector<T>& values, std::uint64_t count, const char* message) {
    try {
        // The count is a u64, so it is compared with max_size before reserve converts it to the
        // vector's size type.
        if (count > values.max_size()) return fail_runtime(message);
        values.reserve(count);
    } catch (const std::bad_alloc&) {
        return fail_runtime(message);
    } catch (const std::length_error&) {
        return fail_runtime(message);
    }
    return {};
}

kernels::remap::BorderedSource bordered_mask(const MaskRaster& mask, const MaskContext& context) {
    const BorderMode border =
        context.border == static_cast<std::uint8_t>(BorderMode::Constant) ? BorderMode::Constant : BorderMode::Reflect101;
    return {mask.data.data(), mask.height, mask.width, 1, border, Fill{context.fill, context.fill, context.fill}};
}

}  // namespace

CoreResult<std::vector<float>> sample_grid_map(std::uint64_t size, std::uint64_t steps, RealRange range,
                                               StreamRng& stream) {
    // Compilation rejects zero steps; a direct caller gets the same answer
    // instead of an anchor list too short to interpolate in.
    if (steps == 0) return fail_invalid(GRID_STEPS_MESSAGE);
    std::vector<float> map;
    // At least one slot is reserved because sizes 0 and 1 still return a one-element map.
    CORE_TRY(reserve(map, std::max<std::uint64_t>(size, 1), GRID_MAP_ALLOCATION_MESSAGE));
    // Axes of length 0 or 1 get the single value 0 and draw nothing from the stream.
    if (size <= 1) {
        map.push_back(0.0f);
        return map;
    }
    // A zero range gives the identity map without drawing, so later draws from the stream differ
    // from a run with a nonzero range.
    if (range.lo == 0.0f && range.hi == 0.0f) {
        for (std::uint64_t i = 0; i < size; ++i) map.push_back(static_cast<float>(i));
        return map;
    }
    // Cumulative cell sizes: each cell is 1 + a draw from the range, positive
    // for ranges inside (-1, 1), so the anchors increase.
    const std::uint64_t cells = std::min(steps, size - 1);
    std::vector<float> anchors;
    CORE_TRY(reserve(anchors, cells + 1, GRID_CONTROL_ALLOCATION_MESSAGE));
    anchors.push_back(0.0f);
    for (std::uint64_t j = 1; j <= cells; ++j) {
        anchors.push_back((stream.sample_uniform(range.lo, range.hi) + 1.0f) + anchors[j - 1]);
    }
    // Dividing by the total and multiplying by size - 1 rescales the anchors so the map spans
    // exactly 0 .. size - 1.
    const float total = anchors[cells];
    const float last = static_cast<float>(size - 1);
    const float cell_count = static_cast<float>(cells);
    for (std::uint64_t i = 0; i < size; ++i) {
        // Worked example: size 5, 2 steps and draws 0.5 then -0.5 give anchors 0, 1.5, 2 and total
        // 2; g runs 0, 0.5, 1, 1.5, 2 and the map becomes 0, 1.5, 3, 3.5, 4.
        const float g = (static_cast<float>(i) * cell_count) / last;
        // The clamp to cells - 1 keeps j + 1 inside the anchors at the last position, where g
        // equals cells.
        const std::uint64_t j = std::min(saturating_u64(std::floor(g)), cells - 1);
        const float m = anchors[j];
        const float o = anchors[j + 1];
        map.push_back((((o - m) * (g - static_cast<float>(j))) + m) / total * last);
    }
    // Forces the last value to exactly size - 1, which float rounding of the scaled sum may miss.
    map[size - 1] = last;
    return map;
}

namespace transforms {

// ---- Perspective ----

CoreResult<plan::Perspective> Perspective::compile(Config config) {
    CORE_TRY(validate_non_negative_range("Perspective scale", config.scale));
    // With the upper end below 0.5 each corner moves less than half of each axis inward, so left
    // corners stay left of the centre and top corners above it.
    CORE_TRY(check(config.scale.hi < 0.5f, "Perspective scale values must be in [0, 0.5)"));
    CORE_TRY(validate_probability(config.p));
    const Fill fill = CORE_TRY(expand_channels(config.fill));
    return Plan{config.p, config.scale, config.interpolation, config.border_mode, fill};
}

CoreResult<sampled::Perspective> Perspective::draw(const Plan& plan, SampleContext& context) {
    const RasterSize size = context.size;
    // With a width or height under 2 one corner span is zero and the system cannot be solved, so
    // the identity is returned without drawing from the stream.
    if (size.height < 2 || size.width < 2) return Sample{IDENTITY_MATRIX};
    const double xm = static_cast<double>(size.width - 1);
    const double ym = static_cast<double>(size.height - 1);
    const std::array<std::array<double, 2>, 4> source = {{{0.0, 0.0}, {xm, 0.0}, {xm, ym}, {0.0, ym}}};
    for (int attempt = 0; attempt < PERSPECTIVE_ATTEMPTS; ++attempt) {
        // Each attempt draws a fresh scale from the plan range and then eight fractions in [0,
        // scale], so every retry consumes new draws.
        const double scale = static_cast<double>(context.uniform(plan.scale));
        std::array<double, 8> d{};
        for (double& v : d) v = context.rng.uniform_f64(0.0, scale);
        // Each corner moves inward by a fraction in [0, scale] of each axis.
        const std::array<std::array<double, 2>, 4> displaced = {{
            {d[0] * xm, d[1] * ym},
            {xm - d[2] * xm, d[3] * ym},
            {xm - d[4] * xm, ym - d[5] * ym},
            {d[6] * xm, ym - d[7] * ym},
        }};
        // The system is solved from displaced to source corners, so the matrix sends an output
        // pixel to the source point it reads.
        if (auto matrix = solve_corner_homography(displaced, source)) return Sample{*matrix};
    }
    return Sample{IDENTITY_MATRIX};
}

CoreStatus Perspective::apply(const Plan& plan, const Sample& sample, ImageStep& step) {
    return step.out_of_place({step.raster.height, step.raster.width}, [&](RasterView source, Bytes destination) {
        return perspective_raw(source.bytes, source.height, source.width, step.channels, sample.matrix,
                               {plan.interpolation, plan.border_mode, plan.fill}, std::move(destination));
    });
}

CoreResult<RasterBuffer> Perspective::read_borrowed(const Plan& plan, const Sample& sample, RasterView input,
                                                    std::uint64_t channels, Workspace& workspace) {
    // Samples the caller's input directly into a workspace buffer, so the input is not copied
    // first.
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {input.height, input.width}, channels));
    return perspective_raw(input.bytes, input.height, input.width, channels, sample.matrix,
                           {plan.interpolation, plan.border_mode, plan.fill}, std::move(destination));
}

CoreResult<MaskRaster> Perspective::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    Bytes destination = CORE_TRY(context.workspace.take_staged_u8(mask.data.size(), context.reuse));
    // Masks always use nearest sampling whatever the plan's interpolation, so each output value is
    // a copied mask value or the fill, never a blend of labels.
    kernels::remap::nearest_perspective(bordered_mask(mask, context), s.matrix, destination.data());
    RasterBuffer warped{std::move(destination), mask.height, mask.width};
    return replace_mask(std::move(mask), std::move(warped), context);
}

// ---- GridDistortion ----

CoreResult<plan::GridDistortion> GridDistortion::compile(Config config) {
    CORE_TRY(check(config.num_steps != 0, GRID_STEPS_MESSAGE));
    CORE_TRY(validate_ordered_finite_ends("GridDistortion distort_limit", config.distort_limit));
    // The open bounds keep each cell size 1 + draw positive, which makes the anchors, and so the
    // maps, strictly increasing.
    CORE_TRY(check(config.distort_limit.lo > -1.0f && config.distort_limit.hi < 1.0f,
                   "GridDistortion distort_limit values must be within (-1, 1)"));
    CORE_TRY(validate_probability(config.p));
    const Fill fill = CORE_TRY(expand_channels(config.fill));
    return Plan{config.p, config.num_steps, config.distort_limit, config.interpolation, config.border_mode, fill};
}

CoreResult<sampled::GridDistortion> GridDistortion::draw(const Plan& plan, SampleContext& context) {
    Sample grid{};
    // The x map is drawn before the y map; swapping these calls changes which stream values each
    // axis gets.
    grid.x_map = CORE_TRY(sample_grid_map(context.size.width, plan.num_steps, plan.distort_limit, context.rng));
    grid.y_map = CORE_TRY(sample_grid_map(context.size.height, plan.num_steps, plan.distort_limit, context.rng));
    return grid;
}

CoreStatus GridDistortion::apply(const Plan& plan, const Sample& sample, ImageStep& step) {
    // The tables go into the workspace's shared axis scratch, so the next grid step or mask remap
    // overwrites them.
    return step.out_of_place({step.raster.height, step.raster.width}, [&](RasterView source, Bytes destination) {
        return grid_distortion_raw(source.bytes, source.height, source.width, step.channels, sample.x_map,
                                   sample.y_map, {plan.interpolation, plan.border_mode, plan.fill},
                                   std::move(destination), step.workspace.axis_remap);
    });
}

CoreResult<RasterBuffer> GridDistortion::read_borrowed(const Plan& plan, const Sample& sample, RasterView input,
                                                       std::uint64_t channels, Workspace& workspace) {
    // Map lengths are checked before a buffer is taken.
    if (sample.x_map.size() != input.width || sample.y_map.size() != input.height) {
        return fail_runtime(GRID_MAPS_IMAGE_MISMATCH_MESSAGE);
    }
    Bytes destination = CORE_TRY(take_borrowed_destination(workspace, {input.height, input.width}, channels));
    return grid_distortion_raw(input.bytes, input.height, input.width, channels, sample.x_map, sample.y_map,
                               {plan.interpolation, plan.border_mode, plan.fill}, std::move(destination),
                               workspace.axis_remap);
}

CoreResult<MaskRaster> GridDistortion::apply_mask(const Sample& s, MaskRaster mask, const MaskContext& context) {
    // Mask dimensions are checked against the maps before the scratch or a buffer is touched.
    if (s.x_map.size() != mask.width || s.y_map.size() != mask.height) {
        return fail_runtime(GRID_MAPS_MASK_MISMATCH_MESSAGE);
    }
    AxisRemapScratch& axes = context.workspace.axis_remap;
    // The nearest tables are rebuilt here because the shared scratch may hold tables from another
    // call.
    CORE_TRY(prepare_nearest_axes(s.x_map, s.y_map, axes));
    Bytes destination = CORE_TRY(context.workspace.take_staged_u8(mask.data.size(), context.reuse));
    kernels::remap::nearest_axes(bordered_mask(mask, context), axes.nearest_columns.data(), axes.nearest_rows.data(),
                                 destination.data());
    RasterBuffer warped{std::move(destination), mask.height, mask.width};
    return replace_mask(std::move(mask), std::move(warped), context);
}

}  // namespace transforms
}  // namespace tessalumen
