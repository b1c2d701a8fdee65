#include "core/engine/config/tun.h"

#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/config/record_json.h"

namespace core::config {

Tun parseTun(const RawTun& rawTun, const DNS& dns) {
    const netip::Prefix range = dns.FakeIPRange ? *dns.FakeIPRange : *netip::ParsePrefix("198.18.0.1/16");
    Tun tun;
    tun.Enable = rawTun.Enable;
    tun.Device = rawTun.Device;
    tun.Stack = rawTun.Stack;
    tun.DNSHijack = rawTun.DNSHijack;
    tun.AutoRoute = rawTun.AutoRoute;
    tun.AutoDetectInterface = rawTun.AutoDetectInterface;
    tun.MTU = rawTun.MTU;
    tun.GSO = rawTun.GSO;
    tun.GSOMaxSize = rawTun.GSOMaxSize;
    tun.Inet6Address = rawTun.Inet6Address;
    tun.IPRoute2TableIndex = rawTun.IPRoute2TableIndex;
    tun.IPRoute2RuleIndex = rawTun.IPRoute2RuleIndex;
    tun.AutoRedirect = rawTun.AutoRedirect;
    tun.AutoRedirectInputMark = rawTun.AutoRedirectInputMark;
    tun.AutoRedirectOutputMark = rawTun.AutoRedirectOutputMark;
    tun.AutoRedirectIPRoute2FallbackRuleIndex = rawTun.AutoRedirectIPRoute2FallbackRuleIndex;
    tun.LoopbackAddress = rawTun.LoopbackAddress;
    tun.StrictRoute = rawTun.StrictRoute;
    tun.RouteAddress = rawTun.RouteAddress;
    tun.RouteAddressSet = rawTun.RouteAddressSet;
    tun.RouteExcludeAddress = rawTun.RouteExcludeAddress;
    tun.RouteExcludeAddressSet = rawTun.RouteExcludeAddressSet;
    tun.IncludeInterface = rawTun.IncludeInterface;
    tun.ExcludeInterface = rawTun.ExcludeInterface;
    tun.IncludeUID = rawTun.IncludeUID;
    tun.IncludeUIDRange = rawTun.IncludeUIDRange;
    tun.ExcludeUID = rawTun.ExcludeUID;
    tun.ExcludeUIDRange = rawTun.ExcludeUIDRange;
    tun.ExcludeSrcPort = rawTun.ExcludeSrcPort;
    tun.ExcludeSrcPortRange = rawTun.ExcludeSrcPortRange;
    tun.ExcludeDstPort = rawTun.ExcludeDstPort;
    tun.ExcludeDstPortRange = rawTun.ExcludeDstPortRange;
    tun.IncludeAndroidUser = rawTun.IncludeAndroidUser;
    tun.IncludePackage = rawTun.IncludePackage;
    tun.ExcludePackage = rawTun.ExcludePackage;
    tun.IncludeMACAddress = rawTun.IncludeMACAddress;
    tun.ExcludeMACAddress = rawTun.ExcludeMACAddress;
    tun.EndpointIndependentNat = rawTun.EndpointIndependentNat;
    tun.UDPTimeout = rawTun.UDPTimeout;
    tun.ICMPTimeout = rawTun.ICMPTimeout;
    tun.DisableICMPForwarding = rawTun.DisableICMPForwarding;
    tun.FileDescriptor = rawTun.FileDescriptor;
    tun.Inet4RouteAddress = rawTun.Inet4RouteAddress;
    tun.Inet6RouteAddress = rawTun.Inet6RouteAddress;
    tun.Inet4RouteExcludeAddress = rawTun.Inet4RouteExcludeAddress;
    tun.Inet6RouteExcludeAddress = rawTun.Inet6RouteExcludeAddress;
    tun.RecvMsgX = rawTun.RecvMsgX;
    tun.SendMsgX = rawTun.SendMsgX;
    tun.Inet4Address = std::vector<netip::Prefix>{netip::Prefix(range.Address(), 30)};
    return tun;
}

std::string MarshalTunJSON(const Tun& tun) {
    auto json = detail::toJson(tun);
    auto text = gofmt::MarshalJSON(json);
    return text ? *text : json.dump();
}

}  // namespace core::config
