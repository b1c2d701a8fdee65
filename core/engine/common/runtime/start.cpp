/*
 * Forwards to the one-argument Spawn, which takes its executor from GetExecutor.
 */
#include "core/engine/common/runtime/start.h"

#include "core/engine/common/runtime/task.h"

namespace core::runtime {

void Start(Task<void> task) { Spawn(std::move(task)); }

}  // namespace core::runtime
