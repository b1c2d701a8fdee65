/*
 * Hands out idle objects first in, first out and falls back to an asynchronous factory when none
 * is usable. Put appends an object to the queue or evicts it when the queue is full; GetContext
 * takes from the front, evicting what is too old, until it finds a fresh object or the queue runs
 * dry. New applies the options before it returns the handle, so they write the private settings
 * without locking.
 */
#pragma once

// A bounded pool of idle reusable objects (connections, typically), each stamped with the time it
// came back, with a maximum idle age, an eviction callback and a factory for new objects.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::component::pool {

using runtime::Task;

template <class T>
using Factory = std::function<Task<Result<T>>(runtime::ContextPtr)>;

template <class T>
class State;

template <class T>
using Option = std::function<void(State<T>&)>;

// The pool proper; users hold it through Pool<T>.
template <class T>
class State {
  public:
    using Clock = std::chrono::system_clock;

    explicit State(Factory<T> factory) : factory_(std::move(factory)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // recycle: every item still idle is evicted.
    ~State() {
        std::deque<Entry> left;
        {
            // Swapped out under the lock so that the eviction callback below runs without it.
            std::lock_guard lock(mu_);
            left.swap(idle_);
        }
        for (auto& e : left) Evict(std::move(e.elm));
    }

    // Takes one entry at a time, leaving the lock free in between. The coroutine works on this
    // object, so the caller must keep a handle until the task has finished.
    Task<Result<T>> GetContext(runtime::ContextPtr ctx) {
        // Read once for the whole search: an entry put back after this moment gets a negative age
        // and counts as fresh.
        auto now = Clock::now();
        for (;;) {
            std::optional<Entry> e = TryTake();
            if (!e) {
                Result<T> made = co_await factory_(std::move(ctx));
                co_return made;
            }
            auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
            // The limit itself still passes: with 20, an entry aged 20 ms is reused and one aged
            // 21 ms is evicted. Zero turns the check off.
            if (maxAge_ != 0 && age > maxAge_) {
                Evict(std::move(e->elm));
                continue;
            }
            co_return std::move(e->elm);
        }
    }

    Task<Result<T>> Get() { return GetContext(runtime::Context::Background()); }

    void Put(T item) {
        {
            std::lock_guard lock(mu_);
            // With size 2 and two idle entries, 2 < 2 fails and the item is evicted after the
            // lock's scope ends.
            if (idle_.size() < size_) {
                idle_.push_back(Entry{std::move(item), Clock::now()});
                return;
            }
        }
        Evict(std::move(item));
    }

    size_t Idle() const {
        std::lock_guard lock(mu_);
        return idle_.size();
    }

  private:
    template <class U>
    friend Option<U> WithEvict(std::function<void(U)> cb);
    template <class U>
    friend Option<U> WithAge(int64_t ms);
    template <class U>
    friend Option<U> WithSize(size_t n);

    struct Entry {
        T elm;
        Clock::time_point time;
    };

    std::optional<Entry> TryTake() {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return std::nullopt;
        Entry e = std::move(idle_.front());
        idle_.pop_front();
        return e;
    }

    void Evict(T item) {
        if (evict_) evict_(std::move(item));
    }

    Factory<T> factory_;
    std::function<void(T)> evict_;
    int64_t maxAge_ = 0;
    // Bounds the idle objects, not how many may be in use at once.
    size_t size_ = 10;
    mutable std::mutex mu_;  // guards idle_; never held across the factory or evict_
    std::deque<Entry> idle_;
};

template <class T>
using Pool = std::shared_ptr<State<T>>;

template <class T>
Option<T> WithEvict(std::function<void(T)> cb) {
    // Copied rather than moved, so one option can be applied to several pools.
    return [cb = std::move(cb)](State<T>& s) { s.evict_ = cb; };
}

template <class T>
Option<T> WithAge(int64_t ms) {
    return [ms](State<T>& s) { s.maxAge_ = ms; };
}

// A new, empty idle queue of capacity n.
template <class T>
Option<T> WithSize(size_t n) {
    return [n](State<T>& s) {
        s.idle_.clear();
        s.size_ = n;
    };
}

// Options run in list order, so a later one for the same setting wins.
template <class T>
Pool<T> New(Factory<T> factory, std::initializer_list<Option<T>> options = {}) {
    auto p = std::make_shared<State<T>>(std::move(factory));
    for (const auto& o : options) o(*p);
    return p;
}

}  // namespace core::component::pool
