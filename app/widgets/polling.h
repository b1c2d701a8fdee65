#pragma once

// Live views work only while somebody can see them: `ActivePollingMixin` runs a host's polls one
// after the other with a pause between them, and `ActiveFeedMixin` folds a feed's change bursts
// into one refresh per 300 ms; both pause while the app is not in front, the page is not the
// current one or the host says no.

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/common/clock.h"
#include "app/common/deferred.h"

namespace app::widgets {

// Whether a live view can be seen: mounted, the app in front and the page the current one.
struct ActivityFlags {
    bool mounted = true;
    bool appResumed = true;
    bool pageActive = true;
    bool all() const { return mounted && appResumed && pageActive; }
};

class ActivePollingMixin {
  public:
    // `isCurrent` tells a poll, after each wait, whether its result still counts.
    using Poll = std::function<common::Deferred<void>(std::function<bool()> isCurrent)>;
    struct Host {
        std::string name;  // the host state's type name, for the log
        Poll poll;
        common::Duration pollInterval{};
        bool pollImmediately = true;
        std::function<bool()> extraCanPoll;  // the host's own conditions, or none
        std::function<void()> onStop;        // the host's additions to stopPolling, or none
    };
    ActivePollingMixin(common::Clock& clock, Host host);
    ~ActivePollingMixin();  // dispose
    ActivePollingMixin(const ActivePollingMixin&) = delete;
    ActivePollingMixin& operator=(const ActivePollingMixin&) = delete;

    bool canPoll() const;
    void startPolling();
    void stopPolling();
    void restartPolling();
    // The first frame after creation.
    void afterFirstFrame() { syncPolling(); }
    // Dependency and lifecycle changes.
    void setPageActive(bool active);
    void setAppResumed(bool resumed);

    bool polling() const { return polling_; }
    long long generation() const { return generation_; }
    bool timerPending() const { return timer_ != 0; }

  private:
    void syncPolling();
    bool isCurrentPoll(long long token) const { return canPoll() && polling_ && token == generation_; }
    void schedulePoll(long long token);
    void runPoll(long long token);

    common::Clock& clock_;
    Host host_;
    common::Clock::TimerId timer_ = 0;
    ActivityFlags flags_;
    bool polling_ = false;
    long long generation_ = 0;
    // Outlives the mixin for polls still in flight: they find it cleared and do nothing.
    std::shared_ptr<ActivePollingMixin*> self_;
};

class ActiveFeedMixin {
  public:
    static constexpr std::chrono::milliseconds kWindow{300};
    struct Host {
        std::string name;
        std::function<bool()> feedVisible;
        std::function<void()> refreshFeed;
    };
    ActiveFeedMixin(common::Clock& clock, Host host);
    ~ActiveFeedMixin();

    void requestFeedRefresh();
    void syncFeedVisibility();
    void setPageActive(bool active);
    void setAppResumed(bool resumed);
    bool dirty() const { return dirty_; }
    bool timerPending() const { return timer_ != 0; }

  private:
    bool canRefresh() const;
    void arm(common::Duration delay);
    void cancel();
    void flushFeed();

    common::Clock& clock_;
    Host host_;
    common::Clock::TimerId timer_ = 0;
    ActivityFlags flags_;
    bool dirty_ = false;
    bool flushing_ = false;
};

// The QML face of the polling mixin: `poll(token)` asks for one poll, which the view answers with
// `finish(token)`; `isCurrent(token)` tells whether its result still counts. The lifecycle comes
// from the application's state, the page flag from `pageActive`, the host's own conditions from
// `enabled`.
class ActivePoller : public QObject {
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(bool immediate READ immediate WRITE setImmediate NOTIFY immediateChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(bool pageActive READ pageActive WRITE setPageActive NOTIFY pageActiveChanged)
  public:
    explicit ActivePoller(QObject* parent = nullptr);
    ~ActivePoller() override;
    int interval() const { return interval_; }
    void setInterval(int ms);
    bool immediate() const { return immediate_; }
    void setImmediate(bool v);
    bool enabled() const { return enabled_; }
    void setEnabled(bool v);
    bool pageActive() const { return pageActive_; }
    void setPageActive(bool v);
    Q_INVOKABLE void finish(int token);
    Q_INVOKABLE bool isCurrent(int token) const;
    Q_INVOKABLE void restart();

  signals:
    void poll(int token);
    void intervalChanged();
    void immediateChanged();
    void enabledChanged();
    void pageActiveChanged();

  private:
    void rebuild();
    int interval_ = 1000;
    bool immediate_ = true;
    bool enabled_ = true;
    bool pageActive_ = true;
    bool appResumed_ = true;  // until the platform reports a state
    std::unique_ptr<ActivePollingMixin> mixin_;
    std::map<int, common::Deferred<void>> inFlight_;
    std::map<int, std::function<bool()>> currentOf_;
};

// The QML face of the feed mixin: call `requestFeedRefresh` on every change of the feed and
// redraw on `refreshFeed`; `feedVisible` and `pageActive` say whether anybody can see it.
class ActiveFeed : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool feedVisible READ feedVisible WRITE setFeedVisible NOTIFY feedVisibleChanged)
    Q_PROPERTY(bool pageActive READ pageActive WRITE setPageActive NOTIFY pageActiveChanged)
  public:
    explicit ActiveFeed(QObject* parent = nullptr);
    bool feedVisible() const { return feedVisible_; }
    void setFeedVisible(bool v);
    bool pageActive() const { return pageActive_; }
    void setPageActive(bool v);
    Q_INVOKABLE void requestFeedRefresh() { mixin_->requestFeedRefresh(); }

  signals:
    void refreshFeed();
    void feedVisibleChanged();
    void pageActiveChanged();

  private:
    bool feedVisible_ = true;
    bool pageActive_ = true;
    std::unique_ptr<ActiveFeedMixin> mixin_;
};

}  // namespace app::widgets
