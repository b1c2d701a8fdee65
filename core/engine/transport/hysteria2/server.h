#pragma once

// The Hysteria 2 server on one UDP socket: QUIC with HTTP/3, where a POST to https://hysteria/auth
// with a known password authenticates the connection and every other request (and every failed
// authentication) goes to the masquerade handler; an authenticated connection's TCP requests and
// UDP messages go to the handlers.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/http3/http3.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/hysteria2/client.h"
#include "core/engine/transport/hysteria2/protocol.h"

namespace core::hysteria2 {

struct ServerConfig {
    quic::TlsConfig TLS;
    quic::Config QUIC;
    // The user name an authentication string belongs to; none refuses it.
    std::function<std::optional<std::string>(const std::string& auth)> Authenticate;
    uint64_t MaxTx = 0;  // the largest rate sent to one client; 0: unlimited
    uint64_t MaxRx = 0;  // the largest rate taken from one client, announced; 0: unlimited
    bool IgnoreClientBandwidth = false;
    bool DisableUDP = false;
    size_t UDPMTU = 1197;
    // What requests other than a successful authentication get; none: 404.
    http3::Handler Masquerade;
    // A proxied stream to target ("host:port"), for user.
    std::function<void(net::ConnPtr stream, std::string target, std::string user)> TCPHandler;
    // One UDP packet to target; its WriteBack answers on its session.
    std::function<void(constant::UDPPacketPtr packet, std::string target, std::string user)> UDPHandler;
    // The sending rate an authenticated connection got; again with none when it has ended.
    std::function<void(quic::Connection&, const CongestionInfo&)> Congestion;
    // Logs a refused connection ("process connection from %s: BBR disabled by server").
    std::function<void(const std::string&)> Log;
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Serves on pc, which the server owns from now on.
    static Result<std::shared_ptr<Server>> New(ServerConfig config, net::PacketConnPtr pc);
    // Accepts until closed.
    Task<void> Serve();
    // Closes the QUIC listener and its connections; the socket is closed when it returns.
    void CloseAll();
    net::AddrPtr Addr() const { return listener_->Addr(); }

  private:
    Server() = default;
    std::shared_ptr<const ServerConfig> config_;
    quic::ListenerPtr listener_;
};

// The sessions one connection may hold at once; messages of further sessions are dropped.
constexpr size_t MaxUDPSessions = 4096;

}  // namespace core::hysteria2
