#pragma once

// Queue: a first-in, first-out list guarded by a read-write lock, safe for concurrent use and
// without a bound of its own (a holder that wants one trims it: Put, Len and Pop are three
// separately locked steps). Operations only take the lock briefly.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/engine/common/deque/deque.h"

namespace core::queue {

template <class T>
class Queue {
  public:
    // An empty queue with room for sizeHint elements.
    explicit Queue(int64_t sizeHint = 0) {
        if (sizeHint > 0) items_.Grow(sizeHint);
    }

    // Appends the elements in the order given.
    template <class... Ts>
    void Put(Ts&&... items) {
        if constexpr (sizeof...(items) > 0) {
            std::unique_lock lock(lock_);
            (items_.PushBack(T(std::forward<Ts>(items))), ...);
        }
    }

    // Removes and gives the oldest element; T{} when empty.
    T Pop() {
        std::unique_lock lock(lock_);
        if (items_.Len() == 0) return T{};
        return items_.PopFront();
    }

    // The newest element; T{} when empty.
    T Last() const {
        std::shared_lock lock(lock_);
        if (items_.Len() == 0) return T{};
        return items_.Back();
    }

    // All elements, oldest first, in a list the caller owns.
    std::vector<T> Copy() const {
        std::shared_lock lock(lock_);
        return items_.AppendToSlice({});
    }

    int64_t Len() const {
        std::shared_lock lock(lock_);
        return items_.Len();
    }

  private:
    mutable std::shared_mutex lock_;  // guards items_
    deque::Deque<T> items_;
};

template <class T>
std::unique_ptr<Queue<T>> New(int64_t sizeHint) {
    return std::make_unique<Queue<T>>(sizeHint);
}

}  // namespace core::queue
