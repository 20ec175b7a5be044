#pragma once
// The records of a pipeline's execution explanation: what every step does to
// memory, the buffers and copies of a call, the output dtype, the pixel passes
// and how masks follow the steps. Built from the compiled pipeline without
// touching an image (explanation.h); every record is a plain value, copied
// deeply, and every text is fixed vocabulary except the policy values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessalumen {

// One named parameter policy of a step, e.g. ("interpolation", "bilinear").
struct PolicyExplanation {
    std::string_view name;
    std::string value;

    bool operator==(const PolicyExplanation&) const = default;
};
using PolicyList = std::vector<PolicyExplanation>;

struct TransformExplanation {
    std::string_view name;      // registered transform name
    std::string_view category;  // "geometry", "dropout", "color", "noise", "filter" or "dtype"
    float probability;
    std::string_view status;     // "never", "always" or "conditional"
    std::string_view execution;  // "out-of-place", "in-place", "terminal", "skipped", gray "identity", ...
    std::uint64_t pixel_passes;  // full passes over the raster the step costs
    std::string_view allocation;
    std::string_view fallback;  // implementation family when no specialised kernel applies
    std::string_view input_materialization;
    std::string_view kernel_form;
    std::string_view output_slot;
    std::vector<std::string_view> scratch_slots;
    std::string_view selection_reason;
    PolicyList policies;

    bool operator==(const TransformExplanation&) const = default;
};

struct BufferExplanation {
    std::string_view name, dtype, layout, lifecycle, condition;
    bool operator==(const BufferExplanation&) const = default;
};

struct CopyExplanation {
    std::string_view stage;
    std::string_view count;  // "0", "1" or "0-or-1"
    std::string_view condition, reason;
    bool operator==(const CopyExplanation&) const = default;
};

// The shape of the pipeline's input buffer.
struct ImageContract {
    std::string_view container, dtype, layout, channels;
    bool contiguous;
    std::string_view ownership;
    bool operator==(const ImageContract&) const = default;
};

struct MaskStepExplanation {
    std::string_view name;
    std::string_view classification;  // "geometric" or "image-only"
    std::string_view raster_policy;
    std::uint64_t pixel_passes;
    bool uses_fill;
    bool operator==(const MaskStepExplanation&) const = default;
};

struct MaskPlanExplanation {
    std::vector<MaskStepExplanation> steps;  // one per pipeline step
    std::uint64_t pixel_passes;              // 1 + the steps' passes
    bool operator==(const MaskPlanExplanation&) const = default;
};

struct PipelineExplanation {
    std::vector<std::string_view> transforms;  // registered names in pipeline order
    std::vector<TransformExplanation> steps;
    std::vector<std::string_view> fusions;  // empty as built
    std::vector<std::string_view> unit_specializations;
    std::vector<std::string_view> optimizations;  // empty or {"input-copy-elision"}
    std::vector<BufferExplanation> buffers;
    std::vector<CopyExplanation> copies;      // the native entry copy
    std::vector<std::string_view> fallbacks;  // distinct, sorted, without "none"
    MaskPlanExplanation mask_plan;
    ImageContract input;
    std::string_view mode;
    std::string_view sampling;
    std::string_view output_dtype;  // "uint8", "float32" or "uint8-or-float32"
    std::uint64_t passes;           // steps whose status is not "never"
    std::uint64_t pixel_passes;     // sum of the steps' pixel passes

    bool operator==(const PipelineExplanation&) const = default;
};

}  // namespace tessalumen
