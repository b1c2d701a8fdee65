#include "core/engine/listener/inbound/base.h"

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::listenerinbound {

std::vector<Addition> BaseOption::Additions() const {
    return {inbound::WithInName(NameStr), inbound::WithSpecialRules(SpecialRules),
            inbound::WithSpecialProxy(SpecialProxy)};
}

std::shared_ptr<constant::InboundListenConfig> BaseOption::ListenConfig() const {
    if (ListenConfigForAPI.config) return ListenConfigForAPI.config;
    return inbound::NewListenConfig(RoutingMark);
}

Result<Base> Base::New(BaseOption& option) {
    if (option.Listen.empty()) option.Listen = "0.0.0.0";
    Result<netip::Addr> addr = netip::ParseAddr(option.Listen);
    if (!addr) return addr.Err();
    Result<utils::IntRanges<uint16_t>> ports = utils::NewUnsignedRanges<uint16_t>(option.Port);
    if (!ports) return ports.Err();
    Base b;
    b.name_ = option.NameStr;
    b.specialRules_ = option.SpecialRules;
    b.listenAddr_ = *addr;
    b.ports_ = std::move(*ports);
    return b;
}

std::vector<std::string> Base::RawAddresses() const {
    std::string host = listenAddr_.String();
    std::vector<std::string> out;
    ports_.Range([&](uint16_t port) {
        out.push_back(netip::JoinHostPort(host, std::to_string(port)));
        return true;
    });
    if (out.empty()) out.push_back(netip::JoinHostPort(host, "0"));
    return out;
}

std::string Base::RawAddress() const {
    std::string out;
    for (const std::string& a : RawAddresses()) {
        if (!out.empty()) out += ',';
        out += a;
    }
    return out;
}

listenerauth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
    if (!users) return listenerauth::Default();
    if (users->empty()) return listenerauth::Nil();
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(users->size());
    for (const AuthUser& u : *users) pairs.emplace_back(u.Username, u.Password);
    return listenerauth::NewAuthStore(listenerconfig::NewAuthenticator(pairs));
}

Error JoinCloseErrors(std::vector<Error> errs) { return errors::Join(std::move(errs)); }

}  // namespace core::listenerinbound
