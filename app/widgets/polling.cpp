/*
 * Turns visibility flags and timer callbacks into a chain of polls or a throttled refresh. In the
 * polling half runPoll and schedulePoll hand over to one another, carrying the generation number
 * their chain was started with; stopPolling raises that number, so callbacks of an older chain
 * find themselves out of date. The feed half keeps a dirty mark and one timer, and flushFeed
 * consumes both. The QObject classes at the end wrap the mixins for QML and pass on the
 * application state and the page flag.
 */
#include "app/widgets/polling.h"

#include <QGuiApplication>
#include <QTimer>

#include "app/common/log.h"
#include "app/widgets/quick_items.h"

namespace app::widgets {

ActivePollingMixin::ActivePollingMixin(common::Clock& clock, Host host)
    : clock_(clock), host_(std::move(host)), self_(std::make_shared<ActivePollingMixin*>(this)) {}

// The shared cell is cleared first, so a poll that settles later finds null and returns. The
// host's onStop hook still runs here, through stopPolling.
ActivePollingMixin::~ActivePollingMixin() {
    *self_ = nullptr;
    flags_.mounted = false;
    flags_.appResumed = false;
    stopPolling();
}

bool ActivePollingMixin::canPoll() const {
    return flags_.all() && (!host_.extraCanPoll || host_.extraCanPoll());
}

void ActivePollingMixin::startPolling() {
    if (!canPoll() || polling_) return;
    polling_ = true;
    // Starting and stopping both raise the number: start, stop, start gives 1, 2, 3, so a callback
    // that carries 1 no longer matches.
    const long long token = ++generation_;
    if (host_.pollImmediately)
        runPoll(token);
    else
        schedulePoll(token);
}

void ActivePollingMixin::stopPolling() {
    // The hook runs before the state is reset, and also when no chain was running.
    if (host_.onStop) host_.onStop();
    polling_ = false;
    ++generation_;
    if (timer_ != 0) clock_.cancel(timer_);
    timer_ = 0;
}

void ActivePollingMixin::restartPolling() {
    stopPolling();
    syncPolling();
}

void ActivePollingMixin::syncPolling() {
    if (canPoll())
        startPolling();
    else
        stopPolling();
}

void ActivePollingMixin::setPageActive(bool active) {
    // A repeated value must not get through: a second true would do nothing, but a second false
    // would call onStop again.
    if (active == flags_.pageActive) return;
    flags_.pageActive = active;
    syncPolling();
}

void ActivePollingMixin::setAppResumed(bool resumed) {
    if (resumed == flags_.appResumed) return;
    flags_.appResumed = resumed;
    syncPolling();
}

void ActivePollingMixin::schedulePoll(long long token) {
    if (timer_ != 0) clock_.cancel(timer_);
    // The callback holds the shared cell instead of this, and reads the mixin's address only when
    // it fires.
    timer_ = clock_.schedule(host_.pollInterval, [self = self_, token] {
        ActivePollingMixin* m = *self;
        if (!m) return;
        // The fired id is forgotten first, so that the next schedulePoll does not cancel it.
        m->timer_ = 0;
        if (m->isCurrentPoll(token)) m->runPoll(token);
    });
}

void ActivePollingMixin::runPoll(long long token) {
    std::weak_ptr<ActivePollingMixin*> weak = self_;
    auto isCurrent = [weak, token] {
        auto s = weak.lock();
        return s && *s && (*s)->isCurrentPoll(token);
    };
    common::Deferred<void> done;
    try {
        done = host_.poll(isCurrent);
    } catch (...) {
        // A throw from the call itself becomes a failed result, so both kinds of failure are
        // logged and followed by the next poll in the one handler below.
        done = common::Deferred<void>::failed(std::current_exception());
    }
    // The name is copied because the mixin may be gone by then. Errors of outdated polls are
    // logged too, but only the current chain schedules again.
    done.onSettled([weak, token, name = host_.name](std::exception_ptr e) {
        if (e) common::commonPrint.log(name + " poll error: " + common::compactError(e), enums::LogLevel::warning);
        auto s = weak.lock();
        if (!s || !*s) return;
        if ((*s)->isCurrentPoll(token)) (*s)->schedulePoll(token);
    });
}

ActiveFeedMixin::ActiveFeedMixin(common::Clock& clock, Host host) : clock_(clock), host_(std::move(host)) {}

ActiveFeedMixin::~ActiveFeedMixin() {
    flags_.mounted = false;
    flags_.appResumed = false;
    cancel();
}

bool ActiveFeedMixin::canRefresh() const {
    return flags_.all() && (!host_.feedVisible || host_.feedVisible());
}

void ActiveFeedMixin::arm(common::Duration delay) {
    // Overwrites timer_ without cancelling, so callers first make sure that no timer is pending.
    timer_ = clock_.schedule(delay, [this] { flushFeed(); });
}

void ActiveFeedMixin::cancel() {
    if (timer_ != 0) clock_.cancel(timer_);
    timer_ = 0;
}

void ActiveFeedMixin::requestFeedRefresh() {
    dirty_ = true;
    // The window runs from the first change and later ones do not extend it: changes at 0, 2 and
    // 198 ms give one refresh at 300 ms.
    if (canRefresh() && !flushing_ && timer_ == 0) arm(kWindow);
}

void ActiveFeedMixin::syncFeedVisibility() {
    cancel();
    if (canRefresh() && dirty_ && !flushing_) arm(common::Duration::zero());
}

void ActiveFeedMixin::setPageActive(bool active) {
    flags_.pageActive = active;
    syncFeedVisibility();
}

void ActiveFeedMixin::setAppResumed(bool resumed) {
    flags_.appResumed = resumed;
    syncFeedVisibility();
}

void ActiveFeedMixin::flushFeed() {
    timer_ = 0;
    if (!canRefresh() || !dirty_) return;
    // Cleared before the callback, so that a change reported during the refresh marks it again.
    dirty_ = false;
    flushing_ = true;
    bool ok = true;
    try {
        host_.refreshFeed();
    } catch (...) {
        ok = false;
        common::commonPrint.log(host_.name + " feed refresh error: " + common::compactError(std::current_exception()),
                                enums::LogLevel::warning);
    }
    flushing_ = false;
    // After a failure no timer is armed, even if dirty_ was set again; the next request or
    // visibility sync does that.
    if (ok && dirty_ && canRefresh() && timer_ == 0) arm(kWindow);
}

// --- QML face ------------------------------------------------------------------------------------

ActivePoller::ActivePoller(QObject* parent) : QObject(parent) {
    rebuild();
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState s) {
                    appResumed_ = s == Qt::ApplicationActive;
                    mixin_->setAppResumed(appResumed_);
                });
    }
    // The first start waits for the first turn of the event loop, as after a first frame.
    QTimer::singleShot(0, this, [this] { mixin_->afterFirstFrame(); });
}

