// Copies of error values from many threads (a sentinel touches no shared counter, a counted node
// does, as the shared_ptr that errors used to be), and walks of error chains, with their allocations.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <memory>

#include "bench/runtime/allocations.h"
#include "core/engine/common/errors/errors.h"

namespace {

using core::Error;
namespace errors = core::errors;

using bench::CountAllocations;

// Sets the price of copying an Error beside that of copying a shared_ptr, then times Is, As and
// IsTimeout. The copy benchmarks run on 1, 2, 4 and 8 threads that all copy one static object, so
// contention on a shared counter shows in the wall time. The walks run on one thread over the
// chain that Deep builds, with their allocations counted alongside.
void BM_CopySentinel(benchmark::State& state) {
    for (auto _ : state) {
        Error e = errors::ErrEOF;
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_CopySentinel)->ThreadRange(1, 8)->UseRealTime();

const Error& Shared() {
    // A function-local static is initialised once even when several threads arrive together, so
    // they all copy the same node.
    static const Error shared = errors::New("shared");
    return shared;
}

void BM_CopyCountedError(benchmark::State& state) {
    const Error& shared = Shared();
    for (auto _ : state) {
        Error e = shared;
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_CopyCountedError)->ThreadRange(1, 8)->UseRealTime();

void BM_CopySharedPtr(benchmark::State& state) {
    static const auto shared = std::make_shared<const int>(1);
    for (auto _ : state) {
        std::shared_ptr<const int> p = shared;
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_CopySharedPtr)->ThreadRange(1, 8)->UseRealTime();

void BM_IsEOF(benchmark::State& state) {
    CountAllocations count(state);
    Error eof = errors::ErrEOF;
    for (auto _ : state) benchmark::DoNotOptimize(errors::Is(eof, errors::ErrEOF));
}
BENCHMARK(BM_IsEOF);

const Error& Deep() {
    // Two wrappers lead to a join of three errors, so a walk has to go down and then sideways.
    // Later calls return the same chain without building it again.
    static const Error deep =
        errors::Wrap("top", errors::Wrap("mid", errors::Join({errors::New("a"), errors::FromErrno(ETIMEDOUT),
                                                              errors::ErrShortWrite})));
    return deep;
}

void BM_IsMissingInDeepChain(benchmark::State& state) {
    CountAllocations count(state);
    // ErrEOF is nowhere in the chain, so this is the cost of a search that finds nothing.
    for (auto _ : state) benchmark::DoNotOptimize(errors::Is(Deep(), errors::ErrEOF));
}
BENCHMARK(BM_IsMissingInDeepChain);

void BM_AsInDeepChain(benchmark::State& state) {
    CountAllocations count(state);
    for (auto _ : state) benchmark::DoNotOptimize(errors::As<errors::SysError>(Deep()));
}
BENCHMARK(BM_AsInDeepChain);

void BM_IsTimeoutInDeepChain(benchmark::State& state) {
    CountAllocations count(state);
    for (auto _ : state) benchmark::DoNotOptimize(errors::IsTimeout(Deep()));
}
BENCHMARK(BM_IsTimeoutInDeepChain);

}  // namespace
