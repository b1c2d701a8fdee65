/*
 * Holds the parts of the concurrent map that do not depend on its key and value types: printing
 * statistics, limiting resize helpers and reporting a bad hint.
 */
#include "core/engine/common/xsync/map.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace core::xsync {

std::string MapStats::ToString() const {
    // Eleven numbers of at most 20 characters and about 180 characters of labels stay below 512,
    // so nothing is cut off.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "MapStats{\n"
                  "RootBuckets:  %lld\n"
                  "TotalBuckets: %lld\n"
                  "EmptyBuckets: %lld\n"
                  "Capacity:     %lld\n"
                  "Size:         %lld\n"
                  "Counter:      %lld\n"
                  "CounterLen:   %lld\n"
                  "MinEntries:   %lld\n"
                  "MaxEntries:   %lld\n"
                  "TotalGrowths: %lld\n"
                  "TotalShrinks: %lld\n"
                  "}\n",
                  static_cast<long long>(RootBuckets), static_cast<long long>(TotalBuckets),
                  static_cast<long long>(EmptyBuckets), static_cast<long long>(Capacity),
                  static_cast<long long>(Size), static_cast<long long>(Counter),
                  static_cast<long long>(CounterLen), static_cast<long long>(MinEntries),
                  static_cast<long long>(MaxEntries), static_cast<long long>(TotalGrowths),
                  static_cast<long long>(TotalShrinks));
    return buf;
}

namespace detail {

// The floor of 1 keeps the stride division in Map::transfer valid; 31 is the most the five helper
// bits of the control word can count. 8 gives 7, 64 gives 31.
int ResizeHelperLimitFor(int parallelism) { return std::clamp(parallelism - 1, 1, 31); }

int ResizeHelperLimit() {
    // Computed once, so later affinity changes have no effect.
    static const int limit = [] {
        // hardware_concurrency may return 0 when the count is unknown.
        int logical = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        int usable = logical;
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) usable = std::max(1, CPU_COUNT(&set));
        return ResizeHelperLimitFor(std::min(logical, usable));
    }();
    return limit;
}

void UnexpectedResizeHint(int hint) {
    throw std::logic_error("unexpected resize hint: " + std::to_string(hint));
}

}  // namespace detail

}  // namespace core::xsync
