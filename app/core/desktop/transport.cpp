#include "app/core/desktop/transport.h"

#include <QString>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/enum/errors.h"

namespace app::core::desktop {

using common::commonPrint;
using enums::LogLevel;
using enums::StateError;

namespace {

std::exception_ptr State(const std::string& message) { return std::make_exception_ptr(StateError(message)); }

// The process id of a connected frame's payload: exactly 4 bytes, least significant first; 0 is none.
std::optional<std::uint32_t> _decodeConnectedProcessId(std::string_view payload) {
    if (payload.size() != 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
    const std::uint32_t pid = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                              std::uint32_t(b[3]) << 24;
    if (pid == 0) return std::nullopt;
    return pid;
}

}  // namespace

std::string_view NameOf(DesktopTransportState s) {
    switch (s) {
        case DesktopTransportState::idle:
            return "idle";
        case DesktopTransportState::starting:
            return "starting";
        case DesktopTransportState::ready:
            return "ready";
        case DesktopTransportState::connected:
            return "connected";
        case DesktopTransportState::failed:
            return "failed";
        case DesktopTransportState::closed:
            return "closed";
    }
    return "";
}

std::string TransportFailed::text() const { return common::compactError(error); }

std::shared_ptr<IPCCoreTransport> IPCCoreTransport::create(std::string windowsPipeName,
                                                           std::shared_ptr<IpcNative> native, Clock& clock) {
    return std::shared_ptr<IPCCoreTransport>(
        new IPCCoreTransport(std::move(windowsPipeName), std::move(native), clock));
}

IPCCoreTransport::IPCCoreTransport(std::string windowsPipeName, std::shared_ptr<IpcNative> native,
                                   Clock& clock)
    : windowsPipeName_(std::move(windowsPipeName)), native_(std::move(native)), clock_(clock) {}

Deferred<void> IPCCoreTransport::open() {
    if (state_ == DesktopTransportState::ready || state_ == DesktopTransportState::connected) {
        return Deferred<void>::ready();
    }
    if (state_ == DesktopTransportState::closed)
        return Deferred<void>::failed(State("IPC transport is closed"));
    if (!openOperation_) openOperation_ = _open();
    return *openOperation_;
}

Deferred<void> IPCCoreTransport::_open() {
    state_ = DesktopTransportState::starting;
    // Listening before the server starts, so that an answer at once is not missed.
    Deferred<void> answer;
    const auto listener = events_.listen([answer](const DesktopTransportEvent& e) mutable {
        if (std::holds_alternative<TransportReady>(e)) answer.complete();
        if (const auto* f = std::get_if<TransportFailed>(&e)) answer.fail(f->error);
    });
    auto alive = std::make_shared<bool>(true);
    frameSubscription_ = alive;
    std::weak_ptr<IPCCoreTransport> weak = weak_from_this();
    IpcNative::FrameStream stream;
    stream.frame = [weak, alive](std::string_view frame) {
        if (auto self = weak.lock(); self && *alive) self->_handleFrame(frame);
    };
    stream.error = [weak, alive](std::exception_ptr e) {
        if (auto self = weak.lock(); self && *alive) self->_fail(e, "IPCCoreTransport::_handleStreamError");
    };
    stream.done = [weak, alive] {
        if (auto self = weak.lock(); self && *alive) self->_handleStreamDone();
    };
    try {
        native_->restartIpcServer(windowsPipeName_, std::move(stream));
    } catch (...) {
        answer.fail(std::current_exception());
    }
    auto waited =
        common::WithTimeout(answer, clock_, kOpenTimeout, "IPC server did not become ready within 10s");
    Deferred<void> out;
    waited.onSettled([self = shared_from_this(), out, listener](std::exception_ptr e) mutable {
        self->events_.cancel(listener);
        if (e) {
            if (self->state_ != DesktopTransportState::failed &&
                self->state_ != DesktopTransportState::closed) {
                self->_fail(e, "IPCCoreTransport::_open");
            }
            self->_cancelFrameSubscription();
            out.fail(e);
        } else {
            out.complete();
        }
    });
    return out;
}

void IPCCoreTransport::_cancelFrameSubscription() {
    if (frameSubscription_) *frameSubscription_ = false;
    frameSubscription_.reset();
}

Deferred<void> IPCCoreTransport::send(std::string text) {
    if (state_ == DesktopTransportState::closed)
        return Deferred<void>::failed(State("IPC transport is closed"));
    try {
        return native_->sendIpcMessage(std::move(text));
    } catch (...) {
        return Deferred<void>::failed(std::current_exception());
    }
}

Deferred<TransportConnected> IPCCoreTransport::waitUntilConnected(Duration timeout) {
    if (current_) return Deferred<TransportConnected>::ready(*current_);
    if (lastFailure_) return Deferred<TransportConnected>::failed(lastFailure_->error);
    Deferred<TransportConnected> first;
    const auto listener = events_.listen([first](const DesktopTransportEvent& e) mutable {
        if (const auto* c = std::get_if<TransportConnected>(&e)) first.complete(*c);
        if (const auto* f = std::get_if<TransportFailed>(&e)) first.fail(f->error);
    });
    auto waited = common::WithTimeout(first, clock_, timeout, "Timed out waiting for the IPC connection");
    waited.onDone([self = shared_from_this(), listener] { self->events_.cancel(listener); });
    return waited;
}

Deferred<void> IPCCoreTransport::close() {
    if (!closeOperation_) closeOperation_ = _close();
    return *closeOperation_;
}

Deferred<void> IPCCoreTransport::_close() {
    if (state_ == DesktopTransportState::closed) return Deferred<void>::ready();
    state_ = DesktopTransportState::closed;
    current_.reset();  // no disconnect event: the owner closed it
    Deferred<void> stopped;
    try {
        stopped = native_->stopIpcServer();
    } catch (...) {
        stopped = Deferred<void>::failed(std::current_exception());
    }
    Deferred<void> out;
    stopped.onSettled([self = shared_from_this(), out](std::exception_ptr e) mutable {
        self->_cancelFrameSubscription();
        self->events_.close();
        self->frames_.close();
        if (e) {
            out.fail(e);
        } else {
            out.complete();
        }
    });
    return out;
}

void IPCCoreTransport::_handleFrame(std::string_view frame) {
    if (frame.empty() || state_ == DesktopTransportState::closed) return;
    const auto type = static_cast<unsigned char>(frame[0]);
    const std::string_view payload = frame.substr(1);
    switch (type) {
        case 0:
            commonPrint.log("IPC Ready");
            lastFailure_.reset();
            state_ = DesktopTransportState::ready;
            events_.add(TransportReady{});
            return;
        case 1: {
            const auto pid = _decodeConnectedProcessId(payload);
            if (!payload.empty() && !pid) {
                _fail(State("Invalid IPC connected frame"), "IPCCoreTransport::_handleFrame");
                return;
            }
            commonPrint.log(pid ? "IPC Connected: " + std::to_string(*pid) : std::string("IPC Connected"));
            lastFailure_.reset();
            current_ = TransportConnected{pid, ++connections_};
            state_ = DesktopTransportState::connected;
            events_.add(*current_);
            return;
        }
        case 2:
            _disconnect();
            return;
        case 3:
            if (!frames_.isClosed()) frames_.add(payload);
            return;
        case 4: {
            const QString text = QString::fromUtf8(payload.data(), static_cast<qsizetype>(payload.size()));
            _fail(State("IPC error: " + text.toStdString()), "IPCCoreTransport::_handleFrame");
            return;
        }
        default:
            commonPrint.log("IPC unknown frame type: " + std::to_string(type), LogLevel::warning);
    }
}

void IPCCoreTransport::_disconnect() {
    if (!current_) return;
    commonPrint.log("IPC Disconnected");
    const int generation = current_->generation;
    current_.reset();
    // A failed transport stays failed: only a connected one goes back to ready.
    if (state_ == DesktopTransportState::connected) state_ = DesktopTransportState::ready;
    events_.add(TransportDisconnected{generation});
}

void IPCCoreTransport::_handleStreamDone() {
    if (state_ == DesktopTransportState::closed) return;
    _disconnect();
    _fail(State("IPC server stopped unexpectedly"), "IPCCoreTransport::_handleStreamDone");
}

void IPCCoreTransport::_fail(std::exception_ptr error, std::string stackTrace) {
    if (state_ == DesktopTransportState::failed || state_ == DesktopTransportState::closed) return;
    commonPrint.log("IPC error: " + common::compactError(error), LogLevel::debug);
    state_ = DesktopTransportState::failed;
    lastFailure_ = TransportFailed{std::move(error), std::move(stackTrace)};
    events_.add(*lastFailure_);
}

DesktopCoreTransportBinding::DesktopCoreTransportBinding(std::shared_ptr<DesktopCoreTransport> transport)
    : current_(std::move(transport)) {
    _bind(current_);
}

DesktopCoreTransportBinding::~DesktopCoreTransportBinding() { _unbind(); }

void DesktopCoreTransportBinding::_bind(const std::shared_ptr<DesktopCoreTransport>& t) {
    eventForward_ = t->events().listen([this](const DesktopTransportEvent& e) { events_.add(e); },
                                       [this](std::exception_ptr e) { events_.addError(e); });
    frameForward_ = t->frames().listen([this](const std::string_view& f) { frames_.add(f); },
                                       [this](std::exception_ptr e) { frames_.addError(e); });
}

void DesktopCoreTransportBinding::_unbind() {
    if (eventForward_) current_->events().cancel(*eventForward_);
    if (frameForward_) current_->frames().cancel(*frameForward_);
    eventForward_.reset();
    frameForward_.reset();
}

namespace {

// Closes the transport, then runs `then` whether that failed or not; the failure comes after.
QCoro::Task<void> CloseThen(std::shared_ptr<DesktopCoreTransport> transport, std::function<void()> then) {
    std::exception_ptr failure;
    try {
        co_await transport->close();
    } catch (...) {
        failure = std::current_exception();
    }
    then();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

Deferred<void> DesktopCoreTransportBinding::replace(std::shared_ptr<DesktopCoreTransport> next) {
    if (closeOperation_) return Deferred<void>::failed(State("IPC transport binding is closed"));
    if (current_->state() == DesktopTransportState::connected && !events_.isClosed()) {
        events_.add(TransportFailed{State("Connected IPC transport was replaced"),
                                    "DesktopCoreTransportBinding::replace"});
    }
    _unbind();
    auto old = current_;
    return common::Start(CloseThen(std::move(old), [this, next] {
        current_ = next;
        _bind(current_);
    }));
}

Deferred<void> DesktopCoreTransportBinding::close() {
    if (!closeOperation_) {
        _unbind();
        closeOperation_ = common::Start(CloseThen(current_, [this] {
            events_.close();
            frames_.close();
        }));
    }
    return *closeOperation_;
}

}  // namespace app::core::desktop
