// One pipeline call over all of its targets: the signature checks, the one
// sampling of the call, then every target in order with that one sample list,
// so that masks stay pixel-aligned with their images.

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine.h"
#include "random_stream.h"
#include "validation.h"

namespace tessalumen {
namespace {

constexpr const char* INPUT_COUNT_MESSAGE = "target input count does not match the pipeline signature";
constexpr const char* REQUIREMENT_COUNT_MESSAGE = "target requirements do not match the pipeline signature";
constexpr const char* NO_TARGET_MESSAGE = "a pipeline call requires at least one target";
constexpr const char* NON_POSITIVE_DIMENSIONS_MESSAGE = "target dimensions must be positive";
constexpr const char* ROLE_MISMATCH_SUFFIX = " role does not match the pipeline signature";
constexpr const char* FRAME_MISMATCH_SUFFIX = " dimensions do not match the initial coordinate frame";
constexpr const char* CHANNELS_AND_RANK_SUFFIX = " has incompatible channels and rank";
constexpr const char* BUFFER_MISMATCH_SUFFIX = " buffer does not match its role and shape";
constexpr const char* NO_LAYOUT_SUFFIX = " requires at least one image layout";
constexpr const char* UNSUPPORTED_CHANNELS_SUFFIX = ": image requires one or three supported channels";
constexpr const char* GRAY_NOT_CONFIGURED_SUFFIX = ": grayscale is not configured for this target";
constexpr const char* OUTPUT_LIST_ALLOCATION_MESSAGE = "target output allocation failed";

// Every suffix starts with a space or a colon, so target_message(2, FRAME_MISMATCH_SUFFIX) reads
// "target 2 dimensions do not match the initial coordinate frame".
std::string target_message(std::size_t index, std::string_view suffix) {
    std::string message = "target " + std::to_string(index);
    message += suffix;
    return message;
}

// A mask must be one channel at rank 2. A one-channel image may be rank 2 or 3, and a
// three-channel image only rank 3. Any other channel count fails here, before
// validate_image_channels is asked.
bool shape_fits_role(const TargetInput& input) {
    if (input.role == TargetRole::Mask) return input.channels == 1 && input.ndim == 2;
    if (input.channels == 1) return input.ndim == 2 || input.ndim == 3;
    if (input.channels == 3) return input.ndim == 3;
    return false;
}

// The signature checks in order; the first failure wins and nothing is sampled.
CoreStatus check_signature(const CompiledPipeline& pipeline, const std::vector<TargetInput>& inputs) {
    if (inputs.size() != pipeline.targets.size()) return fail_invalid(INPUT_COUNT_MESSAGE);
    // A count mismatch with the targets is the caller's input error. A mismatch with the compiled
    // requirements is an inconsistency inside the pipeline, so it is a runtime failure.
    if (inputs.size() != pipeline.requirements.size()) return fail_runtime(REQUIREMENT_COUNT_MESSAGE);
    if (inputs.empty()) return fail_invalid(NO_TARGET_MESSAGE);
    // The first target fixes the frame. Zero dimensions are rejected once here, since every other
    // target must equal these.
    const std::uint64_t height = inputs.front().height;
    const std::uint64_t width = inputs.front().width;
    if (height == 0 || width == 0) return fail_invalid(NON_POSITIVE_DIMENSIONS_MESSAGE);

    for (std::size_t j = 0; j < inputs.size(); ++j) {
        const TargetInput& input = inputs[j];
        const TargetSpec& target = pipeline.targets[j];
        const bool is_mask = input.role == TargetRole::Mask;
        // The fill is compared only for masks; an image's fill plays no part in the match.
        if (input.role != target.role || (is_mask && input.fill != target.fill)) {
            return fail_invalid(target_message(j, ROLE_MISMATCH_SUFFIX));
        }
        if (input.height != height || input.width != width) {
            return fail_invalid(target_message(j, FRAME_MISMATCH_SUFFIX));
        }
        if (!shape_fits_role(input)) return fail_invalid(target_message(j, CHANNELS_AND_RANK_SUFFIX));
        if (!is_mask) {
            if (auto channels = pipeline.validate_image_channels(j, input.channels); !channels) return channels;
        }
        std::uint64_t expected = 0;
        // The expected length is h*w for a mask and h*w*channels for an image, each step
        // overflow-checked, e.g. 1080*1920*3 = 6220800 bytes.
        if (__builtin_mul_overflow(height, width, &expected)) {
            return fail_invalid(is_mask ? MASK_DIMENSIONS_OVERFLOW_MESSAGE : DIMENSIONS_OVERFLOW_MESSAGE);
        }
        if (!is_mask && __builtin_mul_overflow(expected, input.channels, &expected)) {
            return fail_invalid(DIMENSIONS_OVERFLOW_MESSAGE);
        }
        if (input.bytes().size() != expected) return fail_invalid(target_message(j, BUFFER_MISMATCH_SUFFIX));
        const TargetRequirements& needs = pipeline.requirements[j];
        // An image target that asks for neither HWC nor CHW would produce no output, so it is
        // rejected.
        if (!is_mask && !needs.hwc && !needs.chw) return fail_invalid(target_message(j, NO_LAYOUT_SUFFIX));
    }
    return {};
}

// The mask as an owned buffer: an owned input is adopted, a borrowed one copied.
CoreResult<MaskRaster> owned_mask(TargetInput& input) {
    // The shape is checked again here, on its own terms, before the bytes are adopted or copied.
    std::uint64_t length = 0;
    if (__builtin_mul_overflow(input.height, input.width, &length)) {
        return fail_invalid(MASK_DIMENSIONS_OVERFLOW_MESSAGE);
    }
    if (input.height == 0 || input.width == 0 || input.bytes().size() != length) {
        return fail_invalid(MASK_BUFFER_SHAPE_MESSAGE);
    }
    // Adopting moves the bytes out of `input.data`, so the caller's owned buffer becomes the mask
    // without a copy.
    if (auto* owned = std::get_if<Bytes>(&input.data)) return MaskRaster{std::move(*owned), input.height, input.width};
    const auto borrowed = std::get<std::span<const std::uint8_t>>(input.data);
    // An allocation failure while copying a borrowed mask becomes a runtime status instead of an
    // exception.
    try {
        return MaskRaster{copy_of(borrowed), input.height, input.width};
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
}

CoreResult<std::vector<TargetOutput>> run_targets(const CompiledPipeline& pipeline, std::vector<TargetInput> inputs,
                                                  std::uint64_t seed, std::uint64_t key, Workspace& workspace) {
    // Checking comes before sampling, so a rejected call draws nothing from the random stream.
    CORE_TRY(check_signature(pipeline, inputs));
    const std::uint64_t height = inputs.front().height;
    const std::uint64_t width = inputs.front().width;
    // One sampling per call, from a stream derived from seed and key. Every target below gets this
    // same list, which keeps geometric steps identical across images and masks.
    const std::vector<SampledTransform> samples =
        CORE_TRY(sample_plans(pipeline.plans, height, width, stream_seed(seed, key)));

    std::vector<TargetOutput> outputs;
    try {
        // Reserving up front means the emplace_back calls below cannot reallocate, and an
        // allocation failure gets its own message.
        outputs.reserve(inputs.size());
    } catch (const std::exception&) {
        return fail_runtime(OUTPUT_LIST_ALLOCATION_MESSAGE);
    }

    const bool reuse = reuses_buffers(pipeline.mode);
    for (std::size_t j = 0; j < inputs.size(); ++j) {
        TargetInput& input = inputs[j];
        if (input.role == TargetRole::Mask) {
            MaskRaster mask = CORE_TRY(owned_mask(input));
            MaskRaster result =
                CORE_TRY(pipeline.mask_plan.apply_image(samples, std::move(mask), input.fill, workspace, reuse));
            outputs.emplace_back(MaskOutput{std::move(result.data), result.height, result.width});
            continue;
        }
        const TargetRequirements& needs = pipeline.requirements[j];
        auto image = pipeline.run_selected_image(input.bytes(), input.height, input.width, samples, workspace,
                                                 needs.hwc, needs.chw, input.channels);
        // The engine only read the input; an owned one is released now.
        input.data = Bytes{};
        // On an image failure the call returns at once, and outputs already built for earlier
        // targets are discarded.
        if (!image) return std::unexpected(std::move(image.error()));
        // The HWC output takes the input's rank, so a rank-2 grayscale input comes back as rank 2.
        if (image->hwc) image->hwc->ndim = input.ndim;
        outputs.emplace_back(std::move(*image));
    }
    return outputs;
}

}  // namespace

// A channel count is accepted only if it is in the target's compiled alternatives. Otherwise the
// message depends on the case: a count other than one is unsupported; one channel with no RGB
// requirement means grayscale was not configured; one channel with a requirement reports its text,
// e.g. "target 0: Normalize mean has three values and requires RGB".
CoreStatus CompiledPipeline::validate_image_channels(std::size_t target_index, std::uint64_t channels) const {
    if (target_index < channel_alternatives.size()) {
        const auto& accepted = channel_alternatives[target_index];
        if (std::ranges::find(accepted, channels) != accepted.end()) return {};
    }
    if (channels != 1) return fail_invalid(target_message(target_index, UNSUPPORTED_CHANNELS_SUFFIX));
    if (!rgb_requirement) return fail_invalid(target_message(target_index, GRAY_NOT_CONFIGURED_SUFFIX));
    return fail_invalid(target_message(target_index, ": ") + *rgb_requirement);
}

CoreResult<std::vector<TargetOutput>> CompiledPipeline::apply_targets(std::vector<TargetInput> inputs,
                                                                      std::uint64_t seed, std::uint64_t key,
                                                                      Workspace& workspace) const {
    // Only bad_alloc escaping the run is turned into a runtime status; other exceptions propagate.
    try {
        return run_targets(*this, std::move(inputs), seed, key, workspace);
    } catch (const std::bad_alloc&) {
        return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
    }
}

}  // namespace tessalumen
