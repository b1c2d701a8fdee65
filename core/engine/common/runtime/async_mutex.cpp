#include "core/engine/common/runtime/async_mutex.h"

#include <mutex>
#include <vector>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"

namespace core::runtime {

// A flag and the queue of waiters' signals. Most connections hold one of these and never contend,
// so the uncontended state is a few words: a waiter's signal is made only when it has to wait.
struct AsyncMutex::Impl {
    std::mutex mu;  // guards locked and waiters; never held across an await
    bool locked = false;
    std::vector<Signal> waiters;  // in arrival order; Unlock hands the lock to the first
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

Task<void> AsyncMutex::Lock() {
    std::optional<Signal> turn;
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->locked) {
            impl_->locked = true;
            co_return;
        }
        turn.emplace();
        impl_->waiters.push_back(*turn);
    }
    // Unlock keeps the mutex locked and passes it on by firing this signal.
    co_await turn->Wait();
}

bool AsyncMutex::TryLock() {
    std::lock_guard lock(impl_->mu);
    if (impl_->locked) return false;
    impl_->locked = true;
    return true;
}

void AsyncMutex::Unlock() {
    std::optional<Signal> next;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->waiters.empty()) {
            impl_->locked = false;
            return;
        }
        next.emplace(impl_->waiters.front());
        impl_->waiters.erase(impl_->waiters.begin());
    }
    next->Fire();
}

Task<AsyncLockGuard> Acquire(AsyncMutex& mu) {
    co_await mu.Lock();
    co_return AsyncLockGuard(mu);
}

}  // namespace core::runtime
