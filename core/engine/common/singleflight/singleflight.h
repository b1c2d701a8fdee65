#pragma once

// Group suppresses duplicate work by key: while a call for a key is in flight, further requests for
// that key wait for it and share its result. With StoreResult set, finished results stay and serve
// every later request until Forget or Reset.
//
// Two ways in, matching the two kinds of caller:
//   Do      runs a plain function in the calling thread; requests that join wait by blocking their
//           thread, so Do belongs on plain threads or the blocking pool, never on a runtime thread.
//   DoChan  never waits: it starts a coroutine function on a new task (or joins the call in flight)
//           and returns a receiver that a task awaits with Receive, which ends early with a context.
// A call started one way may be joined the other way.
//
// An exception that escapes the function (the core's fatal errors) is caught once and wrapped in a
// PanicError, and that same PanicError is rethrown to every request of the call: the Do caller that
// ran it, every Do waiter and every DoChan receiver, and, with StoreResult, every later request.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/start.h"

namespace core::singleflight {

using runtime::Task;

// What a request receives.
template <class T>
struct Result {
    T Val{};
    Error Err;
    bool Shared = false;  // other requests took part in the call
};

// A fatal error raised by a function run through a group.
class PanicError : public std::exception {
  public:
    PanicError(std::exception_ptr value, std::string valueText, std::string stack);
    // The raised value in its text form, two line breaks and the stack.
    const char* what() const noexcept override { return text_.c_str(); }
    // The raised exception itself.
    std::exception_ptr Unwrap() const { return value_; }
    const std::string& Stack() const { return stack_; }

  private:
    std::exception_ptr value_;
    std::string stack_;
    std::string text_;
};

namespace detail {
// Wraps a caught exception with the stack of the catching thread.
std::exception_ptr newPanicError(std::exception_ptr raised);
}  // namespace detail

template <class T>
class ResultChan;

template <class T>
class Group {
  public:
    using Fn = std::function<core::Result<T>()>;
    using AsyncFn = std::function<Task<core::Result<T>>()>;

    explicit Group(bool storeResult = false) : st_(std::make_shared<State>()) {
        st_->StoreResult = storeResult;
    }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    Result<T> Do(const std::string& key, Fn fn);
    std::shared_ptr<ResultChan<T>> DoChan(const std::string& key, AsyncFn fn);
    // Drops the key's entry, in flight or stored. A call in flight still reaches its own waiters.
    void Forget(const std::string& key);
    // Drops every entry.
    void Reset();

  private:
    struct call {
        runtime::Event wg;  // fires when the function has ended
        T val{};
        Error err;
        std::exception_ptr panic;  // a PanicError
        int64_t dups = 0;
        bool shared = false;  // dups > 0 when the call ended
        std::vector<std::shared_ptr<ResultChan<T>>> chans;
    };
    struct State {
        std::mutex mu;  // guards m and every call's dups and chans
        std::unordered_map<std::string, std::shared_ptr<call>> m;
        bool StoreResult = false;
    };

    static void finish(const std::shared_ptr<State>& st, const std::shared_ptr<call>& c,
                       const std::string& key);
    static void record(call& c, core::Result<T>&& r) {
        if (r.Ok()) {
            c.val = std::move(*r);
        } else {
            c.err = r.Err();
        }
    }
    static Task<void> runAsync(std::shared_ptr<State> st, std::shared_ptr<call> c, std::string key,
                               AsyncFn fn);

    std::shared_ptr<State> st_;  // shared with the tasks of DoChan calls, which may outlive the group
};

// The receive end of one DoChan request; it receives exactly one result.
template <class T>
class ResultChan {
  public:
    // The result; or, when ctx ends first, a result whose Err is the context's error. Rethrows the
    // call's PanicError.
    Task<Result<T>> Receive(runtime::ContextPtr ctx = nullptr) {
        // Results of co_await are kept in named locals: g++ 12 mishandles some temporaries there.
        Error err = co_await ready_.Wait(ctx);
        if (err) co_return Result<T>{T{}, err, false};
        if (panic_) std::rethrow_exception(panic_);
        co_return res_;
    }

  private:
    friend class Group<T>;
    void deliver(Result<T> res, std::exception_ptr panic) {
        res_ = std::move(res);
        panic_ = std::move(panic);
        ready_.Fire();
    }
    runtime::Event ready_;
    Result<T> res_;
    std::exception_ptr panic_;
};

// ---- implementation ----

template <class T>
Result<T> Group<T>::Do(const std::string& key, Fn fn) {
    std::unique_lock lock(st_->mu);
    if (auto it = st_->m.find(key); it != st_->m.end()) {
        std::shared_ptr<call> c = it->second;
        c->dups++;
        lock.unlock();
        c->wg.WaitBlocking();
        if (c->panic) std::rethrow_exception(c->panic);
        return {c->val, c->err, true};
    }
    auto c = std::make_shared<call>();
    st_->m.emplace(key, c);
    lock.unlock();
    try {
        record(*c, fn());
    } catch (...) {
        c->panic = detail::newPanicError(std::current_exception());
    }
    finish(st_, c, key);
    if (c->panic) std::rethrow_exception(c->panic);
    return {c->val, c->err, c->shared};
}

template <class T>
std::shared_ptr<ResultChan<T>> Group<T>::DoChan(const std::string& key, AsyncFn fn) {
    auto ch = std::make_shared<ResultChan<T>>();
    std::unique_lock lock(st_->mu);
    if (auto it = st_->m.find(key); it != st_->m.end()) {
        call& c = *it->second;
        c.dups++;
        if (c.wg.Fired()) {
            // A stored result: hand it out at once.
            ch->deliver({c.val, c.err, true}, c.panic);
        } else {
            c.chans.push_back(ch);
        }
        return ch;
    }
    auto c = std::make_shared<call>();
    c->chans.push_back(ch);
    st_->m.emplace(key, c);
    lock.unlock();
    runtime::Start(runAsync(st_, std::move(c), key, std::move(fn)));
    return ch;
}

template <class T>
Task<void> Group<T>::runAsync(std::shared_ptr<State> st, std::shared_ptr<call> c, std::string key,
                              AsyncFn fn) {
    std::exception_ptr raised;
    try {
        core::Result<T> r = co_await fn();
        record(*c, std::move(r));
    } catch (...) {
        raised = std::current_exception();
    }
    if (raised) c->panic = detail::newPanicError(raised);
    finish(st, c, key);
}

template <class T>
void Group<T>::finish(const std::shared_ptr<State>& st, const std::shared_ptr<call>& c,
                      const std::string& key) {
    std::lock_guard lock(st->mu);
    c->shared = c->dups > 0;
    c->wg.Fire();
    if (auto it = st->m.find(key); it != st->m.end() && it->second == c && !st->StoreResult) st->m.erase(it);
    for (auto& ch : c->chans) ch->deliver({c->val, c->err, c->shared}, c->panic);
    c->chans.clear();
}

template <class T>
void Group<T>::Forget(const std::string& key) {
    std::lock_guard lock(st_->mu);
    st_->m.erase(key);
}

template <class T>
void Group<T>::Reset() {
    std::lock_guard lock(st_->mu);
    st_->m.clear();
}

}  // namespace core::singleflight
