#pragma once
// Perspective and GridDistortion: resampling through a per-pixel source map
// (a sampled homography, or two sampled axis maps), with nearest or bilinear
// sampling and a constant or mirrored border. Masks follow by nearest
// neighbour through the same maps.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "../../error.h"
#include "../../lowering_types.h"
#include "../../mask_action.h"
#include "../../random_stream.h"
#include "../declaration.h"
#include "../explanation_traits.h"
#include "../transform.h"
#include "../transform_kind.h"

namespace tessalumen {

namespace config {
struct Perspective {
    float p;
    RealRange scale;  // corner displacement as a fraction of the image side
    Interpolation interpolation;
    BorderMode border_mode;
    Bytes fill;  // one or three values
};
struct GridDistortion {
    float p;
    std::uint64_t num_steps;  // grid cells per axis
    RealRange distort_limit;  // relative cell distortion
    Interpolation interpolation;
    BorderMode border_mode;
    Bytes fill;  // one or three values
};
}  // namespace config

namespace plan {
struct Perspective {
    float p;
    RealRange scale;
    Interpolation interpolation;
    BorderMode border_mode;
    Fill fill;
};
struct GridDistortion {
    float p;
    std::uint64_t num_steps;
    RealRange distort_limit;
    Interpolation interpolation;
    BorderMode border_mode;
    Fill fill;
};
}  // namespace plan

namespace sampled {
// Row order a, b, c, d, e, f, g, h, 1: output (x, y) reads the source at
// ((a x + b y + c) / (g x + h y + 1), (d x + e y + f) / (g x + h y + 1)).
struct Perspective {
    std::array<float, 9> matrix;
    bool operator==(const Perspective&) const = default;
};
// Source coordinate, in pixels, of each output column (x_map) and row (y_map).
struct GridDistortion {
    std::vector<float> x_map, y_map;
    bool operator==(const GridDistortion&) const = default;
};
}  // namespace sampled

inline constexpr const char* GRID_STEPS_MESSAGE = "GridDistortion num_steps must be positive";
inline constexpr const char* GRID_MAP_ALLOCATION_MESSAGE = "grid map allocation failed";
inline constexpr const char* GRID_CONTROL_ALLOCATION_MESSAGE = "grid control allocation failed";
inline constexpr const char* GRID_MAPS_MASK_MISMATCH_MESSAGE = "grid maps must match the mask dimensions";
inline constexpr const char* AXIS_REMAP_ALLOCATION_MESSAGE = "axis remap allocation failed";

// One axis map of GridDistortion: `size` source coordinates, the first 0 and
// the last size - 1, from `steps` cells whose sizes are drawn from `range`.
[[nodiscard]] CoreResult<std::vector<float>> sample_grid_map(std::uint64_t size, std::uint64_t steps,
                                                             RealRange range, StreamRng& stream);

namespace transforms {

struct Perspective {
    static constexpr std::string_view NAME = "Perspective";
    static constexpr TransformKind KIND = TransformKind::Perspective;
    using Config = config::Perspective;
    using Plan = plan::Perspective;
    using Sample = sampled::Perspective;
    static constexpr std::tuple FIELDS{
        Field{"scale", &Config::scale},
        Field{"interpolation", &Config::interpolation},
        Field{"border_mode", &Config::border_mode},
        Field{"fill", &Config::fill},
    };
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::CoordinateRemapping};
    static constexpr MaskAction MASK_ACTION = MaskAction::PerspectiveGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, "sampled-homography+workspace-u8",
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   "runtime-vector-coordinates-or-scalar"};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // Up to ten attempts at moving the four corners inward and solving for
    // the homography; the identity when every attempt is degenerate.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct GridDistortion {
    static constexpr std::string_view NAME = "GridDistortion";
    static constexpr TransformKind KIND = TransformKind::GridDistortion;
    using Config = config::GridDistortion;
    using Plan = plan::GridDistortion;
    using Sample = sampled::GridDistortion;
    static constexpr std::tuple FIELDS{
        Field{"num_steps", &Config::num_steps},
        Field{"distort_limit", &Config::distort_limit},
        Field{"interpolation", &Config::interpolation},
        Field{"border_mode", &Config::border_mode},
        Field{"fill", &Config::fill},
    };
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, OutputSlot::AxisRemap, ShapeRule::SameAsInput,
                                             OperationClass::CoordinateRemapping};
    static constexpr MaskAction MASK_ACTION = MaskAction::GridGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY,
                                                   "sampled-coordinate-maps+workspace-axis-remap+workspace-u8",
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // The column map, then the row map.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<RasterBuffer> read_borrowed(const Plan& plan, const Sample& sample,
                                                                RasterView input, std::uint64_t channels,
                                                                Workspace& workspace);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
