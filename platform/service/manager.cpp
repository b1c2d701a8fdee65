// The manager's calls on the file registry.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/service/registry.h"
#include "platform/service/service.h"

extern char** environ;

namespace platform::service {

namespace reg = registry;
using json = nlohmann::json;

struct Access {
    static ScHandle Make(std::string stateDir, std::string name, uint32_t access,
                         std::shared_ptr<const void> open = nullptr) {
        ScHandle h;
        h.stateDir_ = std::move(stateDir);
        h.name_ = std::move(name);
        h.access_ = access;
        h.open_ = std::move(open);
        return h;
    }
    static const std::string& StateDir(const ScHandle& h) { return h.stateDir_; }
    static uint32_t Rights(const ScHandle& h) { return h.access_; }
    static std::string Dir(const ScHandle& h) { return reg::ServiceDir(h.stateDir_, h.name_); }
};

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr uint32_t kChangingRights = kServiceChangeConfig | kServiceStart | kServiceStop |
                                     kServicePauseContinue | kServiceUserDefinedControl | kDelete;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool CanAccess(const std::string& path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

bool ValidName(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name != "." && name != ".." && name[0] != '.' &&
           name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::error_code MkdirAll(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return common::LastError();
    }
    return {};
}

std::error_code FromErrno(int err) {
    if (err == EACCES || err == EPERM || err == EROFS) return Win32Error(kErrorAccessDenied);
    if (err == ENOENT || err == ENOTDIR) return Win32Error(kErrorFileNotFound);
    return common::ErrnoError(err);
}

std::optional<json> ReadConfig(const std::string& dir) {
    std::ifstream in(reg::ConfigPath(dir));
    if (!in) return std::nullopt;
    json config = json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return std::nullopt;
    return config;
}

std::error_code WriteConfig(const std::string& dir, const json& config) {
    if (auto err = reg::WriteFileAtomically(reg::ConfigPath(dir), config.dump(2) + "\n"))
        return FromErrno(err.value());
    return {};
}

// The registration behind a service handle, checked under the lock.
std::error_code CheckRegistered(const std::string& dir) {
    if (!Exists(reg::ConfigPath(dir))) return Win32Error(kErrorServiceDoesNotExist);
    if (Exists(reg::DeletedPath(dir))) return Win32Error(kErrorServiceMarkedForDelete);
    return {};
}

std::error_code CheckRights(const ScHandle& h, uint32_t needed) {
    return (Access::Rights(h) & needed) == needed ? std::error_code() : Win32Error(kErrorAccessDenied);
}

// A service process gets the environment of a system service, not its starter's: a plain PATH, the
// locale, and the machine's own variables, kept one NAME=value a line in the state directory's
// "environment" file. A variable its installer had set (a port, say) is not among them.
std::vector<std::string> ServiceEnvironment(const std::string& stateDir, const std::string& name) {
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        if (var.rfind("LANG=", 0) == 0 || var.rfind("LC_", 0) == 0 || var.rfind("TZ=", 0) == 0 ||
            var.find("SAN_OPTIONS=") != std::string_view::npos) {
            env.emplace_back(var);
        }
    }
    std::ifstream machine(stateDir + "/environment");
    for (std::string line; std::getline(machine, line);) {
        if (line.find('=') == std::string::npos || line.rfind(reg::kServiceNameVariable, 0) == 0 ||
            line.rfind(reg::kStateDirVariable, 0) == 0 || line.rfind(reg::kForegroundVariable, 0) == 0 ||
            line.rfind(reg::kWatchVariable, 0) == 0) {
            continue;
        }
        env.push_back(line);
    }
    env.push_back(std::string(reg::kStateDirVariable) + "=" + stateDir);
    env.push_back(std::string(reg::kServiceNameVariable) + "=" + name);
    return env;
}

}  // namespace

std::string StateDirectory() {
    if (const char* dir = std::getenv(reg::kStateDirVariable); dir && *dir) return dir;
    if (::geteuid() == 0) return "/var/lib/zelkvarnel/services";
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        return std::string(state) + "/zelkvarnel/services";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/zelkvarnel/services";
}

Expected<ScHandle> OpenSCManager(uint32_t desiredAccess) {
    std::string dir = StateDirectory();
    if (!Exists(dir)) (void)MkdirAll(dir);
    if (desiredAccess & kScManagerCreateService) {
        if (!CanAccess(dir, W_OK | X_OK)) return Win32Error(kErrorAccessDenied);
    } else if (Exists(dir) && !CanAccess(dir, R_OK | X_OK)) {
        return Win32Error(kErrorAccessDenied);
    }
    return Access::Make(std::move(dir), "", desiredAccess);
}

