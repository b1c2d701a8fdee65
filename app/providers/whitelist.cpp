/*
 * Keeps a list of tokens applied through a client by running rounds of requests, one per token, on
 * a timer or on demand. A scheduler runs one round at a time: run() starts it, finish() gathers
 * the results, publishes the state, logs, and then either runs the queued kind or arms the timer
 * for the next poll. The coordinator brackets a change of the enable setting with
 * beginRoutingTransition and finishRoutingTransition on both schedulers, and a shared generation
 * number tells a round begun before the change from one begun after. Nothing here takes a lock, so
 * calls and completions belong on one event loop.
 */
#include "app/providers/whitelist.h"

#include <algorithm>
#include <set>

#include "app/common/log.h"

namespace app::providers {

using enums::ZelkResultType;
using enums::ZelkRunKind;

WhitelistService zelkWhitelistService() {
    return {"zelk firewall", [](const ZelkFirewallProps& p) { return models::zelkTokensOf(p.tokenEntries); },
            [](const ZelkFirewallProps& p) { return WhitelistScheduler::pollIntervalOf(p); }, true};
}

// The interval is fixed, so the last flag is false and settingsChanged never rearms the timer for
// it. At 900 seconds nextDelayFor returns the base whatever the failure count.
WhitelistService moskWhitelistService() {
    return {"mosk firewall", [](const ZelkFirewallProps& p) { return models::moskLinksOf(p.moskEntries); },
            [](const ZelkFirewallProps&) -> Duration { return std::chrono::seconds(900); }, false};
}

// Doubles the delay for each failed round in a row, up to 30 seconds. A base of 5 s gives 10 s
// after one failure, 20 s after two, and 30 s after three, where 40 s is cut down. A base above 30
// s is its own cap and so never grows. The exponent stops at 5, which keeps the shift in range
// however long the failures go on.
Duration WhitelistScheduler::nextDelayFor(int failures, Duration base) {
    if (failures <= 0) return base;
    const Duration candidate = base * (1 << std::min(failures, 5));
    const Duration cap = base <= std::chrono::seconds(30) ? Duration(std::chrono::seconds(30)) : base;
    return candidate < cap ? candidate : cap;
}

// Holds the setting between one second and one hour: 0 becomes 1 and 7200 becomes 3600, so a zero
// or negative value can't make the timer fire without pause.
Duration WhitelistScheduler::pollIntervalOf(const ZelkFirewallProps& props) {
    return std::chrono::seconds(std::clamp<std::int64_t>(props.pollSeconds, 1, 3600));
}

// Held by shared_ptr so that a round in flight keeps it alive after the scheduler is destroyed;
// the late results then meet the disposed flag in finish().
struct WhitelistScheduler::Impl : std::enable_shared_from_this<Impl> {
    WhitelistService service;
    std::function<ZelkFirewallProps()> settings;
    std::shared_ptr<WhitelistClient> client;
    Clock* clock = nullptr;
    ZelkFirewallState state;
    std::vector<std::function<void(const ZelkFirewallState&)>> listeners;
    // 0 means no timer is armed; pollIfDue and timerPending rely on that.
    Clock::TimerId timer = 0;
    bool started = false, running = false, transitioning = false, disposed = false;
    // runGeneration is the transitionGeneration the current round started under. If the two differ
    // when the round ends, its results are discarded.
    int transitionGeneration = 0, runGeneration = 0;
    // The one kind waiting for the current round or transition to end.
    std::optional<ZelkRunKind> pending;
    // Rounds in a row with at least one error, not the number of failed tokens.
    int failures = 0;
    // The last result summary per token value, which lets log() keep quiet about polls that bring
    // nothing new.
    std::map<std::string, std::string> lastLogged;

    std::vector<std::pair<std::string, ZelkToken>> entries() const { return service.entriesIn(settings()); }

    void publish(ZelkFirewallState next) {
        if (disposed) return;
        state = std::move(next);
        for (const auto& l : listeners) l(state);
    }

    void cancelTimer() {
        if (timer != 0) clock->cancel(timer);
        timer = 0;
    }

    // Publishes only on a real change, so listeners aren't called again for the same value.
    void setBusy(bool busy) {
        if (state.isRunning == busy) return;
        publish(state.copyWith({.isRunning = busy}));
    }

