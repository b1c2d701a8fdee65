// The service program's side: the dispatcher, the control handler's registration and the status
// reports.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/service/registry.h"
#include "platform/service/service.h"

namespace platform::service {

namespace reg = registry;

namespace {

constexpr auto kServiceMainGrace = std::chrono::seconds(5);

// The one dispatcher of this process. Set up by StartServiceCtrlDispatcher before the service main
// starts; handler, context and status are guarded by mu.
struct Dispatcher {
    std::string name;
    std::string stateDir;  // registry directories; empty in the foreground
    std::string dir;
    bool foreground = false;
    std::string statusLog;
    common::UniqueFd wake;  // eventfd: a status was reported

    std::mutex mu;
    HandlerEx handler = nullptr;
    void* context = nullptr;
    bool registered = false;
    std::optional<pipe::Server> control;  // the control pipe's server; reset under mu at the end
    ServiceStatus status{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 0, 0, 0};
};

std::mutex activeMu;  // guards active
Dispatcher* active = nullptr;

Dispatcher* Active() {
    std::lock_guard lock(activeMu);
    return active;
}

uint32_t Deliver(Dispatcher& d, uint32_t control) {
    HandlerEx handler;
    void* context;
    {
        std::lock_guard lock(d.mu);
        handler = d.handler;
        context = d.context;
    }
    return handler ? handler(control, 0, nullptr, context) : static_cast<uint32_t>(kErrorCallNotImplemented);
}

void ServeControl(Dispatcher& d, pipe::Conn conn) {
    // A client that stalls must not hold up the service's controls.
    timeval timeout{1, 0};
    ::setsockopt(conn.NativeHandle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    uint32_t control = 0;
    size_t got = 0;
    while (got < sizeof(control)) {
        auto n = conn.Read(reinterpret_cast<char*>(&control) + got, sizeof(control) - got);
        if (!n || *n == 0) return;
        got += *n;
    }
    uint32_t result = Deliver(d, control);
    (void)conn.WriteAll(&result, sizeof(result));
}

// Records a report of this process for the manager's queries; the caller holds the registry's lock.
std::error_code RecordLocked(const Dispatcher& d, const ServiceStatus& status) {
    reg::StoredStatus stored;
    stored.pid = ::getpid();
    auto start = process::StartTime(stored.pid);
    stored.startTime = start ? *start : 0;
    stored.connected = true;
    stored.status = status;
    return reg::WriteStatus(d.dir, stored);
}

std::error_code Record(const Dispatcher& d, const ServiceStatus& status) {
    reg::Lock lock(d.stateDir);
    return RecordLocked(d, status);
}

}  // namespace

bool RunsInForeground() {
    const char* fg = std::getenv(reg::kForegroundVariable);
    return fg && std::string_view(fg) == "1";
}

std::error_code StartServiceCtrlDispatcher(std::vector<ServiceTableEntry> table) {
    if (table.empty()) return Win32Error(kErrorInvalidParameter);
    if (const char* watched = std::getenv(reg::kWatchVariable)) {
        const char* name = std::getenv(reg::kServiceNameVariable);
        const char* state = std::getenv(reg::kStateDirVariable);
        if (!name || !state) return Win32Error(kErrorFailedServiceControllerConnect);
        return reg::WatchForRecovery(state, name, watched);
    }
    if (Active()) return Win32Error(kErrorServiceAlreadyRunning);

    Dispatcher d;
    d.foreground = RunsInForeground();
    const ServiceTableEntry* entry = nullptr;
    if (d.foreground) {
        entry = &table.front();
        if (const char* log = std::getenv(reg::kStatusLogVariable)) d.statusLog = log;
    } else {
        const char* name = std::getenv(reg::kServiceNameVariable);
        const char* state = std::getenv(reg::kStateDirVariable);
        if (!name || !state) return Win32Error(kErrorFailedServiceControllerConnect);
        for (const auto& e : table) {
            if (e.name == name) entry = &e;
        }
        if (!entry) return Win32Error(kErrorFailedServiceControllerConnect);
        d.stateDir = state;
        d.dir = reg::ServiceDir(d.stateDir, entry->name);
    }
    d.name = entry->name;
    // What the manager told this process is not for the processes it starts.
    ::unsetenv(reg::kServiceNameVariable);
    ::unsetenv(reg::kForegroundVariable);
    ::unsetenv(reg::kStatusLogVariable);

    d.wake = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!d.wake) return common::LastError();

