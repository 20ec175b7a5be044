#pragma once
// The processor features the kernels choose their code by, read once per
// process from CPUID (and XGETBV, so that AVX2 counts only when the operating
// system saves the YMM registers). The kernel table (kernels/kernel_table.h)
// turns them into the tier whose kernels run.

namespace tessalumen {

struct CpuFeatures {
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;
};

// What the processor reports, detected on first use and cached for the life
// of the process.
[[nodiscard]] const CpuFeatures& detected_cpu_features();

}  // namespace tessalumen
