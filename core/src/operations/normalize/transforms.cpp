#include "operations/normalize/transforms.h"

#include <cmath>

#include "kernels/layout.h"
#include "validation.h"

namespace tessalumen::transforms {
namespace {

std::array<float, 3> expand(const std::vector<float>& values) {
    return values.size() == 1 ? std::array<float, 3>{values[0], values[0], values[0]}
                              : std::array<float, 3>{values[0], values[1], values[2]};
}

// Whether every byte normalizes to a finite value: the per-channel scale and
// offset the kernels use, and the value of byte 255 (the values of the other
// bytes lie between it and the offset). A tiny std or max_pixel_value passes
// as positive yet overflows these.
bool normalizes_finitely(const std::array<float, 3>& mean, const std::array<float, 3>& std, float max_pixel_value) {
    const auto constants = kernels::layout::normalize_constants(mean, std, max_pixel_value);
    for (std::size_t c = 0; c < 3; ++c) {
        const float scaled_max = 255.0f * constants.scale[c];
        const float largest = scaled_max + constants.offset[c];
        if (!std::isfinite(constants.scale[c]) || !std::isfinite(constants.offset[c]) || !std::isfinite(largest)) {
            return false;
        }
    }
    return true;
}

}  // namespace

CoreResult<plan::Normalize> Normalize::compile(Config config) {
    bool finite = is_positive_finite(config.max_pixel_value);
    for (float m : config.mean) finite = finite && std::isfinite(m);
    for (float d : config.std) finite = finite && is_positive_finite(d);
    CORE_TRY(check(finite, NORMALIZE_VALUES_MESSAGE));
    CORE_TRY(validate_probability(config.p));
    CORE_TRY(check(config.mean.size() == 1 || config.mean.size() == 3, NORMALIZE_MEAN_COUNT_MESSAGE));
    CORE_TRY(check(config.std.size() == 1 || config.std.size() == 3, NORMALIZE_STD_COUNT_MESSAGE));
    Plan plan{config.p, expand(config.mean), expand(config.std), config.max_pixel_value};
    // Values that pass one by one can still give a scale or offset beyond
    // f32 (a std of 1e-45): refused with the same message, once the lists are
    // known to be well formed.
    CORE_TRY(check(normalizes_finitely(plan.mean, plan.std, plan.max_pixel_value), NORMALIZE_VALUES_MESSAGE));
    return plan;
}

CoreResult<sampled::Normalize> Normalize::draw(const Plan&, SampleContext&) { return Sample{}; }

std::vector<KernelCandidate> Normalize::catalog(const Plan&, std::uint64_t channels) {
    if (channels == 1) {
        return {{SINGLE_CHANNEL_NORMALIZE, KernelForm::BorrowedToOwned},
                {SINGLE_CHANNEL_NORMALIZE, KernelForm::OwnedToOwned}};
    }
    return {{std::nullopt, KernelForm::BorrowedToOwned}, {std::nullopt, KernelForm::OwnedToOwned}};
}

}  // namespace tessalumen::transforms
