#include "app/core/desktop/lifecycle.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <QCoro/QCoroTask>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/common/timeout.h"

namespace app::core::desktop {

using common::commonPrint;
using enums::LogLevel;
using enums::StateError;

std::string_view NameOf(DesktopCorePhase p) {
    switch (p) {
        case DesktopCorePhase::idle:
            return "idle";
        case DesktopCorePhase::starting:
            return "starting";
        case DesktopCorePhase::running:
            return "running";
        case DesktopCorePhase::stopping:
            return "stopping";
        case DesktopCorePhase::failed:
            return "failed";
        case DesktopCorePhase::closed:
            return "closed";
    }
    return "";
}

std::string_view NameOf(CoreLifecycleOutcome o) {
    switch (o) {
        case CoreLifecycleOutcome::applied:
            return "applied";
        case CoreLifecycleOutcome::coalesced:
            return "coalesced";
        case CoreLifecycleOutcome::superseded:
            return "superseded";
    }
    return "";
}

DesktopCorePhase PhaseOf(const DesktopCoreState& s) { return static_cast<DesktopCorePhase>(s.index()); }

namespace {

std::string Text(const std::exception_ptr& e) { return e ? common::compactError(e) : "null"; }

template <class T>
std::string OrNull(const std::optional<T>& v) {
    if (!v) return "null";
    if constexpr (std::is_same_v<T, std::string>) {
        return *v;
    } else if constexpr (std::is_same_v<T, CoreProcessOwner>) {
        return std::string(NameOf(*v));
    } else {
        return std::to_string(*v);
    }
}

std::string FailureText(const DesktopCoreFailure::Fields& f) {
    return "DesktopCoreFailure(" + f.code + ", " + std::string(NameOf(f.phase)) +
           ", revision: " + std::to_string(f.revision) + ", session: " + OrNull(f.sessionId) +
           ", owner: " + OrNull(f.owner) + ", pid: " + OrNull(f.pid) +
           ", generation: " + OrNull(f.generation) + ", cause: " + Text(f.cause) + ")";
}

// Ends when either ends, whatever either ends with.
template <class A, class B>
Deferred<void> Either(const Deferred<A>& a, const Deferred<B>& b) {
    Deferred<void> out;
    a.onSettled([out](std::exception_ptr) mutable { out.complete(); });
    b.onSettled([out](std::exception_ptr) mutable { out.complete(); });
    return out;
}

// One turn of the event loop.
Deferred<void> NextTurn() {
    Deferred<void> out;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [out]() mutable { out.complete(); }, Qt::QueuedConnection);
    return out;
}

// A lease's stop, its error kept instead of raised.
struct StopOutcome {
    std::optional<CoreProcessStopResult> result;
    std::exception_ptr error;
    bool confirmed() const { return result && result->exitConfirmed; }
};
QCoro::Task<StopOutcome> StopLease(LeasePtr lease) {
    StopOutcome o;
    try {
        o.result = co_await lease->stop();
    } catch (...) {
        o.error = std::current_exception();
    }
    co_return o;
}

}  // namespace

DesktopCoreFailure::DesktopCoreFailure(Fields f)
    : enums::DesktopCoreFailure(FailureText(f), f.cause), f_(std::move(f)) {}

std::optional<std::string> DesktopCoreFailure::causeText() const {
    if (!f_.cause) return std::nullopt;
    return common::compactError(f_.cause);
}

// Waits for the binding's next connection, from its creation on.
struct DesktopCoreLifecycle::ConnectionWaiter {
    DesktopCoreTransportBinding& binding;
    Clock& clock;
    Deferred<TransportConnected> result;
    std::optional<Broadcast<DesktopTransportEvent>::Id> subscription;
    std::optional<Clock::TimerId> timer;

    ConnectionWaiter(DesktopCoreTransportBinding& b, Clock& c, common::Duration limit)
        : binding(b), clock(c) {
        Deferred<TransportConnected> r = result;
        subscription = binding.events().listen(
            [r](const DesktopTransportEvent& e) mutable {
                if (const auto* c = std::get_if<TransportConnected>(&e)) r.complete(*c);
                if (const auto* f = std::get_if<TransportFailed>(&e)) r.fail(f->error);
            },
            {},
            [r]() mutable {
                r.fail(std::make_exception_ptr(StateError("Core transport closed before connection")));
            });
        timer = clock.schedule(limit, [r]() mutable {
            r.fail(std::make_exception_ptr(common::TimeoutError("Core transport connection timed out")));
        });
        result.onDone([this] { cancel(); });
    }
    ~ConnectionWaiter() { cancel(); }
    void cancel() {
        if (subscription) binding.events().cancel(*subscription);
        if (timer) clock.cancel(*timer);
        subscription.reset();
        timer.reset();
    }
};

