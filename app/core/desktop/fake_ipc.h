#pragma once

// For tests: the native library's pipe operations, driven by the test, and short texts of the
// transport's events.

#include <string>
#include <string_view>
#include <vector>

#include "app/core/desktop/transport.h"

namespace app::core::desktop {

// The native library's pipe operations, driven by the test.
class FakeIpc : public IpcNative {
  public:
    void restartIpcServer(const std::string& path, FrameStream s) override {
        restarts.push_back(path);
        stream = std::move(s);
    }
    Deferred<void> sendIpcMessage(std::string message) override {
        sent.push_back(std::move(message));
        return sendResult;
    }
    Deferred<void> stopIpcServer() override {
        ++stops;
        return Deferred<void>::ready();
    }
    void feed(std::string_view frame) { stream.frame(frame); }
    void end() { stream.done(); }

    std::vector<std::string> restarts;
    FrameStream stream;
    std::vector<std::string> sent;
    Deferred<void> sendResult = Deferred<void>::ready();
    int stops = 0;
};

inline std::string ErrorText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
    return "?";
}

// Each event as a short text, in order.
inline std::string Describe(const DesktopTransportEvent& e) {
    if (std::holds_alternative<TransportReady>(e)) return "ready";
    if (const auto* c = std::get_if<TransportConnected>(&e)) {
        return "connected " + (c->processId ? std::to_string(*c->processId) : std::string("-")) + " " +
               std::to_string(c->generation);
    }
    if (const auto* d = std::get_if<TransportDisconnected>(&e))
        return "disconnected " + std::to_string(d->generation);
    return "failed: " + ErrorText(std::get<TransportFailed>(e).error);
}

}  // namespace app::core::desktop
