#pragma once

// The VMess inbound server: plain TCP, a certificate's TLS or REALITY in front, optionally a
// WebSocket path, and the VMess service behind (users by UUID and alter id, the AEAD and legacy
// headers, replay and time-window checks). Decoded streams and datagrams (one destination, the
// per-datagram address form, XUDP) go to the tunnel through the protocol bridge. A request that
// fails authentication or decoding ends its connection without a word.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/proxyserver/proxyserver.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/transport/vmess/vmess.h"

namespace core::stdtls {
struct Config;
}

namespace core::vmesslistener {

using runtime::Task;
using Addition = sing::Addition;

// "not available yet": a transport or security layer that this build lacks.
extern const Error ErrUnavailable;

struct VmessUser {
    std::string Username;
    std::string UUID;  // a secret: Config() carries only its digest
    int AlterID = 0;
};

struct VmessServer : proxyserver::ServerOptions {
    std::vector<VmessUser> Users;
    // TLSMirror is on with a primary key; Mekya and mKCP with `enable`.
    listenerconfig::TLSMirrorConfig TLSMirrorConfig;
    listenerconfig::MekyaConfig MekyaConfig;
    listenerconfig::MKCPConfig MKCPConfig;
    listenerconfig::MuxOption MuxOption;
    // The settings as JSON; secrets (user ids, keys) only as digests, so that a change still shows.
    std::string String() const;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
  public:
    std::vector<net::AddrPtr> AddrList() const override { return sockets_.AddrList(); }
    Error Close() override { return sockets_.Close(); }
    std::string Config() const override { return config_.String(); }
    // Serves one stream after its security layer; closes it on every way out.
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);

  private:
    friend Result<std::shared_ptr<Listener>> New(VmessServer, std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    Task<void> serve(std::shared_ptr<Listener> keep, net::ConnPtr conn);

    VmessServer config_;
    proxyserver::Sockets sockets_;
    vmess::ServicePtr service_;
    sing::ListenerHandlerPtr handler_;
    std::shared_ptr<const stdtls::Config> tlsConfig_;  // null without a certificate
    std::vector<Addition> additions_;
};

// A VMess URL's parts (the single-port server of the general settings): host and port, user name
// and password, the two empty when it has no user part.
struct VmessURL {
    std::string addr, username, password;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

// Starts the server; on failure nothing it opened is left open. Fails with "client-auth requires
// certificate", "security modes are mutually exclusive: ...", "invalid uuid: <user>", or, for the
// layers this build lacks, an error wrapping ErrUnavailable.
Result<std::shared_ptr<Listener>> New(VmessServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions = {});

}  // namespace core::vmesslistener