// The lease a start obtained, until it is handed over to a session or released.
struct DesktopCoreLifecycle::LeaseHold {
    LeasePtr lease;
    bool handedOver = false;
    bool released = false;
};

std::shared_ptr<DesktopCoreLifecycle> DesktopCoreLifecycle::create(Options options) {
    auto self = std::shared_ptr<DesktopCoreLifecycle>(new DesktopCoreLifecycle(std::move(options)));
    std::weak_ptr<DesktopCoreLifecycle> weak = self;
    self->transportSubscription_ = self->binding_->events().listen([weak](const DesktopTransportEvent& e) {
        if (auto s = weak.lock()) s->_handleTransportEvent(e);
    });
    return self;
}

DesktopCoreLifecycle::DesktopCoreLifecycle(Options o)
    : pipeName_(std::move(o.pipeName)),
      transports_(std::move(o.transports)),
      resolver_(std::move(o.resolver)),
      clock_(*o.clock),
      timeouts_(o.timeouts),
      sessionIds_(o.sessionIds ? std::move(o.sessionIds)
                               : std::function<std::string()>(common::createCoreSessionId)),
      binding_(std::make_unique<DesktopCoreTransportBinding>(transports_())) {}

DesktopCoreLifecycle::~DesktopCoreLifecycle() {
    if (transportSubscription_) binding_->events().cancel(*transportSubscription_);
}

Deferred<CoreLifecycleResult> DesktopCoreLifecycle::start() { return _submit(Target::running); }
Deferred<CoreLifecycleResult> DesktopCoreLifecycle::restart() { return _submit(Target::restarted); }
Deferred<CoreLifecycleResult> DesktopCoreLifecycle::close() {
    if (!closeOperation_) closeOperation_ = _submit(Target::closed);
    return *closeOperation_;
}

Deferred<CoreLifecycleResult> DesktopCoreLifecycle::_submit(Target target) {
    if (closed_) {
        return Deferred<CoreLifecycleResult>::failed(std::make_exception_ptr(
            _failure("lifecycle_closed", DesktopCorePhase::closed, revisions_, nullptr, nullptr)));
    }
    if (target == Target::closed) closed_ = true;
    latest_ = Intent{++revisions_, target};
    Pending p{latest_, {}};
    pending_.push_back(p);
    Deferred<void> signal = intentSignal_;
    intentSignal_ = Deferred<void>();
    signal.complete();
    _ensureWorker();
    return p.done;
}

void DesktopCoreLifecycle::_ensureWorker() {
    if (working_) return;
    working_ = true;
    auto worker = common::Start(_runWorker());
    std::weak_ptr<DesktopCoreLifecycle> weak = weak_from_this();
    worker.onDone([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->working_ = false;
        if (!self->pending_.empty()) self->_ensureWorker();
    });
}

bool DesktopCoreLifecycle::_wanted() const {
    return latest_.target == Target::running || latest_.target == Target::restarted;
}

QCoro::Task<void> DesktopCoreLifecycle::_runWorker() {
    auto self = shared_from_this();
    while (!pending_.empty()) {
        if (cleanup_ && !cleanup_->done()) co_await Either(*cleanup_, *cleanup_);
        const Intent intent = latest_;
        std::exception_ptr error;
        std::optional<Achievement> achieved;
        try {
            achieved = co_await _reconcile(intent);
        } catch (...) {
            error = std::current_exception();
        }
        const Intent latest = latest_;
        if (achieved) {
            const bool satisfied =
                (latest.target == Target::running &&
                 (*achieved == Achievement::runningExisting || *achieved == Achievement::runningFresh)) ||
                (latest.target == Target::restarted && *achieved == Achievement::runningFresh) ||
                (latest.target == Target::closed && *achieved == Achievement::closed);
            if (satisfied) {
                _completeCommands(latest);
            } else if (latest.revision == intent.revision) {
                // Nothing newer will come to settle it.
                error = std::make_exception_ptr(StateError("Core lifecycle could not reach its target"));
            }
        }
        if (!error) continue;
        std::exception_ptr failure;
        try {
            std::rethrow_exception(error);
        } catch (const DesktopCoreFailure&) {
            failure = error;
        } catch (...) {
            failure = std::make_exception_ptr(_failure("lifecycle_error", PhaseOf(state_), intent.revision,
                                                       nullptr, nullptr, std::nullopt, error,
                                                       "DesktopCoreLifecycle::_runWorker"));
        }
        if (latest.revision == intent.revision) {
            _publish(DesktopCoreFailed{});
            _failCommands(intent.revision, failure);
        } else if (latest.target != Target::closed) {
            _failCommands(intent.revision, failure);
        }
    }
}

