#pragma once

// How core processes are started and stopped: a launcher starts one core per session, directly as
// a child or through the helper service, and gives a lease that knows the core's session id,
// process id and owner and how to stop that process. The resolver picks the launcher per start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.h"
#include "app/common/deferred.h"

namespace app::core::desktop {

using common::Clock;
using common::Deferred;

class HelperClient;
enum class HelperReadiness;

enum class CoreProcessOwner { direct, helper };
std::string_view NameOf(CoreProcessOwner o);

struct CoreProcessStopResult {
    bool stopped = false;        // this stop ended a running process, as far as the owner can tell
    bool exitConfirmed = false;  // the process is known to be gone
    bool operator==(const CoreProcessStopResult&) const = default;
};

class CoreProcessLease {
  public:
    virtual ~CoreProcessLease() = default;
    virtual const std::string& sessionId() const = 0;
    virtual std::int64_t pid() const = 0;
    virtual CoreProcessOwner owner() const = 0;
    // Shared by concurrent callers.
    virtual Deferred<CoreProcessStopResult> stop() = 0;
};
using LeasePtr = std::shared_ptr<CoreProcessLease>;

class CoreProcessLauncher {
  public:
    virtual ~CoreProcessLauncher() = default;
    // `address`: the full pipe path; `sessionId`: 32 lower-case hexadecimal characters.
    virtual Deferred<LeasePtr> start(const std::string& address, const std::string& sessionId) = 0;
};
using LauncherPtr = std::shared_ptr<CoreProcessLauncher>;

// The identity of a running process: its id and the start time the kernel gives it, so that a
// reused id is not taken for the process it was.
struct ProcessIdentity {
    std::int64_t pid = 0;
    std::optional<std::uint64_t> startTime;  // clock ticks after boot; none when unknown
};
// The start time of a live (not zombie) process; none when it is gone.
std::optional<std::uint64_t> processStartTime(std::int64_t pid);
// Whether the process still runs: false for ids of 0 or less, for gone and zombie processes, and
// when its start time differs from the one recorded; true when it exists but cannot be signalled.
bool isProcessAlive(const ProcessIdentity& process);
using ProcessProbe = std::function<bool(const ProcessIdentity&)>;

// Starts `corePath` as a child with the pipe address as its only argument.
class DirectCoreLauncher : public CoreProcessLauncher {
  public:
    static constexpr std::chrono::seconds kExitWait{10};
    explicit DirectCoreLauncher(std::function<std::filesystem::path()> corePath,
                                Clock& clock = common::systemClock(), common::Duration exitWait = kExitWait);
    Deferred<LeasePtr> start(const std::string& address, const std::string& sessionId) override;

  private:
    std::function<std::filesystem::path()> corePath_;
    Clock& clock_;
    common::Duration exitWait_;
};

class HelperLauncher : public CoreProcessLauncher {
  public:
    // How long a lease whose helper is gone waits for its core to end, and how often it looks.
    static constexpr std::chrono::seconds kExitWait{10};
    static constexpr std::chrono::milliseconds kProbeInterval{100};
    HelperLauncher(HelperClient& client, ProcessProbe probe = isProcessAlive,
                   Clock& clock = common::systemClock());
    Deferred<LeasePtr> start(const std::string& address, const std::string& sessionId) override;

  private:
    HelperClient& client_;
    ProcessProbe probe_;
    Clock& clock_;
};

// The helper first; the direct launcher when the helper could not verify or launch the core.
class FallbackCoreLauncher : public CoreProcessLauncher {
  public:
    FallbackCoreLauncher(LauncherPtr helper, LauncherPtr direct);
    Deferred<LeasePtr> start(const std::string& address, const std::string& sessionId) override;

  private:
    LauncherPtr helper_, direct_;
};

class DesktopCoreLauncherResolver {
  public:
    virtual ~DesktopCoreLauncherResolver() = default;
    virtual Deferred<LauncherPtr> resolve() = 0;
};

class HelperLauncherResolver : public DesktopCoreLauncherResolver {
  public:
    using Readiness = std::function<Deferred<HelperReadiness>()>;
    HelperLauncherResolver(LauncherPtr direct, LauncherPtr helper, Readiness readiness);
    Deferred<LauncherPtr> resolve() override;

  private:
    LauncherPtr direct_, helper_;
    Readiness readiness_;
};

}  // namespace app::core::desktop
