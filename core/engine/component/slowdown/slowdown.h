#pragma once

// An exponential back-off, and a slow-down that makes repeated failing attempts wait for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/constant/conn.h"

namespace core::slowdown {

using runtime::ContextPtr;
using runtime::Task;
using Duration = std::chrono::nanoseconds;

class Backoff {
  public:
    Backoff() = default;
    Backoff(double factor, bool jitter, slowdown::Duration min, slowdown::Duration max)
        : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
    Backoff(const Backoff&) = delete;
    Backoff& operator=(const Backoff&) = delete;

    // ForAttempt of the current attempt, which then counts one up.
    slowdown::Duration Duration();
    // Min (100 ms when not above 0) times Factor (2 when not above 0) to the attempt, with
    // jitter a random point between Min and that, never outside Min..Max (Max 10 s when not above 0).
    slowdown::Duration ForAttempt(double attempt) const;
    void Reset() { attempt_.store(0); }
    double Attempt() const { return static_cast<double>(attempt_.load()); }
    void AddAttempt() { attempt_.fetch_add(1); }
    // The same settings with the attempt at 0.
    Backoff Copy() const { return Backoff(Factor, Jitter, Min, Max); }

    double Factor = 0;
    bool Jitter = false;
    slowdown::Duration Min{0};
    slowdown::Duration Max{0};

  private:
    std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
  public:
    SlowDown();
    // Waits the next back-off step; the context's error when it ends first.
    Task<Error> Wait(ContextPtr ctx);

    std::atomic<int64_t> errTimes{0};  // consecutive failures
    Backoff backoff;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

// No failures yet; back-off from 10 ms to 1 s, factor 2, with jitter.
SlowDownPtr New();

// Runs fn, first waiting a back-off step once more than 10 attempts in a row have failed. A failure
// counts; a success clears the count and the back-off.
template <class T>
Task<Result<T>> Do(SlowDown& s, ContextPtr ctx, std::function<Task<Result<T>>()> fn) {
    if (s.errTimes.load() > 10) {
        Error waited = co_await s.Wait(ctx);
        if (waited) co_return waited;
    }
    Result<T> r = co_await fn();
    if (!r) {
        s.errTimes.fetch_add(1);
    } else {
        s.errTimes.store(0);
        s.backoff.Reset();
    }
    co_return r;
}

// A dialer whose users share one slow-down.
class SlowDownDialer final : public constant::Dialer {
  public:
    SlowDownDialer(constant::DialerPtr dialer, SlowDownPtr slowdown)
        : Dialer(std::move(dialer)), Slowdown(std::move(slowdown)) {}
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  netip::AddrPort rAddrPort) override;

    constant::DialerPtr Dialer;
    SlowDownPtr Slowdown;
};

}  // namespace core::slowdown
