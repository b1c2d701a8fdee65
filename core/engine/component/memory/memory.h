#pragma once

// The memory of a process, as the traffic statistics report the core's own.

#include <cstdint>

#include "core/engine/common/errors/errors.h"

namespace core::memory {

struct MemoryInfoStat {
    uint64_t RSS = 0;  // the working set, in bytes
    uint64_t VMS = 0;  // the private committed memory, in bytes
};

// The system's error when there is no such process. Reads a small file: cheap enough for any
// thread.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace core::memory
