#include "core/engine/listener/tproxy/tproxy.h"

#include "core/engine/adapter/inbound/listen.h"

namespace core::tproxy {

const Error ErrNotSupported = errors::Sentinel("not supported on current platform");

std::string Listener::Address() const { return listener_ ? listener_->Addr()->String() : std::string(); }

Error Listener::Close() {
    closed_.store(true);
    return listener_ ? listener_->Close() : Error();
}

std::string UDPListener::Address() const {
    return packetConn_ ? packetConn_->LocalAddr()->String() : std::string();
}

Error UDPListener::Close() {
    closed_.store(true);
    return packetConn_ ? packetConn_->Close() : Error();
}

// The bind is tried first so that a taken address reports its own error.
Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr, std::vector<Addition>) {
    Result<net::ListenerPtr> socket =
        inbound::ListenConfig(0).Listen(runtime::Context::Background(), "tcp", addr);
    if (!socket) return socket.Err();
    (void)(*socket)->Close();
    return ErrNotSupported;
}

Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::TunnelPtr, std::vector<Addition>) {
    Result<net::PacketConnPtr> pc =
        inbound::ListenConfig(0).ListenPacket(runtime::Context::Background(), "udp", addr);
    if (!pc) return pc.Err();
    (void)(*pc)->Close();
    return ErrNotSupported;
}

}  // namespace core::tproxy
