/*
 * Opens the way to a proxy server, so that an outbound only adds its own handshake. A stream is
 * dialled through the adapter's dialer, handed to the subclass's StreamConnContext and wrapped
 * with the adapter as a constant::Conn; an implementation can call proxyTLS there with a config
 * from newProxyTLSConfig. Errors come back as Result values, and a connection dialled before a
 * failure is closed by a scope guard.
 */
#include "core/engine/adapter/outbound/proxy_stream.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"

namespace core::adapter::outbound {

Result<TLSConfigPtr> newProxyTLSConfig(const proxyTLSSettings& settings) {
    auto config = std::make_shared<stdtls::Config>();
    config->InsecureSkipVerify = settings.SkipCertVerify;
    config->ServerName = settings.ServerName;
    Result<std::shared_ptr<stdtls::Config>> done =
        ca::GetTLSConfig(ca::Option{.TLSConfig = std::move(config),
                                    .Fingerprint = settings.Fingerprint,
                                    .NameCertVerify = settings.NameCertVerify,
                                    .ZeroTrust = false,
                                    .Certificate = settings.Certificate,
                                    .PrivateKey = settings.PrivateKey});
    if (!done) return done.Err();
    return TLSConfigPtr(std::move(*done));
}

Task<Result<net::ConnPtr>> dialProxy(ContextPtr ctx, const constant::DialerPtr& dialer, std::string addr) {
    // A null ctx becomes the background one, which has no deadline, so such a dial is bounded only
    // by what the dialer itself imposes.
    if (!ctx) ctx = runtime::Context::Background();
    Result<net::ConnPtr> c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
    if (!c) co_return gofmt::Errorf("%s connect error: %w", addr, c.Err());
    co_return c;
}

Task<Result<net::ConnPtr>> proxyTLS(ContextPtr ctx, net::ConnPtr conn, TLSConfigPtr config,
                                    std::string addr) {
    if (!config) co_return conn;
    // conn is moved into the TLS client here, so after a failed handshake nothing in this function
    // closes it; the caller needs its own reference for that, as streamProxy::DialContext keeps in
    // its guard.
    stdtls::ConnPtr tlsConn = stdtls::Client(std::move(conn), std::move(config));
    if (Error err = co_await tlsConn->Handshake(std::move(ctx)))
        co_return gofmt::Errorf("%s connect error: %w", addr, err);
    co_return net::ConnPtr(std::move(tlsConn));
}

BaseSettings proxySettings(const std::string& name, AdapterType type, const BasicOption& option,
                           const std::string& server, int port, bool udp) {
    BaseSettings s = basicSettings(name, type, option);
    s.Addr = netip::JoinHostPort(server, std::to_string(port));
    s.UDP = udp;
    return s;
}

Task<Result<constant::ConnPtr>> streamProxy::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    // ctx is copied here and moved below: one deadline covers both the dial and the handshake.
    Result<net::ConnPtr> c = co_await dialProxy(ctx, BaseDialer(), Addr());
    if (!c) co_return c.Err();
    closeOnFailure guard(*c);
    Result<net::ConnPtr> s = co_await StreamConnContext(std::move(ctx), *c, std::move(metadata));
    if (!s) co_return s.Err();
    guard.Release();
    co_return NewConn(std::move(*s), *this);
}

Task<Result<proxyUDPSocket>> listenProxyUDP(Base& adapter, ContextPtr ctx, MetadataPtr metadata) {
    // The destination comes first, so a name that does not resolve ends the call before the
    // association's socket exists.
    if (Error err = co_await adapter.ResolveUDP(ctx, metadata)) co_return err;
    Result<net::AddrPtr> server =
        co_await resolveUDPAddr(ctx, "udp", adapter.Addr(), adapter.Settings().Prefer);
    if (!server) co_return server.Err();
    Result<net::PacketConnPtr> socket =
        co_await adapter.BaseDialer()->ListenPacket(std::move(ctx), "udp", "", *(*server)->AddrPort());
    if (!socket) co_return socket.Err();
    co_return proxyUDPSocket{std::move(*socket), std::move(*server)};
}

constant::ProxyInfo streamProxy::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = dialerProxy_;
    return info;
}

}  // namespace core::adapter::outbound
