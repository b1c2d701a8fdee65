#pragma once

// Run-once guards for lazy initialisation, and wrappers that make a function run at most once.
// A function that fails (throws) still counts as run; its failure reaches the caller that ran it.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace core::once {

class Once {
  public:
    Once() = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    // Runs fn unless a function has already run through this guard. Callers that arrive while fn
    // runs wait for it. fn must not use the same guard: the lock is not re-entrant.
    template <class F>
    void Do(F&& fn) {
        if (done_.load() == 1) return;
        std::lock_guard lock(mu_);
        if (done_.load() != 0) return;
        struct MarkDone {
            std::atomic<uint32_t>& done;
            ~MarkDone() { done.store(1); }
        } mark{done_};
        std::forward<F>(fn)();
    }

  private:
    friend void Reset(Once& once);
    friend bool Done(const Once& once);

    std::atomic<uint32_t> done_{0};  // 1 once a function has run
    std::mutex mu_;                  // held while the function runs, and by Reset
};

// Arms the guard again, waiting for a function that runs through it to end.
inline void Reset(Once& once) {
    std::lock_guard lock(once.mu_);
    once.done_.store(0);
}

inline bool Done(const Once& once) { return once.done_.load() == 1; }

// A function that runs fn on its first call only and then keeps answering with its result. When fn
// threw, that call and every later one throw the same exception object again.
template <class T>
std::function<T()> OnceValue(std::function<T()> fn) {
    struct State {
        Once once;
        bool valid = false;          // written inside once, read after its Do
        std::exception_ptr failure;  // likewise
        std::function<T()> fn;       // released once it has returned
        std::optional<T> result;     // likewise
    };
    auto state = std::make_shared<State>();
    state->fn = std::move(fn);
    return [state]() -> T {
        state->once.Do([&] {
            try {
                state->result.emplace(state->fn());
                state->fn = nullptr;
                state->valid = true;
            } catch (...) {
                state->failure = std::current_exception();
                throw;
            }
        });
        if (!state->valid) std::rethrow_exception(state->failure);
        return *state->result;
    };
}

// A function that runs fn on its first call only. When fn threw, that call and every later one
// throw the same exception object again.
inline std::function<void()> OnceFunc(std::function<void()> fn) {
    auto value = OnceValue<std::monostate>([fn = std::move(fn)] {
        fn();
        return std::monostate{};
    });
    return [value = std::move(value)] { value(); };
}

}  // namespace core::once