void DesktopCoreLifecycle::_completeCommands(Intent latest) {
    auto coalesce = [](Target a, Target b) {
        const bool aRun = a == Target::running || a == Target::restarted;
        const bool bRun = b == Target::running || b == Target::restarted;
        return (aRun && bRun) || a == b;
    };
    std::vector<Pending> done;
    while (!pending_.empty() && pending_.front().intent.revision <= latest.revision) {
        done.push_back(pending_.front());
        pending_.pop_front();
    }
    for (auto& p : done) {
        CoreLifecycleOutcome o = CoreLifecycleOutcome::applied;
        if (p.intent.revision != latest.revision) {
            o = coalesce(p.intent.target, latest.target) ? CoreLifecycleOutcome::coalesced
                                                         : CoreLifecycleOutcome::superseded;
        }
        p.done.complete(CoreLifecycleResult{o});
    }
}

void DesktopCoreLifecycle::_failCommands(std::int64_t revision, std::exception_ptr failure) {
    std::vector<Pending> failed;
    while (!pending_.empty() && pending_.front().intent.revision <= revision) {
        failed.push_back(pending_.front());
        pending_.pop_front();
    }
    for (auto& p : failed) p.done.fail(failure);
}

QCoro::Task<DesktopCoreLifecycle::Achievement> DesktopCoreLifecycle::_reconcile(Intent intent) {
    auto self = shared_from_this();
    if (unconfirmed_) co_await _stopUnconfirmedLease(unconfirmed_, intent.target == Target::closed);
    switch (intent.target) {
        case Target::closed: {
            if (session_) co_await _stopSession(*session_, intent.revision, true);
            if (transportSubscription_) binding_->events().cancel(*transportSubscription_);
            transportSubscription_.reset();
            co_await binding_->close();
            _publish(DesktopCoreClosed{});
            states_.close();
            failures_.close();
            co_return Achievement::closed;
        }
        case Target::restarted:
            if (session_) co_await _stopSession(*session_, intent.revision, closed_);
            if (!_wanted()) co_return Achievement::idle;
            co_return co_await _startForIntent(intent);
        case Target::running:
            if (session_ && PhaseOf(state_) == DesktopCorePhase::running)
                co_return Achievement::runningExisting;
            if (session_) {
                co_await _stopSession(*session_, intent.revision, closed_);
                if (!_wanted()) co_return Achievement::idle;
            }
            co_return co_await _startForIntent(intent);
        case Target::stopped:
            break;
    }
    co_return Achievement::idle;
}

QCoro::Task<DesktopCoreLifecycle::Achievement> DesktopCoreLifecycle::_startForIntent(Intent intent) {
    auto self = shared_from_this();
    const bool running = co_await _startSession(intent.revision);
    co_return running ? Achievement::runningFresh : Achievement::idle;
}

QCoro::Task<bool> DesktopCoreLifecycle::_startSession(std::int64_t revision) {
    auto self = shared_from_this();
    const std::string sessionId = sessionIds_();
    _publish(DesktopCoreStarting{});
    auto hold = std::make_shared<LeaseHold>();
    std::shared_ptr<ConnectionWaiter> waiter;
    std::exception_ptr error;
    try {
        if (!co_await _ensureTransportReady()) co_return false;
        LauncherPtr launcher = co_await resolver_->resolve();
        if (!_wanted()) co_return false;
        // Listening before the launch, so that the connection is not missed; its time runs from now.
        waiter = std::make_shared<ConnectionWaiter>(*binding_, clock_, timeouts_.connect);
        hold->lease = co_await launcher->start(pipeName_, sessionId);
        if (hold->lease->sessionId() != sessionId) {
            co_await _releaseLease(hold, revision);
            throw _failure("session_mismatch", DesktopCorePhase::starting, revision, nullptr, hold->lease);
        }
        if (_wanted()) {
            const auto connection = co_await _waitForConnectionWhileWanted(waiter);
            if (connection && _wanted()) {
                if (connection->processId &&
                    static_cast<std::int64_t>(*connection->processId) == hold->lease->pid()) {
                    DesktopCoreSession session{sessionId, hold->lease, connection->generation};
                    session_ = session;
                    disconnect_ = std::make_shared<SessionDisconnect>();
                    disconnect_->sessionId = sessionId;
                    disconnect_->generation = connection->generation;
                    hold->handedOver = true;
                    waiter->cancel();
                    _publish(DesktopCoreRunning{session});
                    co_return true;
                }
                co_await _releaseLease(hold, revision);
                const std::string connected =
                    connection->processId ? std::to_string(*connection->processId) : std::string("null");
                throw _failure("peer_pid_mismatch", DesktopCorePhase::starting, revision, nullptr,
                               hold->lease, connection->generation,
                               std::make_exception_ptr(StateError("Expected Core PID " +
                                                                  std::to_string(hold->lease->pid()) +
                                                                  ", connected " + connected)),
                               "DesktopCoreLifecycle::_startSession");
            }
        }
        waiter->cancel();
        co_await _releaseLease(hold, revision);
        co_return false;
    } catch (...) {
        error = std::current_exception();
    }
    if (waiter) waiter->cancel();
    // The release's own failure takes precedence.
    co_await _releaseLease(hold, revision);
    try {
        std::rethrow_exception(error);
    } catch (const DesktopCoreFailure&) {
        throw;
    } catch (...) {
        throw _failure("start_failed", DesktopCorePhase::starting, revision, nullptr, hold->lease,
                       std::nullopt, error, "DesktopCoreLifecycle::_startSession");
    }
}

