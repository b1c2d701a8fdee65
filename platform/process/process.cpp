#include "platform/process/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

using common::ErrnoError;
using common::LastError;

// Everything the forked child needs, prepared before the fork: after it the child may only make
// async-signal-safe calls.
struct ExecPlan {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    char** envPointer = nullptr;
    const char* path = nullptr;
    int programFd = -1;
    const char* cwd = nullptr;
    int stdinFd = -1;  // -1: inherited
    int stdoutFd = -1;
    int stderrFd = -1;
    int errorFd = -1;  // the write end of a close-on-exec pipe that carries errno of a failed exec
    const std::function<int()>* childFd = nullptr;
    int childFdNumber = -1;

    explicit ExecPlan(const SpawnOptions& options) : args(options.args), path(options.path.c_str()) {
        if (args.empty()) args.push_back(options.path);
        argv = Pointers(args);
        if (options.env) {
            env = *options.env;
            envp = Pointers(env);
            envPointer = envp.data();
        } else {
            envPointer = environ;
        }
        programFd = options.programFd;
        if (options.childFd) {
            childFd = &options.childFd;
            childFdNumber = options.childFdNumber;
        }
        cwd = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
    }
    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;

    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> out;
        out.reserve(strings.size() + 1);
        for (auto& s : strings) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    }
};

// What the exec-error pipe carries: errno, and whether it came from the child's own descriptor.
struct ExecFailure {
    int err = 0;
    int fromChildFd = 0;
};

void WriteErrno(int fd, int err, bool fromChildFd = false) {
    ExecFailure failure{err, fromChildFd ? 1 : 0};
    while (::write(fd, &failure, sizeof(failure)) < 0 && errno == EINTR) {
    }
}

// Moves fd out of the way of `number` when it sits there; -1 when that fails.
int Evade(int fd, int number) {
    if (fd != number) return fd;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, number + 1);
}

[[noreturn]] void ExecChild(const ExecPlan& plan) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if ((plan.stdinFd >= 0 && ::dup2(plan.stdinFd, 0) < 0) ||
        (plan.stdoutFd >= 0 && ::dup2(plan.stdoutFd, 1) < 0) ||
        (plan.stderrFd >= 0 && ::dup2(plan.stderrFd, 2) < 0)) {
        WriteErrno(plan.errorFd, errno);
        _exit(127);
    }
    // Nothing of this process leaks into the program but its three standard streams. The program
    // descriptor may be marked too: the kernel has opened the image before it closes it.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) {
        WriteErrno(plan.errorFd, errno);
        _exit(127);
    }
    int errorFd = plan.errorFd;
    int programFd = plan.programFd;
    if (plan.childFd) {
        errorFd = Evade(errorFd, plan.childFdNumber);
        if (programFd >= 0) programFd = Evade(programFd, plan.childFdNumber);
        if (errorFd < 0) _exit(127);
        if (plan.programFd >= 0 && programFd < 0) {
            WriteErrno(errorFd, errno);
            _exit(127);
        }
        int fd = (*plan.childFd)();
        if (fd < 0) {
            WriteErrno(errorFd, -fd, true);
            _exit(127);
        }
        // dup2 leaves the new number open across exec; one already there only loses the flag.
        if ((fd == plan.childFdNumber ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, plan.childFdNumber)) < 0) {
            WriteErrno(errorFd, errno);
            _exit(127);
        }
    }
    if (programFd >= 0) {
        ::syscall(SYS_execveat, programFd, "", plan.argv.data(), plan.envPointer, AT_EMPTY_PATH);
    } else {
        ::execve(plan.path, plan.argv.data(), plan.envPointer);
    }
    WriteErrno(errorFd, errno);
    _exit(127);
}