    // Replaces any armed timer, so at most one is pending. The settings are read afresh here, and
    // nothing is armed while disabled, in a transition, disposed or without entries; a later call
    // has to start the polling again.
    void scheduleNext() {
        cancelTimer();
        const auto props = settings();
        if (!started || !props.enable || transitioning || disposed || service.entriesIn(props).empty())
            return;
        // A weak pointer, so that a waiting timer doesn't keep the state alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        timer = clock->schedule(nextDelayFor(failures, service.intervalIn(props)), [weak] {
            if (auto self = weak.lock()) {
                // The timer has fired, so its id is cleared before the run; otherwise timerPending
                // would still report it and run() would cancel a spent id.
                self->timer = 0;
                self->run(ZelkRunKind::poll);
            }
        });
    }

    // Done when the run ends, or at once when it was only queued or did not start.
    Deferred<void> run(ZelkRunKind kind) {
        Deferred<void> done;
        const auto props = settings();
        const auto list = service.entriesIn(props);
        if (!started || !props.enable || list.empty() || disposed) {
            cancelTimer();
            done.complete();
            return done;
        }
        if (running || transitioning) {
            // Only a kind with a higher index replaces the one waiting; an equal or lower one is
            // dropped. Ten polls asked for during a round therefore lead to one more poll.
            if (!pending || IndexOf(*pending) < IndexOf(kind)) {
                pending = kind;
                // Polls stay in the background: the busy state is raised only for the other kinds,
                // here already while they wait.
                if (kind != ZelkRunKind::poll) setBusy(true);
            }
            done.complete();
            return done;
        }
        running = true;
        runGeneration = transitionGeneration;
        cancelTimer();
        if (kind != ZelkRunKind::poll) setBusy(true);

        struct Run {
            std::vector<std::optional<ZelkTokenResult>> results;
            std::set<std::size_t> whitelisted;
            std::size_t left = 0;
        };
        auto r = std::make_shared<Run>();
        r->results.resize(list.size());
        // Set to the full count before the first request goes out, so a request that completes
        // early can't end the round while others are still to be started.
        r->left = list.size();
        auto self = shared_from_this();
        // Requests may complete in any order; each result goes to its token's index, and the last
        // one to arrive ends the round. The list is the copy taken at the start, so indexes still
        // match if the settings change meanwhile.
        auto finishOne = [self, r, kind, list, done](std::size_t i, ZelkTokenResult result) mutable {
            r->results[i] = std::move(result);
            if (--r->left == 0) self->finish(kind, list, *r, done);
        };
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ZelkToken token = list[i].second;
            auto report = [finishOne, i, token](const Deferred<ZelkTokenResult>& d) mutable {
                d.onDone([finishOne, i, token, d]() mutable {
                    if (d.error()) {
                        ZelkTokenResult failed{.label = token.label(),
                                               .type = ZelkResultType::error,
                                               .message = common::compactError(d.error())};
                        finishOne(i, std::move(failed));
                    } else {
                        finishOne(i, d.get());
                    }
                });
            };
            if (kind == ZelkRunKind::whitelist) {
                report(client->whitelist(token));
            } else if (kind == ZelkRunKind::query) {
                report(client->query(token));
            } else {
                auto polled = client->poll(token);
                // A poll that finds a token not applied goes on to whitelist it in the same round,
                // and the second answer becomes the token's result. The index is remembered so
                // that log() names the action. A failed poll is reported as it is.
                polled.onDone([self, r, i, token, polled, report]() mutable {
                    if (!polled.error() && polled.get().type == ZelkResultType::notApplied) {
                        r->whitelisted.insert(i);
                        report(self->client->whitelist(token));
                    } else {
                        report(polled);
                    }
                });
            }
        }
        return done;
    }

    template <class RunState>
    void finish(ZelkRunKind kind, const std::vector<std::pair<std::string, ZelkToken>>& list,
                const RunState& r, Deferred<void> done) {
        running = false;
        // The caller's deferred is still completed, so nobody waits forever on a disposed
        // scheduler.
        if (disposed) {
            done.complete();
            return;
        }
        if (runGeneration != transitionGeneration) {
            // A transition made these results stale.
            if (!transitioning && pending) {
                // finishRoutingTransition could only queue its whitelist run while this old round
                // was in flight, so it is started here. If the transition is still open, nothing
                // starts, as its end will do that.
                const auto next = *pending;
                pending.reset();
                run(next);
            }
            done.complete();
            return;
        }
        std::vector<ZelkTokenResult> results;
        bool anyError = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            ZelkTokenResult result = *r.results[i];
            result.name = list[i].first.empty() ? std::nullopt : std::optional<std::string>(list[i].first);
            result.tokenValue = list[i].second.value();
            anyError = anyError || result.type == ZelkResultType::error;
            results.push_back(std::move(result));
        }
        failures = anyError ? failures + 1 : 0;
        // Taken out before publishing, so that the busy state stays up without a gap when a run
        // other than a poll follows at once.
        const auto next = pending;
        pending.reset();
        publish(ZelkFirewallState{.isRunning = next && *next != ZelkRunKind::poll,
                                  .lastRunAt = common::DateTime::now(),
                                  .lastRunKind = kind,
                                  .results = models::List<ZelkTokenResult>(results)});
        log(kind, results, r.whitelisted);
        if (next) {
            run(*next);
        } else if (!transitioning) {
            scheduleNext();
        }
        done.complete();
    }

    // Requested runs log every token. A poll logs a token only if its type or address changed, it
    // was whitelisted in this round, or it is applied with a message; a second poll with the same
    // outcome is silent.
    void log(ZelkRunKind kind, const std::vector<ZelkTokenResult>& results,
             const std::set<std::size_t>& whitelisted) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& r = results[i];
            const std::string summary = std::string(NameOf(r.type)) + " " + r.currentIp.value_or("null");
            auto& last = lastLogged[r.tokenValue.value_or("")];
            const bool changed = last != summary;
            last = summary;
            const bool listed = whitelisted.contains(i);
            if (kind == ZelkRunKind::poll && !changed && !listed &&
                !(r.type == ZelkResultType::applied && r.message))
                continue;
            const std::string word =
                kind == ZelkRunKind::poll && listed ? "whitelist" : std::string(NameOf(kind));
            std::string details = r.currentIp.value_or("");
            if (r.message) details += (details.empty() ? "" : " ") + *r.message;
            common::commonPrint.log(
                service.logPrefix + " " + word + " #" + std::to_string(i + 1) + " " + r.label + " " +
                    std::string(NameOf(r.type)) + " " + details,
                r.type == ZelkResultType::applied ? enums::LogLevel::info : enums::LogLevel::warning);
        }
    }
};

