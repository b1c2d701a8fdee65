#include <exception>
#include <memory>
#include <mutex>

#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/task.h"
#include "helper/service/hub/core_process.h"
#include "helper/service/hub/server.h"
#include "helper/service/hub/stop_signal.h"
#include "helper/service/windows/windows.h"
#include "platform/service/service.h"

namespace helper::windows {

namespace svc = platform::service;

namespace {

constexpr uint32_t kPendingWaitHintMs = 10000;

svc::ServiceStatus Status(uint32_t state, uint32_t accepted, uint32_t exitCode, uint32_t checkPoint,
                          uint32_t waitHint) {
    return {svc::kServiceWin32OwnProcess, state, accepted, exitCode, 0, checkPoint, waitHint};
}

class Reporter final : public hub::ServiceReporter {
  public:
    explicit Reporter(svc::StatusHandle handle) : handle_(handle) {}
    core::Result<void> ReportRunning() override {
        if (auto ec = svc::SetServiceStatus(handle_,
                                            Status(svc::kServiceRunning, svc::kServiceAcceptStop, 0, 0, 0))) {
            return hub::OsErr(ec);
        }
        return {};
    }
    void ReportStopPending() override {
        (void)svc::SetServiceStatus(handle_, Status(svc::kServiceStopPending, 0, 0, 1, kPendingWaitHintMs));
    }

  private:
    svc::StatusHandle handle_;
};

// The state handed to the control handler: the sending side of the stop signal. It lives until the
// process ends, as the manager may call the handler at any time.
struct HandlerState {
    hub::StopSignal stop;
};

std::mutex outcomeMu;  // guards outcome
core::Result<void> outcome;

void Record(core::Result<void> result) {
    std::lock_guard lock(outcomeMu);
    outcome = std::move(result);
}

}  // namespace

uint32_t ControlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context) {
    switch (control) {
        case svc::kServiceControlStop:
            static_cast<HandlerState*>(context)->stop.Raise();
            return 0;
        case svc::kServiceControlInterrogate:
            return 0;
        default:
            return svc::kErrorCallNotImplemented;
    }
}

core::Result<void> ServiceOutcome() {
    std::lock_guard lock(outcomeMu);
    return outcome;
}

void ServiceMain(std::vector<std::string> args) {
    // The outcome is told only through the status reports, and kept for a run in the foreground.
    // One per process, reachable for as long as the manager may call the handler.
    static auto* const state = new HandlerState();
    auto handle = svc::RegisterServiceCtrlHandlerEx(kServiceName, ControlHandler, state);
    if (!handle) {
        return Record(
            core::errors::Wrap("register helper service control handler", hub::OsErr(handle.Error())));
    }
    if (auto err =
            svc::SetServiceStatus(*handle, Status(svc::kServiceStartPending, 0, 0, 1, kPendingWaitHintMs))) {
        return Record(core::errors::Wrap("report helper service startup", hub::OsErr(err)));
    }
    core::Result<void> served;
    try {
        core::runtime::GetExecutor();
    } catch (const std::exception& e) {
        (void)svc::SetServiceStatus(*handle, Status(svc::kServiceStopped, 0, 1, 0, 0));
        return Record(core::errors::Wrap("create helper runtime", core::errors::New(e.what())));
    }
    Reporter reporter(*handle);
    try {
        served = core::runtime::RunSync(hub::serve_api(reporter, state->stop.Watch()));
    } catch (const std::exception& e) {
        served = core::errors::New(e.what());
    }
    // Kept before the report, since the dispatcher may return as soon as it sees the service stopped.
    if (!served) Record(core::errors::Wrap("run helper service", served.Err()));
    auto stopped = svc::SetServiceStatus(*handle, Status(svc::kServiceStopped, 0, served ? 0 : 1, 0, 0));
    if (served && stopped) Record(core::errors::Wrap("report helper service stopped", hub::OsErr(stopped)));
    core::runtime::Shutdown();
}

}  // namespace helper::windows
