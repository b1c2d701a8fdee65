#pragma once

// The Trojan inbound of the listeners section: its option record and the adapter that runs the
// Trojan server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/trojan/trojan.h"

namespace core::listenerinbound {

struct TrojanUserOption {
    std::string Username;
    std::string Password;
    friend bool operator==(const TrojanUserOption&, const TrojanUserOption&) = default;
};
ZV_RECORD(TrojanUserOption,
          ZV_FIELD(Username, "inbound:username,omitempty") ZV_FIELD(Password, "inbound:password"))

struct TrojanSSOption {
    bool Enabled = false;
    std::string Method;
    std::string Password;
    friend bool operator==(const TrojanSSOption&, const TrojanSSOption&) = default;
};
ZV_RECORD(TrojanSSOption,
          ZV_FIELD(Enabled, "inbound:enabled,omitempty") ZV_FIELD(Method, "inbound:method,omitempty")
              ZV_FIELD(Password, "inbound:password,omitempty"))

struct TrojanOption : BaseOption {
    std::vector<TrojanUserOption> Users;
    std::string WsPath;
    std::string GrpcServiceName;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    bool AllowInsecure = false;
    ShadowTLS ShadowTLSOpt;
    ResTLS ResTLSOpt;
    JLSConfig JLSOpt;
    RealityConfig RealityOpt;
    MuxOption MuxOpt;
    TrojanSSOption SSOption;
    friend bool operator==(const TrojanOption&, const TrojanOption&) = default;
};
// clang-format off
ZV_RECORD(TrojanOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(WsPath, "inbound:ws-path,omitempty")
          ZV_FIELD(GrpcServiceName, "inbound:grpc-service-name,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(AllowInsecure, "inbound:allow-insecure,omitempty")
          ZV_FIELD(ShadowTLSOpt, "inbound:shadow-tls,omitempty")
          ZV_FIELD(ResTLSOpt, "inbound:res-tls,omitempty")
          ZV_FIELD(JLSOpt, "inbound:jls-config,omitempty")
          ZV_FIELD(RealityOpt, "inbound:reality-config,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty")
          ZV_FIELD(SSOption, "inbound:ss-option,omitempty"))
// clang-format on

class Trojan final : public constant::InboundListener {
  public:
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const trojanlistener::TrojanServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);
    Base base_;
    std::shared_ptr<TrojanOption> option_;
    std::shared_ptr<OptionConfig<TrojanOption>> config_;
    trojanlistener::TrojanServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace core::listenerinbound