// The clock is kept by address and must outlive the scheduler. No request is made until start().
WhitelistScheduler::WhitelistScheduler(WhitelistService service, std::function<ZelkFirewallProps()> settings,
                                       std::shared_ptr<WhitelistClient> client, Clock& clock)
    : impl_(std::make_shared<Impl>()) {
    impl_->service = std::move(service);
    impl_->settings = std::move(settings);
    impl_->client = std::move(client);
    impl_->clock = &clock;
}

WhitelistScheduler::~WhitelistScheduler() { dispose(); }

const ZelkFirewallState& WhitelistScheduler::state() const { return impl_->state; }

void WhitelistScheduler::onState(std::function<void(const ZelkFirewallState&)> listener) {
    impl_->listeners.push_back(std::move(listener));
}

void WhitelistScheduler::start() {
    if (impl_->started) return;
    impl_->started = true;
    pollNow();
}

void WhitelistScheduler::pollNow() { impl_->run(ZelkRunKind::poll); }

// Does nothing while a round is in flight or a timer is armed, so repeated calls don't bring the
// next poll forward.
void WhitelistScheduler::pollIfDue() {
    if (impl_->running || impl_->timer != 0) return;
    pollNow();
}

Deferred<void> WhitelistScheduler::whitelist() { return impl_->run(ZelkRunKind::whitelist); }
Deferred<void> WhitelistScheduler::query() { return impl_->run(ZelkRunKind::query); }

// Connections are reset before the poll, and the failure count is cleared so that the delay falls
// back to the plain interval.
void WhitelistScheduler::onNetworkChanged() {
    if (!impl_->started || !impl_->settings().enable) return;
    if (impl_->client->resetConnections) impl_->client->resetConnections();
    impl_->failures = 0;
    pollNow();
}

// The settings callback must already return the new values, since the runs started here read it
// and not the argument.
void WhitelistScheduler::settingsChanged(const std::optional<ZelkFirewallProps>& previous,
                                         const ZelkFirewallProps& next) {
    if (!impl_->started || !previous || *previous == next) return;
    if (previous->enable != next.enable) {
        // Only the polling stops here; the run after a switch is started by
        // finishRoutingTransition.
        impl_->cancelTimer();
        return;
    }
    const auto before = impl_->service.entriesIn(*previous), after = impl_->service.entriesIn(next);
    // Names are left out of the comparison, so renaming an entry starts no run, while reordering
    // tokens does.
    const bool sameTokens = std::equal(before.begin(), before.end(), after.begin(), after.end(),
                                       [](const auto& a, const auto& b) { return a.second == b.second; });
    if (!sameTokens) {
        impl_->lastLogged.clear();
        if (!impl_->transitioning) whitelist();
        return;
    }
    // During a round there is nothing to rearm, as finish() schedules with the new interval.
    if (impl_->service.followsIntervalChanges &&
        impl_->service.intervalIn(*previous) != impl_->service.intervalIn(next) && !impl_->running)
        impl_->scheduleNext();
}

