#pragma once

// The AnyTLS inbound of the listeners section: its option record and the adapter that runs the
// AnyTLS server on the inbound's addresses.

#include <map>
#include <memory>
#include <string>

#include "core/engine/listener/anytls/anytls.h"
#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/inbound/proxy_server.h"

namespace core::listenerinbound {

struct AnyTLSOption : BaseOption {
    std::map<std::string, std::string> Users;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    ShadowTLS ShadowTLSOpt;
    ResTLS ResTLSOpt;
    JLSConfig JLSOpt;
    bool AllowInsecure = false;
    std::string PaddingScheme;
    friend bool operator==(const AnyTLSOption&, const AnyTLSOption&) = default;
};
// clang-format off
ZV_RECORD(AnyTLSOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(ShadowTLSOpt, "inbound:shadow-tls,omitempty")
          ZV_FIELD(ResTLSOpt, "inbound:res-tls,omitempty")
          ZV_FIELD(JLSOpt, "inbound:jls-config,omitempty")
          ZV_FIELD(AllowInsecure, "inbound:allow-insecure,omitempty")
          ZV_FIELD(PaddingScheme, "inbound:padding-scheme,omitempty"))
// clang-format on

class AnyTLS final : public constant::InboundListener {
  public:
    std::string Address() const override { return AddressOf(listener_.get()); }
    Error Close() override { return listener_ ? listener_->Close() : Error(); }
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const anytlslistener::AnyTLSServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);
    Base base_;
    std::shared_ptr<AnyTLSOption> option_;
    std::shared_ptr<OptionConfig<AnyTLSOption>> config_;
    anytlslistener::AnyTLSServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace core::listenerinbound
