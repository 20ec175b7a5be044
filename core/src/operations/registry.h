#pragma once
// The registry: the one list of the 22 transforms in registered order. Every
// per-transform type and table of the engine is generated from it: the
// TransformSpec, TransformPlan and SampledTransform variants, the registered
// names, and the dispatch from a step to its transform's descriptor. Adding a
// transform means writing its descriptor in its family's transforms.h/.cpp
// and adding it here (and its order number to TransformKind); the checks at
// the end of this file refuse to compile a descriptor that is incomplete,
// inconsistent or out of order.

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "../execution_mode.h"
#include "affine/transforms.h"
#include "color/transforms.h"
#include "crop_pad_flip/transforms.h"
#include "explanation_traits.h"
#include "filters/transforms.h"
#include "normalize/transforms.h"
#include "remap/transforms.h"
#include "resize/transforms.h"
#include "transform_kind.h"

namespace tessalumen {

template <class... Transforms>
struct TransformList {
    static constexpr std::size_t size = sizeof...(Transforms);
};

using RegisteredTransforms = TransformList<
    transforms::Resize, transforms::LongestMaxSize, transforms::RandomCrop, transforms::RandomResizedCrop,
    transforms::HorizontalFlip, transforms::VerticalFlip, transforms::CenterCrop, transforms::PadIfNeeded,
    transforms::CoarseDropout, transforms::ColorJitter, transforms::Affine, transforms::RandomRotation,
    transforms::GaussianNoise, transforms::Sharpen, transforms::Perspective, transforms::GridDistortion,
    transforms::GaussianBlur, transforms::Grayscale, transforms::Invert, transforms::Solarize,
    transforms::Posterize, transforms::Normalize>;

inline constexpr std::size_t TRANSFORM_COUNT = RegisteredTransforms::size;

namespace sampled {
// The probability gate failed: the step passes the raster through.
struct Skipped {
    bool operator==(const Skipped&) const = default;
};
}  // namespace sampled

namespace registry {

template <class List>
struct Expand;
template <class... T>
struct Expand<TransformList<T...>> {
    using Specs = std::variant<typename T::Config...>;
    using Plans = std::variant<typename T::Plan...>;

    // Skipped, then each record type once, in registered order (transforms
    // that share a record type are next to each other).
    template <class Variant, class Record>
    struct Append;
    template <class... Records, class Record>
    struct Append<std::variant<Records...>, Record> {
        using type = std::conditional_t<(std::is_same_v<Records, Record> || ...), std::variant<Records...>,
                                        std::variant<Records..., Record>>;
    };
    template <class Variant, class... Rest>
    struct Fold {
        using type = Variant;
    };
    template <class Variant, class First, class... Rest>
    struct Fold<Variant, First, Rest...> {
        using type = typename Fold<typename Append<Variant, First>::type, Rest...>::type;
    };
    using Samples = typename Fold<std::variant<sampled::Skipped>, typename T::Sample...>::type;

    static constexpr std::array<std::string_view, sizeof...(T)> NAMES{T::NAME...};

