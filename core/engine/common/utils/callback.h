#pragma once

// A broadcast list of handlers for values of one type. Emit hands the value to every handler on a
// task of its own and returns at once, so an emitter never waits for its listeners.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/engine/common/errors/errors.h"

namespace core::utils {

namespace detail {
// Runs fn on the runtime's blocking pool. Handlers are plain functions that may block (a route
// update, a file write), so they stay off the I/O threads. An exception that escapes fn is
// reported as a panic of that task.
void RunDetached(std::function<void()> fn);
}  // namespace detail

template <class T>
class Callback;

// Takes one handler off its list. Copies share the one registration; only the first Close acts.
template <class T>
class callbackCloser {
  public:
    callbackCloser() = default;

    Error Close() {
        if (!entry_ || entry_->once.exchange(true)) return {};
        std::unique_lock lock(entry_->callback->mutex);
        entry_->callback->list.erase(entry_->element);
        return {};
    }

  private:
    friend class Callback<T>;
    struct Entry {
        typename std::list<std::function<void(T)>>::iterator element;
        std::shared_ptr<typename Callback<T>::State> callback;
        std::atomic<bool> once{false};
    };
    explicit callbackCloser(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

    std::shared_ptr<Entry> entry_;
};

template <class T>
class Callback {
  public:
    using Handler = std::function<void(T)>;

    Callback() : state_(std::make_shared<State>()) {}
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    callbackCloser<T> Register(Handler handler) {
        std::unique_lock lock(state_->mutex);
        auto it = state_->list.insert(state_->list.end(), std::move(handler));
        auto entry = std::make_shared<typename callbackCloser<T>::Entry>();
        entry->element = it;
        entry->callback = state_;
        return callbackCloser<T>(std::move(entry));
    }

    // Every handler gets its own copy of value; handlers must treat what it points to as shared.
    void Emit(const T& value) {
        std::shared_lock lock(state_->mutex);
        for (const Handler& h : state_->list) {
            detail::RunDetached([h, value] { h(value); });
        }
    }

  private:
    friend class callbackCloser<T>;
    // Shared with the closers, so a closer stays safe to use after its list is gone.
    struct State {
        std::shared_mutex mutex;  // guards list
        std::list<Handler> list;
    };

    std::shared_ptr<State> state_;
};

}  // namespace core::utils