Expected<ScHandle> OpenService(const ScHandle& manager, std::string_view name, uint32_t desiredAccess) {
    if (!manager.Name().empty()) return Win32Error(kErrorInvalidHandle);
    if (!ValidName(name)) return Win32Error(kErrorInvalidName);
    const std::string& state = Access::StateDir(manager);
    std::string dir = reg::ServiceDir(state, std::string(name));
    reg::Lock lock(state);
    if (!Exists(reg::ConfigPath(dir))) return Win32Error(kErrorServiceDoesNotExist);
    if (Exists(reg::DeletedPath(dir))) {
        return reg::RemoveIfDeletable(dir) ? Win32Error(kErrorServiceDoesNotExist)
                                           : Win32Error(kErrorServiceMarkedForDelete);
    }
    if ((desiredAccess & kChangingRights) && !CanAccess(dir, W_OK | X_OK))
        return Win32Error(kErrorAccessDenied);
    if (!CanAccess(dir, R_OK | X_OK)) return Win32Error(kErrorAccessDenied);
    return Access::Make(state, std::string(name), desiredAccess, reg::RecordHandle(dir));
}

Expected<ScHandle> CreateService(const ScHandle& manager, std::string_view name, std::string_view displayName,
                                 uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                                 uint32_t errorControl, std::string_view binaryPathName) {
    if (!manager.Name().empty()) return Win32Error(kErrorInvalidHandle);
    if (auto err = CheckRights(manager, kScManagerCreateService)) return err;
    if (!ValidName(name)) return Win32Error(kErrorInvalidName);
    if (binaryPathName.empty()) return Win32Error(kErrorInvalidParameter);
    const std::string& state = Access::StateDir(manager);
    std::string dir = reg::ServiceDir(state, std::string(name));
    reg::Lock lock(state);
    if (Exists(reg::ConfigPath(dir))) {
        if (!Exists(reg::DeletedPath(dir))) return Win32Error(kErrorServiceExists);
        if (!reg::RemoveIfDeletable(dir)) return Win32Error(kErrorServiceMarkedForDelete);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno);
    json config = {
        {"displayName", std::string(displayName)},
        {"serviceType", serviceType},
        {"startType", startType},
        {"errorControl", errorControl},
        {"binaryPathName", std::string(binaryPathName)},
    };
    if (auto err = WriteConfig(dir, config)) return err;
    ::unlink(reg::StatusPath(dir).c_str());
    ::unlink(reg::FailuresPath(dir).c_str());
    return Access::Make(state, std::string(name), desiredAccess, reg::RecordHandle(dir));
}

std::error_code ChangeServiceFailureActions(const ScHandle& service, const FailureActions& actions) {
    if (auto err = CheckRights(service, kServiceChangeConfig)) return err;
    std::string dir = Access::Dir(service);
    reg::Lock lock(Access::StateDir(service));
    if (auto err = CheckRegistered(dir)) return err;
    auto config = ReadConfig(dir);
    if (!config) return Win32Error(kErrorServiceDoesNotExist);
    json list = json::array();
    for (const auto& a : actions.actions) list.push_back({{"type", a.type}, {"delay", a.delayMs}});
    (*config)["failureActions"] = {{"resetPeriod", actions.resetPeriodSeconds}, {"actions", list}};
    return WriteConfig(dir, *config);
}

Expected<FailureActions> QueryServiceFailureActions(const ScHandle& service) {
    auto config = ReadConfig(Access::Dir(service));
    if (!config) return Win32Error(kErrorServiceDoesNotExist);
    FailureActions out;
    const json& fa = config->value("failureActions", json::object());
    out.resetPeriodSeconds = fa.value("resetPeriod", 0u);
    for (const auto& a : fa.value("actions", json::array())) {
        out.actions.push_back({a.value("type", 0u), a.value("delay", 0u)});
    }
    return out;
}

Expected<ServiceConfig> QueryServiceConfig(const ScHandle& service) {
    auto config = ReadConfig(Access::Dir(service));
    if (!config) return Win32Error(kErrorServiceDoesNotExist);
    return ServiceConfig{config->value("serviceType", 0u), config->value("startType", 0u),
                         config->value("errorControl", 0u), config->value("binaryPathName", ""),
                         config->value("displayName", "")};
}

