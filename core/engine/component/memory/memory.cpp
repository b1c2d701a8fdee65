/*
 * Turns the process's kernel counters into the reported pair of byte counts, converting a failed
 * read's errno into an Error.
 */
#include "core/engine/component/memory/memory.h"

#include "platform/procfs/procfs.h"

namespace core::memory {

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
    auto c = platform::procfs::ReadMemoryCounters(pid);
    if (!c) return errors::FromErrno(c.Error().value());
    return MemoryInfoStat{c->residentBytes, c->privateCommitBytes};
}

}  // namespace core::memory