QCoro::Task<void> DesktopCoreLifecycle::_releaseLease(std::shared_ptr<LeaseHold> hold,
                                                      std::int64_t revision) {
    auto self = shared_from_this();
    if (!hold->lease || hold->handedOver || hold->released) co_return;
    hold->released = true;
    co_await _cleanObsoleteLease(hold->lease, revision);
}

QCoro::Task<bool> DesktopCoreLifecycle::_ensureTransportReady() {
    auto self = shared_from_this();
    auto state = binding_->state();
    if (state == DesktopTransportState::failed || state == DesktopTransportState::closed ||
        (state == DesktopTransportState::connected && !session_)) {
        co_await binding_->replace(transports_());
        state = binding_->state();
    }
    if (state == DesktopTransportState::ready || state == DesktopTransportState::connected) co_return true;
    auto open = common::WithTimeout(binding_->open(), clock_, timeouts_.open, "IPC transport open timed out");
    for (;;) {
        co_await Either(open, intentSignal_);
        if (open.done()) {
            open.get();
            co_return true;
        }
        if (!_wanted()) co_return false;
    }
}

QCoro::Task<std::optional<TransportConnected>> DesktopCoreLifecycle::_waitForConnectionWhileWanted(
    std::shared_ptr<ConnectionWaiter> waiter) {
    auto self = shared_from_this();
    for (;;) {
        if (!_wanted()) co_return std::nullopt;
        co_await Either(waiter->result, intentSignal_);
        if (waiter->result.done()) co_return waiter->result.get();
    }
}

QCoro::Task<void> DesktopCoreLifecycle::_cleanObsoleteLease(LeasePtr lease, std::int64_t revision) {
    auto self = shared_from_this();
    const StopOutcome stop = co_await StopLease(lease);
    if (stop.confirmed()) {
        if (unconfirmed_ == lease) unconfirmed_.reset();
        co_return;
    }
    unconfirmed_ = lease;
    if (stop.error) {
        throw _failure("process_cleanup_failed", DesktopCorePhase::stopping, revision, nullptr, lease,
                       std::nullopt, stop.error, "DesktopCoreLifecycle::_cleanObsoleteLease");
    }
    throw _failure("process_exit_unconfirmed", DesktopCorePhase::stopping, revision, nullptr, lease);
}

QCoro::Task<void> DesktopCoreLifecycle::_stopUnconfirmedLease(LeasePtr lease, bool forced) {
    auto self = shared_from_this();
    const StopOutcome stop = co_await StopLease(lease);
    if (stop.error && !forced) std::rethrow_exception(stop.error);
    if (stop.confirmed() || forced) {
        if (unconfirmed_ == lease) unconfirmed_.reset();
        co_return;
    }
    throw _failure("process_exit_unconfirmed", DesktopCorePhase::stopping, latest_.revision, nullptr, lease);
}

