/*
 * Parks the waiter on a steady timer and wakes it by cancelling that timer, while a flag carries a
 * wake that finds nobody waiting. Neither is locked, so Wait and Wake must run on the timer's
 * loop.
 */
#include "core/engine/common/runtime/waker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::runtime {

struct Waker::State {
    explicit State(Executor ex) : timer(std::move(ex), std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool notified = false;
};

Waker::Waker(Executor ex) : s_(std::make_unique<State>(std::move(ex))) {}
Waker::~Waker() = default;

Task<bool> Waker::Wait(std::chrono::steady_clock::time_point deadline) {
    // Tested before the deadline, so a kept wake returns true even when the deadline has already
    // passed.
    if (s_->notified) {
        s_->notified = false;
        co_return true;
    }
    if (deadline != std::chrono::steady_clock::time_point{} && deadline <= std::chrono::steady_clock::now()) co_return false;
    s_->timer.expires_at(deadline == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::time_point::max() : deadline);
    auto [ec] = co_await s_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    s_->notified = false;
    co_return static_cast<bool>(ec);  // cancelled by Wake; a plain expiry is the deadline
}

void Waker::Wake() {
    s_->notified = true;
    s_->timer.cancel();
}

}  // namespace core::runtime
