#pragma once

// Timing helpers of the AnyTLS client.

#include <chrono>
#include <functional>

#include "core/engine/common/runtime/context.h"

namespace core::anytls::util {

// Runs f after every pause d until ctx ends (checked after each run, so the first run comes after
// the first pause). An exception out of f ends the routine with a "[BUG]" error line.
void StartRoutine(runtime::ContextPtr ctx, std::chrono::steady_clock::duration d, std::function<void()> f);

}  // namespace core::anytls::util
