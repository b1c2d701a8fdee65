#pragma once

// Starting and stopping peer programs for tests: free loopback ports, temporary directories, child
// processes that are stopped and reaped when their handle goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "tests/support/ports.h"

namespace tests::support {

// The full path of a program on PATH, or empty.
std::string FindProgram(const std::string& name);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// The default limit of the waits for a peer below: it only ends a wait for a peer that never comes
// up, and a loaded machine can take many seconds to start one (a kcptun client took 8 s).
inline constexpr std::chrono::seconds kPeerStartLimit{60};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = kPeerStartLimit);

// Waits until a UDP socket is bound to port (on any local address), from the kernel's table: a
// probe datagram would reach the program as data.
bool WaitForUdpPort(uint16_t port, std::chrono::milliseconds timeout = kPeerStartLimit);

// A directory under the system's temporary directory, removed with its content when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A child process; terminated (SIGTERM, then SIGKILL) and reaped when destroyed.
class Process {
  public:
    Process() = default;
    // Starts argv[0] (a path) with argv; stdout and stderr go to logFile when given.
    static core::Result<Process> Start(const std::vector<std::string>& argv, const std::string& logFile = {});
    Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Process& operator=(Process&& o) noexcept;
    ~Process() { Stop(); }
    pid_t Pid() const { return pid_; }
    bool Running();
    // Stops the process and returns its wait status.
    int Stop();
    // Waits for the process to end by itself and returns its exit code (-1 when killed).
    int Wait();
    // Waits until the process itself listens on TCP port; false when it ends first or the time-out
    // passes. Unlike WaitForPort, another process's server on the port does not count.
    bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = kPeerStartLimit);

  private:
    pid_t pid_ = -1;
};

// Runs a command to its end and returns its exit status (-1 when it could not run).
int Run(const std::vector<std::string>& argv, const std::string& logFile = {});

}  // namespace tests::support
