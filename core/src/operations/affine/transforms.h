#pragma once
// Affine and RandomRotation: warps through an inverse affine map about the
// raster centre, with nearest or bilinear sampling and a constant or mirrored
// border. Masks follow by nearest neighbour with the same matrix.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "../../error.h"
#include "../../lowering_types.h"
#include "../../mask_action.h"
#include "../declaration.h"
#include "../explanation_traits.h"
#include "../transform.h"
#include "../transform_kind.h"

namespace tessalumen {

namespace config {
struct Affine {
    float p;
    RealRange degrees;
    std::array<float, 2> translate;  // (x, y) as fractions of width and height
    RealRange scale;
    std::array<float, 4> shear;  // degrees: (x lo, x hi, y lo, y hi)
    Interpolation interpolation;
    BorderMode border_mode;
    Bytes fill;  // one or three values
};
struct RandomRotation {
    float p;
    RealRange degrees;
    Interpolation interpolation;
    BorderMode border_mode;
    Bytes fill;  // one or three values
};
}  // namespace config

namespace plan {
struct Affine {
    float p;
    RealRange degrees;
    std::array<float, 2> translate;
    RealRange scale;
    std::array<float, 4> shear;
    Interpolation interpolation;
    BorderMode border_mode;
    Fill fill;
};
struct RandomRotation {
    float p;
    RealRange degrees;
    Interpolation interpolation;
    BorderMode border_mode;
    Fill fill;
};
}  // namespace plan

namespace sampled {
// Translations in pixels, angles in degrees.
struct Affine {
    float translate_x, translate_y;
    float shear_x, shear_y;
    float angle;
    float scale;
    bool operator==(const Affine&) const = default;
};
struct RandomRotation {
    float angle;  // degrees
    bool operator==(const RandomRotation&) const = default;
};
}  // namespace sampled

namespace transforms {

struct Affine {
    static constexpr std::string_view NAME = "Affine";
    static constexpr TransformKind KIND = TransformKind::Affine;
    using Config = config::Affine;
    using Plan = plan::Affine;
    using Sample = sampled::Affine;
    static constexpr std::tuple FIELDS{
        Field{"degrees", &Config::degrees},
        Field{"translate", &Config::translate},
        Field{"scale", &Config::scale},
        Field{"shear", &Config::shear},
        Field{"interpolation", &Config::interpolation},
        Field{"border_mode", &Config::border_mode},
        Field{"fill", &Config::fill},
    };
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::CoordinateRemapping};
    static constexpr MaskAction MASK_ACTION = MaskAction::AffineGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};
    // Never reads the caller's input and never runs in place, although its
    // forms would allow it: a pipeline starting with it copies the input first.
    static constexpr bool COPY_THEN_TRANSFORM = true;

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    // Angle, translation (as a fraction of the running size), scale and the two shears.
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

struct RandomRotation {
    static constexpr std::string_view NAME = "RandomRotation";
    static constexpr TransformKind KIND = TransformKind::RandomRotation;
    using Config = config::RandomRotation;
    using Plan = plan::RandomRotation;
    using Sample = sampled::RandomRotation;
    static constexpr std::tuple FIELDS{
        Field{"degrees", &Config::degrees},
        Field{"interpolation", &Config::interpolation},
        Field{"border_mode", &Config::border_mode},
        Field{"fill", &Config::fill},
    };
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::SameAsInput,
                                             OperationClass::CoordinateRemapping};
    static constexpr MaskAction MASK_ACTION = MaskAction::RotationGeometry;
    static constexpr ExplanationTraits EXPLANATION{vocabulary::GEOMETRY, vocabulary::WORKSPACE_U8,
                                                   vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};
    static constexpr bool COPY_THEN_TRANSFORM = true;

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static CoreStatus apply(const Plan& plan, const Sample& sample, ImageStep& step);
    [[nodiscard]] static CoreResult<MaskRaster> apply_mask(const Sample& sample, MaskRaster mask,
                                                           const MaskContext& context);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
