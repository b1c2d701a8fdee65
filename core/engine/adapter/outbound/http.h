#pragma once

// The HTTP proxy outbound: every stream is an HTTP CONNECT tunnel through the proxy, optionally
// inside TLS. Streams only; UDP keeps the base's refusal.

#include <map>
#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/proxy_stream.h"

namespace core::adapter::outbound {

struct HttpOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string UserName;
    std::string Password;
    bool TLS = false;
    std::string SNI;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::map<std::string, std::string> Headers;
};
// clang-format off
ZV_RECORD(HttpOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(UserName, "proxy:username,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(Headers, "proxy:headers,omitempty"))
// clang-format on

// The CONNECT response head may not outgrow this; a longer one fails the handshake.
inline constexpr size_t kMaxConnectResponseHead = 64 * 1024;

class Http final : public streamProxy {
  public:
    Http(Base base, HttpOption option, TLSConfigPtr tlsConfig);

    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                 MetadataPtr metadata) override;

  private:
    Task<Result<net::ConnPtr>> shakeHandContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);

    std::string user_, pass_;
    TLSConfigPtr tlsConfig_;  // null without TLS
    HttpOption option_;
};

// Fails only with the TLS configuration's error.
Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace core::adapter::outbound
