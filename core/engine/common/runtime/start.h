#pragma once

#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

// Starts a detached task on the runtime, as Spawn does, for headers that should not pull in task.h.
void Start(Task<void> task);

}  // namespace core::runtime
