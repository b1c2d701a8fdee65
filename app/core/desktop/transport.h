#pragma once

// The app's end of the core's private pipe. The pipe's server end lives in the native library;
// `IPCCoreTransport` (re)starts it for one pipe path, turns its typed frames into transport events
// and data frames (one JSON message each, as bytes), sends messages through it and stops it.
// `DesktopCoreTransportBinding` holds the current transport and republishes its events and frames,
// so that its listeners keep their subscriptions when the transport underneath is replaced.
// Everything runs on the app's event loop.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/common/clock.h"
#include "app/common/deferred.h"

namespace app::core::desktop {

using common::Broadcast;
using common::Clock;
using common::Deferred;
using common::Duration;

enum class DesktopTransportState { idle, starting, ready, connected, failed, closed };
std::string_view NameOf(DesktopTransportState s);

struct TransportReady {};
struct TransportConnected {
    std::optional<std::uint32_t> processId;
    int generation = 0;
    bool operator==(const TransportConnected&) const = default;
};
struct TransportDisconnected {
    int generation = 0;
    bool operator==(const TransportDisconnected&) const = default;
};
struct TransportFailed {
    std::exception_ptr error;
    std::string stackTrace;  // where the failure was raised
    std::string text() const;
};
using DesktopTransportEvent =
    std::variant<TransportReady, TransportConnected, TransportDisconnected, TransportFailed>;

// The native library's three pipe operations that the transport uses.
class IpcNative {
  public:
    struct FrameStream {
        std::function<void(std::string_view frame)> frame;
        std::function<void(std::exception_ptr)> error;
        std::function<void()> done;
    };
    virtual ~IpcNative() = default;
    // Serves the pipe afresh; the stream's items are typed frames.
    virtual void restartIpcServer(const std::string& path, FrameStream stream) = 0;
    // Delivers one message to the connected client as one length-prefixed frame.
    virtual Deferred<void> sendIpcMessage(std::string message) = 0;
    virtual Deferred<void> stopIpcServer() = 0;
};
// The operations of the process's native library (NativeLib).
std::shared_ptr<IpcNative> nativeIpc();

class DesktopCoreTransport {
  public:
    virtual ~DesktopCoreTransport() = default;
    virtual Deferred<void> open() = 0;
    // Takes the text over, so that a large message is not held twice.
    virtual Deferred<void> send(std::string text) = 0;
    virtual Deferred<TransportConnected> waitUntilConnected(Duration timeout) = 0;
    virtual Deferred<void> close() = 0;
    virtual Broadcast<DesktopTransportEvent>& events() = 0;
    // Each frame is valid during its listener's call only.
    virtual Broadcast<std::string_view>& frames() = 0;
    virtual DesktopTransportState state() const = 0;
};

class IPCCoreTransport : public DesktopCoreTransport, public std::enable_shared_from_this<IPCCoreTransport> {
  public:
    static constexpr std::chrono::seconds kOpenTimeout{10};

    static std::shared_ptr<IPCCoreTransport> create(std::string windowsPipeName,
                                                    std::shared_ptr<IpcNative> native = nativeIpc(),
                                                    Clock& clock = common::systemClock());
    Deferred<void> open() override;
    Deferred<void> send(std::string text) override;
    Deferred<TransportConnected> waitUntilConnected(Duration timeout) override;
    Deferred<void> close() override;
    Broadcast<DesktopTransportEvent>& events() override { return events_; }
    Broadcast<std::string_view>& frames() override { return frames_; }
    DesktopTransportState state() const override { return state_; }
    const std::string& windowsPipeName() const { return windowsPipeName_; }

    // One frame of the native stream: its type byte, then its payload.
    void _handleFrame(std::string_view frame);

  private:
    IPCCoreTransport(std::string windowsPipeName, std::shared_ptr<IpcNative> native, Clock& clock);
    Deferred<void> _open();
    Deferred<void> _close();
    void _disconnect();
    void _fail(std::exception_ptr error, std::string stackTrace);
    void _handleStreamDone();
    void _cancelFrameSubscription();

    const std::string windowsPipeName_;
    const std::shared_ptr<IpcNative> native_;
    Clock& clock_;
    DesktopTransportState state_ = DesktopTransportState::idle;
    Broadcast<DesktopTransportEvent> events_;
    Broadcast<std::string_view> frames_;
    std::shared_ptr<bool> frameSubscription_;  // set while the native stream is listened to
    std::optional<Deferred<void>> openOperation_;
    std::optional<Deferred<void>> closeOperation_;
    std::optional<TransportConnected> current_;
    std::optional<TransportFailed> lastFailure_;
    int connections_ = 0;
};

class DesktopCoreTransportBinding {
  public:
    explicit DesktopCoreTransportBinding(std::shared_ptr<DesktopCoreTransport> transport);
    ~DesktopCoreTransportBinding();

    Deferred<void> replace(std::shared_ptr<DesktopCoreTransport> next);
    Deferred<void> close();
    Deferred<void> open() { return current_->open(); }
    Deferred<void> send(std::string text) { return current_->send(std::move(text)); }
    Deferred<TransportConnected> waitUntilConnected(Duration timeout) {
        return current_->waitUntilConnected(timeout);
    }
    DesktopTransportState state() const { return current_->state(); }
    const std::shared_ptr<DesktopCoreTransport>& current() const { return current_; }
    Broadcast<DesktopTransportEvent>& events() { return events_; }
    Broadcast<std::string_view>& frames() { return frames_; }

  private:
    void _bind(const std::shared_ptr<DesktopCoreTransport>& t);
    void _unbind();

    std::shared_ptr<DesktopCoreTransport> current_;
    Broadcast<DesktopTransportEvent> events_;
    Broadcast<std::string_view> frames_;
    std::optional<Broadcast<DesktopTransportEvent>::Id> eventForward_;
    std::optional<Broadcast<std::string_view>::Id> frameForward_;
    std::optional<Deferred<void>> closeOperation_;
};

}  // namespace app::core::desktop
