#pragma once

// StopSignal: the flag that ties the service's control handler to the API server. The control
// handler owns the sending side and raises it on a stop request; the server owns the watching side.
// Raising never blocks beyond a short lock, and a sending side that is dropped counts as raised.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace helper::hub {

class StopSignal {
    struct State {
        std::mutex mu;  // guards everything below
        bool value = false;
        bool senderGone = false;
        unsigned long long changes = 0;
        std::vector<std::function<void()>> waiters;
    };

  public:
    class Watcher {
      public:
        explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool Value() const {
            std::lock_guard lock(state_->mu);
            return state_->value;
        }
        // Calls fn once, on the raising thread, at the next change or when the sender is gone; at
        // once (on this thread) when the sender is already gone.
        void OnChange(std::function<void()> fn) {
            {
                std::lock_guard lock(state_->mu);
                if (!state_->senderGone) {
                    state_->waiters.push_back(std::move(fn));
                    return;
                }
            }
            fn();
        }

      private:
        std::shared_ptr<State> state_;
    };

    StopSignal() : state_(std::make_shared<State>()) {}
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal() {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(state_->mu);
            state_->senderGone = true;
            waiters.swap(state_->waiters);
        }
        for (auto& w : waiters) w();
    }

    void Raise() {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(state_->mu);
            state_->value = true;
            ++state_->changes;
            waiters.swap(state_->waiters);
        }
        for (auto& w : waiters) w();
    }

    Watcher Watch() const { return Watcher(state_); }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace helper::hub
