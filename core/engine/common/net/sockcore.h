#pragma once

// The part of every socket-backed connection that owns the descriptor: its loop, its closing and
// its deadlines. Internal to common/net (listeners, streams, datagrams and the splice copier).
//
// A socket lives on one loop (its home): it is bound to the loop of its first operation (an
// accepted socket is bound where its handler runs) or, when made there, to the loop that made it.
// Operations run on the home loop without a lock; an operation from another loop hops there. Close
// and the deadlines may come from any thread: they store atomically and post to the home loop what
// only it may do (wake its waiters, close it, move its timer).
//
// Readiness comes from the loop's own edge-triggered epoll set (Poller), which the socket joins
// once; a waiting operation parks its coroutine in the socket, and an edge resumes it directly, a
// close or a passed deadline (one timer per socket, which re-arms itself for the stored deadline
// when it fires) through the loop. Everything a socket holds is its own and goes with it, so the
// memory that a burst of connections took comes back when they end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::net {

namespace asio = boost::asio;

enum class Dir { kRead = 0, kWrite = 1 };

// A waiter that is no coroutine, for a task that waits on several sockets at once: told on home
// when a direction it parked in may be ready, or the socket closed, or its deadline passed (it then
// asks PrepareWait again). Wake(true) comes from the loop's own completions and may resume a task
// inline; Wake(false) comes from other code on home and must not. Drop: the loop ended, nothing
// will resume.
class ReadyWaiter {
  public:
    virtual void Wake(bool inlineOk) = 0;
    virtual void Drop() = 0;

  protected:
    ~ReadyWaiter() = default;
};

class SockCore : public std::enable_shared_from_this<SockCore> {
  public:
    // Takes fd (made non-blocking here unless the caller made it so). A null home binds it to the
    // loop of its first operation.
    SockCore(int fd, runtime::Loop* home, bool nonBlocking = false);
    ~SockCore();
    SockCore(const SockCore&) = delete;
    SockCore& operator=(const SockCore&) = delete;

    // Binds the socket to the calling loop when it has no home yet; true when the caller is on the
    // home loop (and may operate on the socket), false when it must hop there.
    bool Here();
    runtime::Loop* Home() const { return home_.load(std::memory_order_acquire); }

    // Why an operation of direction d cannot start now: ErrClosed, ErrDeadlineExceeded or nil.
    Error Check(Dir d) const;
    // On home: waits until the direction may be ready (an edge came since the last WouldBlock). Nil
    // to retry the operation, ErrClosed once closed, ErrDeadlineExceeded once the direction's
    // deadline passed.
    Task<Error> WaitReady(Dir d);
    // WaitReady in two steps, for a caller whose own frame waits (one frame less while parked):
    // PrepareWait is WaitReady's verdict without waiting (nil with ready false: Park, then ask
    // again), and Park waits for the next edge, close or deadline.
    Error PrepareWait(Dir d, bool& ready);
    Task<void> Park(Dir d);
    // Park for a ReadyWaiter, which stays the caller's: parked once, woken at most once, taken back
    // unwoken with Unpark.
    void Park(Dir d, ReadyWaiter& w) { waiter_[Index(d)].emplace<ReadyWaiter*>(&w); }
    void Unpark(Dir d, const ReadyWaiter& w);
    // On home: the direction's last system call found nothing to do (EAGAIN); it waits for the
    // next edge.
    void WouldBlock(Dir d) { ready_[Index(d)] = false; }
    // On home: the direction would block for sure: the socket is in the loop's set and no edge came
    // since its last would-block (or since it joined), so an operation may wait before it tries.
    bool Unready(Dir d) const { return registered_ && !ready_[Index(d)]; }
    // On home, from the poller: the events of one edge. True when a parked waiter is now ready
    // (the poller resumes it with Resume once the whole batch is handled).
    bool OnEvents(uint32_t events);
    void Resume();
    // The loop's sockets that wait in its poller, so that a loop that ends can end their waits.
    SockCore* pollPrev_ = nullptr;
    SockCore* pollNext_ = nullptr;
    // On the loop's end: ends the parked waits without resuming them (their tasks are destroyed).
    void DropWaiters();

    Error SetDeadline(Dir d, Deadline t);
    bool Closed() const { return closed_.load(std::memory_order_acquire); }
    // ErrClosed when already closed; otherwise nil, and pending operations end with ErrClosed. With
    // shutDown the socket is shut down before Close returns (a listener's address is free then, though
    // home, which closes the descriptor, is busy).
    Error Close(bool shutDown = false);

    // The descriptor for a system call on home (valid until Close's end runs there).
    int Fd() const { return fd_; }
    // Runs fn(fd) from any thread while the descriptor cannot be closed under it; ErrClosed once
    // closed.
    template <class F>
    Error WithFd(F&& fn) {
        std::lock_guard lock(mu_);
        if (Closed() || fd_ < 0) return ErrClosed;
        return fn(fd_);
    }

    // Counts in-place completions per direction; true every so many, when the caller should let
    // the loop's other tasks run.
    bool ShouldYield(Dir d) { return ++inPlace_[Index(d)] % kYieldEvery == 0; }

  private:
    static constexpr uint32_t kYieldEvery = 16;
    static size_t Index(Dir d) { return static_cast<size_t>(d); }
    static int64_t Now();

    // On home.
    void Finish();
    void ArmTimer(int64_t at);
    void OnTimer(uint64_t generation);
    void OnDeadlineMoved(Dir d);
    void DropUnusedTimer();
    // Resumes the direction's parked waiter through the loop (never inline from user code).
    void PostWaiter(size_t i);
    bool Parked(size_t i) const { return waiter_[i].index() != 0; }
    // Takes the direction's waiter out and resumes it: inline (inlineOk) or through the loop.
    void Wake(size_t i, bool inlineOk);

    int fd_;
    std::atomic<runtime::Loop*> home_;
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> deadline_[2] = {0, 0};  // steady-clock nanoseconds; 0 for none
    std::atomic<int64_t> armedAt_{0};            // the park timer's expiry, for remote setters; 0 none
    std::mutex mu_;  // guards binding and the descriptor's closing against WithFd; never held for I/O

    // Home only.
    using Waiter = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
    // What is parked in each direction: a coroutine, or a waiter of several sockets.
    std::variant<std::monostate, Waiter, ReadyWaiter*> waiter_[2];
    // Deadlines: made when a wait first has one, dropped when it fires with no wait left to time,
    // so a socket whose deadlines are done (or never set) holds none.
    std::unique_ptr<asio::steady_timer> timer_;
    uint64_t timerGeneration_ = 0;
    bool registered_ = false;  // in the home loop's poller
    bool ready_[2] = {false, false};
    uint32_t inPlace_[2] = {0, 0};
};

using SockCorePtr = std::shared_ptr<SockCore>;

// The socket under a plain TCP connection of this package; null for anything else.
SockCore* TCPCoreOf(const Conn& conn);

// Runs the task that make() returns on the socket's home loop and awaits it from the caller's.
template <class T, class Make>
Task<T> OnHome(SockCore& core, Make&& make) {
    runtime::Loop* home = core.Home();
    co_return co_await asio::co_spawn(runtime::LoopExecutor(*home), make(), asio::use_awaitable);
}

}  // namespace core::net
