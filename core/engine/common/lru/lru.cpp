/*
 * Converts clock times to the whole seconds in which the cache counts expiry.
 */
#include "core/engine/common/lru/lru.h"

namespace core::lru {

// Floor rounds down before the epoch too: half a second before it gives -1, not 0.
int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

int64_t UnixNow() { return UnixSeconds(std::chrono::system_clock::now()); }

}  // namespace core::lru
