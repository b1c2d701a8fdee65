#pragma once

// What the client and the server of Mekya share: the packet queues between their tasks.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/common/runtime/await.h"

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/transport/mekya/mekya.h"

namespace core::mekya::internal {

// Something that ends a wait: a context, and the error to report for it (its own when unset).
struct Stop {
    runtime::ContextPtr ctx;
    Error err;
};

// The stops of a wait, made outside the coroutine (braced lists inside one trip the compiler).
inline std::vector<Stop> Stops(runtime::ContextPtr a, Error ea = {}, runtime::ContextPtr b = nullptr, Error eb = {}) {
    std::vector<Stop> v;
    v.push_back({std::move(a), std::move(ea)});
    if (b) v.push_back({std::move(b), std::move(eb)});
    return v;
}

// Nil once ev fires; else the error of the first stop that ends.
Task<Error> WaitAny(std::shared_ptr<runtime::Event> ev, const std::vector<Stop>& stops);

// A bounded first-in, first-out queue for tasks of any loop. With capacity 0 an item is taken only
// while a reader waits, as an unbuffered channel would.
template <class T>
class Queue {
  public:
    explicit Queue(size_t capacity) : cap_(capacity) {}
    // Queues v when there is room; false (v untouched) when it is full.
    bool TryPush(T& v) {
        std::unique_lock lock(mu_);
        if (q_.size() >= cap_ + poppers_) return false;
        q_.push_back(std::move(v));
        changed(lock);
        return true;
    }
    // Waits for room; the error of the first stop that ends.
    Task<Error> Push(T v, std::vector<Stop> stops) {
        for (;;) {
            std::shared_ptr<runtime::Event> ev;
            {
                std::unique_lock lock(mu_);
                if (q_.size() < cap_ + poppers_) {
                    q_.push_back(std::move(v));
                    changed(lock);
                    co_return Error();
                }
                ev = changed_;
            }
            if (Error err = co_await WaitAny(ev, stops)) co_return err;
        }
    }
    // Waits for an item; the error of the first stop that ends.
    Task<Result<T>> Pop(std::vector<Stop> stops) {
        bool waiting = false;
        for (;;) {
            std::shared_ptr<runtime::Event> ev;
            {
                std::unique_lock lock(mu_);
                if (!q_.empty()) {
                    T v = std::move(q_.front());
                    q_.pop_front();
                    if (waiting) --poppers_;
                    changed(lock);
                    co_return std::move(v);
                }
                if (!waiting) {
                    waiting = true;
                    ++poppers_;
                    ev = changed_;
                    changed(lock);  // a writer of an unbuffered queue may go now
                } else {
                    ev = changed_;
                }
            }
            if (Error err = co_await WaitAny(ev, stops)) {
                std::lock_guard lock(mu_);
                --poppers_;
                co_return err;
            }
        }
    }
    size_t Len() const {
        std::lock_guard lock(mu_);
        return q_.size();
    }

  private:
    void changed(std::unique_lock<std::mutex>& lock) {
        std::shared_ptr<runtime::Event> ev = std::exchange(changed_, std::make_shared<runtime::Event>());
        lock.unlock();
        ev->Fire();
    }

    size_t cap_;
    mutable std::mutex mu_;  // guards everything below; never held across a wait
    std::deque<T> q_;
    size_t poppers_ = 0;  // readers waiting, for capacity 0
    std::shared_ptr<runtime::Event> changed_ = std::make_shared<runtime::Event>();
};

using PacketQueue = Queue<std::vector<uint8_t>>;

}  // namespace core::mekya::internal
