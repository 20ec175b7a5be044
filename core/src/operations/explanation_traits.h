#pragma once
// What the execution explanation says of a transform whatever the pipeline
// around it. Each descriptor holds its `ExplanationTraits` as
//
//   EXPLANATION     the traits, when they do not depend on the parameters
//   explanation_traits(const Plan&, ExecutionMode) -> ExplanationTraits
//                   instead, when they do (ColorJitter, GaussianBlur)
//   policies(const Plan&) -> PolicyList
//                   its named parameter policies, in their fixed order
//   explain_gray(const Plan&, TransformExplanation&)   (optional)
//                   what the 1-channel variant changes beyond the fallback
//
// The step's execution form is not restated here: it follows from the
// transform's lowering traits (terminal, in place when it may run in place,
// else out of place).

#include <cstdint>
#include <string_view>

#include "../explanation_model.h"

namespace tessalumen {

struct ExplanationTraits {
    std::string_view category;    // "geometry", "dropout", "color", "noise", "filter" or "dtype"
    std::string_view allocation;  // what an applied step allocates, or "none"
    std::string_view fallback;    // implementation family of 3-channel images
    std::uint64_t pixel_passes;   // full passes over the raster when applied
    std::string_view gray_fallback;  // the same for 1-channel images
};

// Vocabulary shared by several transforms.
namespace vocabulary {
inline constexpr std::string_view GEOMETRY = "geometry";
inline constexpr std::string_view COLOR = "color";
inline constexpr std::string_view FILTER = "filter";
inline constexpr std::string_view NONE = "none";
inline constexpr std::string_view WORKSPACE_U8 = "workspace-u8";
inline constexpr std::string_view PORTABLE = "portable";
inline constexpr std::string_view PORTABLE_SCALAR = "portable-scalar";
inline constexpr std::string_view RUNTIME_AVX2_OR_SCALAR = "runtime-avx2-or-scalar";
}  // namespace vocabulary

}  // namespace tessalumen
