// Heap allocations made by this process, counted by replacing the global
// operator new (counting_new.cpp, linked into every benchmark binary). The
// count is process-wide and atomic; a benchmark reads it before and after its
// loop and reports the difference per iteration as the counter "allocs".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

uint64_t allocations();

// Adds "allocs" (per iteration) to the benchmark's counters.
inline void reportAllocations(benchmark::State& state, uint64_t before) {
  const double made = static_cast<double>(allocations() - before);
  state.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
}

}  // namespace bench
