#pragma once

// What the HTTP and SOCKS5 outbounds share: the TLS settings of a connection to the proxy, the two
// steps before their handshakes (the dial of the proxy, TLS over it) and the dial of a stream.

#include <memory>
#include <string>

#include "core/engine/adapter/outbound/base.h"

namespace core::stdtls {
struct Config;
}

namespace core::adapter::outbound {

using TLSConfigPtr = std::shared_ptr<const stdtls::Config>;

// The TLS keys of a proxy's option record.
struct proxyTLSSettings {
    bool SkipCertVerify = false;
    std::string ServerName;
    std::string Fingerprint;
    std::string NameCertVerify;
    std::string Certificate;
    std::string PrivateKey;
};

// A client configuration completed by the certificate store; its errors pass through unchanged.
Result<TLSConfigPtr> newProxyTLSConfig(const proxyTLSSettings& settings);

// Dials the proxy at addr: "%s connect error: %w" with addr on failure.
Task<Result<net::ConnPtr>> dialProxy(ContextPtr ctx, const constant::DialerPtr& dialer, std::string addr);

// TLS over conn when config is set, bounded by ctx; conn itself otherwise. Fails as "%s connect
// error: %w" with addr; the caller closes conn then.
Task<Result<net::ConnPtr>> proxyTLS(ContextPtr ctx, net::ConnPtr conn, TLSConfigPtr config, std::string addr);

template <class Option>
proxyTLSSettings tlsSettingsOf(const Option& o, std::string serverName) {
    return {.SkipCertVerify = o.SkipCertVerify,
            .ServerName = std::move(serverName),
            .Fingerprint = o.Fingerprint,
            .NameCertVerify = o.NameCertVerify,
            .Certificate = o.Certificate,
            .PrivateKey = o.PrivateKey};
}

// The base settings of a proxy at server:port (an IPv6 literal in brackets).
BaseSettings proxySettings(const std::string& name, AdapterType type, const BasicOption& option,
                           const std::string& server, int port, bool udp);

// The socket of an association with the proxy's own UDP port: the destination resolved (ResolveUDP),
// the proxy's address resolved, and a socket from the adapter's dialer that can send to it.
struct proxyUDPSocket {
    net::PacketConnPtr socket;
    net::AddrPtr server;
};
Task<Result<proxyUDPSocket>> listenProxyUDP(Base& adapter, ContextPtr ctx, MetadataPtr metadata);

// An outbound whose streams are a handshake over a connection to its proxy.
class streamProxy : public Base {
  public:
    streamProxy(Base base, std::string dialerProxy)
        : Base(std::move(base)), dialerProxy_(std::move(dialerProxy)) {}

    // The dial of the proxy, then StreamConnContext; the dialled connection is closed when that
    // fails.
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    // TLS when configured, then the proxy handshake, over a connection to the proxy; gives the
    // connection to use from then on.
    virtual Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                         MetadataPtr metadata) = 0;
    constant::ProxyInfo ProxyInfo() const override;

  private:
    std::string dialerProxy_;
};

// Closes conn unless released: the guard of a dialled connection while later steps may fail.
class closeOnFailure {
  public:
    explicit closeOnFailure(net::ConnPtr conn) : conn_(std::move(conn)) {}
    ~closeOnFailure() {
        if (conn_) (void)conn_->Close();
    }
    closeOnFailure(const closeOnFailure&) = delete;
    closeOnFailure& operator=(const closeOnFailure&) = delete;
    void Release() { conn_.reset(); }

  private:
    net::ConnPtr conn_;
};

}  // namespace core::adapter::outbound
