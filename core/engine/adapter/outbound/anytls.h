#pragma once

// The AnyTLS outbound: proxied connections as streams of padded sessions over TLS to the server,
// idle sessions kept for the next connection; UDP as UDP over TCP (version 2) on such a stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"

namespace core::anytls {
class Client;
}

namespace core::adapter::outbound {

struct AnyTLSOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Password;
    std::optional<std::vector<std::string>> ALPN;
    std::string SNI;
    core::outbound::ECHOptions ECHOpts;
    core::outbound::ShadowTLSOptions ShadowTLSOpts;
    core::outbound::RestlsOptions RestlsOpts;
    core::outbound::JLSOptions JLSOpts;
    std::string ClientFingerprint;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    bool UDP = false;
    std::string ClientMetadata;
    int IdleSessionCheckInterval = 0;  // seconds
    int IdleSessionTimeout = 0;        // seconds
    int MinIdleSession = 0;
    bool DisableReuse = false;
};
// clang-format off
ZV_RECORD(AnyTLSOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Password, "proxy:password")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(ShadowTLSOpts, "proxy:shadow-tls-opts,omitempty")
          ZV_FIELD(RestlsOpts, "proxy:restls-opts,omitempty")
          ZV_FIELD(JLSOpts, "proxy:jls-opts,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(ClientMetadata, "proxy:client-metadata,omitempty")
          ZV_FIELD(IdleSessionCheckInterval, "proxy:idle-session-check-interval,omitempty")
          ZV_FIELD(IdleSessionTimeout, "proxy:idle-session-timeout,omitempty")
          ZV_FIELD(MinIdleSession, "proxy:min-idle-session,omitempty")
          ZV_FIELD(DisableReuse, "proxy:disable-reuse,omitempty"))
// clang-format on

class AnyTLS final : public Base {
  public:
    AnyTLS(Base base, AnyTLSOption option);
    ~AnyTLS() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    // Closes every session.
    Error Close() override;
    const AnyTLSOption& Option() const { return option_; }
    const std::shared_ptr<anytls::Client>& Client() const { return client_; }

  private:
    AnyTLSOption option_;
    std::shared_ptr<anytls::Client> client_;
    friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);
};

// Fails with the block parsers' messages or "security modes are mutually exclusive: ...".
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace core::adapter::outbound
