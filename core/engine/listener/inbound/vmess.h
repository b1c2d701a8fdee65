#pragma once

// The VMess inbound of the listeners section: its option record and the adapter that runs the
// VMess server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/proxy_server.h"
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

struct VmessOption : ProxyServerOption {
    std::vector<VmessUser> Users;
    TLSMirrorConfig TLSMirrorOpt;
    MekyaConfig MekyaOpt;
    MKCPConfig MKCPOpt;
    friend bool operator==(const VmessOption&, const VmessOption&) = default;
};
// clang-format off
ZV_RECORD(VmessOption,
          ZV_EMBED(ProxyServerOption)
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(TLSMirrorOpt, "inbound:tlsmirror-config,omitempty")
          ZV_FIELD(MekyaOpt, "inbound:mekya-config,omitempty")
          ZV_FIELD(MKCPOpt, "inbound:mkcp-config,omitempty"))
// clang-format on

class Vmess final : public ProxyServerInbound<VmessOption, vmesslistener::VmessServer> {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

}  // namespace core::listenerinbound
