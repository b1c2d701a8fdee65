#include "core/engine/listener/shadowtls/shadowtls.h"

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"

namespace core::shadowtlslistener {

using runtime::Task;

namespace {

shadowtls::DialFunc dialThrough(constant::TunnelPtr tunnel, std::string proxy) {
    return [tunnel, proxy](runtime::ContextPtr, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        co_return inner::HandleTcp(tunnel, address, proxy);
    };
}

// A connection that did not become a ShadowTLS stream is dropped here; the reason is a debug line
// (for a prober relayed to the handshake server, "shadow-tls: connection relayed to fallback").
Task<Result<net::ConnPtr>> handshake(shadowtls::ServerConfigPtr cfg, runtime::ContextPtr ctx, net::ConnPtr conn) {
    Result<net::ConnPtr> c = co_await shadowtls::Server(std::move(ctx), std::move(conn), std::move(cfg));
    if (!c) log::Debugln("%s", c.Err());
    co_return c;
}

}  // namespace

Result<Builder> New(constant::TunnelPtr tunnel, const listenerconfig::ShadowTLS& config) {
    std::map<std::string, shadowtls::HandshakeConfig> names;
    if (config.Version > 1) {
        for (const auto& [name, h] : config.HandshakeForServerName)
            names[name] = shadowtls::HandshakeConfig{h.Dest, dialThrough(tunnel, h.Proxy)};
    }
    std::vector<shadowtls::User> users;
    if (config.Users) {
        for (const auto& u : *config.Users) users.push_back({u.Name, u.Password});
    }
    const int wildcard = config.WildcardSNI == "all" ? 2 : config.WildcardSNI == "authed" ? 1 : 0;
    shadowtls::HandshakeConfig def{config.Handshake.Dest, dialThrough(tunnel, config.Handshake.Proxy)};
    Result<shadowtls::ServerConfigPtr> c = shadowtls::NewServerConfig(
        config.Version, config.Password, std::move(users), std::move(def), std::move(names), config.StrictMode, wildcard);
    if (!c) return c.Err();
    Builder b;
    b.config_ = std::move(*c);
    return b;
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr listener) const {
    shadowtls::ServerConfigPtr cfg = config_;
    auto run = [cfg](runtime::ContextPtr ctx, net::ConnPtr conn) { return handshake(cfg, ctx, conn); };
    return net::NewHandleContextListener(
        runtime::Context::Background(), std::move(listener), run,
        [](const std::string& what) { log::Errorln("shadowtls server panic: %s\n%s", what, ""); });
}

}  // namespace core::shadowtlslistener
