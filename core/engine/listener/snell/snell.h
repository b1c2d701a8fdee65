#pragma once

// The Snell inbound server: one or more TCP addresses, optionally behind simple-obfs, the Snell
// stream of the configured version, then the request protocol served here: ping, connect (once or
// on a reusable connection) and UDP relay. Bad requests end the connection without a reply.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/proxyserver/proxyserver.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"

namespace core::snell {
class Conn;
}

namespace core::snelllistener {

using runtime::Task;
using sslistener::Addition;

struct SnellServer {
    std::string Listen;  // host:port texts joined by ","
    std::string Psk;     // a secret: Config() shows its digest
    int Version = 0;
    bool UDP = false;
    std::string ObfsMode;
    std::string ObfsHost;
    bool ShadowTLS = false, ResTLS = false, JLS = false;  // their `enable` switches
    // The settings as JSON, the key as its digest.
    std::string String() const;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
  public:
    std::vector<net::AddrPtr> AddrList() const override { return sockets_.AddrList(); }
    Error Close() override { return sockets_.Close(); }
    std::string Config() const override { return config_.String(); }
    // Serves one accepted connection's requests; closes it on every way out.
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);
    // The requests of a Snell stream that is already decrypted, one after another while they allow.
    Task<void> ServeStream(std::shared_ptr<snell::Conn> stream, const std::vector<Addition>& additions);

  private:
    friend Result<std::shared_ptr<Listener>> New(SnellServer, std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    // One request; true when the connection may carry another one.
    Task<bool> handleRequest(const std::shared_ptr<snell::Conn>& stream,
                             const std::vector<Addition>& additions);
    Task<void> handleUDP(std::shared_ptr<snell::Conn> stream, const std::vector<Addition>& additions);

    SnellServer config_;
    proxyserver::Sockets sockets_;
    constant::TunnelPtr tunnel_;
    std::vector<Addition> additions_;
    std::vector<uint8_t> psk_;
};

// Fails with "snell inbound version %d is not supported", "snell inbound requires psk", "snell
// inbound obfs mode error: %s", "security modes are mutually exclusive: ..." or the listen error.
Result<std::shared_ptr<Listener>> New(SnellServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions);

}  // namespace core::snelllistener
