/*
 * Gives the app one process-wide steady clock, whose one-shot timers are QTimers kept in a map by
 * id until they fire or are cancelled.
 */
#include "app/common/clock.h"

#include <QTimer>

#include <map>

namespace app::common {

namespace {

class SystemClock : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    TimerId schedule(Duration delay, std::function<void()> fire) override {
        const TimerId id = ++next_;
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [this, id] {
            auto it = timers_.find(id);
            // A cancelled timer may still time out before deleteLater takes effect; without its
            // entry it does nothing.
            if (it == timers_.end()) return;
            // Taken out and erased before the call, so the callback may cancel its own id or
            // schedule new timers.
            auto fire = std::move(it->second.second);
            it->second.first->deleteLater();
            timers_.erase(it);
            fire();
        });
        timers_.emplace(id, std::make_pair(timer, std::move(fire)));
        // Rounds up, so 1.2 ms waits 2 ms and not less than asked.
        timer->start(std::chrono::ceil<std::chrono::milliseconds>(delay));
        return id;
    }
    void cancel(TimerId id) override {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        it->second.first->deleteLater();
        timers_.erase(it);
    }

  private:
    TimerId next_ = 0;
    // Touched on the event loop's thread only.
    std::map<TimerId, std::pair<QTimer*, std::function<void()>>> timers_;
};

}  // namespace

Clock& systemClock() {
    static SystemClock* clock = new SystemClock;
    return *clock;
}

}  // namespace app::common
