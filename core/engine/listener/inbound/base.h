#pragma once

// What every configured inbound shares: the option keys common to all kinds (`BaseOption`), the
// part built from them (`Base`: name, listen address, ports, the connection additions and how the
// sockets are opened), and the user store of an inbound's `users` list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/config/config.h"

namespace core::listenerinbound {

using inbound::Addition;

// A listen configuration supplied by the control API in place of the option's routing mark. Only
// its presence takes part in comparisons.
struct ListenConfigSlot {
    std::shared_ptr<constant::InboundListenConfig> config;
    friend bool operator==(const ListenConfigSlot& a, const ListenConfigSlot& b) {
        return bool(a.config) == bool(b.config);
    }
};

// The keys every kind's option record starts with.
struct BaseOption {
    std::string NameStr;
    std::string Listen;
    std::string Port;
    std::string SpecialRules;
    std::string SpecialProxy;
    int RoutingMark = 0;
    ListenConfigSlot ListenConfigForAPI;  // never decoded

    std::string Name() const { return NameStr; }
    // Name, special rules, special proxy, in that order.
    std::vector<Addition> Additions() const;
    // The control API's configuration when set, else plain sockets with the routing mark.
    std::shared_ptr<constant::InboundListenConfig> ListenConfig() const;
    friend bool operator==(const BaseOption&, const BaseOption&) = default;
};
ZV_RECORD(BaseOption,
          ZV_FIELD(NameStr, "inbound:name") ZV_FIELD(Listen, "inbound:listen,omitempty")
              ZV_FIELD(Port, "inbound:port,omitempty") ZV_FIELD(SpecialRules, "inbound:rule,omitempty")
                  ZV_FIELD(SpecialProxy, "inbound:proxy,omitempty")
                      ZV_FIELD(RoutingMark, "inbound:routing-mark,omitempty"))

// A kind's whole option record as an inbound configuration: equal exactly when every field is.
template <class Option>
class OptionConfig : public constant::InboundConfig {
  public:
    explicit OptionConfig(std::shared_ptr<Option> option) : option_(std::move(option)) {}
    bool Equal(const constant::InboundConfig& other) const override {
        auto* o = dynamic_cast<const OptionConfig<Option>*>(&other);
        return o && *o->option_ == *option_;
    }
    std::string Name() const override { return option_->Name(); }
    const Option& Get() const { return *option_; }

  private:
    std::shared_ptr<Option> option_;
};

// The part of every inbound built from its BaseOption.
class Base {
  public:
    // Fills an empty listen address with "0.0.0.0" in the option itself, so that comparisons see it.
    static Result<Base> New(BaseOption& option);

    const std::string& Name() const { return name_; }
    // One "ip:port" per port (IPv6 in brackets), joined by ","; "ip:0" without ports.
    std::string RawAddress() const;
    // RawAddress split at ",".
    std::vector<std::string> RawAddresses() const;
    const netip::Addr& ListenAddr() const { return listenAddr_; }
    const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

  private:
    std::string name_;
    std::string specialRules_;
    netip::Addr listenAddr_;
    utils::IntRanges<uint16_t> ports_;
};

struct AuthUser {
    std::string Username, Password;
    friend bool operator==(const AuthUser&, const AuthUser&) = default;
};
ZV_RECORD(AuthUser, ZV_FIELD(Username, "inbound:username") ZV_FIELD(Password, "inbound:password"))
// Absent (no `users` key) and empty are different: the first follows the global users, the second
// asks for no authentication.
using AuthUsers = std::optional<std::vector<AuthUser>>;
listenerauth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// Joins the errors of closing several sockets, one per line.
Error JoinCloseErrors(std::vector<Error> errs);

}  // namespace core::listenerinbound
