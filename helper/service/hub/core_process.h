#pragma once

// The helper's one managed core: verification of the core executable against the digest built into
// the helper, its launch with the app's pipe address as the only argument, its confinement, and its
// termination. The three handlers answer the routes /ping, /start and /stop.
//
// Confinement: the core runs in a process group of its own with a parent-death signal armed by the
// helper's spawner thread (platform/process), so it is confined from its first instruction, ends
// when the helper ends however it ends, and its group is killed with it.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/engine/common/errors/errors.h"
#include "helper/service/hub/api.h"
#include "platform/process/process.h"

namespace helper::hub {

// The SHA-256 of the core executable that ships with this helper, 64 lowercase hexadecimal
// characters; defined by the source generated at build time and linked into the helper program.
std::string_view BuiltinCoreSha256();

// The core beside the helper.
inline constexpr std::string_view kCoreExecutableName = "ZelkVarnelCore";

struct ManagedCore {
    // The process and its group, the job: dropping it kills every process still in the group.
    platform::process::Child process;
    std::string sessionId;
};

// At most one managed core, guarded by mu. Order of locks: this one before the log ring's.
struct ManagedCoreSlot {
    std::mutex mu;
    std::optional<ManagedCore> core;
};
ManagedCoreSlot& Slot();

// An operating-system error, written as "<message> (os error <code>)".
class OsError final : public core::errors::ErrorNode {
  public:
    explicit OsError(std::error_code ec) : ec_(ec) {}
    std::string Message() const override;
    int Code() const { return ec_.value(); }

  private:
    std::error_code ec_;
};
core::Error OsErr(std::error_code ec);

// Ends the slot's core; the caller holds the slot's lock. A core that does not end within 1.5 s
// stays in the slot.
core::Result<void> terminate_core(std::optional<ManagedCore>& core);
core::Result<std::string> core_executable_path();

// What this platform tells of the client of a request: the user that owns its socket, when known.
struct Caller {
    std::optional<uid_t> uid;
};

Reply handle_ping(std::string coreSha256);
Reply handle_start(std::string address, std::string sessionId, Caller caller);
Reply handle_stop(std::string sessionId);

bool ValidCoreAddress(std::string_view address);
bool ValidSessionId(std::string_view sessionId);

}  // namespace helper::hub
