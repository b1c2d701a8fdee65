#pragma once

// When a core process runs for the app. Callers say what they want (a running core, a fresh core,
// or the end); one worker reconciles the latest wish with what runs, one command at a time, and
// tells every caller how its command ended. A session is a started core that connected to the pipe
// with the process id its launcher reported. Losses of a running core are published, never
// repaired here: the next start does that.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/core/desktop/launcher.h"
#include "app/core/desktop/transport.h"
#include "app/enum/errors.h"

namespace QCoro {
template <typename T>
class Task;
}

namespace app::core::desktop {

enum class DesktopCorePhase { idle, starting, running, stopping, failed, closed };
std::string_view NameOf(DesktopCorePhase p);

struct DesktopCoreSession {
    std::string sessionId;
    LeasePtr lease;
    int generation = 0;
    std::int64_t pid() const { return lease->pid(); }
    CoreProcessOwner owner() const { return lease->owner(); }
};

struct DesktopCoreIdle {};
struct DesktopCoreStarting {};
struct DesktopCoreRunning {
    DesktopCoreSession session;
};
struct DesktopCoreStopping {};
struct DesktopCoreFailed {};
struct DesktopCoreClosed {};
using DesktopCoreState = std::variant<DesktopCoreIdle, DesktopCoreStarting, DesktopCoreRunning,
                                      DesktopCoreStopping, DesktopCoreFailed, DesktopCoreClosed>;
DesktopCorePhase PhaseOf(const DesktopCoreState& s);

// The failure of a command, and of a running core on the failures stream.
class DesktopCoreFailure : public enums::DesktopCoreFailure {
  public:
    struct Fields {
        std::string code;
        DesktopCorePhase phase = DesktopCorePhase::idle;
        std::int64_t revision = 0;
        std::optional<std::string> sessionId;
        std::optional<CoreProcessOwner> owner;
        std::optional<std::int64_t> pid;
        std::optional<int> generation;
        std::exception_ptr cause;
        std::string stackTrace;
    };
    explicit DesktopCoreFailure(Fields f);
    const Fields& fields() const { return f_; }
    const std::string& code() const { return f_.code; }
    DesktopCorePhase phase() const { return f_.phase; }
    // The cause's text, or none.
    std::optional<std::string> causeText() const;

  private:
    Fields f_;
};

enum class CoreLifecycleOutcome { applied, coalesced, superseded };
std::string_view NameOf(CoreLifecycleOutcome o);
struct CoreLifecycleResult {
    CoreLifecycleOutcome outcome;
};

struct DesktopCoreTimeouts {
    common::Duration open = std::chrono::seconds(10);
    common::Duration connect = std::chrono::seconds(10);
};

class DesktopCoreLifecycle : public std::enable_shared_from_this<DesktopCoreLifecycle> {
  public:
    using TransportFactory = std::function<std::shared_ptr<DesktopCoreTransport>()>;
    struct Options {
        std::string pipeName;  // the address every transport of the factory serves
        TransportFactory transports;
        std::shared_ptr<DesktopCoreLauncherResolver> resolver;
        Clock* clock = &common::systemClock();
        DesktopCoreTimeouts timeouts;
        std::function<std::string()> sessionIds;  // createCoreSessionId when empty
    };
    static std::shared_ptr<DesktopCoreLifecycle> create(Options options);
    ~DesktopCoreLifecycle();

    Deferred<CoreLifecycleResult> start();
    Deferred<CoreLifecycleResult> restart();
    // The first call's operation for every caller.
    Deferred<CoreLifecycleResult> close();

    Broadcast<DesktopCoreState>& states() { return states_; }
    Broadcast<DesktopCoreFailure>& failures() { return failures_; }
    const DesktopCoreState& state() const { return state_; }
    DesktopCoreTransportBinding& binding() { return *binding_; }
    const std::optional<DesktopCoreSession>& session() const { return session_; }
    const LeasePtr& unconfirmedLease() const { return unconfirmed_; }
    // For tests: a lease whose exit a stop could not confirm.
    void _setUnconfirmedLease(LeasePtr lease) { unconfirmed_ = std::move(lease); }

