#pragma once

// The SOCKS5 outbound: streams through CONNECT and, when enabled, datagrams through a UDP
// ASSOCIATE relay, optionally inside TLS (the server name is always the server).

#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/proxy_stream.h"

namespace core::adapter::outbound {

struct Socks5Option : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string UserName;
    std::string Password;
    bool TLS = false;
    bool UDP = false;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
};
// clang-format off
ZV_RECORD(Socks5Option,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(UserName, "proxy:username,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty"))
// clang-format on

class Socks5 final : public streamProxy {
  public:
    Socks5(Base base, Socks5Option option, TLSConfigPtr tlsConfig);

    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                 MetadataPtr metadata) override;
    // One UDP association; closing the packet connection, or the proxy ending the association's
    // TCP connection, ends both its sockets.
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

  private:
    Socks5Option option_;
    std::string user_, pass_;
    bool tls_;
    bool skipCertVerify_;
    TLSConfigPtr tlsConfig_;  // null without TLS
};

// Fails only with the TLS configuration's error.
Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

}  // namespace core::adapter::outbound
