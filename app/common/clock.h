#pragma once

// The time that the app's time-outs and stopwatches run on: the system's steady clock with timers
// on the Qt event loop, or a test's fake one (fake_clock.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/common/deferred.h"
#include "app/common/timeout.h"

namespace app::common {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
  public:
    using TimerId = std::uint64_t;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Runs `fire` once, `delay` from now, unless cancelled first.
    virtual TimerId schedule(Duration delay, std::function<void()> fire) = 0;
    virtual void cancel(TimerId id) = 0;
};

// The steady clock, with timers on the event loop of the thread that schedules them.
Clock& systemClock();

class Stopwatch {
  public:
    explicit Stopwatch(const Clock& clock) : clock_(&clock), start_(clock.now()) {}
    Duration elapsed() const { return clock_->now() - start_; }
    void restart() { start_ = clock_->now(); }

  private:
    const Clock* clock_;
    TimePoint start_;
};

// Completes once `delay` has passed on `clock`.
inline Deferred<void> Sleep(Clock& clock, Duration delay) {
    Deferred<void> done;
    clock.schedule(delay, [done]() mutable { done.complete(); });
    return done;
}

// What `d` ends with, or a TimeoutError with `message` once `limit` has passed first.
template <class T>
Deferred<T> WithTimeout(Deferred<T> d, Clock& clock, Duration limit, std::string message) {
    if (d.done()) return d;
    Deferred<T> out;
    const Clock::TimerId timer = clock.schedule(limit, [out, message = std::move(message)]() mutable {
        out.fail(std::make_exception_ptr(TimeoutError(message)));
    });
    d.onDone([&clock, timer] { clock.cancel(timer); });
    d.forwardTo(out);
    return out;
}

}  // namespace app::common
