#pragma once

// Fans the items of one source queue out to any number of subscribers, each reading from a bounded
// queue of its own. Delivery never drops an item: the dispatcher waits while a subscriber's queue
// is full, so a slow subscriber slows the source down instead of losing items.
//
// The dispatcher is a dedicated thread, not a coroutine on the runtime: writers of a source may
// wait on it without yielding their thread, and a dispatcher that needed a runtime thread could
// then find every runtime thread waiting on it. Fanout is the delivery alone, for an owner that
// runs its own dispatcher (the log's writer thread). Subscriber queues are read by coroutines
// (AsyncRecv in async.h) or by threads (Recv).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::observable {

// "observable is closed": Subscribe after the source has ended.
extern const Error ErrObservableClosed;

// The number of items a subscriber's queue holds before the dispatcher waits for its reader.
inline constexpr size_t kSubscriberBuffer = 200;

// A queue of T between tasks and threads. With capacity 0 it has no buffer: Send returns only once
// a reader has taken the item.
template <class T>
class Queue {
  public:
    explicit Queue(size_t capacity) : capacity_(capacity) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Puts item in, waiting while the queue is full (with capacity 0: until a reader takes it).
    // False, and the item is not queued, when the queue is closed.
    bool Send(T item);
    // Puts item in only if there is room now (never with capacity 0); false, and the item is not
    // queued, when the queue is full or closed.
    bool TrySend(T&& item);
    // Ends the queue, once however often it is called: senders stop waiting and fail, readers get
    // the items already queued and then the end.
    void Close();

    // The next item, waiting for one; nullopt once the queue is closed and empty.
    std::optional<T> Recv();
    // The next item if one is queued now.
    std::optional<T> TryRecv();
    bool Closed() const;
    size_t Size() const;
    size_t Capacity() const { return capacity_; }

    // Runs fn once, when an item is queued or the queue closes (at once, on this thread, when either
    // is already the case); otherwise on the thread that queues the item or closes the queue. fn must
    // not block. Coroutine readers wait through it (AsyncRecv).
    void OnReady(std::function<void()> fn);

  private:
    std::optional<T> PopLocked();
    void RunReady(std::unique_lock<std::mutex>& lock);

    const size_t capacity_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable canSend_, canRecv_, taken_;
    std::deque<T> items_;
    bool closed_ = false;
    uint64_t pushed_ = 0, popped_ = 0;  // counts, so an unbuffered Send can wait for its own item
    std::vector<std::function<void()>> ready_;
};

// The source of an observable: the receiving side of a queue that its writer owns and closes.
template <class T>
using Iterable = std::shared_ptr<Queue<T>>;
// The receiving side of one subscriber's queue, and the key under which the subscriber is found
// again: two subscriptions are equal when they are the same queue. Null when absent.
template <class T>
using Subscription = std::shared_ptr<Queue<T>>;

template <class T>
class Subscriber {
  public:
    Subscriber() : buffer_(std::make_shared<Queue<T>>(kSubscriberBuffer)) {}
    // Puts item into the queue, waiting while it is full; returns at once once the subscriber is
    // closed, so closing ends a pending delivery.
    void Emit(T item) { buffer_->Send(std::move(item)); }
    Subscription<T> Out() const { return buffer_; }
    // Closes the queue, at most once.
    void Close() {
        std::call_once(once_, [this] { buffer_->Close(); });
    }

  private:
    std::shared_ptr<Queue<T>> buffer_;
    std::once_flag once_;
};

template <class T>
std::shared_ptr<Subscriber<T>> newSubscriber() {
    return std::make_shared<Subscriber<T>>();
}

// The registered subscribers of a stream and the delivery of its items to them. One dispatcher
// calls Publish; Subscribe and UnSubscribe come from anywhere.
template <class T>
class Fanout {
  public:
    Fanout() = default;
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // Registers a new subscriber; ErrObservableClosed after Close.
    Result<Subscription<T>> Subscribe();
    // Removes the subscriber and closes its queue; a subscription that is not registered is
    // ignored. It never waits for a delivery: closing the queue ends one pending into it.
    void UnSubscribe(const Subscription<T>& sub);
    // Hands item to every registered subscriber, waiting while a queue is full. Dispatcher only.
    void Publish(const T& item);
    // Ends the stream: every registered subscriber is closed (they stay registered; a later
    // UnSubscribe removes them without closing twice) and Subscribe fails from now on.
    void Close();
    // The number of registered subscribers.
    size_t Size() const;

  private:
    // Guards listener_ and done_. Held only for short bookkeeping: the dispatcher delivers to a copy
    // of the registered subscribers, so a full queue never holds up Subscribe or UnSubscribe.
    mutable std::mutex mux_;
    std::unordered_map<const Queue<T>*, std::shared_ptr<Subscriber<T>>> listener_;
    bool done_ = false;
    std::vector<std::shared_ptr<Subscriber<T>>> targets_;  // the dispatcher's copy
};

