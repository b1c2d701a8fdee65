#pragma once

// Small synchronisation pieces of the concurrent map: a four-byte mutex that fits a bucket's cache
// line, a run-once guard, and the deferred reclamation that lets lookups run without any lock.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace core::xsync::detail {

// Parks on the word itself (futex) after a short spin; holds no kernel object.
class SpinMutex {
  public:
    void lock() {
        uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        lockSlow();
    }
    bool try_lock() {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

  private:
    void lockSlow();
    std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held with waiters
};

// A done flag read atomically and a lock: fn runs at most once, and callers that arrive while it runs
// wait for it.
class Once {
  public:
    template <class F>
    void Do(F&& fn) {
        if (done_.load(std::memory_order_acquire) != 0) return;
        std::lock_guard lock(mu_);
        if (done_.load(std::memory_order_relaxed) != 0) return;
        // Counted as run even when fn throws.
        struct Mark {
            std::atomic<uint32_t>& done;
            ~Mark() { done.store(1, std::memory_order_release); }
        } mark{done_};
        fn();
    }
    bool Done() const { return done_.load(std::memory_order_acquire) != 0; }

  private:
    std::atomic<uint32_t> done_{0};
    std::mutex mu_;
};

// Epoch-based reclamation. A thread inside a Guard may hold pointers read from a shared structure;
// an object handed to Retire after it was unlinked is destroyed only once every thread that was
// inside a Guard at that time has left it. Guards nest; they must not span a suspension point.
class Guard {
  public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

void Retire(void* p, void (*destroy)(void*));

template <class T>
void RetireDelete(T* p) {
    if (p) Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Destroys what this thread retired as far as no reader can still see it: for tests that count
// destructions, and for handing idle memory back, since a thread's last retires otherwise wait for
// its next ones.
void Collect();

}  // namespace core::xsync::detail
