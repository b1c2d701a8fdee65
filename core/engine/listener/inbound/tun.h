#pragma once

// The TUN entry of the listeners section: its option record (every key of the TUN record but
// `enable`) and the inbound that starts the device of listener/sing_tun with the entry's name, rules
// and proxy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/constant/tun.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/inbound/base.h"

namespace core::sing_tun {
class Listener;
}

namespace core::listenerinbound {

// An IP prefix or address read from its text.
struct PrefixText {
    netip::Prefix Value;
    Error UnmarshalText(const std::string& text);
    friend bool operator==(const PrefixText&, const PrefixText&) = default;
};
struct AddrText {
    netip::Addr Value;
    Error UnmarshalText(const std::string& text);
    friend bool operator==(const AddrText&, const AddrText&) = default;
};

struct TunOption : BaseOption {
    using TextList = std::optional<std::vector<std::string>>;
    using PrefixList = std::optional<std::vector<PrefixText>>;
    using AddrList = std::optional<std::vector<AddrText>>;
    std::string Device;
    constant::TUNStack Stack = constant::TUNStack::GVisor;
    TextList DNSHijack;
    bool AutoRoute = false;
    bool AutoDetectInterface = false;
    uint32_t MTU = 0;
    bool GSO = false;
    uint32_t GSOMaxSize = 0;
    PrefixList Inet4Address;
    PrefixList Inet6Address;
    int64_t IPRoute2TableIndex = 0;
    int64_t IPRoute2RuleIndex = 0;
    bool AutoRedirect = false;
    uint32_t AutoRedirectInputMark = 0;
    uint32_t AutoRedirectOutputMark = 0;
    int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
    AddrList LoopbackAddress;
    bool StrictRoute = false;
    PrefixList RouteAddress;
    TextList RouteAddressSet;
    PrefixList RouteExcludeAddress;
    TextList RouteExcludeAddressSet;
    TextList IncludeInterface;
    TextList ExcludeInterface;
    std::optional<std::vector<uint32_t>> IncludeUID;
    TextList IncludeUIDRange;
    std::optional<std::vector<uint32_t>> ExcludeUID;
    TextList ExcludeUIDRange;
    std::optional<std::vector<uint16_t>> ExcludeSrcPort;
    TextList ExcludeSrcPortRange;
    std::optional<std::vector<uint16_t>> ExcludeDstPort;
    TextList ExcludeDstPortRange;
    std::optional<std::vector<int64_t>> IncludeAndroidUser;
    TextList IncludePackage;
    TextList ExcludePackage;
    TextList IncludeMACAddress;
    TextList ExcludeMACAddress;
    bool EndpointIndependentNat = false;
    int64_t UDPTimeout = 0;
    int64_t ICMPTimeout = 0;
    bool DisableICMPForwarding = false;
    int64_t FileDescriptor = 0;
    PrefixList Inet4RouteAddress;
    PrefixList Inet6RouteAddress;
    PrefixList Inet4RouteExcludeAddress;
    PrefixList Inet6RouteExcludeAddress;
    bool RecvMsgX = false;
    bool SendMsgX = false;
    friend bool operator==(const TunOption&, const TunOption&) = default;
};
// clang-format off
ZV_RECORD(TunOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Device, "inbound:device,omitempty")
          ZV_FIELD(Stack, "inbound:stack,omitempty")
          ZV_FIELD(DNSHijack, "inbound:dns-hijack,omitempty")
          ZV_FIELD(AutoRoute, "inbound:auto-route,omitempty")
          ZV_FIELD(AutoDetectInterface, "inbound:auto-detect-interface,omitempty")
          ZV_FIELD(MTU, "inbound:mtu,omitempty")
          ZV_FIELD(GSO, "inbound:gso,omitempty")
          ZV_FIELD(GSOMaxSize, "inbound:gso-max-size,omitempty")
          ZV_FIELD(Inet4Address, "inbound:inet4-address,omitempty")
          ZV_FIELD(Inet6Address, "inbound:inet6-address,omitempty")
          ZV_FIELD(IPRoute2TableIndex, "inbound:iproute2-table-index,omitempty")
          ZV_FIELD(IPRoute2RuleIndex, "inbound:iproute2-rule-index,omitempty")
          ZV_FIELD(AutoRedirect, "inbound:auto-redirect,omitempty")
          ZV_FIELD(AutoRedirectInputMark, "inbound:auto-redirect-input-mark,omitempty")
          ZV_FIELD(AutoRedirectOutputMark, "inbound:auto-redirect-output-mark,omitempty")
          ZV_FIELD(AutoRedirectIPRoute2FallbackRuleIndex, "inbound:auto-redirect-iproute2-fallback-rule-index,omitempty")
          ZV_FIELD(LoopbackAddress, "inbound:loopback-address,omitempty")
          ZV_FIELD(StrictRoute, "inbound:strict-route,omitempty")
          ZV_FIELD(RouteAddress, "inbound:route-address,omitempty")
          ZV_FIELD(RouteAddressSet, "inbound:route-address-set,omitempty")
          ZV_FIELD(RouteExcludeAddress, "inbound:route-exclude-address,omitempty")
          ZV_FIELD(RouteExcludeAddressSet, "inbound:route-exclude-address-set,omitempty")
          ZV_FIELD(IncludeInterface, "inbound:include-interface,omitempty")
          ZV_FIELD(ExcludeInterface, "inbound:exclude-interface,omitempty")
          ZV_FIELD(IncludeUID, "inbound:include-uid,omitempty")
          ZV_FIELD(IncludeUIDRange, "inbound:include-uid-range,omitempty")
          ZV_FIELD(ExcludeUID, "inbound:exclude-uid,omitempty")
          ZV_FIELD(ExcludeUIDRange, "inbound:exclude-uid-range,omitempty")
          ZV_FIELD(ExcludeSrcPort, "inbound:exclude-src-port,omitempty")
          ZV_FIELD(ExcludeSrcPortRange, "inbound:exclude-src-port-range,omitempty")
          ZV_FIELD(ExcludeDstPort, "inbound:exclude-dst-port,omitempty")
          ZV_FIELD(ExcludeDstPortRange, "inbound:exclude-dst-port-range,omitempty")
          ZV_FIELD(IncludeAndroidUser, "inbound:include-android-user,omitempty")
          ZV_FIELD(IncludePackage, "inbound:include-package,omitempty")
          ZV_FIELD(ExcludePackage, "inbound:exclude-package,omitempty")
          ZV_FIELD(IncludeMACAddress, "inbound:include-mac-address,omitempty")
          ZV_FIELD(ExcludeMACAddress, "inbound:exclude-mac-address,omitempty")
          ZV_FIELD(EndpointIndependentNat, "inbound:endpoint-independent-nat,omitempty")
          ZV_FIELD(UDPTimeout, "inbound:udp-timeout,omitempty")
          ZV_FIELD(ICMPTimeout, "inbound:icmp-timeout,omitempty")
          ZV_FIELD(DisableICMPForwarding, "inbound:disable-icmp-forwarding,omitempty")
          ZV_FIELD(FileDescriptor, "inbound:file-descriptor,omitempty")
          ZV_FIELD(Inet4RouteAddress, "inbound:inet4-route-address,omitempty")
          ZV_FIELD(Inet6RouteAddress, "inbound:inet6-route-address,omitempty")
          ZV_FIELD(Inet4RouteExcludeAddress, "inbound:inet4-route-exclude-address,omitempty")
          ZV_FIELD(Inet6RouteExcludeAddress, "inbound:inet6-route-exclude-address,omitempty")
          ZV_FIELD(RecvMsgX, "inbound:recvmsgx,omitempty")
          ZV_FIELD(SendMsgX, "inbound:sendmsgx,omitempty"))
// clang-format on

class Tun final : public constant::InboundListener {
  public:
    ~Tun() override;
    // The running device's address text; empty before Listen.
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    const listenerconfig::Tun& TunConfig() const { return tun_; }

  private:
    friend Result<std::shared_ptr<Tun>> NewTun(TunOption option);
    Base base_;
    std::shared_ptr<TunOption> option_;
    std::shared_ptr<OptionConfig<TunOption>> config_;
    std::shared_ptr<sing_tun::Listener> listener_;
    listenerconfig::Tun tun_;
};

// The record with Enable true and every other field copied from the option.
Result<std::shared_ptr<Tun>> NewTun(TunOption option);

}  // namespace core::listenerinbound