QCoro::Task<void> DesktopCoreLifecycle::_stopSession(DesktopCoreSession session, std::int64_t revision,
                                                     bool forced) {
    auto self = shared_from_this();
    _publish(DesktopCoreStopping{});
    auto record = _disconnectFor(session);
    std::exception_ptr error;
    try {
        const CoreProcessStopResult r = co_await session.lease->stop();
        if (!r.exitConfirmed) {
            if (forced) {
                _clearSession(session);
                co_return;
            }
            throw _failure("process_exit_unconfirmed", DesktopCorePhase::stopping, revision, &session,
                           nullptr);
        }
        if (!record->recorded.done()) co_await Either(record->recorded, NextTurn());
        _clearSession(session);
        if (record->recorded.done()) co_return;
        // The pipe still shows the old core: the next session starts on a clean server.
        if (!closed_) co_await binding_->replace(transports_());
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    try {
        std::rethrow_exception(error);
    } catch (const DesktopCoreFailure&) {
        throw;
    } catch (...) {
        if (!forced) {
            throw _failure("stop_failed", DesktopCorePhase::stopping, revision, &session, nullptr,
                           std::nullopt, error, "DesktopCoreLifecycle::_stopSession");
        }
    }
    _clearSession(session);
}

std::shared_ptr<DesktopCoreLifecycle::SessionDisconnect> DesktopCoreLifecycle::_disconnectFor(
    const DesktopCoreSession& session) {
    if (disconnect_ && disconnect_->sessionId == session.sessionId) return disconnect_;
    disconnect_ = std::make_shared<SessionDisconnect>();
    disconnect_->sessionId = session.sessionId;
    disconnect_->generation = session.generation;
    return disconnect_;
}

void DesktopCoreLifecycle::_clearSession(const DesktopCoreSession& session) {
    if (session_ && session_->sessionId == session.sessionId) session_.reset();
    if (disconnect_ && disconnect_->sessionId == session.sessionId) disconnect_.reset();
}

void DesktopCoreLifecycle::_publish(DesktopCoreState state) {
    state_ = std::move(state);
    if (!states_.isClosed()) states_.add(state_);
}

void DesktopCoreLifecycle::_handleTransportEvent(const DesktopTransportEvent& event) {
    const auto* disconnected = std::get_if<TransportDisconnected>(&event);
    if (disconnected && disconnect_) disconnect_->record(disconnected->generation);
    if (PhaseOf(state_) != DesktopCorePhase::running || !session_) return;
    if (disconnected && disconnected->generation == session_->generation) {
        _handleUnexpectedDisconnect(*session_, "unexpected_disconnect", nullptr, {});
    } else if (const auto* f = std::get_if<TransportFailed>(&event)) {
        _handleUnexpectedDisconnect(*session_, "transport_failed", f->error, f->stackTrace);
    }
}

void DesktopCoreLifecycle::_handleUnexpectedDisconnect(const DesktopCoreSession& s, std::string code,
                                                       std::exception_ptr cause, std::string stackTrace) {
    if (cleanup_ && !cleanup_->done()) return;
    if (!session_ || session_->sessionId != s.sessionId) return;
    const DesktopCoreSession session = s;
    _clearSession(session);
    auto failure = _failure(std::move(code), DesktopCorePhase::running, revisions_, &session, nullptr,
                            std::nullopt, std::move(cause), std::move(stackTrace));
    _publish(DesktopCoreFailed{});
    if (!failures_.isClosed()) failures_.add(failure);
    cleanup_ = common::Start(_cleanUpLoss(session.lease));
}

QCoro::Task<void> DesktopCoreLifecycle::_cleanUpLoss(LeasePtr lease) {
    auto self = shared_from_this();
    const StopOutcome stop = co_await StopLease(lease);
    if (stop.error)
        commonPrint.log("Core clean-up failed: " + common::compactError(stop.error), LogLevel::warning);
    if (!stop.confirmed()) unconfirmed_ = lease;
}

DesktopCoreFailure DesktopCoreLifecycle::_failure(std::string code, DesktopCorePhase phase,
                                                  std::int64_t revision, const DesktopCoreSession* session,
                                                  const LeasePtr& lease, std::optional<int> generation,
                                                  std::exception_ptr cause, std::string stackTrace) const {
    DesktopCoreFailure::Fields f;
    f.code = std::move(code);
    f.phase = phase;
    f.revision = revision;
    const CoreProcessLease* l = session ? session->lease.get() : lease.get();
    if (session) {
        f.sessionId = session->sessionId;
    } else if (l) {
        f.sessionId = l->sessionId();
    }
    if (l) {
        f.owner = l->owner();
        f.pid = l->pid();
    }
    f.generation =
        generation ? generation : (session ? std::optional<int>(session->generation) : std::nullopt);
    f.cause = std::move(cause);
    f.stackTrace = std::move(stackTrace);
    return DesktopCoreFailure(std::move(f));
}

}  // namespace app::core::desktop