    common::UniqueFd signals;
    if (d.foreground) {
        // Blocked here, before any thread starts, so that every thread inherits the mask and the
        // signals arrive only through the descriptor.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signals = common::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
        if (!signals) return common::LastError();
    } else {
        auto server = pipe::Server::ListenPath(reg::ControlPath(d.dir));
        if (!server) return Win32Error(kErrorFailedServiceControllerConnect);
        d.control.emplace(std::move(*server));
        // The manager's start-pending record, now as this connected process's own; read under the
        // lock, which the manager holds from starting this process until it wrote that record.
        {
            reg::Lock lock(d.stateDir);
            if (auto stored = reg::ReadStatus(d.dir)) d.status = stored->status;
            if (auto err = RecordLocked(d, d.status)) return err;
        }
        reg::StartWatcher(d.stateDir, d.name);
    }

    {
        std::lock_guard lock(activeMu);
        active = &d;
    }
    std::promise<void> mainDone;
    auto mainFinished = mainDone.get_future();
    std::thread serviceMain([&d, &mainDone, main = entry->main] {
        main({d.name});
        mainDone.set_value();
    });

    bool stopWanted = false;  // a stop signal arrived in the foreground before STOP was accepted
    for (;;) {
        pollfd fds[2] = {{d.wake.Get(), POLLIN, 0},
                         {d.foreground ? signals.Get() : d.control->NativeHandle(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            if (d.foreground) {
                signalfd_siginfo info;
                if (::read(signals.Get(), &info, sizeof(info)) > 0) stopWanted = true;
            } else if (auto conn = d.control->Accept()) {
                ServeControl(d, std::move(*conn));
            }
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)::read(d.wake.Get(), &count, sizeof(count));
        }
        ServiceStatus status;
        {
            std::lock_guard lock(d.mu);
            status = d.status;
        }
        if (status.currentState == kServiceStopped) break;
        if (stopWanted && (status.controlsAccepted & kServiceAcceptStop)) {
            stopWanted = false;
            Deliver(d, kServiceControlStop);
        }
    }

    {
        std::lock_guard lock(d.mu);
        d.control.reset();
    }
    if (!d.foreground) {
        reg::Lock lock(d.stateDir);
        reg::RemoveIfDeletable(d.dir);
    }
    // The service main usually returns right after its last report; a slow one is left behind.
    if (mainFinished.wait_for(kServiceMainGrace) == std::future_status::ready) {
        serviceMain.join();
    } else {
        serviceMain.detach();
    }
    {
        std::lock_guard lock(activeMu);
        active = nullptr;
    }
    return {};
}

Expected<StatusHandle> RegisterServiceCtrlHandlerEx(std::string_view name, HandlerEx handler, void* context) {
    Dispatcher* d = Active();
    if (!d) return Win32Error(kErrorFailedServiceControllerConnect);
    if (name != d->name) return Win32Error(kErrorServiceDoesNotExist);
    std::lock_guard lock(d->mu);
    d->handler = handler;
    d->context = context;
    d->registered = true;
    return StatusHandle{1};
}

std::error_code SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    Dispatcher* d = Active();
    if (!d || handle.id != 1) return Win32Error(kErrorInvalidHandle);
    {
        std::lock_guard lock(d->mu);
        if (!d->registered) return Win32Error(kErrorInvalidHandle);
        // A stopped service takes no more controls, and the manager may start it again at once:
        // its new process must find the control path free while this one is still on its way out.
        if (status.currentState == kServiceStopped && d->control) d->control->RemovePath();
        d->status = status;
    }
    if (d->foreground) {
        if (!d->statusLog.empty()) {
            if (FILE* f = std::fopen(d->statusLog.c_str(), "a")) {
                std::fprintf(f, "state=%u controls=%u exit=%u specific=%u checkpoint=%u wait=%u\n",
                             status.currentState, status.controlsAccepted, status.win32ExitCode,
                             status.serviceSpecificExitCode, status.checkPoint, status.waitHint);
                std::fclose(f);
            }
        }
    } else if (auto err = Record(*d, status)) {
        return err;
    }
    uint64_t one = 1;
    (void)::write(d->wake.Get(), &one, sizeof(one));
    return {};
}

}  // namespace platform::service
