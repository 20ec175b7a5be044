#include "operations/normalize/transforms.h"

#include <cmath>

#include "validation.h"

namespace tessalumen::transforms {
namespace {

std::array<float, 3> expand(const std::vector<float>& values) {
    return values.size() == 1 ? std::array<float, 3>{values[0], values[0], values[0]}
                              : std::array<float, 3>{values[0], values[1], values[2]};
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
    return Plan{config.p, expand(config.mean), expand(config.std), config.max_pixel_value};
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
