#include "helper/service/hub/core_process.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/service/hub/log_ring.h"
#include "helper/service/hub/utf8.h"
#include "platform/common/expected.h"
#include "platform/common/unique_fd.h"
#include "platform/pipe/pipe.h"

extern char** environ;

namespace helper::hub {

namespace {

using platform::common::UniqueFd;

constexpr std::string_view kAddressPrefix = "\\\\.\\pipe\\ZelkVarnelCore_";
constexpr auto kTerminateWait = std::chrono::milliseconds(1500);
constexpr auto kTerminatePoll = std::chrono::milliseconds(20);

bool LowerHex(std::string_view s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string ParentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The core executable opened for reading and checked: the descriptor that is hashed is the one
// the core is started from.
struct VerifiedCoreImage {
    std::string path;
    std::string directory;
    UniqueFd file;
};

core::Result<VerifiedCoreImage> VerifyCore() {
    auto path = core_executable_path();
    if (!path) return path.Err();
    VerifiedCoreImage image;
    image.path = *path;
    image.directory = ParentDirectory(image.path);
    if (image.directory.empty()) return core::errors::New("Core executable has no parent directory");
    image.file = UniqueFd(::open(image.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!image.file) return OsErr(platform::common::LastError());
    struct stat st {};
    if (::fstat(image.file.Get(), &st) != 0) return OsErr(platform::common::LastError());
    if (!S_ISREG(st.st_mode)) return OsErr(platform::common::ErrnoError(EACCES));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return core::errors::New("SHA-256 is not available");
    }
    std::array<unsigned char, 4096> buf;
    for (;;) {
        ssize_t n = ::read(image.file.Get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return OsErr(platform::common::LastError());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    if (hex != BuiltinCoreSha256()) return core::errors::New("Core executable SHA256 mismatch");
    return image;
}

// A caller may only hand the root core a pipe that it opened itself; root may name any. This look at
// the socket file refuses early, before the running core is released; what decides is the connection
// that the core's process makes before it runs the core (CorePipe).
bool CallerOwnsPipe(std::string_view address, const Caller& caller) {
    if (!caller.uid) return false;
    if (*caller.uid == 0) return true;
    auto owner = platform::pipe::SocketOwner(address);
    return owner && *owner == *caller.uid;
}

// The core's pipe is connected by the helper, in the core's own process between fork and exec (so
// that the app sees the core's pid as its peer), without following a link at the pipe's path and
// only to a listening end of the caller's user. The core takes it over as descriptor 3.
core::Result<platform::pipe::NoFollowConnect> CorePipe(std::string_view address, const Caller& caller) {
    auto prepared = platform::pipe::NoFollowConnect::Prepare(
        address, *caller.uid == 0 ? std::nullopt : std::optional<uid_t>(*caller.uid));
    if (!prepared) return OsErr(prepared.Error());
    return std::move(*prepared);
}

// The helper's environment for the core, with the number of the pipe's descriptor.
std::vector<std::string> CoreEnvironment() {
    // Built in place: GCC 12 warns falsely (-Warray-bounds) about operator+ on a temporary here.
    std::string name(platform::pipe::kInheritedPipeVariable);
    name += '=';
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).substr(0, name.size()) != name) env.emplace_back(*e);
    }
    env.push_back(name + std::to_string(platform::pipe::kInheritedPipeFd));
    return env;
}

Reply RefusePipe() {
    push_log("Helper refused a Core address whose pipe the caller does not own");
    return error_reply("invalidRequest", "invalid Core address", std::nullopt, 400);
}

}  // namespace

std::string OsError::Message() const { return platform::common::Describe(ec_); }

core::Error OsErr(std::error_code ec) { return core::errors::Make<OsError>(ec); }

ManagedCoreSlot& Slot() {
    // Never destroyed, like the ring: at exit the core ends through its parent-death signal.
    static ManagedCoreSlot* slot = new ManagedCoreSlot();
    return *slot;
}

bool ValidCoreAddress(std::string_view address) {
    return address.size() == kAddressPrefix.size() + 32 &&
           address.substr(0, kAddressPrefix.size()) == kAddressPrefix &&
           LowerHex(address.substr(kAddressPrefix.size()));
}

bool ValidSessionId(std::string_view sessionId) { return sessionId.size() == 32 && LowerHex(sessionId); }

core::Result<std::string> core_executable_path() {
    auto self = platform::process::ExecutablePath();
    if (!self) return OsErr(self.Error());
    std::string dir = ParentDirectory(*self);
    if (dir.empty()) return core::errors::New("helper executable has no parent directory");
    return (dir == "/" ? dir : dir + "/") + std::string(kCoreExecutableName);
}

core::Result<void> terminate_core(std::optional<ManagedCore>& core) {
    if (!core) return {};
    // Killing the whole group ends the core and whatever it started, as closing its job would.
    (void)core->process.KillGroup();
    const auto deadline = std::chrono::steady_clock::now() + kTerminateWait;
    for (;;) {
        auto state = core->process.TryWait();
        if (!state) return OsErr(state.Error());
        if (*state) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            return core::errors::New("Core did not exit after termination");
        }
        std::this_thread::sleep_for(kTerminatePoll);
    }
    core.reset();
    return {};
}

