#include "core/engine/listener/inbound/base.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"

namespace core::listener::inbound {

Addition WithInName(std::string name) {
    return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}

Addition WithSpecialRules(std::string rules) {
    return [rules = std::move(rules)](constant::Metadata& m) { m.SpecialRules = rules; };
}

Addition WithSpecialProxy(std::string proxy) {
    return [proxy = std::move(proxy)](constant::Metadata& m) { m.SpecialProxy = proxy; };
}

std::vector<Addition> BaseOption::Additions() const {
    return {WithInName(NameStr), WithSpecialRules(SpecialRules), WithSpecialProxy(SpecialProxy)};
}

std::shared_ptr<constant::InboundListenConfig> BaseOption::ListenConfig() const {
    if (ListenConfigForAPI.config) return ListenConfigForAPI.config;
    return sslistener::NewPlainListenConfig();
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

config::AuthStorePtr GetAuthStore(const AuthUsers& users) {
    if (!users) return config::DefaultAuthStore();
    if (users->empty()) return config::NilAuthStore();
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(users->size());
    for (const AuthUser& u : *users) pairs.emplace_back(u.Username, u.Password);
    return config::NewAuthStore(config::NewAuthenticator(pairs));
}

Error JoinCloseErrors(std::vector<Error> errs) { return errors::Join(std::move(errs)); }

}  // namespace core::listener::inbound
