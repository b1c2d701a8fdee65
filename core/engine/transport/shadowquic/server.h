#pragma once

// The ShadowQuic server on one UDP socket: a connection's hello proves its user through JLS (one
// that proves nobody gets no answer and goes to TLS.refusedClient, the fallback), then every
// stream it opens is read as a request: TCP targets go to the TCP handler, UDP associations'
// packets to the UDP handler.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/shadowquic/extension.h"
#include "core/engine/transport/shadowquic/udp.h"

namespace core::shadowquic {

struct ServerUser {
    std::string Username;
    std::string Password;
};

struct ServerOption {
    // The certificate (PEM), the ALPN list and refusedClient; New puts the JLS check of Users in.
    quic::TlsConfig TLS;
    quic::Config QUIC;
    std::vector<ServerUser> Users;
    // A proxied stream to target, for user.
    std::function<void(net::ConnPtr stream, socks5::Addr target, std::string user)> HandleTcpFn;
    // One UDP packet to target; its WriteBack answers on its association.
    std::function<void(socks5::Addr target, constant::UDPPacketPtr packet, std::string user)> HandleUdpFn;
    // The server's rates for the Brutal negotiation, bytes per second.
    uint64_t SendBPS = 0, ReceiveBPS = 0;
    bool IgnoreClientBandwidth = false;
    // What a negotiation decided for a connection.
    std::function<void(quic::Connection&, const BrutalChoice&)> Congestion;
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Serves on pc, which the server owns from now on.
    static Result<std::shared_ptr<Server>> New(ServerOption option, net::PacketConnPtr pc);
    // Accepts until closed.
    Task<void> Serve();
    // Closes the QUIC listener and its connections; the socket is closed when it returns.
    void CloseAll();
    net::AddrPtr Addr() const { return listener_->Addr(); }

  private:
    Server() = default;
    static Task<void> handleConnection(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn);
    static Task<void> handleStream(std::shared_ptr<const ServerOption> option, connStatePtr state,
                                   quic::StreamPtr stream, std::string user);
    static Task<void> handleExtension(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                      quic::StreamPtr stream);
    std::shared_ptr<const ServerOption> option_;
    quic::ListenerPtr listener_;
};

// What a connection may take to end its handshake before it is closed.
constexpr auto AuthTimeout = std::chrono::seconds(10);

}  // namespace core::shadowquic
