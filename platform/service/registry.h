#pragma once

// The files of the registry, shared by the manager calls and the dispatcher. Internal.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/unique_fd.h"
#include "platform/service/service.h"

namespace platform::service::registry {

inline constexpr const char* kStateDirVariable = "ZELKVARNEL_SERVICE_STATE_DIR";
inline constexpr const char* kServiceNameVariable = "ZELKVARNEL_SERVICE_NAME";
inline constexpr const char* kForegroundVariable = "ZELKVARNEL_SERVICE_FOREGROUND";
inline constexpr const char* kStatusLogVariable = "ZELKVARNEL_SERVICE_STATUS_LOG";
// Set for a service program started as the watcher of a service process ("<pid>.<start time>").
inline constexpr const char* kWatchVariable = "ZELKVARNEL_SERVICE_WATCH";

std::string ServiceDir(const std::string& stateDir, const std::string& name);
std::string ConfigPath(const std::string& serviceDir);
std::string StatusPath(const std::string& serviceDir);
std::string DeletedPath(const std::string& serviceDir);
std::string ControlPath(const std::string& serviceDir);
std::string FailuresPath(const std::string& serviceDir);

// One lock over the whole registry, held for every change (flock on <state>/.lock).
class Lock {
  public:
    explicit Lock(const std::string& stateDir);

  private:
    common::UniqueFd fd_;
};

// The status record as the service last reported it, with the process that reported it.
struct StoredStatus {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    bool connected = false;  // the process has connected its dispatcher
    ServiceStatus status;
};

std::optional<StoredStatus> ReadStatus(const std::string& serviceDir);
// Writes atomically; the caller holds the Lock.
std::error_code WriteStatus(const std::string& serviceDir, const StoredStatus& stored);
// The status as a query reports it: a process that is gone without reporting kServiceStopped counts
// as stopped with ERROR_PROCESS_ABORTED.
ServiceStatus EffectiveStatus(const std::optional<StoredStatus>& stored);

// Writes data to path through a temporary file and a rename.
std::error_code WriteFileAtomically(const std::string& path, const std::string& data);

// Records an open handle of the service for this process, as a file below the service's
// directory; the record goes when the returned token is dropped. Empty when it cannot be written.
// The caller holds the Lock.
std::shared_ptr<const void> RecordHandle(const std::string& serviceDir);

// Removes a service marked for deletion once it no longer runs and no living process holds a
// handle to it; true when it is gone. The caller holds the Lock.
bool RemoveIfDeletable(const std::string& serviceDir);

// Recovery. A connected service process starts its watcher, a copy of its own program (so no
// other program has to be installed) that the dispatcher turns into WatchForRecovery: it waits
// for the service process to end and, when it ended without reporting kServiceStopped, counts the
// failure and takes the failure action for it (a restart after the action's delay).
void StartWatcher(const std::string& stateDir, const std::string& name);
std::error_code WatchForRecovery(const std::string& stateDir, const std::string& name,
                                 std::string_view watched);

}  // namespace platform::service::registry
