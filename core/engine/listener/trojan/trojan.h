#pragma once

// The Trojan inbound server: sockets secured by a certificate or REALITY (or, with an explicit
// switch or the Shadowsocks layer, none), optionally inside a WebSocket, clients authenticated by the key of
// a user's password, their streams and UDP associations handed to the tunnel. A bad key ends the connection
// without a word.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/proxyserver/proxyserver.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/transport/trojan/trojan.h"

namespace core::stdtls {
struct Config;
}
namespace core::http2 {
class Stream;
}

namespace core::trojanlistener {

using runtime::Task;
using sslistener::Addition;

// "not available yet": a transport or security layer that this build lacks.
extern const Error ErrUnavailable;

struct TrojanUser {
    std::string Username;
    std::string Password;  // a secret: Config() carries only its digest
};

struct ShadowsocksOption {
    bool Enabled = false;
    std::string Method;
    std::string Password;
};

struct TrojanServer : proxyserver::ServerOptions {
    std::vector<TrojanUser> Users;
    bool AllowInsecure = false;
    ShadowsocksOption SSOption;
    listenerconfig::MuxOption MuxOption;
    // The settings as JSON; passwords and keys only as digests, so that a change still shows.
    std::string String() const;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
  public:
    std::vector<net::AddrPtr> AddrList() const override { return sockets_.AddrList(); }
    Error Close() override { return sockets_.Close(); }
    std::string Config() const override { return config_.String(); }
    // Serves one accepted stream (after its security layer); closes it on every way out.
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);

  private:
    friend Result<std::shared_ptr<Listener>> New(TrojanServer, std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    Task<void> serve(std::shared_ptr<Listener> keep, net::ConnPtr conn);
    // One request; inside a multiplexed session's stream (muxed) it has no line end, and a
    // further multiplexing request ends it.
    Task<void> serveRequest(net::ConnPtr conn, std::vector<Addition> additions, bool muxed);
    // Serves the stream multiplexer's session that a 0x7f request opened, each stream a request.
    Task<void> serveMux(net::ConnPtr conn, std::vector<Addition> additions);

    TrojanServer config_;
    proxyserver::Sockets sockets_;
    std::map<trojan::KeyBytes, std::string> keys_;
    shadowsocks::CipherPtr pickCipher_;
    std::shared_ptr<const stdtls::Config> tlsConfig_;  // null without a certificate
    constant::TunnelPtr tunnel_;
    sing::ListenerHandlerPtr handler_;  // streams go through it, so that its magic destinations work
    std::vector<Addition> additions_;
    std::function<Task<void>(std::shared_ptr<http2::Stream>)> grpcHandler_;  // set with a gRPC service name
};

// Starts the server; on failure nothing it opened is left open.
Result<std::shared_ptr<Listener>> New(TrojanServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions = {});

}  // namespace core::trojanlistener
