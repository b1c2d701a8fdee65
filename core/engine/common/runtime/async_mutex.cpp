#include "core/engine/common/runtime/async_mutex.h"

#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/chan.h"

namespace core::runtime {

namespace {
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

// A channel with one slot: holding the lock is having put the token in.
struct AsyncMutex::Impl {
    Slot slot{GetExecutor(), 1};
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

Task<void> AsyncMutex::Lock() {
    co_await impl_->slot.async_send(boost::system::error_code(), asio::use_awaitable);
}

bool AsyncMutex::TryLock() { return impl_->slot.try_send(boost::system::error_code()); }

void AsyncMutex::Unlock() {
    impl_->slot.try_receive([](boost::system::error_code) {});
}

Task<AsyncLockGuard> Acquire(AsyncMutex& mu) {
    co_await mu.Lock();
    co_return AsyncLockGuard(mu);
}

}  // namespace core::runtime
