#pragma once
// Normalize: the terminal step that turns the finished 8-bit raster into f32
// samples, HWC or CHW (operations/normalize/layouts.h). The engine runs it
// itself, as the last step or straight from the caller's input when it is
// the whole pipeline, so it has no in-loop image step.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "../../error.h"
#include "../../lowering_types.h"
#include "../../mask_action.h"
#include "../declaration.h"
#include "../explanation_traits.h"
#include "../transform.h"
#include "../transform_kind.h"

namespace tessalumen {

namespace config {
struct Normalize {
    float p;
    std::vector<float> mean, std;  // one or three values each
    float max_pixel_value = 255.0f;
};
}  // namespace config

namespace plan {
struct Normalize {
    float p;
    std::array<float, 3> mean, std;  // a single configured value repeated
    float max_pixel_value;
};
}  // namespace plan

namespace sampled {
struct Normalize {
    bool operator==(const Normalize&) const = default;
};
}  // namespace sampled

inline constexpr const char* NORMALIZE_VALUES_MESSAGE =
    "Normalize mean must be finite; std and max_pixel_value must be finite and positive";
inline constexpr const char* NORMALIZE_MEAN_COUNT_MESSAGE = "mean requires one or three values";
inline constexpr const char* NORMALIZE_STD_COUNT_MESSAGE = "std requires one or three values";
// The kernel name of the one-channel Normalize in the explanation.
inline constexpr std::string_view SINGLE_CHANNEL_NORMALIZE = "single-channel-normalize";

namespace transforms {

struct Normalize {
    static constexpr std::string_view NAME = "Normalize";
    static constexpr TransformKind KIND = TransformKind::Normalize;
    static constexpr bool TERMINAL = true;
    using Config = config::Normalize;
    using Plan = plan::Normalize;
    using Sample = sampled::Normalize;
    static constexpr std::tuple FIELDS{
        Field{"mean", &Config::mean},
        Field{"std", &Config::std},
        OptionalField{"max_pixel_value", &Config::max_pixel_value},
    };
    static constexpr LoweringTraits LOWERING{BORROWED_OR_OWNED, std::nullopt, ShapeRule::FloatOutput,
                                             OperationClass::IndexOrPoint};
    static constexpr MaskAction MASK_ACTION = MaskAction::ImageOnly;
    static constexpr ExplanationTraits EXPLANATION{"dtype", "owned-f32-output", vocabulary::RUNTIME_AVX2_OR_SCALAR, 1,
                                                   vocabulary::PORTABLE_SCALAR};

    [[nodiscard]] static CoreResult<Plan> compile(Config config);
    [[nodiscard]] static CoreResult<Sample> draw(const Plan& plan, SampleContext& context);
    [[nodiscard]] static std::vector<KernelCandidate> catalog(const Plan& plan, std::uint64_t channels);
    [[nodiscard]] static PolicyList policies(const Plan& plan);
};

}  // namespace transforms
}  // namespace tessalumen