std::error_code StartService(const ScHandle& service) {
    if (auto err = CheckRights(service, kServiceStart)) return err;
    const std::string& state = Access::StateDir(service);
    std::string dir = Access::Dir(service);
    pid_t pid = 0;
    {
        reg::Lock lock(state);
        if (auto err = CheckRegistered(dir)) return err;
        if (reg::EffectiveStatus(reg::ReadStatus(dir)).currentState != kServiceStopped) {
            return Win32Error(kErrorServiceAlreadyRunning);
        }
        auto config = ReadConfig(dir);
        if (!config) return Win32Error(kErrorServiceDoesNotExist);
        auto argv = SplitCommandLine(config->value("binaryPathName", ""));
        if (argv.empty()) return Win32Error(kErrorFileNotFound);
        auto started = process::SpawnDetached({.path = argv[0],
                                               .args = argv,
                                               .env = ServiceEnvironment(state, service.Name()),
                                               .workingDir = "/"});
        if (!started) return FromErrno(started.Error().value());
        pid = *started;
        reg::StoredStatus stored;
        stored.pid = pid;
        auto startTime = process::StartTime(pid);
        stored.startTime = startTime ? *startTime : 0;
        stored.status = {
            config->value("serviceType", kServiceWin32OwnProcess), kServiceStartPending, 0, 0, 0, 0, 2000};
        if (auto err = reg::WriteStatus(dir, stored)) return FromErrno(err.value());
    }
    // Like the manager, return once the process has connected its dispatcher.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        // Liveness first: a process that connects, stops and exits between reading its record and
        // looking at it would otherwise count as one that never connected.
        const bool alive = process::Alive(pid);
        auto stored = reg::ReadStatus(dir);
        if (stored && stored->pid == pid && stored->connected) return {};
        if (!alive || std::chrono::steady_clock::now() > deadline) {
            return Win32Error(kErrorServiceRequestTimeout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Expected<ServiceStatus> QueryServiceStatusEx(const ScHandle& service) {
    if (auto err = CheckRights(service, kServiceQueryStatus)) return err;
    std::string dir = Access::Dir(service);
    if (!Exists(reg::ConfigPath(dir))) return Win32Error(kErrorServiceDoesNotExist);
    return reg::EffectiveStatus(reg::ReadStatus(dir));
}

Expected<ServiceStatus> ControlService(const ScHandle& service, uint32_t control) {
    uint32_t right = 0;
    uint32_t acceptBit = 0;  // 0: always delivered
    if (control == kServiceControlStop) {
        right = kServiceStop;
        acceptBit = kServiceAcceptStop;
    } else if (control == kServiceControlPause || control == kServiceControlContinue) {
        right = kServicePauseContinue;
        acceptBit = kServiceAcceptPauseContinue;
    } else if (control == kServiceControlInterrogate) {
        right = kServiceInterrogate;
    } else if (control >= 128 && control <= 255) {
        right = kServiceUserDefinedControl;
    } else {
        return Win32Error(kErrorInvalidParameter);
    }
    if (auto err = CheckRights(service, right)) return err;
    std::string dir = Access::Dir(service);
    if (!Exists(reg::ConfigPath(dir))) return Win32Error(kErrorServiceDoesNotExist);
    ServiceStatus status = reg::EffectiveStatus(reg::ReadStatus(dir));
    if (status.currentState == kServiceStopped) return Win32Error(kErrorServiceNotActive);
    if (acceptBit && !(status.controlsAccepted & acceptBit)) {
        bool pending =
            status.currentState == kServiceStartPending || status.currentState == kServiceStopPending;
        return Win32Error(pending ? kErrorServiceCannotAcceptCtrl : kErrorInvalidServiceControl);
    }
    auto conn = pipe::ConnectPath(reg::ControlPath(dir));
    if (!conn) {
        return conn.Error().value() == EACCES ? Win32Error(kErrorAccessDenied)
                                              : Win32Error(kErrorServiceCannotAcceptCtrl);
    }
    if (conn->WriteAll(&control, sizeof(control))) return Win32Error(kErrorServiceCannotAcceptCtrl);
    uint32_t result = 0;
    size_t got = 0;
    while (got < sizeof(result)) {
        auto n = conn->Read(reinterpret_cast<char*>(&result) + got, sizeof(result) - got);
        if (!n || *n == 0) return Win32Error(kErrorServiceRequestTimeout);
        got += *n;
    }
    if (result != 0) return Win32Error(static_cast<int>(result));
    return reg::EffectiveStatus(reg::ReadStatus(dir));
}

std::error_code DeleteService(const ScHandle& service) {
    if (auto err = CheckRights(service, kDelete)) return err;
    std::string dir = Access::Dir(service);
    reg::Lock lock(Access::StateDir(service));
    if (auto err = CheckRegistered(dir)) return err;
    if (auto err = reg::WriteFileAtomically(reg::DeletedPath(dir), "")) return FromErrno(err.value());
    reg::RemoveIfDeletable(dir);
    return {};
}

}  // namespace platform::service
