#pragma once

// The VLESS inbound server: sockets secured by a certificate or REALITY (or none, by an explicit
// switch), optionally inside a WebSocket, gRPC or XHTTP, and the VLESS service behind: users by UUID with
// their flows, TCP streams, UDP associations and XUDP sessions handed to the tunnel through the
// protocol bridge. A request that fails ends its connection without a word.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/proxyserver/proxyserver.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/transport/vless/vless.h"

namespace core::stdtls {
struct Config;
}
namespace core::http2 {
class Stream;
}

namespace core::encryption {
class ServerInstance;
}
namespace core::xhttp {
class ServerHandler;
}

namespace core::vlesslistener {

using runtime::Task;
using Addition = sing::Addition;

// "not available yet": a transport, flow or layer that this build lacks.
extern const Error ErrUnavailable;

struct VlessUser {
    std::string Username;
    std::string UUID;  // a secret: Config() carries only its digest
    std::string Flow;
};

struct VlessServer : proxyserver::ServerOptions {
    std::vector<VlessUser> Users;
    std::string Decryption;
    listenerconfig::XHTTPConfig XHTTPConfig;  // on when any of its path, host and mode is set
    bool AllowInsecure = false;
    listenerconfig::MuxOption MuxOption;
    bool XHTTPOn() const {
        return !XHTTPConfig.Path.empty() || !XHTTPConfig.Host.empty() || !XHTTPConfig.Mode.empty();
    }
    // The settings as JSON; secrets (user ids, keys) only as digests, so that a change still shows.
    std::string String() const;
};

// The server side of the request: the user table and what follows a request.
class Service {
  public:
    explicit Service(sing::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}
    // Replaces the user table; the lists are parallel. A text that is no UUID names the
    // version-5 UUID of itself.
    void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                     const std::vector<std::string>& flows);
    // Reads the request on conn and serves it until the handler is done. On an error the stream
    // is the caller's to close; nothing was answered.
    Task<Error> NewConnection(std::vector<Addition> additions, net::ConnPtr conn);

  private:
    sing::ListenerHandlerPtr handler_;
    std::map<vless::UUIDBytes, std::string> userMap_;
    std::map<std::string, std::string> userFlow_;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
  public:
    std::vector<net::AddrPtr> AddrList() const override { return sockets_.AddrList(); }
    Error Close() override;
    std::string Config() const override { return config_.String(); }
    // Serves one stream after its security layer and transport; closes it on every way out.
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);

  private:
    friend Result<std::shared_ptr<Listener>> New(VlessServer, std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    Task<void> serve(std::shared_ptr<Listener> keep, net::ConnPtr conn);

    VlessServer config_;
    proxyserver::Sockets sockets_;
    std::shared_ptr<Service> service_;
    std::shared_ptr<const stdtls::Config> tlsConfig_;  // null without a certificate
    std::vector<Addition> additions_;
    std::function<Task<void>(std::shared_ptr<http2::Stream>)> grpcHandler_;  // set with a gRPC service name
    std::shared_ptr<encryption::ServerInstance> decryption_;  // null without the encryption layer
    std::shared_ptr<xhttp::ServerHandler> xhttpHandler_;      // set with `xhttp-config`
};

// Starts the server; on failure nothing it opened is left open. Fails with "client-auth requires
// certificate", "security modes are mutually exclusive: ...", "disallow using Vless without any
// certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config", or, for the layers
// this build lacks, an error wrapping ErrUnavailable.
Result<std::shared_ptr<Listener>> New(VlessServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions = {});

}  // namespace core::vlesslistener
