/*
 * Implements a tree of contexts in which an end travels from parent to children. WithCancel
 * registers a callback on the parent; Cancel records the first error, then runs the callbacks,
 * which in turn cancel the children. Children own their parents, while callbacks, timers and
 * cancel functions hold only weak references, so a dropped child is freed without waiting for its
 * parent to end. Deadlines add a timer that calls the same Cancel from its loop.
 */
#include "core/engine/common/runtime/context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

namespace {

class DeadlineExceededError final : public errors::ErrorNode {
  public:
    std::string Message() const override { return "context deadline exceeded"; }
    bool Timeout() const override { return true; }
};

// The deadline timer lives on the loop that made it: its wait and its end both run there.
struct DeadlineTimer {
    explicit DeadlineTimer(Loop& l) : home(&l), timer(LoopContext(l)) {}
    Loop* home;
    asio::steady_timer timer;
    bool armPosted = false;  // set before the context is shared: its arm still waits on the loop
};

}  // namespace

const Error ErrCanceled = errors::Sentinel("context canceled");
const Error ErrDeadlineExceeded = errors::Sentinel(errors::Make<DeadlineExceededError>());

// Stops the registration held so far first, or its callback would stay registered with no handle
// left to remove it.
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
        Stop();
        ctx_ = std::move(o.ctx_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

// True only when this call removed the callback before Cancel took it. False may mean that the
// callback has run, is running or is about to run, so a caller can't treat it as finished.
bool CancelRegistration::Stop() {
    if (id_ == 0) return false;
    uint64_t id = std::exchange(id_, 0);
    auto ctx = ctx_.lock();
    ctx_.reset();
    return ctx && ctx->Unregister(id);
}

void CancelFunc::operator()() const {
    if (auto c = ctx_.lock()) c->Cancel(ErrCanceled);
}

ContextPtr Context::Background() {
    // Never destroyed: tasks on the loops may still take it while the process exits.
    static const ContextPtr& background = *new ContextPtr(std::make_shared<Context>(Private{}));
    return background;
}

Context::~Context() {
    parentReg_.Stop();
    if (timer_) {
        auto* t = static_cast<DeadlineTimer*>(std::exchange(timer_, nullptr));
        // After a posted arm, the delete must queue behind it.
        std::unique_ptr<DeadlineTimer> owned(t);
        // Off the loop, deleting here could race with the timer's handlers. On the loop, a posted
        // arm may still be queued with a raw pointer to the timer, so the delete goes through the
        // queue too.
        if (!OnLoop(*t->home) || t->armPosted) {
            // Owned by the posted handler, so that it goes even when the loop ends first.
            asio::post(LoopContext(*t->home), [owned = std::move(owned)] {});
        }
    }
}

Error Context::Err() const {
    if (!cancellable_) return parent_ ? parent_->Err() : Error();
    std::lock_guard lock(mu_);
    return err_;
}

// Walks from this context towards the root, so the nearest value hides an outer one with the same
// key. Keys compare by address, and a null key finds nothing.
const std::any* Context::Value(const void* key) const {
    for (const Context* c = this; c; c = c->parent_.get()) {
        if (c->key_ == key && key) return &c->value_;
    }
    return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) {
    if (!cancellable_) {
        if (parent_) return parent_->OnCancel(std::move(fn));
        return {};
    }
    std::unique_lock lock(mu_);
    if (err_) {
        lock.unlock();
        // Already ended: fn runs on the caller's thread before OnCancel returns, and outside the
        // lock so that it may call back into this context.
        fn();
        return {};
    }
    uint64_t id = nextId_++;
    callbacks_.emplace_back(id, std::move(fn));
    return CancelRegistration(weak_from_this(), id);
}

bool Context::Unregister(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            callbacks_.erase(it);
            return true;
        }
    }
    return false;
}

void Context::Cancel(const Error& err) {
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mu_);
        if (err_) return;
        err_ = err;
        // Taking the list under the lock makes each callback either run here or be unregistered,
        // not both. Running them unlocked lets them use Err, OnCancel or Stop without deadlock.
        callbacks.swap(callbacks_);
    }
    parentReg_.Stop();
    for (auto& [id, fn] : callbacks) fn();
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
    if (!parent) parent = Context::Background();
    auto child = std::make_shared<Context>(Context::Private{});
    child->cancellable_ = true;
    child->deadline_ = parent->Deadline();
    child->parent_ = parent;
    std::weak_ptr<Context> weak = child;
    if (parent->CanEnd()) {
        Context* p = parent.get();
        // If the parent has already ended, this runs at once and the child is returned cancelled.
        // The raw p is valid whenever the lock succeeds, because the child owns its parent.
        child->parentReg_ = parent->OnCancel([weak, p] {
            if (auto c = weak.lock()) c->Cancel(p->Err());
        });
    }
    return {child, CancelFunc(weak)};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Clock::time_point deadline) {
    if (!parent) parent = Context::Background();
    auto parentDeadline = parent->Deadline();
    // A parent due in 5 s beats a request for 10 s: the child keeps the 5 s deadline, needs no
    // timer and ends through its parent.
    if (parentDeadline && *parentDeadline <= deadline) return WithCancel(std::move(parent));
    auto [child, cancel] = WithCancel(std::move(parent));
    child->deadline_ = deadline;
    if (deadline <= Clock::now()) {
        child->Cancel(ErrDeadlineExceeded);
        return {child, cancel};
    }
    auto* t = new DeadlineTimer(HomeLoop());
    std::weak_ptr<Context> weak = child;
    auto arm = [t, weak, deadline] {
        t->timer.expires_at(deadline);
        t->timer.async_wait([weak](const boost::system::error_code& ec) {
            // Destroying the timer completes a pending wait with an error, which must not count as
            // a deadline reached.
            if (ec) return;
            if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
        });
    };
    // The timer is deleted on its loop, after this post has run, so the post may use it.
    if (OnLoop(*t->home)) {
        arm();
    } else {
        t->armPosted = true;
        asio::post(LoopContext(*t->home), arm);
    }
    child->timer_ = t;
    return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Clock::duration timeout) {
    return WithDeadline(std::move(parent), Clock::now() + timeout);
}

// The child has no end of its own: Err and OnCancel go to the parent, and the deadline is copied
// from it.
ContextPtr WithValue(ContextPtr parent, const void* key, std::any value) {
    if (!parent) parent = Context::Background();
    auto child = std::make_shared<Context>(Context::Private{});
    child->parent_ = std::move(parent);
    child->deadline_ = child->parent_->Deadline();
    child->key_ = key;
    child->value_ = std::move(value);
    return child;
}

}  // namespace core::runtime
