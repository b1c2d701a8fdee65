// The manager's recovery of a service that dies: a watcher process beside each started service
// waits for the service's process to end and, when it ended without reporting kServiceStopped,
// takes the action that the service's failure settings give for that failure (a restart after
// its delay), as the manager would.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/service/registry.h"
#include "platform/service/service.h"

extern char** environ;

namespace platform::service::registry {

namespace {

constexpr auto kLivenessPoll = std::chrono::milliseconds(100);

bool SameProcess(pid_t pid, unsigned long long startTime) {
    if (!process::Alive(pid)) return false;
    auto now = process::StartTime(pid);
    return now && *now == startTime;
}

// Returns once the process is gone.
void WaitForEnd(pid_t pid, unsigned long long startTime) {
    common::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The descriptor names whatever process has the pid now: checked to be the watched one.
    if (ended && SameProcess(pid, startTime)) {
        pollfd p{ended.Get(), POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    while (SameProcess(pid, startTime)) std::this_thread::sleep_for(kLivenessPoll);
}

// Counts this failure in the service's record of failures ("<count> <unix seconds of the last>"),
// starting again from one once the reset period has passed without a failure; gives the count.
uint32_t CountFailure(const std::string& dir, uint32_t resetPeriodSeconds) {
    uint32_t count = 0;
    long long last = 0;
    std::ifstream(FailuresPath(dir)) >> count >> last;
    const long long now = static_cast<long long>(std::time(nullptr));
    if (now - last > static_cast<long long>(resetPeriodSeconds)) count = 0;
    ++count;
    (void)WriteFileAtomically(FailuresPath(dir), std::to_string(count) + " " + std::to_string(now) + "\n");
    return count;
}

}  // namespace

void StartWatcher(const std::string& stateDir, const std::string& name) {
    const pid_t pid = ::getpid();
    auto start = process::StartTime(pid);
    auto exe = process::ExecutablePath();
    if (!start || !exe) return;
    // The program as the manager started it, so that it reaches its dispatcher again.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.empty()) args.push_back(*exe);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kStateDirVariable) + "=" + stateDir);
    env.push_back(std::string(kServiceNameVariable) + "=" + name);
    env.push_back(std::string(kWatchVariable) + "=" + std::to_string(pid) + "." + std::to_string(*start));
    // Without a watcher the service runs on, only without recovery.
    (void)process::SpawnDetached({.path = *exe, .args = args, .env = env, .workingDir = "/"});
}

std::error_code WatchForRecovery(const std::string& stateDir, const std::string& name,
                                 std::string_view watched) {
    long long pid = 0;
    unsigned long long startTime = 0;
    if (std::sscanf(std::string(watched).c_str(), "%lld.%llu", &pid, &startTime) != 2 || pid <= 0) {
        return Win32Error(kErrorInvalidParameter);
    }
    ::unsetenv(kWatchVariable);
    ::unsetenv(kServiceNameVariable);
    WaitForEnd(static_cast<pid_t>(pid), startTime);

    const std::string dir = ServiceDir(stateDir, name);
    uint32_t delayMs = 0;
    {
        auto manager = OpenSCManager(kScManagerConnect);
        if (!manager) return {};
        // A service marked for deletion is not recovered; opening it removes it once it may go.
        auto service = OpenService(*manager, name, kServiceQueryStatus);
        if (!service) return {};
        auto actions = QueryServiceFailureActions(*service);
        if (!actions) return {};
        Lock lock(stateDir);
        auto stored = ReadStatus(dir);
        // Started anew by someone else, or stopped as a service stops: nothing to recover.
        if (!stored || stored->pid != static_cast<pid_t>(pid) || stored->startTime != startTime ||
            stored->status.currentState == kServiceStopped) {
            return {};
        }
        const uint32_t failures = CountFailure(dir, actions->resetPeriodSeconds);
        if (actions->actions.empty()) return {};
        // Past the last action, the last one is taken again.
        const ScAction& action = actions->actions[std::min<size_t>(failures, actions->actions.size()) - 1];
        if (action.type != kScActionRestart) return {};
        delayMs = action.delayMs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    auto manager = OpenSCManager(kScManagerConnect);
    if (!manager) return {};
    auto service = OpenService(*manager, name, kServiceStart | kServiceQueryStatus);
    if (!service) return {};
    {
        // Started again in the meantime, by hand or by an installer: that one stands.
        Lock lock(stateDir);
        auto stored = ReadStatus(dir);
        if (!stored || stored->pid != static_cast<pid_t>(pid) || stored->startTime != startTime) return {};
    }
    (void)StartService(*service);
    return {};
}

}  // namespace platform::service::registry
