#include "core/engine/listener/jls/jls.h"

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"

namespace core::jlslistener {

using runtime::Task;

namespace {

// A connection that did not become a JLS stream is dropped here; the reason is a debug line (for a
// prober relayed to the site, "jls: connection relayed to fallback").
Task<Result<net::ConnPtr>> handshake(jls::ServerConfigPtr cfg, runtime::ContextPtr ctx, net::ConnPtr conn) {
    Result<net::ConnPtr> c = co_await jls::Server(std::move(ctx), std::move(conn), std::move(cfg));
    if (!c) log::Debugln("%s", c.Err());
    co_return c;
}

}  // namespace

Result<Builder> New(constant::TunnelPtr tunnel, const listenerconfig::JLSConfig& config) {
    std::vector<jls::User> users;
    if (config.Users) {
        for (const auto& u : *config.Users) users.push_back({u.Username, u.Password});
    }
    jls::DialFunc dial = [tunnel, proxy = config.Proxy](runtime::ContextPtr, std::string,
                                                        std::string address) -> Task<Result<net::ConnPtr>> {
        co_return inner::HandleTcp(tunnel, address, proxy);
    };
    Result<jls::ServerConfigPtr> c =
        jls::NewServerConfig(config.SNI, config.Dest, std::move(users), config.RateLimit, std::move(dial), config.ALPN);
    if (!c) return c.Err();
    Builder b;
    b.config_ = std::move(*c);
    return b;
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr listener) const {
    jls::ServerConfigPtr cfg = config_;
    auto run = [cfg](runtime::ContextPtr ctx, net::ConnPtr conn) { return handshake(cfg, ctx, conn); };
    return net::NewHandleContextListener(
        runtime::Context::Background(), std::move(listener), run,
        [](const std::string& what) { log::Errorln("jls server panic: %s\n%s", what, ""); });
}

}  // namespace core::jlslistener
