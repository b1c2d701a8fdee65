#pragma once

// The VLESS inbound of the listeners section: its option record and the adapter that runs the
// VLESS server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/vless/vless.h"

namespace core::listenerinbound {

struct VlessUser {
    std::string Username;
    std::string UUID;
    std::string Flow;
    friend bool operator==(const VlessUser&, const VlessUser&) = default;
};
// clang-format off
ZV_RECORD(VlessUser,
          ZV_FIELD(Username, "inbound:username,omitempty")
          ZV_FIELD(UUID, "inbound:uuid")
          ZV_FIELD(Flow, "inbound:flow,omitempty"))
// clang-format on

struct VlessOption : BaseOption {
    std::vector<VlessUser> Users;
    std::string Decryption;
    std::string WsPath;
    XHTTPConfig XHTTPOpt;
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
    friend bool operator==(const VlessOption&, const VlessOption&) = default;
};
// clang-format off
ZV_RECORD(VlessOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(Decryption, "inbound:decryption,omitempty")
          ZV_FIELD(WsPath, "inbound:ws-path,omitempty")
          ZV_FIELD(XHTTPOpt, "inbound:xhttp-config,omitempty")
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
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty"))
// clang-format on

class Vless final : public constant::InboundListener {
  public:
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const vlesslistener::VlessServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option);
    Base base_;
    std::shared_ptr<VlessOption> option_;
    std::shared_ptr<OptionConfig<VlessOption>> config_;
    vlesslistener::VlessServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace core::listenerinbound
