#pragma once

// The Hysteria 2 realm inbound of the listeners section: its option record and the adapter that
// runs the realm rendezvous server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/hysteria2_realm/realm.h"
#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/inbound/proxy_server.h"

namespace core::listenerinbound {

struct Hysteria2RealmServerOption : BaseOption {
    std::string Token;
    int64_t MaxRealms = 0;
    int64_t MaxRealmsPerIP = 0;
    std::string TrustedProxyHeader;
    std::string RealmNamePattern;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::vector<std::string> ALPN;
    friend bool operator==(const Hysteria2RealmServerOption&, const Hysteria2RealmServerOption&) = default;
};
// clang-format off
ZV_RECORD(Hysteria2RealmServerOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Token, "inbound:token,omitempty")
          ZV_FIELD(MaxRealms, "inbound:max-realms,omitempty")
          ZV_FIELD(MaxRealmsPerIP, "inbound:max-realms-per-ip,omitempty")
          ZV_FIELD(TrustedProxyHeader, "inbound:trusted-proxy-header,omitempty")
          ZV_FIELD(RealmNamePattern, "inbound:realm-name-pattern,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(ALPN, "inbound:alpn,omitempty"))
// clang-format on

// The record with the defaults the listener manager fills in before reading an entry.
Hysteria2RealmServerOption DefaultHysteria2RealmServerOption();

class Hysteria2Realm final
    : public ProxyServerInbound<Hysteria2RealmServerOption, hysteria2_realm::Hysteria2RealmServer> {
  public:
    // The realm server carries no traffic, so the tunnel is not used.
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<Hysteria2Realm>> NewHysteria2Realm(Hysteria2RealmServerOption option);
};

Result<std::shared_ptr<Hysteria2Realm>> NewHysteria2Realm(Hysteria2RealmServerOption option);

}  // namespace core::listenerinbound