Expected<std::pair<UniqueFd, UniqueFd>> NewPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return LastError();
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads the failure that a failed exec left in the pipe; none when the exec succeeded (the pipe
// closed).
std::error_code ReadExecError(int fd) {
    ExecFailure failure;
    ssize_t n;
    while ((n = ::read(fd, &failure, sizeof(failure))) < 0 && errno == EINTR) {
    }
    if (n != sizeof(failure) || failure.err == 0) return {};
    return failure.fromChildFd ? std::error_code(failure.err, ChildFdCategory()) : ErrnoError(failure.err);
}

class ChildFdErrors final : public std::error_category {
  public:
    const char* name() const noexcept override { return "child descriptor"; }
    std::string message(int code) const override { return std::system_category().message(code); }
};

void ReapBlocking(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The one thread that forks children with a parent-death signal. It is never joined: it has to
// outlive every child, so it ends only with the process.
class Spawner {
  public:
    static Spawner& Get() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    template <class F>
    auto Run(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    Spawner() {
        std::thread([this] { Loop(); }).detach();
    }

    void Loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mu_;  // guards jobs_
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

const std::error_category& ChildFdCategory() {
    static const ChildFdErrors category;
    return category;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exitCode_(other.exitCode_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Reset();
        pid_ = std::exchange(other.pid_, -1);
        exitCode_ = other.exitCode_;
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { Reset(); }

void Child::Reset() {
    if (pid_ > 0 && !exitCode_) {
        KillGroup();
        ReapBlocking(pid_);
    }
    pid_ = -1;
    exitCode_.reset();
}

std::error_code Child::Signal(int sig) {
    if (pid_ <= 0 || exitCode_) return ErrnoError(ESRCH);
    return ::kill(pid_, sig) == 0 ? std::error_code() : LastError();
}

std::error_code Child::KillGroup() {
    // Until the child is reaped its pid, and so its group id, cannot be taken by another process.
    if (pid_ <= 0 || exitCode_) return ErrnoError(ESRCH);
    return ::kill(-pid_, SIGKILL) == 0 ? std::error_code() : LastError();
}

Expected<std::optional<int>> Child::TryWait() {
    if (exitCode_) return exitCode_;
    if (pid_ <= 0) return ErrnoError(ECHILD);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got < 0) return LastError();
    if (got == 0) return std::optional<int>();
    exitCode_ = ExitCodeOf(status);
    return exitCode_;
}

Expected<std::optional<int>> Child::WaitFor(std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto state = TryWait();
        if (!state || *state) return state;
        if (std::chrono::steady_clock::now() >= deadline) return state;
        std::this_thread::sleep_for(poll);
    }
}

bool Child::Running() {
    auto state = TryWait();
    return state && !*state;
}

Expected<Child> Spawn(const SpawnOptions& options) {
    ExecPlan plan(options);
    UniqueFd outRead, outWrite, errRead, errWrite;
    if (options.captureStdout) {
        auto p = NewPipe();
        if (!p) return p.Error();
        outRead = std::move(p->first);
        outWrite = std::move(p->second);
        plan.stdoutFd = outWrite.Get();
    }
    if (options.captureStderr) {
        auto p = NewPipe();
        if (!p) return p.Error();
        errRead = std::move(p->first);
        errWrite = std::move(p->second);
        plan.stderrFd = errWrite.Get();
    }
    auto status = NewPipe();
    if (!status) return status.Error();
    plan.errorFd = status->second.Get();

    pid_t pid = Spawner::Get().Run([&plan]() -> pid_t {
        const pid_t parent = ::getpid();
        pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before the signal was armed.
            if (::getppid() != parent) _exit(127);
            ExecChild(plan);
        }
        if (child > 0) ::setpgid(child, child);  // so that the group exists before we return
        return child < 0 ? -errno : child;
    });
    if (pid < 0) return ErrnoError(-pid);
    status->second.Reset();
    outWrite.Reset();
    errWrite.Reset();
    if (auto err = ReadExecError(status->first.Get())) {
        ReapBlocking(pid);
        return err;
    }
    return Child(pid, std::move(outRead), std::move(errRead));
}

Expected<pid_t> SpawnDetached(const SpawnOptions& options) {
    ExecPlan plan(options);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return LastError();
    plan.stdinFd = plan.stdoutFd = plan.stderrFd = devNull.Get();
    auto status = NewPipe();
    if (!status) return status.Error();
    auto pidPipe = NewPipe();
    if (!pidPipe) return pidPipe.Error();
    plan.errorFd = status->second.Get();

    pid_t middle = ::fork();
    if (middle < 0) return LastError();
    if (middle == 0) {
        // The middle process leaves at once, so the program is adopted by init and this process
        // never becomes its parent.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) ExecChild(plan);
        int value = grandchild < 0 ? -errno : grandchild;
        while (::write(pidPipe->second.Get(), &value, sizeof(value)) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    status->second.Reset();
    pidPipe->second.Reset();
    ReapBlocking(middle);
    int value = 0;
    ssize_t n;
    while ((n = ::read(pidPipe->first.Get(), &value, sizeof(value))) < 0 && errno == EINTR) {
    }
    if (n != sizeof(value)) return ErrnoError(ECHILD);
    if (value < 0) return ErrnoError(-value);
    if (auto err = ReadExecError(status->first.Get())) return err;
    return static_cast<pid_t>(value);
}

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ')'.
Expected<std::string> StatFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return ErrnoError(ESRCH);
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return ErrnoError(EIO);
    return line.substr(close + 2);
}

}  // namespace

bool Alive(pid_t pid) {
    if (pid <= 0) return false;
    auto fields = StatFields(pid);
    if (!fields || fields->empty()) return false;
    char state = (*fields)[0];
    return state != 'Z' && state != 'X' && state != 'x';
}

Expected<unsigned long long> StartTime(pid_t pid) {
    auto fields = StatFields(pid);
    if (!fields) return fields.Error();
    // After the name come state (field 3) ... starttime (field 22): skip 19 fields.
    size_t pos = 0;
    for (int i = 0; i < 19; ++i) {
        pos = fields->find(' ', pos);
        if (pos == std::string::npos) return ErrnoError(EIO);
        ++pos;
    }
    return std::strtoull(fields->c_str() + pos, nullptr, 10);
}

Expected<std::string> ExecutablePath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return LastError();
    if (static_cast<size_t>(n) >= buf.size()) return ErrnoError(ENAMETOOLONG);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace platform::process
