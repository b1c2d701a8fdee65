#pragma once

// ParallelFor: blocking work split over the processors, for a caller that is itself blocking work
// (a parse on the blocking pool).

#include <cstddef>
#include <functional>

namespace core::runtime {

// Calls fn(i) once for every i below n, on the calling thread and on up to LoopCount() - 1 helpers
// of the blocking pool, and returns when every call has returned. The caller takes items too and
// never waits for a helper to start, so a pool busy with other work only makes it slower. The
// first exception fn throws is rethrown here once the other calls have ended. Blocks: never call
// it from a loop.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace core::runtime
