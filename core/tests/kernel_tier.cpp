/*
 * Supplies the test hooks declared in its header. supported_tiers lists the tiers this processor
 * can run. ScopedKernelTier swaps the process-wide active kernel table pointer for a forced tier
 * and puts the saved pointer back on destruction, so scopes must end in the reverse order of their
 * creation.
 */
#include "kernel_tier.h"

#include <cstdlib>

namespace tessalumen::testing_support {

// Walks the tiers from lowest to highest and keeps each one that does not exceed the supported
// tier. This relies on the enumerators comparing in this order, so Scalar comes first in the
// result.
std::vector<kernels::KernelTier> supported_tiers() {
    std::vector<kernels::KernelTier> tiers;
    for (auto tier : {kernels::KernelTier::Scalar, kernels::KernelTier::Sse41, kernels::KernelTier::Avx2}) {
        if (tier <= kernels::supported_kernel_tier()) tiers.push_back(tier);
    }
    return tiers;
}

// The previous table is loaded before the check runs. abort ends the process, so an unsupported
// tier never reaches the store.
ScopedKernelTier::ScopedKernelTier(kernels::KernelTier tier)
    : previous_(kernels::detail::active_kernel_table().load()) {
    if (tier > kernels::supported_kernel_tier()) std::abort();
    kernels::detail::active_kernel_table().store(&kernels::kernel_table(tier));
}

// Restores the pointer saved at construction rather than the best tier, so a nested scope hands
// back the outer scope's table.
ScopedKernelTier::~ScopedKernelTier() { kernels::detail::active_kernel_table().store(previous_); }

}  // namespace tessalumen::testing_support
