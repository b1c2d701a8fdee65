#pragma once

// The app's own small asynchronous results, for code that runs on the one event loop: a
// `Deferred<T>` is completed once, by value or error, and shared by every holder (so a memoised
// operation hands the same one to every caller); coroutines co_await it. A `Broadcast<T>` hands each
// value to every current listener. Both call back synchronously, on the thread that completes or
// adds: nothing here locks or posts.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace app::common {

template <class T>
class Deferred {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::function<void()>> waiters;
        bool done() const { return value.has_value() || error; }
    };

  public:
    Deferred() : s_(std::make_shared<State>()) {}

    static Deferred failed(std::exception_ptr e) {
        Deferred d;
        d.fail(std::move(e));
        return d;
    }
    template <class... A>
    static Deferred ready(A&&... a) {
        Deferred d;
        d.complete(std::forward<A>(a)...);
        return d;
    }

    bool done() const { return s_->done(); }
    // Whether both hold the same result.
    bool operator==(const Deferred& other) const { return s_ == other.s_; }
    bool failedAlready() const { return static_cast<bool>(s_->error); }

    // Later completions of a completed result are ignored.
    template <class... A>
    void complete(A&&... a) {
        if (s_->done()) return;
        s_->value.emplace(std::forward<A>(a)...);
        wake();
    }
    void fail(std::exception_ptr e) {
        if (s_->done()) return;
        s_->error = std::move(e);
        wake();
    }
    // The value, or the error raised again; only once done.
    decltype(auto) get() const {
        if (s_->error) std::rethrow_exception(s_->error);
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return static_cast<const T&>(*s_->value);
        }
    }
    std::exception_ptr error() const { return s_->error; }
    // Runs `f` once done (at once when done already).
    void onDone(std::function<void()> f) const {
        if (s_->done()) {
            f();
        } else {
            s_->waiters.push_back(std::move(f));
        }
    }
    // Runs `f` once done with the error, or null on success. Holds nothing of this result, so a
    // result that never completes frees what `f` holds with itself.
    void onSettled(std::function<void(std::exception_ptr)> f) const {
        std::weak_ptr<State> w = s_;
        onDone([w, f = std::move(f)] {
            if (auto s = w.lock()) f(s->error);
        });
    }
    // Completes `other` with what this one ends with.
    void forwardTo(Deferred other) const {
        std::weak_ptr<State> w = s_;
        onDone([w, other]() mutable {
            auto s = w.lock();
            if (!s) return;
            if (s->error) {
                other.fail(s->error);
            } else if constexpr (std::is_void_v<T>) {
                other.complete();
            } else {
                other.complete(*s->value);
            }
        });
    }

    auto operator co_await() const {
        struct Awaiter {
            Deferred d;
            bool await_ready() const { return d.done(); }
            void await_suspend(std::coroutine_handle<> h) const {
                d.onDone([h] { h.resume(); });
            }
            auto await_resume() const {
                if constexpr (std::is_void_v<T>) {
                    d.get();
                } else {
                    return T(d.get());
                }
            }
        };
        return Awaiter{*this};
    }

  private:
    void wake() {
        auto waiters = std::move(s_->waiters);
        s_->waiters.clear();
        for (auto& w : waiters) w();
    }
    std::shared_ptr<State> s_;
};

template <class T>
class Broadcast {
  public:
    using Id = std::uint64_t;
    struct Listener {
        std::function<void(const T&)> data;
        std::function<void(std::exception_ptr)> error;
        std::function<void()> done;
    };

    // A listener of a closed broadcast hears its end at once.
    Id listen(std::function<void(const T&)> data, std::function<void(std::exception_ptr)> error = {},
              std::function<void()> done = {}) {
        Listener l{std::move(data), std::move(error), std::move(done)};
        const Id id = ++next_;
        if (closed_) {
            if (l.done) l.done();
            return id;
        }
        listeners_.push_back({id, std::make_shared<Listener>(std::move(l))});
        return id;
    }
    void cancel(Id id) {
        std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
    }
    void add(const T& v) {
        each([&](Listener& l) {
            if (l.data) l.data(v);
        });
    }
    void addError(std::exception_ptr e) {
        each([&](Listener& l) {
            if (l.error) l.error(e);
        });
    }
    void close() {
        if (closed_) return;
        closed_ = true;
        auto listeners = std::move(listeners_);
        listeners_.clear();
        for (auto& e : listeners) {
            if (e.l->done) e.l->done();
        }
    }
    bool isClosed() const { return closed_; }
    bool hasListeners() const { return !listeners_.empty(); }

  private:
    struct Entry {
        Id id;
        std::shared_ptr<Listener> l;
    };
    // Listeners may cancel themselves or others, or listen anew, while called.
    template <class F>
    void each(F&& f) {
        const auto snapshot = listeners_;
        for (const auto& e : snapshot) {
            const bool live = std::any_of(listeners_.begin(), listeners_.end(),
                                          [&](const Entry& x) { return x.id == e.id; });
            if (live) f(*e.l);
        }
    }
    std::vector<Entry> listeners_;
    Id next_ = 0;
    bool closed_ = false;
};

}  // namespace app::common
