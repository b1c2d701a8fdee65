/*
 * Starts and restarts the core and publishes its progress as a CoreStatus. Starting and restarting
 * both hand their lifecycle result to applyLifecycleResult, which initialises the core and reports
 * it connected. A restart then brings the app back to its running state or applies the profile
 * again. Restart requests made while one is under way share a single worker, and a request counter
 * tells that worker to repeat its last stage.
 */
#include <QCoro/QCoroTask>

#include "app/common/coro.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/state/system.h"

namespace app::providers::actions {

using common::commonPrint;
using core::desktop::CoreLifecycleOutcome;
using models::CoreStatus;

struct CoreAction::Steps {
    // Errors end here: the status goes back to disconnected and the user gets a notice, but the
    // returned Deferred still completes normally. Callers who need the outcome have to read the
    // status.
    static QCoro::Task<void> startCore(CoreAction* self) {
        const auto mounted = self->ref().mountedFlag();
        auto status = self->ref().container().notifier<CoreStatusNotifier>(coreStatusProvider);
        status->setState(CoreStatus::connecting);
        try {
            const auto result = co_await self->_core().start();
            if (!*mounted) co_return;
            co_await self->_applyLifecycleResult(result, false);
        } catch (...) {
            if (!*mounted) co_return;
            status->setState(CoreStatus::disconnected);
            Notice(state::userFacingErrorMessage(std::current_exception()));
        }
    }

    static QCoro::Task<bool> applyLifecycleResult(CoreAction* self, core::desktop::CoreLifecycleResult result,
                                                  bool statusFirst) {
        // A superseded result touches neither the status nor the core, and the false return tells
        // the restart worker to stop.
        if (result.outcome == CoreLifecycleOutcome::superseded) co_return false;
        const auto mounted = self->ref().mountedFlag();
        auto status = self->ref().container().notifier<CoreStatusNotifier>(coreStatusProvider);
        // The order matters to whoever listens to the status. On a plain start, connected is
        // published only once initCore has finished; on a restart it comes first and initCore runs
        // under it. If initCore then throws, _runRestartWorker sets the status back to
        // disconnected.
        if (statusFirst) {
            status->setState(CoreStatus::connected);
            co_await self->initCore();
        } else {
            co_await self->initCore();
            if (!*mounted) co_return false;
            status->setState(CoreStatus::connected);
        }
        co_return *mounted;
    }

    static QCoro::Task<void> initCore(CoreAction* self) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        const bool initialised = co_await self->_core().isInit();
        if (!*mounted) co_return;
        // A core that is already initialised gets no second init; only its proxy groups are
        // refreshed.
        if (initialised) {
            co_await c.notifier<ProxiesAction>(proxiesActionProvider)->updateGroups();
            co_return;
        }
        // A false answer is logged and not thrown, so the caller carries on as it does after true.
        const bool answer = co_await self->_core().init(c.read(versionProvider));
        commonPrint.log(std::string("init result: ") + (answer ? "true" : "false"));
    }

    static QCoro::Task<bool> restartWorker(CoreAction* self) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        c.notifier<CoreStatusNotifier>(coreStatusProvider)->setState(CoreStatus::connecting);
        const auto result = co_await self->_core().restart();
        if (!*mounted) co_return false;
        if (!co_await self->_applyLifecycleResult(result, true) || !*mounted) co_return false;
        auto setup = c.notifier<SetupAction>(setupActionProvider);
        bool last = false;
        for (;;) {
            // The counter is noted before the work of each pass. If it is 1 here and two more
            // restartCore calls come in during the awaits, it reads 3 at the end, so one further
            // pass runs with the start state as it is then. The core itself is not restarted
            // again.
            const std::int64_t seen = self->restartRequests_;
            if (c.read(isStartProvider)) {
                // Built before _setLocalRunning is called, so it records the start time from
                // before that call. The same shared object goes to latestRunRequest_ and to
                // _start.
                auto request = std::make_shared<const SetupAction::RunRequest>(SetupAction::RunRequest{
                    .running = true, .initialize = true, .previousStartTime = setup->startTime_});
                setup->latestRunRequest_ = request;
                setup->_setLocalRunning(true);
                G().needsInitialStatus = false;
                last = co_await setup->_start(request);
            } else {
                auto applying = setup->applyProfile(ApplyOptions{.force = true});
                last = co_await applying;
            }
            if (!*mounted) co_return false;
            if (self->restartRequests_ == seen) break;
        }
        co_return last;
    }
};

core::CoreController& CoreAction::_core() { return *ref().container().read(coreHandlerProvider).controller; }

Deferred<void> CoreAction::startCore() { return common::Start(Steps::startCore(this)); }

Deferred<bool> CoreAction::_applyLifecycleResult(core::desktop::CoreLifecycleResult result, bool statusFirst) {
    return common::Start(Steps::applyLifecycleResult(this, std::move(result), statusFirst));
}

Deferred<void> CoreAction::initCore() { return common::Start(Steps::initCore(this)); }

// The count is raised before the check, so a worker already running notices the request. Everyone
// who joins gets that worker's Deferred, and so the result of its last pass.
Deferred<bool> CoreAction::restartCore() {
    ++restartRequests_;
    if (restartWorker_) return *restartWorker_;
    Deferred<bool> worker = _runRestartWorker();
    // A worker that ended at once has nothing left to share.
    if (!worker.done()) restartWorker_ = worker;
    return worker;
}

Deferred<bool> CoreAction::_runRestartWorker() {
    Deferred<bool> out;
    auto running = common::Start(Steps::restartWorker(this));
    running.onSettled([this, running, out, mounted = ref().mountedFlag()](std::exception_ptr e) mutable {
        // Cleared before the result is delivered, so a continuation that calls restartCore gets a
        // new worker and not the finished one.
        if (*mounted) restartWorker_.reset();
        if (e) {
            if (*mounted) {
                // Unlike startCore, a failed restart sets the status and also passes the error to
                // the caller, without showing a notice.
                ref()
                    .container()
                    .notifier<CoreStatusNotifier>(coreStatusProvider)
                    ->setState(CoreStatus::disconnected);
            }
            out.fail(e);
        } else {
            out.complete(running.get());
        }
    });
    return out;
}

Deferred<bool> CoreAction::crash() { return _core().crash(); }

}  // namespace app::providers::actions
