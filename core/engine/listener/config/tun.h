#pragma once

// The TUN device's whole configuration as one record: the top-level `tun` section and the TUN
// entries of the listeners section both end as this record, which the device set-up reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/tun.h"

namespace core::listenerconfig {

template <class T>
using TunList = std::optional<std::vector<T>>;

struct Tun {
    bool Enable = false;
    std::string Device;
    constant::TUNStack Stack = constant::TUNStack::GVisor;
    TunList<std::string> DNSHijack;
    bool AutoRoute = false;
    bool AutoDetectInterface = false;
    uint32_t MTU = 0;
    bool GSO = false;
    uint32_t GSOMaxSize = 0;
    TunList<netip::Prefix> Inet4Address;
    TunList<netip::Prefix> Inet6Address;
    int64_t IPRoute2TableIndex = 0;
    int64_t IPRoute2RuleIndex = 0;
    bool AutoRedirect = false;
    uint32_t AutoRedirectInputMark = 0;
    uint32_t AutoRedirectOutputMark = 0;
    int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
    TunList<netip::Addr> LoopbackAddress;
    bool StrictRoute = false;
    TunList<netip::Prefix> RouteAddress;
    TunList<std::string> RouteAddressSet;
    TunList<netip::Prefix> RouteExcludeAddress;
    TunList<std::string> RouteExcludeAddressSet;
    TunList<std::string> IncludeInterface;
    TunList<std::string> ExcludeInterface;
    TunList<uint32_t> IncludeUID;
    TunList<std::string> IncludeUIDRange;
    TunList<uint32_t> ExcludeUID;
    TunList<std::string> ExcludeUIDRange;
    TunList<uint16_t> ExcludeSrcPort;
    TunList<std::string> ExcludeSrcPortRange;
    TunList<uint16_t> ExcludeDstPort;
    TunList<std::string> ExcludeDstPortRange;
    TunList<int64_t> IncludeAndroidUser;
    TunList<std::string> IncludePackage;
    TunList<std::string> ExcludePackage;
    TunList<std::string> IncludeMACAddress;
    TunList<std::string> ExcludeMACAddress;
    bool EndpointIndependentNat = false;
    int64_t UDPTimeout = 0;   // seconds
    int64_t ICMPTimeout = 0;  // seconds
    bool DisableICMPForwarding = false;
    int64_t FileDescriptor = 0;
    TunList<netip::Prefix> Inet4RouteAddress;
    TunList<netip::Prefix> Inet6RouteAddress;
    TunList<netip::Prefix> Inet4RouteExcludeAddress;
    TunList<netip::Prefix> Inet6RouteExcludeAddress;
    bool RecvMsgX = false;
    bool SendMsgX = false;

    // Sorts the lists whose order carries no meaning, so that Equal compares contents.
    void Sort();
    // Field by field; the four source and destination port exclusions are left out, so a change of
    // those alone only reloads a running device.
    bool Equal(const Tun& other) const;

    // The keys, in the order of the JSON form; omitEmpty marks the fields it leaves out when they
    // are false, zero or empty.
    template <class V>
    void Visit(V& v) {
        constexpr bool omitEmpty = true;
        v("enable", Enable);
        v("device", Device);
        v("stack", Stack);
        v("dns-hijack", DNSHijack);
        v("auto-route", AutoRoute);
        v("auto-detect-interface", AutoDetectInterface);
        v("mtu", MTU, omitEmpty);
        v("gso", GSO, omitEmpty);
        v("gso-max-size", GSOMaxSize, omitEmpty);
        v("inet4-address", Inet4Address, omitEmpty);
        v("inet6-address", Inet6Address, omitEmpty);
        v("iproute2-table-index", IPRoute2TableIndex, omitEmpty);
        v("iproute2-rule-index", IPRoute2RuleIndex, omitEmpty);
        v("auto-redirect", AutoRedirect, omitEmpty);
        v("auto-redirect-input-mark", AutoRedirectInputMark, omitEmpty);
        v("auto-redirect-output-mark", AutoRedirectOutputMark, omitEmpty);
        v("auto-redirect-iproute2-fallback-rule-index", AutoRedirectIPRoute2FallbackRuleIndex, omitEmpty);
        v("loopback-address", LoopbackAddress, omitEmpty);
        v("strict-route", StrictRoute, omitEmpty);
        v("route-address", RouteAddress, omitEmpty);
        v("route-address-set", RouteAddressSet, omitEmpty);
        v("route-exclude-address", RouteExcludeAddress, omitEmpty);
        v("route-exclude-address-set", RouteExcludeAddressSet, omitEmpty);
        v("include-interface", IncludeInterface, omitEmpty);
        v("exclude-interface", ExcludeInterface, omitEmpty);
        v("include-uid", IncludeUID, omitEmpty);
        v("include-uid-range", IncludeUIDRange, omitEmpty);
        v("exclude-uid", ExcludeUID, omitEmpty);
        v("exclude-uid-range", ExcludeUIDRange, omitEmpty);
        v("exclude-src-port", ExcludeSrcPort, omitEmpty);
        v("exclude-src-port-range", ExcludeSrcPortRange, omitEmpty);
        v("exclude-dst-port", ExcludeDstPort, omitEmpty);
        v("exclude-dst-port-range", ExcludeDstPortRange, omitEmpty);
        v("include-android-user", IncludeAndroidUser, omitEmpty);
        v("include-package", IncludePackage, omitEmpty);
        v("exclude-package", ExcludePackage, omitEmpty);
        v("include-mac-address", IncludeMACAddress, omitEmpty);
        v("exclude-mac-address", ExcludeMACAddress, omitEmpty);
        v("endpoint-independent-nat", EndpointIndependentNat, omitEmpty);
        v("udp-timeout", UDPTimeout, omitEmpty);
        v("icmp-timeout", ICMPTimeout, omitEmpty);
        v("disable-icmp-forwarding", DisableICMPForwarding, omitEmpty);
        v("file-descriptor", FileDescriptor);
        v("inet4-route-address", Inet4RouteAddress, omitEmpty);
        v("inet6-route-address", Inet6RouteAddress, omitEmpty);
        v("inet4-route-exclude-address", Inet4RouteExcludeAddress, omitEmpty);
        v("inet6-route-exclude-address", Inet6RouteExcludeAddress, omitEmpty);
        v("recvmsgx", RecvMsgX, omitEmpty);
        v("sendmsgx", SendMsgX, omitEmpty);
    }
};

// IPv4 before IPv6, then the shorter prefix, then the address.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b);

}  // namespace core::listenerconfig
