#pragma once

// The app's side of the core's JSON calls: the records of calls, answers and errors, the exception
// of a failed call, and `CoreRpcClient`, which sends calls through the transport binding, matches
// answers to callers, applies the time-out rules and hands the core's event batches on.

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/common/json_cursor.h"
#include "app/core/desktop/transport.h"
#include "app/enum/enum.h"
#include "app/enum/enums.h"

namespace QCoro {
template <typename T>
class Task;
}

namespace app::core {

using common::Deferred;
using common::Duration;
using common::Json;

#define ZV_ENUM_CoreMethod(V, W)                                                                          \
    V(message)                                                                                            \
    V(initVarnel) V(getIsInit) V(forceGc) V(shutdown) V(validateConfig) V(updateConfig) V(getConfig)      \
        V(getProxies) V(changeProxy) V(getTraffic) V(getTotalTraffic) V(resetTraffic) V(asyncTestDelay)   \
            V(getConnections) V(closeConnections) V(resetConnections) V(closeConnection)                  \
                V(getExternalProviders) V(getExternalProvider) V(updateGeoData) V(updateExternalProvider) \
                    V(sideLoadExternalProvider) V(startLog) V(stopLog) V(startListener) V(stopListener)   \
                        V(getMemory) V(crash) V(setupConfig) V(clearEffect) V(updateDns)                  \
                            V(convertShareLinks)
class CoreMethod {
    ZV_ENUM_BODY(CoreMethod)
};

struct CoreMethodCall {
    std::optional<std::string> id;
    CoreMethod method;
    Json arguments;  // null for none
    Json toJson() const;
    // The JSON text, written without building a document of the arguments again.
    std::string toJsonText() const;
    // By value: the frame's document is moved in, so a large value is not copied.
    static CoreMethodCall fromJson(Json j);
};

struct CoreMethodError {
    std::string code;
    std::string message;
    Json details;
    Json toJson() const;
    static CoreMethodError fromJson(const Json& j);
};

struct CoreMethodResponse {
    std::optional<std::string> id;
    Json result;
    std::optional<CoreMethodError> error;
    // The result as the call's reader took it from the text (`result` is null then).
    std::any read;
    Json toJson() const;
    static CoreMethodResponse fromJson(Json j);
};

class CoreMethodException : public std::exception {
  public:
    CoreMethodException(std::string code, std::string message, Json details = nullptr);
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const Json& details() const { return details_; }
    bool isCoreUnavailable() const { return code_ == "transport_disconnected" || code_ == "transport_error"; }
    // "CoreMethodException(code, message, details)"
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string code_;
    std::string message_;
    Json details_;
    std::string text_;
};

// Reads a call's result straight from the answer's text at the cursor, on whichever thread reads
// the frame (so a plain function, holding nothing); throws JsonCursor::NotPlain to leave the text
// to the general reader.
using ResultReader = std::any (*)(common::JsonCursor& in);

// A call's answer by `invokeReading`: what the reader made of it, or else the parsed result
// (nullopt when the call timed out).
struct ReadAnswer {
    std::any read;
    std::optional<Json> result;
};

// The level at which a caller logs a failed call: debug for time-outs and an unavailable core.
enums::LogLevel coreFailureLogLevel(std::exception_ptr error);

class CoreRpcClient : public std::enable_shared_from_this<CoreRpcClient> {
  public:
    static constexpr std::chrono::seconds kDefaultTimeout{180};
    static constexpr std::chrono::seconds kConnectTimeout{10};
    static constexpr std::chrono::seconds kGrace{30};
    // Frames at least this long are read on a worker thread, so that a large answer (a parsed
    // profile, the proxies of a big subscription) does not hold the event loop; what arrives
    // meanwhile waits behind it, so answers, events and transport events keep their order.
    static constexpr std::size_t kBackgroundReadBytes = 64 * 1024;
    // Receives each element of the core's `message` calls, in order (a call whose arguments are no
    // list, its arguments).
    using EventSink = std::function<void(const Json& event)>;

    static std::shared_ptr<CoreRpcClient> create(desktop::DesktopCoreTransportBinding& binding,
                                                 EventSink events,
                                                 common::Clock& clock = common::systemClock());
    ~CoreRpcClient();

    // The answer's result; nullopt when the call timed out. Fails with CoreMethodException.
    Deferred<std::optional<Json>> invoke(CoreMethod method, Json arguments = nullptr,
                                         std::optional<Duration> timeout = std::nullopt);
    // The same, with the answer read by `reader` from the frame's text where the frame is an answer
    // of the plain form {"id": ..., "result": ...}; a frame of any other form is parsed as usual.
    Deferred<ReadAnswer> invokeReading(CoreMethod method, ResultReader reader, Json arguments = nullptr,
                                       std::optional<Duration> timeout = std::nullopt);
    Deferred<void> close();

    void _handleFrame(std::string_view frame);

  private:
    using Handle = Deferred<std::optional<Json>>;
    struct Pending {
        Handle handle;
        ResultReader reader = nullptr;
        // Where the reader's value goes, for invokeReading to take.
        std::shared_ptr<std::any> read;
    };
    // The readers of the calls waiting when a frame arrived, by id.
    using Readers = std::map<std::string, ResultReader, std::less<>>;
    struct Inbound;
    static void _readFrame(std::string_view frame, Inbound& in, const Readers& readers);
    static bool _readAnswer(std::string_view frame, Inbound& in, const Readers& readers);
    void _dispatch(Inbound& in);
    void _drainInbound();
    CoreRpcClient(desktop::DesktopCoreTransportBinding& binding, EventSink events, common::Clock& clock);
    static QCoro::Task<std::optional<Json>> _invoke(std::shared_ptr<CoreRpcClient> self, CoreMethod method,
                                                    Json arguments, Duration timeout, ResultReader reader,
                                                    std::shared_ptr<std::any> read);
    static QCoro::Task<std::optional<Json>> _awaitResponse(std::shared_ptr<CoreRpcClient> self, Handle handle,
                                                           common::Stopwatch call, Duration timeout,
                                                           std::string name);
    void _handleResponse(CoreMethodResponse&& response);
    void _handleMethodCall(const CoreMethodCall& call);
    void _handleTransportEvent(const desktop::DesktopTransportEvent& event);
    void _onTransportEvent(const desktop::DesktopTransportEvent& event);
    void _failPending(const CoreMethodException& e);
    void _removePending(const std::string& id, const Handle& handle);

    desktop::DesktopCoreTransportBinding& binding_;
    EventSink events_;
    common::Clock& clock_;
    std::map<std::string, Pending> pending_;
    // What arrived while a large frame is still being read, in arrival order.
    std::deque<std::shared_ptr<Inbound>> inbound_;
    std::optional<desktop::Broadcast<std::string_view>::Id> frameSubscription_;
    std::optional<desktop::Broadcast<desktop::DesktopTransportEvent>::Id> eventSubscription_;
    std::uint64_t calls_ = 0;
    std::optional<Deferred<void>> closeOperation_;
    common::Stopwatch idle_;
};

}  // namespace app::core
