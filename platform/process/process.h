#pragma once

// Child processes with the guarantees of a kill-on-close job: a child started by Spawn runs in a
// process group of its own (the group id is its pid) and is killed by the system when this process
// ends, however it ends. The kernel's parent-death signal fires when the *thread* that forked the
// child exits, so every such child is forked by one spawner thread that lives as long as the
// process. The signal reaches the child itself; processes that it started are reached through its
// group by KillGroup.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/expected.h"
#include "platform/common/unique_fd.h"

namespace platform::process {

using common::Expected;
using common::UniqueFd;

struct SpawnOptions {
    // The program: an open descriptor of the file to run when programFd >= 0 (the file that was
    // checked is the one that runs), else the path.
    std::string path{};
    int programFd = -1;
    // The argument vector, the program name first.
    std::vector<std::string> args{};
    // The environment; unset means this process's own.
    std::optional<std::vector<std::string>> env{};
    // The working directory; empty means this process's own.
    std::string workingDir{};
    // Standard output and error go to pipes whose read ends the Child hands out; otherwise they are
    // inherited. Standard input is always inherited.
    bool captureStdout = false;
    bool captureStderr = false;
    // A descriptor that the child makes for itself after the fork, just before the program starts,
    // which the program inherits as descriptor `childFdNumber`: a connection made here has the
    // program's own process as its peer. It runs where only async-signal-safe calls are allowed and
    // gives the descriptor or -errno; a failure fails Spawn with that errno in ChildFdCategory(), so
    // that the caller tells it from a failed exec.
    std::function<int()> childFd{};
    int childFdNumber = 3;
};

const std::error_category& ChildFdCategory();

class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was never waited for is killed with its group and reaped.
    ~Child();

    pid_t Pid() const { return pid_; }
    // The read ends of the captured streams; invalid when not captured or already taken.
    UniqueFd TakeStdout() { return std::move(stdout_); }
    UniqueFd TakeStderr() { return std::move(stderr_); }

    // Sends sig to the child alone.
    std::error_code Signal(int sig);
    // SIGKILL to every process of the child's group. Does nothing once the child was reaped.
    std::error_code KillGroup();
    // The exit code once the child has ended (128 + the signal number when a signal ended it),
    // nothing while it runs. Reaps the child.
    Expected<std::optional<int>> TryWait();
    // Like TryWait, polling every `poll` until `timeout` has passed; checks at once first.
    Expected<std::optional<int>> WaitFor(std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds poll = std::chrono::milliseconds(20));
    bool Running();

  private:
    friend Expected<Child> Spawn(const SpawnOptions& options);
    Child(pid_t pid, UniqueFd out, UniqueFd err)
        : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
    void Reset();

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

Expected<Child> Spawn(const SpawnOptions& options);

// Starts a process that outlives this one, as a service manager does: a new session, no parent
// that kills it, standard streams on /dev/null, and nobody here reaps it. Gives its pid.
Expected<pid_t> SpawnDetached(const SpawnOptions& options);

// True while a process with that pid exists and has not ended (a zombie counts as ended).
bool Alive(pid_t pid);
// The start time of a process in clock ticks since boot, which with the pid names one process.
Expected<unsigned long long> StartTime(pid_t pid);
// The full path of this process's executable.
Expected<std::string> ExecutablePath();

}  // namespace platform::process
