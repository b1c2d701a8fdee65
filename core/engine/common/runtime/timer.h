#pragma once

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

// Waits for d on the calling task's executor. With a context, the wait ends early when the context
// ends, and the context's error is returned; otherwise nil.
Task<Error> Sleep(ContextPtr ctx, Clock::duration d);
Task<void> Sleep(Clock::duration d);

// Waits until the context ends and returns its error.
Task<Error> WaitDone(ContextPtr ctx);

}  // namespace core::runtime
