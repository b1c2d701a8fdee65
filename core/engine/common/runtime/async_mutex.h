#pragma once

// A mutex that tasks hold across awaits: Lock suspends the task instead of blocking its thread.

#include <memory>
#include <utility>

#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

class AsyncMutex {
  public:
    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<void> Lock();
    bool TryLock();
    void Unlock();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Unlocks when destroyed; made by awaiting Acquire.
class AsyncLockGuard {
  public:
    explicit AsyncLockGuard(AsyncMutex& mu) : mu_(&mu) {}
    AsyncLockGuard(AsyncLockGuard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() {
        if (mu_) mu_->Unlock();
    }

  private:
    AsyncMutex* mu_;
};

Task<AsyncLockGuard> Acquire(AsyncMutex& mu);

}  // namespace core::runtime
