#include "core/engine/config/tun.h"

#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/config/record_json.h"

namespace core::config {

Tun parseTun(const RawTun& rawTun, const DNS& dns) {
    const netip::Prefix range = dns.FakeIPRange ? *dns.FakeIPRange : *netip::ParsePrefix("198.18.0.1/16");
    Tun tun;
    static_cast<RawTun&>(tun) = rawTun;
    tun.Inet4Address = std::vector<netip::Prefix>{netip::Prefix(range.Address(), 30)};
    return tun;
}

std::string MarshalTunJSON(const Tun& tun) {
    auto json = detail::toJson(tun);
    auto text = gofmt::MarshalJSON(json);
    return text ? *text : json.dump();
}

}  // namespace core::config
