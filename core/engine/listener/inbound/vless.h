#pragma once

// The VLESS inbound of the listeners section: its option record and the adapter that runs the
// VLESS server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/proxy_server.h"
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

struct VlessOption : ProxyServerOption {
    std::vector<VlessUser> Users;
    std::string Decryption;
    XHTTPConfig XHTTPOpt;
    bool AllowInsecure = false;
    friend bool operator==(const VlessOption&, const VlessOption&) = default;
};
// clang-format off
ZV_RECORD(VlessOption,
          ZV_EMBED(ProxyServerOption)
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(Decryption, "inbound:decryption,omitempty")
          ZV_FIELD(XHTTPOpt, "inbound:xhttp-config,omitempty")
          ZV_FIELD(AllowInsecure, "inbound:allow-insecure,omitempty"))
// clang-format on

class Vless final : public ProxyServerInbound<VlessOption, vlesslistener::VlessServer> {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option);
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace core::listenerinbound
