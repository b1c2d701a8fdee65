/*
 * Computes exponential back-off steps and applies them to dialing. SlowDownDialer passes both of
 * its operations through Do with one SlowDown, so failures of either kind add to the same count
 * and can delay the other.
 */
#include "core/engine/component/slowdown/slowdown.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/timer.h"

namespace core::slowdown {

namespace {

using namespace std::chrono_literals;

// A uniform number in [0, 1) from 53 random bits of the process-wide generator.
double random53() {
    static std::mutex mu;  // guards gen
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, so the largest result
    // is 1 - 2^-53 and never rounds up to 1.
    return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

// fetch_add returns the value before the increment, so the first step uses attempt 0, and
// concurrent callers each get their own number.
slowdown::Duration Backoff::Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }

slowdown::Duration Backoff::ForAttempt(double attempt) const {
    slowdown::Duration min = Min > slowdown::Duration::zero() ? Min : slowdown::Duration(100ms);
    slowdown::Duration max = Max > slowdown::Duration::zero() ? Max : slowdown::Duration(10s);
    if (min >= max) return max;
    double factor = Factor > 0 ? Factor : 2;
    double minf = static_cast<double>(min.count());
    double d = minf * std::pow(factor, attempt);
    // With Min 10 ms, factor 2 and attempt 3, d is 80 ms and the result falls between 10 and 80
    // ms. Max is applied only afterwards.
    if (Jitter) d = random53() * (d - minf) + minf;
    // Written as a negation so that NaN, which an infinite d can yield under jitter, also returns
    // max instead of reaching the cast.
    if (!(d <= static_cast<double>(std::numeric_limits<int64_t>::max()))) return max;
    slowdown::Duration dur(static_cast<int64_t>(d));
    // Reached with a factor below 1: 100 ms times 0.5 would give 50 ms.
    if (dur < min) return min;
    if (dur > max) return max;
    return dur;
}

SlowDown::SlowDown() : backoff(2, true, 10ms, 1s) {}

Task<Error> SlowDown::Wait(ContextPtr ctx) {
    Error err = co_await runtime::Sleep(std::move(ctx), backoff.Duration());
    co_return err;
}

SlowDownPtr New() { return std::make_shared<SlowDown>(); }

Task<Result<net::ConnPtr>> SlowDownDialer::DialContext(ContextPtr ctx, std::string network,
                                                       std::string address) {
    constant::DialerPtr d = Dialer;
    // Holds its own copies, since Do may call it only after a wait.
    std::function<Task<Result<net::ConnPtr>>()> fn = [d, ctx, network, address]() {
        return d->DialContext(ctx, network, address);
    };
    Result<net::ConnPtr> r = co_await Do<net::ConnPtr>(*Slowdown, ctx, std::move(fn));
    co_return r;
}

Task<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                              std::string address,
                                                              netip::AddrPort rAddrPort) {
    constant::DialerPtr d = Dialer;
    std::function<Task<Result<net::PacketConnPtr>>()> fn = [d, ctx, network, address, rAddrPort]() {
        return d->ListenPacket(ctx, network, address, rAddrPort);
    };
    Result<net::PacketConnPtr> r = co_await Do<net::PacketConnPtr>(*Slowdown, ctx, std::move(fn));
    co_return r;
}

}  // namespace core::slowdown
