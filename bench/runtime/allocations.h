#pragma once

// Allocations per iteration as a counter beside a benchmark's time. It replaces the global operator
// new (tests/support/allocations.h): include it in exactly one file of a benchmark binary.

#include <benchmark/benchmark.h>

#include "tests/support/allocations.h"

namespace bench {

// Counts the allocations of the benchmark's thread from construction to destruction.
class CountAllocations {
  public:
    explicit CountAllocations(benchmark::State& state) : state_(state), before_(tests::Allocations()) {}
    ~CountAllocations() {
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(tests::Allocations() - before_),
                                                       benchmark::Counter::kAvgIterations);
    }
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

  private:
    benchmark::State& state_;
    size_t before_;
};

}  // namespace bench
