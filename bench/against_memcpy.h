#pragma once
// The baseline every kernel benchmark is reported against: each iteration
// times the measured code and then a memcpy of `output_bytes` between two
// preallocated buffers; the counter `vs_memcpy` is the ratio of the two totals
// (1.0 means as fast as copying the output once). The reported time is the
// measured code's alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessalumen::bench {

template <class Kernel>
void against_memcpy(benchmark::State& state, std::uint64_t output_bytes, Kernel&& kernel) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> from(output_bytes, 1);
    std::vector<std::uint8_t> to(output_bytes, 2);
    double kernel_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kernel();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(to.data(), from.data(), output_bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double k = std::chrono::duration<double>(t1 - t0).count();
        kernel_seconds += k;
        memcpy_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(k);
    }
    state.counters["vs_memcpy"] = kernel_seconds / memcpy_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes));
}

}  // namespace tessalumen::bench
