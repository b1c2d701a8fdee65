#include "platform/service/registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/process/process.h"

namespace platform::service::registry {

using common::LastError;

std::string ServiceDir(const std::string& stateDir, const std::string& name) { return stateDir + "/" + name; }
std::string ConfigPath(const std::string& serviceDir) { return serviceDir + "/config.json"; }
std::string StatusPath(const std::string& serviceDir) { return serviceDir + "/status"; }
std::string DeletedPath(const std::string& serviceDir) { return serviceDir + "/deleted"; }
std::string ControlPath(const std::string& serviceDir) { return serviceDir + "/control.sock"; }
std::string FailuresPath(const std::string& serviceDir) { return serviceDir + "/failures"; }
std::string HandlesPath(const std::string& serviceDir) { return serviceDir + "/handles"; }

Lock::Lock(const std::string& stateDir)
    : fd_(::open((stateDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Without the lock file (a read-only registry) the caller is only reading; go on unlocked.
    if (fd_) {
        while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

std::optional<StoredStatus> ReadStatus(const std::string& serviceDir) {
    std::ifstream in(StatusPath(serviceDir));
    if (!in) return std::nullopt;
    StoredStatus s;
    int connected = 0;
    auto& st = s.status;
    if (!(in >> s.pid >> s.startTime >> connected >> st.serviceType >> st.currentState >>
          st.controlsAccepted >> st.win32ExitCode >> st.serviceSpecificExitCode >> st.checkPoint >>
          st.waitHint)) {
        return std::nullopt;
    }
    s.connected = connected != 0;
    return s;
}

std::error_code WriteStatus(const std::string& serviceDir, const StoredStatus& s) {
    const auto& st = s.status;
    std::ostringstream out;
    out << s.pid << ' ' << s.startTime << ' ' << (s.connected ? 1 : 0) << ' ' << st.serviceType << ' '
        << st.currentState << ' ' << st.controlsAccepted << ' ' << st.win32ExitCode << ' '
        << st.serviceSpecificExitCode << ' ' << st.checkPoint << ' ' << st.waitHint << '\n';
    return WriteFileAtomically(StatusPath(serviceDir), out.str());
}

ServiceStatus EffectiveStatus(const std::optional<StoredStatus>& stored) {
    ServiceStatus out;
    out.serviceType = kServiceWin32OwnProcess;
    out.currentState = kServiceStopped;
    if (!stored) return out;
    out = stored->status;
    if (out.currentState == kServiceStopped) {
        out.processId = 0;
        return out;
    }
    auto start = process::StartTime(stored->pid);
    if (stored->pid <= 0 || !process::Alive(stored->pid) || !start || *start != stored->startTime) {
        out = ServiceStatus{};
        out.serviceType = stored->status.serviceType;
        out.currentState = kServiceStopped;
        out.win32ExitCode = kErrorProcessAborted;
        return out;
    }
    out.processId = static_cast<uint32_t>(stored->pid);
    return out;
}

std::error_code WriteFileAtomically(const std::string& path, const std::string& data) {
    const std::string tmp = path + ".tmp";
    common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return LastError();
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd.Get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = LastError();
            ::unlink(tmp.c_str());
            return err;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    fd.Reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = LastError();
        ::unlink(tmp.c_str());
        return err;
    }
    return {};
}

namespace {

// One open handle: a file named "<pid>.<process start time>.<sequence>" below the service.
struct HandleRecord {
    std::string path;
    ~HandleRecord() { ::unlink(path.c_str()); }
};

// Whether a living process holds a handle to the service; the records of ended processes go.
bool HeldOpen(const std::string& serviceDir) {
    const std::string dir = HandlesPath(serviceDir);
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
    if (!entries) return false;
    bool held = false;
    while (const dirent* e = ::readdir(entries.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        long long pid = 0;
        unsigned long long start = 0;
        bool living = std::sscanf(name.c_str(), "%lld.%llu.", &pid, &start) == 2 && pid > 0 &&
                      process::Alive(static_cast<pid_t>(pid));
        if (living) {
            auto now = process::StartTime(static_cast<pid_t>(pid));
            living = now && *now == start;
        }
        if (living) {
            held = true;
        } else {
            ::unlink((dir + "/" + name).c_str());
        }
    }
    return held;
}

}  // namespace

std::shared_ptr<const void> RecordHandle(const std::string& serviceDir) {
    static std::atomic<unsigned long long> sequence{0};
    const pid_t pid = ::getpid();
    auto start = process::StartTime(pid);
    if (!start) return nullptr;
    const std::string dir = HandlesPath(serviceDir);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return nullptr;
    auto record = std::make_shared<HandleRecord>();
    record->path = dir + "/" + std::to_string(pid) + "." + std::to_string(*start) + "." +
                   std::to_string(sequence.fetch_add(1));
    common::UniqueFd fd(::open(record->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        record->path.clear();
        return nullptr;
    }
    return record;
}

bool RemoveIfDeletable(const std::string& serviceDir) {
    if (::access(DeletedPath(serviceDir).c_str(), F_OK) != 0) return false;
    if (EffectiveStatus(ReadStatus(serviceDir)).currentState != kServiceStopped) return false;
    if (HeldOpen(serviceDir)) return false;
    for (const auto& f : {ConfigPath(serviceDir), StatusPath(serviceDir), ControlPath(serviceDir),
                          DeletedPath(serviceDir), FailuresPath(serviceDir)}) {
        ::unlink(f.c_str());
    }
    ::rmdir(HandlesPath(serviceDir).c_str());
    return ::rmdir(serviceDir.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform::service::registry
