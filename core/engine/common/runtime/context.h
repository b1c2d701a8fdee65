#pragma once

// Context: cancellation and deadlines for one unit of work (a dial, a request, a connection), in
// the shape the core's texts assume: cancel, deadline, Err(), values, and callbacks on cancel.
// Operations honour a context by registering OnCancel and closing or cancelling what they wait on;
// closing a connection ends its pending reads and writes.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/engine/common/errors/errors.h"

namespace core::runtime {

using Clock = std::chrono::steady_clock;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"; reports Timeout

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Ends a context made by WithCancel or WithDeadline; callable any number of times, from any thread,
// also after the context is gone.
class CancelFunc {
  public:
    CancelFunc() = default;
    CancelFunc(std::nullptr_t) {}
    explicit CancelFunc(std::weak_ptr<Context> ctx) : ctx_(std::move(ctx)), set_(true) {}
    void operator()() const;
    explicit operator bool() const { return set_; }

  private:
    std::weak_ptr<Context> ctx_;
    bool set_ = false;
};

// Ends a callback registration when destroyed (or on Stop). Stop returns true when the callback had
// not run yet and now never will.
class CancelRegistration {
  public:
    CancelRegistration() = default;
    CancelRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    CancelRegistration(CancelRegistration&& o) noexcept
        : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
    CancelRegistration& operator=(CancelRegistration&& o) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { Stop(); }
    bool Stop();

  private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
  public:
    // The root: never cancelled, no deadline, no values.
    static ContextPtr Background();

    virtual ~Context();

    // Nil while the context is live; ErrCanceled or ErrDeadlineExceeded once it is done.
    Error Err() const;
    bool Done() const { return !Err().IsNil(); }
    std::optional<Clock::time_point> Deadline() const { return deadline_; }
    // The value stored under key by WithValue here or in an ancestor; empty when none.
    const std::any* Value(const void* key) const;
    // Whether this context can ever end (false for Background and values on it).
    bool CanEnd() const { return cancellable_ || (parent_ && parent_->CanEnd()); }

    // Runs fn once when the context ends. When it has already ended, fn runs at once on this thread.
    // fn must not block; it typically closes a socket or cancels a timer.
    [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn);

  protected:
    struct Private {};

  public:
    explicit Context(Private) {}

  private:
    friend class CancelRegistration;
    friend class CancelFunc;
    friend std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr, Clock::time_point);
    friend std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr);
    friend ContextPtr WithValue(ContextPtr, const void*, std::any);
    struct Impl;

    void Cancel(const Error& err);
    bool Unregister(uint64_t id);

    ContextPtr parent_;
    std::optional<Clock::time_point> deadline_;
    const void* key_ = nullptr;
    std::any value_;
    bool cancellable_ = false;

    mutable std::mutex mu_;  // guards err_, callbacks_, nextId_
    Error err_;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
    uint64_t nextId_ = 1;
    CancelRegistration parentReg_;
    void* timer_ = nullptr;  // deadline timer, owned here and released on its loop
};

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Clock::duration timeout);
ContextPtr WithValue(ContextPtr parent, const void* key, std::any value);

}  // namespace core::runtime
