#pragma once

// A stand-in for the service control manager: the calls a Windows service program and its installer
// make, with the same arguments, states and Win32 error numbers, on a registry kept in files.
//
// Registrations live in a state directory ($ZELKVARNEL_SERVICE_STATE_DIR, else
// /var/lib/zelkvarnel/services for root and $XDG_STATE_HOME/zelkvarnel/services, default
// ~/.local/state/..., for other users), one directory per service with its configuration, its last
// reported status and, while its dispatcher runs, a control socket (mode 0600). Starting a service
// runs its binary path detached, as the manager would, with a system service's environment (the
// machine's variables in the state directory's "environment" file, never the starter's own);
// stopping it sends the stop control to its
// control handler through that socket. Access follows the file permissions of the state directory:
// who may not write there gets ERROR_ACCESS_DENIED for anything that changes a registration.
//
// There is no resident manager process: the manager's part in recovery falls to a watcher
// process beside each started service, which restarts a service whose process ended without
// reporting kServiceStopped, after the delay of its failure actions (SC_ACTION_RESTART; the other
// action types are recorded only). The failures are counted in the registry and the count starts
// again after the reset period without one.
//
// For tests a service program also runs in the foreground: with ZELKVARNEL_SERVICE_FOREGROUND=1 the
// dispatcher runs the first service of its table in this process, turns SIGINT and SIGTERM into the
// stop control, and appends each status report to $ZELKVARNEL_SERVICE_STATUS_LOG when that is set.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/common/expected.h"

namespace platform::service {

using common::Expected;

// Win32 error numbers the calls give (as codes of Win32Category).
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorCallNotImplemented = 120;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorInvalidServiceControl = 1052;
inline constexpr int kErrorServiceRequestTimeout = 1053;
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr int kErrorServiceNotActive = 1062;
inline constexpr int kErrorFailedServiceControllerConnect = 1063;
inline constexpr int kErrorProcessAborted = 1067;
inline constexpr int kErrorServiceMarkedForDelete = 1072;
inline constexpr int kErrorServiceExists = 1073;

const std::error_category& Win32Category();
std::error_code Win32Error(int code);

// Access rights.
inline constexpr uint32_t kScManagerConnect = 0x1;
inline constexpr uint32_t kScManagerCreateService = 0x2;
inline constexpr uint32_t kServiceChangeConfig = 0x2;
inline constexpr uint32_t kServiceQueryStatus = 0x4;
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kServicePauseContinue = 0x40;
inline constexpr uint32_t kServiceInterrogate = 0x80;
inline constexpr uint32_t kServiceUserDefinedControl = 0x100;
inline constexpr uint32_t kDelete = 0x10000;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorNormal = 1;

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Accepted controls.
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 0x2;

// Control codes.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPreshutdown = 0xF;

inline constexpr uint32_t kScActionRestart = 1;

struct ServiceStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;  // filled by queries only
};

struct ScAction {
    uint32_t type = 0;
    uint32_t delayMs = 0;
};

struct FailureActions {
    uint32_t resetPeriodSeconds = 0;
    std::vector<ScAction> actions{};
};

struct ServiceConfig {
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPathName{};
    std::string displayName{};
};

// A handle of the manager or of one service; copies share one handle, closed (CloseServiceHandle)
// when the last copy is dropped. As with the real manager, a service marked for deletion is
// removed only once it has stopped and no process holds a handle to it any more (a process that
// ends closes its handles; a reader that may not write the registry holds none that count).
class ScHandle {
  public:
    const std::string& Name() const { return name_; }

  private:
    friend struct Access;
    std::string stateDir_;
    std::string name_;  // empty for the manager
    uint32_t access_ = 0;
    std::shared_ptr<const void> open_;  // the service's record of this handle
};

Expected<ScHandle> OpenSCManager(uint32_t desiredAccess);
Expected<ScHandle> OpenService(const ScHandle& manager, std::string_view name, uint32_t desiredAccess);
Expected<ScHandle> CreateService(const ScHandle& manager, std::string_view name, std::string_view displayName,
                                 uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                                 uint32_t errorControl, std::string_view binaryPathName);
// ChangeServiceConfig2 with SERVICE_CONFIG_FAILURE_ACTIONS.
std::error_code ChangeServiceFailureActions(const ScHandle& service, const FailureActions& actions);
Expected<FailureActions> QueryServiceFailureActions(const ScHandle& service);
Expected<ServiceConfig> QueryServiceConfig(const ScHandle& service);
// Starts the service with no arguments; returns once its process has connected its dispatcher.
std::error_code StartService(const ScHandle& service);
Expected<ServiceStatus> ControlService(const ScHandle& service, uint32_t control);
Expected<ServiceStatus> QueryServiceStatusEx(const ScHandle& service);
// Marks the service for deletion; it disappears once it is stopped and its handles are closed.
std::error_code DeleteService(const ScHandle& service);

// The directory that holds the registrations.
std::string StateDirectory();

// Windows command-line quoting of one argument, and the splitting that undoes it.
std::string QuoteArgument(std::string_view arg);
std::vector<std::string> SplitCommandLine(std::string_view line);

// The service program's side.
using ServiceMain = std::function<void(std::vector<std::string> args)>;
struct ServiceTableEntry {
    std::string name;
    ServiceMain main;
};
// Runs the services of the table: returns once the started service has reported
// kServiceStopped. Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when this process was not
// started as a service (and not asked to run in the foreground).
std::error_code StartServiceCtrlDispatcher(std::vector<ServiceTableEntry> table);
// Whether StartServiceCtrlDispatcher will run the service in this process's foreground; asked before
// it is called (it clears what tells).
bool RunsInForeground();

using HandlerEx = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);
struct StatusHandle {
    int id = 0;
};
// Called from the service main; the handler then runs on the dispatcher's thread.
Expected<StatusHandle> RegisterServiceCtrlHandlerEx(std::string_view name, HandlerEx handler, void* context);
std::error_code SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

}  // namespace platform::service
