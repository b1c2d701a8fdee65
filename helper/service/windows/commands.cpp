#include <chrono>
#include <cstdio>
#include <thread>

#include "helper/service/hub/core_process.h"
#include "helper/service/hub/utf8.h"
#include "helper/service/windows/windows.h"
#include "platform/process/process.h"
#include "platform/service/service.h"

namespace helper::windows {

namespace svc = platform::service;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr long kWaitSeconds = 9;  // a wait gives up once more than this many whole seconds passed

const char* StateName(uint32_t state) {
    switch (state) {
        case svc::kServiceStopped:
            return "Stopped";
        case svc::kServiceStartPending:
            return "StartPending";
        case svc::kServiceStopPending:
            return "StopPending";
        case svc::kServiceRunning:
            return "Running";
        case svc::kServiceContinuePending:
            return "ContinuePending";
        case svc::kServicePausePending:
            return "PausePending";
        case svc::kServicePaused:
            return "Paused";
        default:
            return "Unknown";
    }
}

core::Error WinapiError(std::error_code ec) {
    return core::errors::Wrap("IO error in winapi call", hub::OsErr(ec));
}

core::Error Failed(std::string context, std::error_code ec) {
    return core::errors::Wrap(std::move(context), WinapiError(ec));
}

class WaitClock {
  public:
    bool TimeUp() const {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
                   .count() > kWaitSeconds;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

bool Is(const std::error_code& ec, int code) { return ec == svc::Win32Error(code); }

core::Result<void> WaitForDeletion(const svc::ScHandle& manager) {
    WaitClock clock;
    for (;;) {
        auto probe = svc::OpenService(manager, kServiceName, svc::kServiceQueryStatus);
        if (!probe.Ok()) {
            if (Is(probe.Error(), svc::kErrorServiceDoesNotExist)) return {};
            if (!Is(probe.Error(), svc::kErrorServiceMarkedForDelete)) {
                return Failed("check helper service deletion", probe.Error());
            }
        }
        if (clock.TimeUp()) return core::errors::New("timed out waiting for helper service deletion");
        std::this_thread::sleep_for(kPoll);
    }
}

// Stops and deletes the registered service. Its handle ends with this call: the manager removes a
// service marked for deletion only once every handle to it is closed, so the wait comes after.
// False when there was nothing to delete.
core::Result<bool> StopAndDelete(const svc::ScHandle& manager) {
    auto service =
        svc::OpenService(manager, kServiceName, svc::kDelete | svc::kServiceStop | svc::kServiceQueryStatus);
    if (!service) {
        if (Is(service.Error(), svc::kErrorServiceDoesNotExist)) return false;
        if (Is(service.Error(), svc::kErrorServiceMarkedForDelete)) return true;
        return Failed("open existing helper service", service.Error());
    }
    WaitClock clock;
    for (;;) {
        auto status = svc::QueryServiceStatusEx(*service);
        if (!status) return Failed("query helper service before stopping", status.Error());
        if (status->currentState == svc::kServiceStopped) break;
        if (status->currentState != svc::kServiceStopPending) {
            auto sent = svc::ControlService(*service, svc::kServiceControlStop);
            if (!sent.Ok()) {
                if (Is(sent.Error(), svc::kErrorServiceNotActive)) break;
                // A service that is still starting or already stopping refuses; ask again.
                if (!Is(sent.Error(), svc::kErrorServiceCannotAcceptCtrl)) {
                    return Failed("stop helper service", sent.Error());
                }
            }
        }
        if (clock.TimeUp()) {
            return core::errors::New(std::string("timed out waiting for helper service to stop from ") +
                                     StateName(status->currentState));
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (auto err = svc::DeleteService(*service);
        err && !Is(err, svc::kErrorServiceDoesNotExist) && !Is(err, svc::kErrorServiceMarkedForDelete)) {
        return Failed("delete helper service", err);
    }
    return true;
}

core::Result<void> RemoveExisting(const svc::ScHandle& manager) {
    auto deleted = StopAndDelete(manager);
    if (!deleted) return deleted.Err();
    if (!*deleted) return {};
    return WaitForDeletion(manager);
}

core::Result<void> RunService() {
    const bool foreground = svc::RunsInForeground();
    if (auto err = svc::StartServiceCtrlDispatcher({{std::string(kServiceName), ServiceMain}})) {
        return WinapiError(err);
    }
    // A service tells its end only through its reports; in the foreground nobody reads them, so a
    // failure (a taken port, say) is printed and ends the program with exit code 1.
    if (foreground) return ServiceOutcome();
    return {};
}

}  // namespace

core::Result<void> Install() {
    auto manager = svc::OpenSCManager(svc::kScManagerConnect | svc::kScManagerCreateService);
    if (!manager) return Failed("open Windows service manager", manager.Error());
    if (auto removed = RemoveExisting(*manager); !removed) return removed;
    auto exe = platform::process::ExecutablePath();
    if (!exe) return core::errors::Wrap("resolve helper executable path", hub::OsErr(exe.Error()));
    auto service =
        svc::CreateService(*manager, kServiceName, kServiceName,
                           svc::kServiceChangeConfig | svc::kServiceQueryStatus | svc::kServiceStart,
                           svc::kServiceWin32OwnProcess, svc::kServiceAutoStart, svc::kServiceErrorNormal,
                           svc::QuoteArgument(*exe));
    if (!service) return Failed("create helper service", service.Error());
    svc::FailureActions recovery{86400, std::vector<svc::ScAction>(3, {svc::kScActionRestart, 5000})};
    if (auto err = svc::ChangeServiceFailureActions(*service, recovery)) {
        return Failed("configure helper service recovery", err);
    }
    if (auto err = svc::StartService(*service); err && !Is(err, svc::kErrorServiceAlreadyRunning)) {
        return Failed("start helper service", err);
    }
    WaitClock clock;
    for (;;) {
        auto status = svc::QueryServiceStatusEx(*service);
        if (!status) return Failed("query helper service after starting", status.Error());
        if (status->currentState == svc::kServiceRunning) return {};
        if (status->currentState == svc::kServiceStopped) {
            return core::errors::New("helper service stopped during startup");
        }
        if (clock.TimeUp()) {
            return core::errors::New(std::string("timed out waiting for helper service to run from ") +
                                     StateName(status->currentState));
        }
        std::this_thread::sleep_for(kPoll);
    }
}

core::Result<void> Uninstall() {
    auto manager = svc::OpenSCManager(svc::kScManagerConnect);
    if (!manager) return Failed("open Windows service manager", manager.Error());
    return RemoveExisting(*manager);
}

core::Result<void> RunCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return RunService();
    const std::string& command = args.front();
    if (command != "install" && command != "uninstall") {
        return core::errors::New("unknown helper command: " + hub::LossyUtf8(command));
    }
    if (args.size() > 1) return core::errors::New("helper accepts at most one command");
    return command == "install" ? Install() : Uninstall();
}

std::string FormatErrorReport(const core::Error& err) {
    std::string out = "Error: " + err.Message() + "\n";
    std::vector<std::string> causes;
    for (core::Error cause = core::errors::Unwrap(err); cause; cause = core::errors::Unwrap(cause)) {
        causes.push_back(cause.Message());
    }
    if (!causes.empty()) {
        out += "\nCaused by:\n";
        for (size_t i = 0; i < causes.size(); ++i) {
            if (causes.size() == 1) {
                out += "    " + causes[i] + "\n";
            } else {
                char number[32];
                std::snprintf(number, sizeof(number), "%5zu: ", i);
                out += number + causes[i] + "\n";
            }
        }
    }
    return out;
}

int Main(const std::vector<std::string>& args) {
    auto result = RunCommandLine(args);
    if (result) return 0;
    std::string report = FormatErrorReport(result.Err());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}

}  // namespace helper::windows