    template <class F>
    static constexpr void for_each(F&& f) {
        (f.template operator()<T>(), ...);
    }
};

using Registered = Expand<RegisteredTransforms>;

// The descriptor whose `Member` type is `Type`.
template <class Type, template <class> class Member, class List = RegisteredTransforms>
struct Find;
template <class Type, template <class> class Member, class First, class... Rest>
struct Find<Type, Member, TransformList<First, Rest...>> {
    using type = std::conditional_t<std::is_same_v<Member<First>, Type>, First,
                                    typename Find<Type, Member, TransformList<Rest...>>::type>;
};
template <class Type, template <class> class Member>
struct Find<Type, Member, TransformList<>> {
    using type = void;
};

template <class T>
using ConfigOf = typename T::Config;
template <class T>
using PlanOf = typename T::Plan;

}  // namespace registry

// One configured step as the Python layer declares it; the alternative index
// is the transform's registered order number.
using TransformSpec = registry::Registered::Specs;
// One validated step; same alternative order as TransformSpec.
using TransformPlan = registry::Registered::Plans;
// One step's record of one call: Skipped, or what its transform drew.
using SampledTransform = registry::Registered::Samples;

// The descriptor of a TransformSpec or TransformPlan alternative.
template <class Config>
using TransformOfConfig = typename registry::Find<Config, registry::ConfigOf>::type;
template <class Plan>
using TransformOfPlan = typename registry::Find<Plan, registry::PlanOf>::type;

// Calls `f.template operator()<T>()` for every registered transform T, in order.
template <class F>
constexpr void for_each_transform(F&& f) {
    registry::Registered::for_each(std::forward<F>(f));
}

// Registered names, indexed by TransformKind.
inline constexpr std::array<std::string_view, TRANSFORM_COUNT> REGISTERED_TRANSFORM_NAMES = registry::Registered::NAMES;

[[nodiscard]] constexpr std::string_view transform_name(TransformKind kind) {
    return REGISTERED_TRANSFORM_NAMES[static_cast<std::size_t>(kind)];
}

[[nodiscard]] inline TransformKind kind_of(const TransformSpec& spec) { return static_cast<TransformKind>(spec.index()); }
[[nodiscard]] inline TransformKind kind_of(const TransformPlan& plan) { return static_cast<TransformKind>(plan.index()); }

// The probability `p` every step carries.
[[nodiscard]] inline float probability_of(const TransformSpec& spec) {
    return std::visit([](const auto& step) { return step.p; }, spec);
}
[[nodiscard]] inline float probability_of(const TransformPlan& plan) {
    return std::visit([](const auto& step) { return step.p; }, plan);
}

template <class Record>
[[nodiscard]] bool holds(const SampledTransform& sample) {
    return std::holds_alternative<Record>(sample);
}

[[nodiscard]] inline bool is_skipped(const SampledTransform& sample) { return holds<sampled::Skipped>(sample); }

// ---- What every descriptor must satisfy ----

namespace registry {

template <class T>
concept Terminal = requires { requires T::TERMINAL; };
template <class T>
concept CopiesThenTransforms = requires { requires T::COPY_THEN_TRANSFORM; };
template <class T>
concept HasOutputSize = requires(const typename T::Sample& s) {
    { T::output_size(s) } -> std::same_as<RasterSize>;
};
template <class T>
concept HasImageStep = requires(const typename T::Plan& p, const typename T::Sample& s, ImageStep& step) {
    { T::apply(p, s, step) } -> std::same_as<CoreStatus>;
};
template <class T>
concept HasBorrowedStep = requires(const typename T::Plan& p, const typename T::Sample& s, RasterView input,
                                   Workspace& workspace) {
    { T::read_borrowed(p, s, input, std::uint64_t{3}, workspace) } -> std::same_as<CoreResult<RasterBuffer>>;
};
template <class T>
concept HasFixedExplanation = requires {
    { T::EXPLANATION } -> std::convertible_to<ExplanationTraits>;
};
template <class T>
concept HasPlanExplanation = requires(const typename T::Plan& p) {
    { T::explanation_traits(p, ExecutionMode::Reference) } -> std::same_as<ExplanationTraits>;
};
template <class T>
concept HasPolicies = requires(const typename T::Plan& p) {
    { T::policies(p) } -> std::same_as<PolicyList>;
};
template <class T>
concept HasMaskStep = requires(const typename T::Sample& s, MaskRaster mask, const MaskContext& context) {
    { T::apply_mask(s, std::move(mask), context) } -> std::same_as<CoreResult<MaskRaster>>;
};

// Whether the first step of a compiled run may read the caller's input.
template <class T>
constexpr bool reads_borrowed_input() {
    return T::LOWERING.allows(KernelForm::BorrowedToOwned) && !CopiesThenTransforms<T> && !Terminal<T>;
}

template <std::size_t Index, class T>
constexpr bool is_well_formed() {
    static_assert(static_cast<std::size_t>(T::KIND) == Index, "KIND must be the transform's registered position");
    static_assert(std::is_same_v<TransformOfConfig<typename T::Config>, T>, "each transform has its own Config");
    static_assert(std::is_same_v<TransformOfPlan<typename T::Plan>, T>, "each transform has its own Plan");
    static_assert(requires(typename T::Config c) {
        { T::compile(std::move(c)) } -> std::same_as<CoreResult<typename T::Plan>>;
    });
    static_assert(requires(const typename T::Plan& p, SampleContext& context) {
        { T::draw(p, context) } -> std::same_as<CoreResult<typename T::Sample>>;
    });
    static_assert(HasOutputSize<T> == T::LOWERING.changes_size(),
                  "output_size exactly for the transforms whose output size differs from the input's");
    static_assert(HasImageStep<T> != Terminal<T>, "every step but the terminal one applies to images in the loop");
    static_assert(HasBorrowedStep<T> == reads_borrowed_input<T>(),
                  "read_borrowed exactly for the transforms that may read the caller's input");
    static_assert(HasMaskStep<T> == (T::MASK_ACTION != MaskAction::ImageOnly),
                  "apply_mask exactly for the transforms that move mask pixels");
    static_assert(HasFixedExplanation<T> != HasPlanExplanation<T>,
                  "explanation traits: either EXPLANATION or explanation_traits(plan, mode)");
    static_assert(HasPolicies<T>, "every transform states its parameter policies");
    return true;
}

template <class List>
struct Check;
template <class... T>
struct Check<TransformList<T...>> {
    template <std::size_t... I>
    static constexpr bool all(std::index_sequence<I...>) {
        return (is_well_formed<I, T>() && ...);
    }
    static constexpr bool value = all(std::index_sequence_for<T...>{});
};
static_assert(Check<RegisteredTransforms>::value);

}  // namespace registry
}  // namespace tessalumen