  private:
    enum class Target { running, restarted, stopped, closed };
    enum class Achievement { runningExisting, runningFresh, idle, closed };
    struct Intent {
        std::int64_t revision = 0;
        Target target = Target::stopped;
    };
    struct Pending {
        Intent intent;
        Deferred<CoreLifecycleResult> done;
    };
    struct SessionDisconnect {
        std::string sessionId;
        int generation = 0;
        Deferred<void> recorded;
        void record(int g) {
            if (g == generation) recorded.complete();
        }
    };
    struct ConnectionWaiter;
    struct LeaseHold;

    explicit DesktopCoreLifecycle(Options options);
    Deferred<CoreLifecycleResult> _submit(Target target);
    void _ensureWorker();
    QCoro::Task<void> _runWorker();
    QCoro::Task<Achievement> _reconcile(Intent intent);
    QCoro::Task<Achievement> _startForIntent(Intent intent);
    QCoro::Task<bool> _startSession(std::int64_t revision);
    QCoro::Task<bool> _ensureTransportReady();
    QCoro::Task<std::optional<TransportConnected>> _waitForConnectionWhileWanted(
        std::shared_ptr<ConnectionWaiter> waiter);
    QCoro::Task<void> _releaseLease(std::shared_ptr<LeaseHold> hold, std::int64_t revision);
    QCoro::Task<void> _cleanObsoleteLease(LeasePtr lease, std::int64_t revision);
    QCoro::Task<void> _stopUnconfirmedLease(LeasePtr lease, bool forced);
    QCoro::Task<void> _stopSession(DesktopCoreSession session, std::int64_t revision, bool forced);
    QCoro::Task<void> _cleanUpLoss(LeasePtr lease);
    void _handleTransportEvent(const DesktopTransportEvent& event);
    void _handleUnexpectedDisconnect(const DesktopCoreSession& session, std::string code,
                                     std::exception_ptr cause, std::string stackTrace);
    std::shared_ptr<SessionDisconnect> _disconnectFor(const DesktopCoreSession& session);
    void _clearSession(const DesktopCoreSession& session);
    void _publish(DesktopCoreState state);
    bool _wanted() const;
    void _completeCommands(Intent latest);
    void _failCommands(std::int64_t revision, std::exception_ptr failure);
    DesktopCoreFailure _failure(std::string code, DesktopCorePhase phase, std::int64_t revision,
                                const DesktopCoreSession* session, const LeasePtr& lease,
                                std::optional<int> generation = std::nullopt,
                                std::exception_ptr cause = nullptr, std::string stackTrace = {}) const;

    const std::string pipeName_;
    const TransportFactory transports_;
    const std::shared_ptr<DesktopCoreLauncherResolver> resolver_;
    Clock& clock_;
    const DesktopCoreTimeouts timeouts_;
    const std::function<std::string()> sessionIds_;
    std::unique_ptr<DesktopCoreTransportBinding> binding_;
    std::optional<Broadcast<DesktopTransportEvent>::Id> transportSubscription_;
    Broadcast<DesktopCoreState> states_;
    Broadcast<DesktopCoreFailure> failures_;
    DesktopCoreState state_ = DesktopCoreIdle{};
    std::deque<Pending> pending_;
    std::optional<DesktopCoreSession> session_;
    std::shared_ptr<SessionDisconnect> disconnect_;
    bool working_ = false;
    std::optional<Deferred<void>> cleanup_;
    LeasePtr unconfirmed_;
    std::optional<Deferred<CoreLifecycleResult>> closeOperation_;
    std::int64_t revisions_ = 0;
    Intent latest_;
    Deferred<void> intentSignal_;
    bool closed_ = false;
};

}  // namespace app::core::desktop
