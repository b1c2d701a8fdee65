#pragma once

// The driver's pieces, for its own files and tests. Not a public header: it brings in JSON.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::driver {

using json = nlohmann::ordered_json;
using runtime::Task;

// ---- process state and error reports ----

// ZELKVARNEL_CORE_DEBUG non-empty at start; written once before any task runs.
bool DebugSwitch();
void SetDebugSwitch(bool on);

void logErrorText(const std::string& message);
// The driver's error report: the core's log at error level, and "[ERROR] " lines on standard error
// with the debug switch.
template <class... A>
void logError(std::string_view format, const A&... args) {
    logErrorText(gofmt::Sprintf(format, args...));
}

// Waits at most 3 s for the core shutdown when the core was initialised.
void releaseOnExit();
// Where standard-error lines of the driver go; tests swap it.
void writeStderr(std::string_view text);

// ---- pipe and frames ----

inline constexpr size_t kMaxFrameSize = 67108864;
inline constexpr size_t kKeptReadBuffer = 262144;
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);

struct IoResult {
    size_t n = 0;
    Error err;
};

// What the driver needs of the connection to the app.
class ipcConn {
  public:
    virtual ~ipcConn() = default;
    // Ends the connection: pending and later reads fail, the peer sees the end.
    virtual void Close() = 0;
    // At least one byte, or an error; ErrEOF at the end of the stream.
    virtual IoResult Read(char* buf, size_t len) = 0;
    virtual Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
    // Some bytes, or an error (a time-out once the deadline passes).
    virtual IoResult Write(const char* buf, size_t len) = 0;
};
using ipcConnPtr = std::shared_ptr<ipcConn>;

// A connected stream socket, switched to non-blocking mode; owns the descriptor.
ipcConnPtr NewFdConn(int fd);

// "IPC frame exceeds 67108864 bytes".
Error errFrameTooLarge();

class ipcFrameReader {
  public:
    // The next payload, valid until the next call. ErrEOF when the stream ended on a frame
    // boundary (before a header or before a payload), ErrUnexpectedEOF inside one.
    Result<std::string_view> read(ipcConn& conn);
    size_t keptCapacity() const { return buf_.capacity(); }

  private:
    unsigned char header_[4] = {};
    std::string buf_;    // kept between frames, at most kKeptReadBuffer
    std::string large_;  // a frame above kKeptReadBuffer, dropped after use
};

class resumingWriter {
  public:
    explicit resumingWriter(ipcConn& conn) : conn_(conn) {}
    IoResult Write(const char* p, size_t len);
    size_t written() const { return written_; }

  private:
    ipcConn& conn_;
    size_t written_ = 0;
};
IoResult writeAll(resumingWriter& w, const char* p, size_t len);
IoResult writeFrame(resumingWriter& w, std::string_view payload);

// Writes one frame to the app under the send lock; failures are reported once and the frame lost.
void send(std::string_view payload);
// The read loop: returns when the connection ends, after closing it. releaseOnExit is the caller's.
void serve(ipcConnPtr conn);
// Connects to the pipe (null and *status 2 when it cannot be opened, the error on standard error).
ipcConnPtr connectPipe(const std::string& address, int* status);
// Connects to the pipe and serves it; the exit status (2 when the pipe cannot be opened).
int startServer(const std::string& address);

// ---- calls and answers ----

struct MethodCall {
    std::string id;
    std::string method;
    json arguments;  // null when missing (absent or null); a copy, independent of the read buffer
};
Result<MethodCall> decodeMethodCall(std::string_view payload);

class MethodResponse {
  public:
    MethodResponse() = default;
    explicit MethodResponse(std::string id)
        : id_(std::move(id)), answered_(std::make_shared<std::atomic<bool>>(false)) {}

    void success(json result) const;
    // The same with the result already written as JSON text (a large listing, written without a
    // document tree).
    void successJSON(std::string resultText) const;
    void failure(std::string code, std::string message, json details = nullptr) const;
    void notImplemented(const std::string& method) const;
    bool answered() const { return answered_->load(); }
    // A place among the calls that run at once: given back when every copy of this answer (and its
    // pending write) is gone, so unanswered and unsent calls count alike.
    void holdSlot(std::shared_ptr<const void> slot) { slot_ = std::move(slot); }
    const std::string& id() const { return id_; }
    // The answer's JSON text.
    static Result<std::string> JSON(const std::string& id, const json& result, const json* error);
    static std::string JSONWithResultText(const std::string& id, std::string_view resultText);

  private:
    void sendText(const json& result, const json* error) const;
    void sendPayload(std::string payload) const;
    std::string id_;
    std::shared_ptr<std::atomic<bool>> answered_;
    std::shared_ptr<const void> slot_;
};

using methodHandler = std::function<Task<void>(const MethodCall&, const MethodResponse&)>;

// Decodes the call's arguments; on failure answers "invalid_arguments" and returns false.
template <class T>
bool decodeMethodArguments(const MethodCall& call, const MethodResponse& resp, T& target);

// The argument shapes and their decoders (Go's rules: keys without regard to case, unknown keys
// ignored, a value of the wrong type fails).
struct InitParams {
    std::string HomeDir;
    int64_t Version = 0;
};
struct SetupParams {
    std::map<std::string, std::string> SelectedMap;
    std::string TestURL;
};
struct ChangeProxyParams {
    std::string GroupName;
    std::string ProxyName;
};
struct TestDelayParams {
    std::string ProxyName;
    std::string TestURL;
    int64_t Timeout = 0;
};
struct SideLoadParams {
    std::string ProviderName;
    std::string Data;
};
struct UpdateParams;  // methods_config.cpp

