#pragma once

// The VMess inbound of the listeners section: its option record and the adapter that runs the
// VMess server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/vmess/vmess.h"

namespace core::listenerinbound {

struct VmessUser {
    std::string Username;
    std::string UUID;
    int AlterID = 0;
    friend bool operator==(const VmessUser&, const VmessUser&) = default;
};
// clang-format off
ZV_RECORD(VmessUser,
          ZV_FIELD(Username, "inbound:username,omitempty")
          ZV_FIELD(UUID, "inbound:uuid")
          ZV_FIELD(AlterID, "inbound:alterId,omitempty"))
// clang-format on

struct VmessOption : BaseOption {
    std::vector<VmessUser> Users;
    std::string WsPath;
    std::string GrpcServiceName;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    ShadowTLS ShadowTLSOpt;
    ResTLS ResTLSOpt;
    JLSConfig JLSOpt;
    RealityConfig RealityOpt;
    TLSMirrorConfig TLSMirrorOpt;
    MekyaConfig MekyaOpt;
    MKCPConfig MKCPOpt;
    MuxOption MuxOpt;
    friend bool operator==(const VmessOption&, const VmessOption&) = default;
};
// clang-format off
ZV_RECORD(VmessOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(WsPath, "inbound:ws-path,omitempty")
          ZV_FIELD(GrpcServiceName, "inbound:grpc-service-name,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(ShadowTLSOpt, "inbound:shadow-tls,omitempty")
          ZV_FIELD(ResTLSOpt, "inbound:res-tls,omitempty")
          ZV_FIELD(JLSOpt, "inbound:jls-config,omitempty")
          ZV_FIELD(RealityOpt, "inbound:reality-config,omitempty")
          ZV_FIELD(TLSMirrorOpt, "inbound:tlsmirror-config,omitempty")
          ZV_FIELD(MekyaOpt, "inbound:mekya-config,omitempty")
          ZV_FIELD(MKCPOpt, "inbound:mkcp-config,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty"))
// clang-format on

class Vmess final : public constant::InboundListener {
  public:
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const vmesslistener::VmessServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);
    Base base_;
    std::shared_ptr<VmessOption> option_;
    std::shared_ptr<OptionConfig<VmessOption>> config_;
    vmesslistener::VmessServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

}  // namespace core::listenerinbound