// Makes a round in flight stale, drops what was queued and holds back new runs until the matching
// finishRoutingTransition.
void WhitelistScheduler::beginRoutingTransition(int generation) {
    impl_->transitionGeneration = generation;
    impl_->transitioning = true;
    impl_->cancelTimer();
    impl_->pending.reset();
    impl_->failures = 0;
    impl_->setBusy(impl_->settings().enable);
}

void WhitelistScheduler::finishRoutingTransition(int generation) {
    // The end of an overtaken transition is ignored: after begin(1) and begin(2), finish(1)
    // changes nothing and only finish(2) lets the runs go on.
    if (generation != impl_->transitionGeneration || !impl_->transitioning) return;
    impl_->transitioning = false;
    if (impl_->disposed) return;
    const auto props = impl_->settings();
    if (props.enable && impl_->started && !impl_->service.entriesIn(props).empty()) {
        whitelist();
    } else {
        impl_->setBusy(false);
    }
}

void WhitelistScheduler::dispose() {
    impl_->cancelTimer();
    impl_->disposed = true;
}

bool WhitelistScheduler::timerPending() const { return impl_->timer != 0; }

// ---- The coordinator ----

WhitelistCoordinator::WhitelistCoordinator(WhitelistScheduler& zelk, WhitelistScheduler& mosk,
                                           std::function<Deferred<bool>()> apply, std::function<bool()> ready)
    : zelk_(zelk), mosk_(mosk), apply_(std::move(apply)), ready_(std::move(ready)) {}

// Both schedulers enter the transition before process() is called, because that may finish it
// before returning.
void WhitelistCoordinator::onEnableChanged() {
    if (*disposed_) return;
    ++generation_;
    zelk_.beginRoutingTransition(generation_);
    mosk_.beginRoutingTransition(generation_);
    process(generation_);
}

void WhitelistCoordinator::dispose() { *disposed_ = true; }

// Handles one generation at a time and then jumps to the newest: if 2 and 3 arrive while 1 is
// being applied, 3 comes next and 2 is skipped.
void WhitelistCoordinator::process(int generation) {
    // A newer generation is picked up by the loop already running.
    if (processing_ || *disposed_) return;
    processing_ = true;
    auto finish = [this, generation] {
        zelk_.finishRoutingTransition(generation);
        mosk_.finishRoutingTransition(generation);
        processing_ = false;
        if (generation != generation_) process(generation_);
    };
    if (!ready_()) {
        finish();
        return;
    }
    auto applied = apply_();
    // The flag is shared so that the callback can check it without touching a coordinator that may
    // be gone.
    auto disposed = disposed_;
    applied.onDone([this, applied, disposed, finish] {
        if (*disposed) return;
        if (applied.error()) {
            common::commonPrint.log(
                "whitelist: applying the DIRECT route failed: " + common::compactError(applied.error()),
                enums::LogLevel::warning);
        } else if (!applied.get()) {
            common::commonPrint.log("whitelist: applying the DIRECT route failed", enums::LogLevel::warning);
        }
        // Reached after a failure too; otherwise both schedulers would stay in the transition and
        // never poll again.
        finish();
    });
}

namespace {
struct AppSchedulers {
    WhitelistSchedulers current;
    std::vector<std::function<void(WhitelistSchedulers)>> listeners;
};
// The app's event loop only.
AppSchedulers& App() {
    // Allocated once and never freed, so it remains usable while other static objects are
    // destroyed at exit.
    static auto* a = new AppSchedulers;
    return *a;
}
}  // namespace

WhitelistSchedulers appWhitelistSchedulers() { return App().current; }

void setAppWhitelistSchedulers(WhitelistSchedulers schedulers) {
    App().current = schedulers;
    for (const auto& l : App().listeners) l(schedulers);
}

// The listener is called at once with the current schedulers and again on each replacement. It
// can't be removed, so whatever it captures must stay valid as long as replacements can happen.
void followAppWhitelistSchedulers(std::function<void(WhitelistSchedulers)> listener) {
    listener(App().current);
    App().listeners.push_back(std::move(listener));
}

}  // namespace app::providers
