#pragma once
// Test-only forcing of the kernel tier. While a `ScopedKernelTier` lives, the
// operations call the kernels of the tier it names, so a test can run whole
// operations and pipelines on the scalar reference forms and compare.

#include <vector>

#include "kernels/kernel_table.h"

namespace tessalumen::testing_support {

// Every tier this processor supports, the scalar tier first.
[[nodiscard]] std::vector<kernels::KernelTier> supported_tiers();

class ScopedKernelTier {
public:
    // `tier` must be one of `supported_tiers()`.
    explicit ScopedKernelTier(kernels::KernelTier tier);
    ~ScopedKernelTier();
    ScopedKernelTier(const ScopedKernelTier&) = delete;
    ScopedKernelTier& operator=(const ScopedKernelTier&) = delete;

private:
    const kernels::KernelTable* previous_;
};

}  // namespace tessalumen::testing_support
