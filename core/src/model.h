#pragma once
// The plain data the engine shares: a pipeline as the Python layer declares
// it (one `TransformSpec` per step plus the target signature) and the per-call
// inputs and outputs. These types carry no behaviour; `ExecutionPlan::compile`
// validates them and the engine executes them.
//
// Rasters are contiguous, row-major uint8 samples in HWC order with 1 (gray)
// or 3 (RGB) channels; byte length is always height * width * channels.
// Masks are one-channel HW label maps, never blended. Float results are f32
// in HWC or CHW order.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "operations/registry.h"
#include "parameters.h"

namespace tessalumen {

// The steps themselves (`TransformSpec`, one alternative per registered
// transform) are defined by the registry, operations/registry.h.

enum class TargetRole : std::uint8_t { Image = 0, Mask = 1 };

// The role of one target in the pipeline signature; `fill` is the label
// written into mask pixels that geometric steps uncover (0 for images).
struct TargetSpec {
    TargetRole role;
    std::uint8_t fill;
};

// Which result layouts a target's declared outputs need. An image target with
// neither flag is rejected at call time.
struct TargetRequirements {
    bool hwc;  // some output is not a tensor output (always set for masks)
    bool chw;  // an image target has a tensor output
};

// What the Python layer knows of one target when it declares a pipeline.
struct TargetDescriptor {
    TargetRole role;
    std::uint8_t fill;
    bool hwc;
    bool chw;
};

// A fixed channel count for an image decoded from encoded bytes or a path
// (`fixed` set), or none when the count is only known at call time.
struct ChannelChoice {
    bool fixed;
    std::uint64_t channels;
};

struct PipelineSpec {
    std::vector<ChannelChoice> channel_choices;  // one per target, or empty
    std::vector<TransformSpec> transforms;       // steps in execution order
    std::vector<TargetSpec> targets;
    std::vector<TargetRequirements> requirements;

    [[nodiscard]] static PipelineSpec with_target_requirements(
        std::vector<TransformSpec> transforms, std::vector<TargetDescriptor> descriptors);
};

// One target's raster for one call. Owned data may be consumed and reused by
// the engine; borrowed data is caller memory, valid for the whole call and
// never written.
struct TargetInput {
    std::variant<Bytes, std::span<const std::uint8_t>> data;
    std::uint64_t ndim;  // 2 (HW) or 3 (HWC)
    std::uint64_t channels;
    std::uint64_t height, width;
    TargetRole role;
    std::uint8_t fill;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        if (const auto* owned = std::get_if<Bytes>(&data)) return {owned->data(), owned->size()};
        return std::get<std::span<const std::uint8_t>>(data);
    }
};

enum class RasterKind : std::uint8_t { U8Hwc = 0, F32Hwc = 1, U8Chw = 2, F32Chw = 3 };

// One result raster: bytes for the U8 kinds, f32 values for the F32 kinds,
// height * width * channels elements either way.
struct OutputRaster {
    RasterKind kind;
    std::uint64_t channels;
    std::uint64_t ndim;  // 3, or the input's ndim for HWC results
    std::uint64_t height, width;
    std::variant<Bytes, Floats> data;
};

// An independent copy of `raster`: one memcpy of its samples.
[[nodiscard]] OutputRaster copy_of(const OutputRaster& raster);

// `hwc` only ever holds U8Hwc or F32Hwc, `chw` only U8Chw or F32Chw.
struct ImageOutput {
    std::optional<OutputRaster> hwc;
    std::optional<OutputRaster> chw;
};

struct MaskOutput {
    Bytes data;
    std::uint64_t height, width;
};

using TargetOutput = std::variant<ImageOutput, MaskOutput>;

}  // namespace tessalumen
