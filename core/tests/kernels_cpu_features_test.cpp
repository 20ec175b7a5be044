/*
 * Checks runtime processor detection and the choice of kernel tier against the compiler's own
 * feature queries. Detection is computed once and cached. The active tier is the highest one the
 * processor supports, and each tier's table reports its own tier. A ScopedKernelTier forces every
 * supported tier in turn, and the best tier is back once the scopes end.
 */
#include <gtest/gtest.h>

#include "cpu_features.h"
#include "kernel_tier.h"
#include "kernels/kernel_table.h"

namespace tessalumen {
namespace {

using kernels::KernelTier;

TEST(CpuFeatures, DetectionIsCachedAndAgreesWithTheCompiler) {
    const CpuFeatures& first = detected_cpu_features();
    // The same address on a second call shows that the result is cached rather than recomputed.
    EXPECT_EQ(&first, &detected_cpu_features());
    // The compiler's own runtime check reads the same CPUID bits (and XGETBV for AVX2).
    __builtin_cpu_init();
    EXPECT_EQ(first.ssse3, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(first.sse41, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ(first.avx2, __builtin_cpu_supports("avx2") != 0);
}

TEST(KernelTable, TheActiveTierIsTheBestTheProcessorSupports) {
    __builtin_cpu_init();
    // The SSE tier needs both SSSE3 and SSE4.1. AVX2 is only considered when both are present.
    const bool sse = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    const KernelTier expected = !sse                              ? KernelTier::Scalar
                                : __builtin_cpu_supports("avx2") ? KernelTier::Avx2
                                                                  : KernelTier::Sse41;
    EXPECT_EQ(kernels::supported_kernel_tier(), expected);
    EXPECT_EQ(kernels::active_kernels().tier, expected) << kernel_tier_name(kernels::active_kernels().tier);
}

TEST(KernelTable, EachTierNamesItselfAndATestCanForceALowerOne) {
    for (KernelTier tier : {KernelTier::Scalar, KernelTier::Sse41, KernelTier::Avx2}) {
        EXPECT_EQ(kernels::kernel_table(tier).tier, tier);
    }
    const KernelTier best = kernels::active_kernels().tier;
    for (KernelTier tier : testing_support::supported_tiers()) {
        // The forced scope ends with each loop iteration, so each tier is forced starting from the
        // restored table.
        testing_support::ScopedKernelTier forced(tier);
        EXPECT_EQ(kernels::active_kernels().tier, tier);
    }
    EXPECT_EQ(kernels::active_kernels().tier, best);
}

}  // namespace
}  // namespace tessalumen
