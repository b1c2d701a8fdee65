#pragma once

// The GOST relay outbound: streams and, with `udp`, datagram associations through a relay server,
// each on a connection of its own (optionally TLS, optionally one smux stream).

#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/transport/gost/gost.h"

namespace core::adapter::outbound {

struct GostRelayOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    bool Forward = false;
    bool UDP = false;
    bool TLS = false;
    bool Mux = false;
    std::string SNI;
    std::string Username;
    std::string Password;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientFingerprint;
};
// clang-format off
ZV_RECORD(GostRelayOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Forward, "proxy:forward,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(Mux, "proxy:mux,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(Username, "proxy:username,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty"))
// clang-format on

class GostRelay final : public Base {
  public:
    GostRelay(Base base, GostRelayOption option);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    // Bound to the destination's address: the relay carries one target per association.
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    constant::ProxyInfo ProxyInfo() const override;

  private:
    GostRelayOption option_;
    constant::DialerPtr relay_;
};

// "gost-relay <name> requires a valid server and port" for an empty server or a port outside 1 to
// 65535.
Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option);

}  // namespace core::adapter::outbound
