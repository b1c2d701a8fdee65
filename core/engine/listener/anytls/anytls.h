#pragma once

// The AnyTLS inbound server: sockets secured by a certificate (or, with an explicit switch, none),
// each connection authenticated by the SHA-256 of a user's password in its first read, then run
// as an AnyTLS session whose streams go to the tunnel. A bad first read ends the connection
// without a byte back.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/proxyserver/proxyserver.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/transport/anytls/padding/padding.h"

namespace core::stdtls {
struct Config;
}
namespace core::anytls::session {
class Stream;
}

namespace core::anytlslistener {

using runtime::Task;
using sslistener::Addition;

// "not available yet": a camouflage mode this build lacks.
extern const Error ErrUnavailable;

struct AnyTLSServer : proxyserver::ServerOptions {
    std::map<std::string, std::string> Users;  // name to password
    bool AllowInsecure = false;
    std::string PaddingScheme;  // empty: the built-in scheme
    // The settings as JSON; passwords only as digests.
    std::string String() const;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
  public:
    std::vector<net::AddrPtr> AddrList() const override { return sockets_.AddrList(); }
    Error Close() override { return sockets_.Close(); }
    std::string Config() const override { return config_.String(); }
    // Serves one accepted connection (after its TLS) until its session ends; closes it.
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);
    const anytls::padding::SchemeRefPtr& Padding() const { return padding_; }

  private:
    friend Result<std::shared_ptr<Listener>> New(AnyTLSServer, std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    Task<void> serve(std::shared_ptr<Listener> keep, net::ConnPtr conn);
    // The target, the report to the client, then the tunnel.
    Task<void> serveStream(std::shared_ptr<anytls::session::Stream> stream, std::vector<Addition> additions);

    AnyTLSServer config_;
    proxyserver::Sockets sockets_;
    std::map<std::array<uint8_t, 32>, std::string> userMap_;
    std::shared_ptr<const stdtls::Config> tlsConfig_;  // null without a certificate
    anytls::padding::SchemeRefPtr padding_ = std::make_shared<anytls::padding::SchemeRef>();
    sing::ListenerHandlerPtr handler_;
    std::vector<Addition> additions_;
};

// Starts the server; on failure nothing it opened is left open. Fails with the certificate's
// errors, "security modes are mutually exclusive: ...", "incorrect padding scheme format" or
// "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config".
Result<std::shared_ptr<Listener>> New(AnyTLSServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions = {});

}  // namespace core::anytlslistener
