#pragma once

// The Trojan inbound of the listeners section: its option record and the adapter that runs the
// Trojan server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/proxy_server.h"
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

struct TrojanOption : ProxyServerOption {
    std::vector<TrojanUserOption> Users;
    bool AllowInsecure = false;
    TrojanSSOption SSOption;
    friend bool operator==(const TrojanOption&, const TrojanOption&) = default;
};
// clang-format off
ZV_RECORD(TrojanOption,
          ZV_EMBED(ProxyServerOption)
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(AllowInsecure, "inbound:allow-insecure,omitempty")
          ZV_FIELD(SSOption, "inbound:ss-option,omitempty"))
// clang-format on

class Trojan final : public ProxyServerInbound<TrojanOption, trojanlistener::TrojanServer> {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace core::listenerinbound