Reply handle_ping(std::string coreSha256) {
    if (coreSha256.size() != 64 || coreSha256 != BuiltinCoreSha256()) {
        push_log("Helper ping rejected a Core SHA256 mismatch");
        Reply reply = error_reply("coreSha256Mismatch", "Core SHA256 mismatch", std::nullopt, 409);
        set_protocol_header(reply);
        return reply;
    }
    auto fail = [](const core::Error& err) {
        push_log("Helper ping failed: " + err.Message());
        return ping_reply(false, err.Message());
    };
    auto path = core_executable_path();
    if (!path) return fail(path.Err());
    UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(OsErr(platform::common::LastError()));
    file.Reset();
    auto self = platform::process::ExecutablePath();
    if (!self) return fail(OsErr(self.Error()));
    return ping_reply(true, LossyUtf8(*self));
}

Reply handle_start(std::string address, std::string sessionId, Caller caller) {
    if (!ValidCoreAddress(address))
        return error_reply("invalidRequest", "invalid Core address", std::nullopt, 400);
    if (!ValidSessionId(sessionId)) {
        return error_reply("invalidRequest", "invalid Core session ID", std::nullopt, 400);
    }
    if (!CallerOwnsPipe(address, caller)) return RefusePipe();
    auto pipe = CorePipe(address, caller);
    if (!pipe) return RefusePipe();

    ManagedCoreSlot& slot = Slot();
    std::lock_guard lock(slot.mu);
    // The previous core goes first, so that a start that fails later has still stopped it.
    if (auto released = terminate_core(slot.core); !released) {
        push_log("Helper could not release the managed Core: " + released.Err().Message());
        return error_reply("coreStopFailed", released.Err().Message(), std::nullopt, 500);
    }
    auto image = VerifyCore();
    if (!image) return error_reply("coreVerificationFailed", image.Err().Message(), std::nullopt, 409);

    auto launched = platform::process::Spawn({.path = image->path,
                                              .programFd = image->file.Get(),
                                              .args = {image->path, address},
                                              .env = CoreEnvironment(),
                                              .workingDir = image->directory,
                                              .captureStderr = true,
                                              .childFd = [&pipe] { return pipe->Connect(); },
                                              .childFdNumber = platform::pipe::kInheritedPipeFd});
    // A pipe that was swapped, or whose listening end is another user's, starts nothing.
    if (!launched && launched.Error().category() == platform::process::ChildFdCategory()) return RefusePipe();
    if (!launched) {
        std::string text = platform::common::Describe(launched.Error());
        push_log(text);
        return error_reply("processLaunchFailed", text, launched.Error().value(), 500);
    }
    const uint32_t pid = static_cast<uint32_t>(launched->Pid());
    std::thread(read_core_stderr, launched->TakeStderr()).detach();
    slot.core = ManagedCore{std::move(*launched), sessionId};
    return start_reply(sessionId, pid);
}

Reply handle_stop(std::string sessionId) {
    if (!ValidSessionId(sessionId)) {
        return error_reply("invalidRequest", "invalid Core session ID", std::nullopt, 400);
    }
    ManagedCoreSlot& slot = Slot();
    std::lock_guard lock(slot.mu);
    if (!slot.core) return stop_reply(sessionId, false, "notRunning", 200);
    if (slot.core->sessionId != sessionId) return stop_reply(sessionId, false, "sessionMismatch", 409);
    if (auto stopped = terminate_core(slot.core); !stopped) {
        push_log("Helper could not stop the managed Core: " + stopped.Err().Message());
        return error_reply("coreStopFailed", stopped.Err().Message(), std::nullopt, 500);
    }
    return stop_reply(sessionId, true, std::nullopt, 200);
}

}  // namespace helper::hub