Error decodeJSON(const json& v, std::string& out);
Error decodeJSON(const json& v, bool& out);
Error decodeJSON(const json& v, int64_t& out);
Error decodeJSON(const json& v, InitParams& out);
Error decodeJSON(const json& v, SetupParams& out);
Error decodeJSON(const json& v, ChangeProxyParams& out);
Error decodeJSON(const json& v, TestDelayParams& out);
Error decodeJSON(const json& v, SideLoadParams& out);
// The value of key in an object, matched as Go matches field names (exact, else without case).
const json* fieldOf(const json& obj, std::string_view key);

// The call's arguments as JSON: "missing arguments", or the parser's error.
Result<json> parseArguments(const MethodCall& call);

template <class T>
bool decodeMethodArguments(const MethodCall& call, const MethodResponse& resp, T& target) {
    auto args = parseArguments(call);
    Error err = args ? decodeJSON(*args, target) : args.Err();
    if (!err) return true;
    resp.failure("invalid_arguments", gofmt::Sprintf("invalid arguments for %s: %v", call.method, err));
    return false;
}

template <class T, class F>
methodHandler withArguments(F fn) {
    return [fn](const MethodCall& call, const MethodResponse& resp) -> Task<void> {
        T args{};
        if (!decodeMethodArguments(call, resp, args)) co_return;
        co_await fn(std::move(args), resp);
    };
}
template <class T, class D, class F>
methodHandler withDefaults(D defaults, F fn) {
    return [defaults, fn](const MethodCall& call, const MethodResponse& resp) -> Task<void> {
        T args = defaults();
        if (!decodeMethodArguments(call, resp, args)) co_return;
        co_await fn(std::move(args), resp);
    };
}
template <class F>
methodHandler withoutArguments(F fn) {
    return [fn](const MethodCall&, const MethodResponse& resp) -> Task<void> { co_await fn(resp); };
}

// Runs work on a task of its own; an exception is reported and answered "internal_error".
void safeGo(const MethodResponse& resp, std::function<Task<void>()> work);
// The same without an answer; name goes into the report.
void safeGoDetached(std::string name, std::function<Task<void>()> work);

// Adds a method; a name already there ends the program ("duplicate handler for method %s").
void registerMethod(const std::string& name, methodHandler handler);
// Builds the table (idempotent); Main calls it at start.
void initMethodTable();
// Dispatches one call on the current task; "crash" ends the process.
Task<void> handleMethodCall(MethodCall call, MethodResponse resp);
// The number of method names in the table.
size_t methodCount();

// Calls being handled at once (until their answer is written) are bounded: the read loop waits for
// a free place.
inline constexpr int kMaxConcurrentCalls = 512;

// ---- events ----

struct Delay {
    std::string Url;
    std::string Name;
    int32_t Value = -1;
};
struct GeoUpdateStatus {
    std::string Type;
    bool Updating = false;
    bool Skipped = false;
    std::string Error;
};
// The kinds of event data; json stands for any other kind, which the fast encoder declines.
using EventData = std::variant<std::monostate, std::string, log::Event, Delay, GeoUpdateStatus,
                               statistic::TrackerInfoPtr, json>;
struct Message {
    std::string type;
    EventData data;
};

inline constexpr size_t kEventQueueCapacity = 256;
inline constexpr size_t kBatchSize = 32;
inline constexpr auto kBatchDelay = std::chrono::milliseconds(16);

// Queues one event; never waits.
void sendMessage(std::string type, EventData data);
// Starts the batcher thread once, delivering through deliver (send by default).
void startMessageBatcher(std::function<void(std::string_view)> deliver = nullptr);
// Sizes of the three queues (high, normal, low), for tests.
std::array<size_t, 3> queueSizes();
// Tests: stop the batcher thread and empty the queues.
void stopMessageBatcherForTest();

// Fast encoder: false when some data is of a kind it does not know.
bool appendMessageBatchJSON(std::string& buf, const std::vector<Message>& batch);
bool appendEventJSON(std::string& buf, const EventData& data);
void appendJSONText(std::string& buf, std::string_view text);
bool appendJSONTime(std::string& buf, std::chrono::system_clock::time_point t);
// The general encoder's form of a batch.
Result<std::string> marshalMessageBatch(const std::vector<Message>& batch);

// ---- the core's state and hooks (methods_config.cpp) ----

bool isInitialised();
// The clean-up of `shutdown`.
void handleShutdown();
void installHooks();
// The built-in test URL, and the last one setupConfig gave.
std::string defaultTestURL();
std::string lastSetupTestURL();

// The selection patch of setupConfig: every selectable group named in the map forced to its entry.
void patchSelectGroup(const std::map<std::string, std::string>& selected);

// ---- log forwarding and memory ----
void handleStartLog();
void handleStopLog();
void handleForceGC();
std::string handleClearEffect(int64_t id);
void applyMemoryPolicy();
// Once the first profile is applied: the start's allocator settings give way to the lasting ones.
void settleMemoryPolicy();

// ---- claims ----
bool claimUpdate(const std::string& key);
void releaseUpdate(const std::string& key);
void claimGeoUpdateFromHook(const std::string& kind);
void releaseGeoUpdateFromHook(const std::string& kind);

// Registering the handlers of each group of methods.
void registerCoreMethods();
void registerProxyMethods();
void registerProviderMethods();
void registerConfigMethods();
void registerMiscMethods();

}  // namespace core::driver