template <class T>
class Observable {
  public:
    // Starts the dispatcher at once.
    explicit Observable(Iterable<T> source);
    // Closes the source and every subscriber and waits for the dispatcher to end.
    ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // Registers a new subscriber; ErrObservableClosed after the source has ended.
    Result<Subscription<T>> Subscribe() { return fanout_.Subscribe(); }
    // Removes the subscriber and closes its queue; a subscription that is not registered is
    // ignored. It never waits for a delivery: closing the queue ends one pending into it.
    void UnSubscribe(const Subscription<T>& sub) { fanout_.UnSubscribe(sub); }

  private:
    void process();

    Iterable<T> iterable_;
    Fanout<T> fanout_;
    std::thread dispatcher_;  // last, so it starts after the members above exist
};

template <class T>
std::unique_ptr<Observable<T>> NewObservable(Iterable<T> source) {
    return std::make_unique<Observable<T>>(std::move(source));
}

// Queue

template <class T>
bool Queue<T>::Send(T item) {
    std::unique_lock lock(mu_);
    const size_t slots = capacity_ == 0 ? 1 : capacity_;
    canSend_.wait(lock, [&] { return closed_ || items_.size() < slots; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t seq = ++pushed_;
    canRecv_.notify_one();
    if (capacity_ == 0) {
        RunReady(lock);
        taken_.wait(lock, [&] { return closed_ || popped_ >= seq; });
        return true;
    }
    RunReady(lock);
    return true;
}

template <class T>
bool Queue<T>::TrySend(T&& item) {
    std::unique_lock lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    canRecv_.notify_one();
    RunReady(lock);
    return true;
}

template <class T>
void Queue<T>::Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    canSend_.notify_all();
    canRecv_.notify_all();
    taken_.notify_all();
    RunReady(lock);
}

template <class T>
std::optional<T> Queue<T>::Recv() {
    std::unique_lock lock(mu_);
    canRecv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
}

template <class T>
std::optional<T> Queue<T>::TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
}

template <class T>
std::optional<T> Queue<T>::PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    canSend_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return item;
}

template <class T>
bool Queue<T>::Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

template <class T>
size_t Queue<T>::Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

template <class T>
void Queue<T>::OnReady(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (closed_ || !items_.empty()) {
        lock.unlock();
        fn();
        return;
    }
    ready_.push_back(std::move(fn));
}

// Runs the waiting callbacks without the lock, then takes it again.
template <class T>
void Queue<T>::RunReady(std::unique_lock<std::mutex>& lock) {
    if (ready_.empty()) return;
    std::vector<std::function<void()>> ready;
    ready.swap(ready_);
    lock.unlock();
    for (auto& fn : ready) fn();
    lock.lock();
}

// Fanout

template <class T>
Result<Subscription<T>> Fanout<T>::Subscribe() {
    std::lock_guard lock(mux_);
    if (done_) return ErrObservableClosed;
    auto sub = newSubscriber<T>();
    Subscription<T> out = sub->Out();
    listener_.emplace(out.get(), std::move(sub));
    return out;
}

template <class T>
void Fanout<T>::UnSubscribe(const Subscription<T>& sub) {
    std::shared_ptr<Subscriber<T>> found;
    {
        std::lock_guard lock(mux_);
        auto it = listener_.find(sub.get());
        if (it == listener_.end()) return;
        found = std::move(it->second);
        listener_.erase(it);
    }
    found->Close();
}

template <class T>
void Fanout<T>::Publish(const T& item) {
    {
        std::lock_guard lock(mux_);
        for (auto& [key, sub] : listener_) targets_.push_back(sub);
    }
    // A subscriber removed meanwhile is closed, and Emit into it returns at once.
    for (auto& sub : targets_) sub->Emit(item);
    targets_.clear();
}

template <class T>
void Fanout<T>::Close() {
    std::lock_guard lock(mux_);
    done_ = true;
    for (auto& [key, sub] : listener_) sub->Close();
}

template <class T>
size_t Fanout<T>::Size() const {
    std::lock_guard lock(mux_);
    return listener_.size();
}

// Observable

template <class T>
Observable<T>::Observable(Iterable<T> source)
    : iterable_(std::move(source)), dispatcher_([this] { process(); }) {}

template <class T>
Observable<T>::~Observable() {
    iterable_->Close();
    fanout_.Close();
    dispatcher_.join();
}

template <class T>
void Observable<T>::process() {
    while (std::optional<T> item = iterable_->Recv()) fanout_.Publish(*item);
    fanout_.Close();
}

}  // namespace core::observable