// Ends the mixin while the maps its callbacks use still exist; by member order they would be
// destroyed before it.
ActivePoller::~ActivePoller() { mixin_.reset(); }

void ActivePoller::rebuild() {
    ActivePollingMixin::Host host;
    host.name = "ActivePoller";
    host.pollInterval = std::chrono::milliseconds(std::max(0, interval_));
    host.pollImmediately = immediate_;
    host.extraCanPoll = [this] { return enabled_; };
    host.poll = [this](std::function<bool()> isCurrent) {
        // Shared by all pollers and kept across rebuilds, so a token from an earlier mixin does
        // not name a newer poll.
        static int next = 0;
        const int token = ++next;
        common::Deferred<void> d;
        // Stored before the signal, so a handler may call finish(token) right inside it.
        inFlight_[token] = d;
        currentOf_[token] = std::move(isCurrent);
        emit poll(token);
        return d;
    };
    // A replacement starts by itself only if its predecessor was polling.
    const bool was = mixin_ && mixin_->polling();
    mixin_ = std::make_unique<ActivePollingMixin>(widgetsClock(), std::move(host));
    mixin_->setAppResumed(appResumed_);
    mixin_->setPageActive(pageActive_);
    if (was) mixin_->afterFirstFrame();
}

void ActivePoller::finish(int token) {
    auto it = inFlight_.find(token);
    if (it == inFlight_.end()) return;
    auto d = it->second;
    // The entry is gone before complete() runs callbacks, and a second finish with the same token
    // returns above.
    inFlight_.erase(it);
    currentOf_.erase(token);
    d.complete();
}

bool ActivePoller::isCurrent(int token) const {
    auto it = currentOf_.find(token);
    return it != currentOf_.end() && it->second();
}

void ActivePoller::restart() { mixin_->restartPolling(); }

void ActivePoller::setInterval(int ms) {
    if (ms == interval_) return;
    interval_ = ms;
    rebuild();
    emit intervalChanged();
}

void ActivePoller::setImmediate(bool v) {
    if (v == immediate_) return;
    immediate_ = v;
    rebuild();
    emit immediateChanged();
}

void ActivePoller::setEnabled(bool v) {
    if (v == enabled_) return;
    enabled_ = v;
    // The mixin reads enabled_ through extraCanPoll and is not told of changes, so it has to be
    // made to look again.
    mixin_->restartPolling();
    emit enabledChanged();
}

void ActivePoller::setPageActive(bool v) {
    if (v == pageActive_) return;
    pageActive_ = v;
    mixin_->setPageActive(v);
    emit pageActiveChanged();
}

ActiveFeed::ActiveFeed(QObject* parent) : QObject(parent) {
    mixin_ = std::make_unique<ActiveFeedMixin>(
        widgetsClock(), ActiveFeedMixin::Host{"ActiveFeed", [this] { return feedVisible_; }, [this] { emit refreshFeed(); }});
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState s) { mixin_->setAppResumed(s == Qt::ApplicationActive); });
    }
}

void ActiveFeed::setFeedVisible(bool v) {
    if (v == feedVisible_) return;
    feedVisible_ = v;
    mixin_->syncFeedVisibility();
    emit feedVisibleChanged();
}

void ActiveFeed::setPageActive(bool v) {
    if (v == pageActive_) return;
    pageActive_ = v;
    mixin_->setPageActive(v);
    emit pageActiveChanged();
}

}  // namespace app::widgets
