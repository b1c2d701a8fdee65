#include "core/engine/listener/inbound/tun.h"

#include "core/engine/listener/sing_tun/sing_tun.h"
#include "core/engine/log/log.h"

namespace core::listenerinbound {

namespace {

listenerconfig::TunList<netip::Prefix> prefixes(const TunOption::PrefixList& l) {
    if (!l) return std::nullopt;
    std::vector<netip::Prefix> out;
    for (const PrefixText& p : *l) out.push_back(p.Value);
    return out;
}
listenerconfig::TunList<netip::Addr> addrs(const TunOption::AddrList& l) {
    if (!l) return std::nullopt;
    std::vector<netip::Addr> out;
    for (const AddrText& a : *l) out.push_back(a.Value);
    return out;
}

}  // namespace

Error PrefixText::UnmarshalText(const std::string& text) {
    auto p = netip::ParsePrefix(text);
    if (!p) return p.Err();
    Value = *p;
    return Error();
}

Error AddrText::UnmarshalText(const std::string& text) {
    auto a = netip::ParseAddr(text);
    if (!a) return a.Err();
    Value = *a;
    return Error();
}

Result<std::shared_ptr<Tun>> NewTun(TunOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Tun>(new Tun());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<TunOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<TunOption>>(in->option_);
    const TunOption& o = *in->option_;
    listenerconfig::Tun& t = in->tun_;
    t.Enable = true;
    t.Device = o.Device;
    t.Stack = o.Stack;
    t.DNSHijack = o.DNSHijack;
    t.AutoRoute = o.AutoRoute;
    t.AutoDetectInterface = o.AutoDetectInterface;
    t.MTU = o.MTU;
    t.GSO = o.GSO;
    t.GSOMaxSize = o.GSOMaxSize;
    t.Inet4Address = prefixes(o.Inet4Address);
    t.Inet6Address = prefixes(o.Inet6Address);
    t.IPRoute2TableIndex = o.IPRoute2TableIndex;
    t.IPRoute2RuleIndex = o.IPRoute2RuleIndex;
    t.AutoRedirect = o.AutoRedirect;
    t.AutoRedirectInputMark = o.AutoRedirectInputMark;
    t.AutoRedirectOutputMark = o.AutoRedirectOutputMark;
    t.AutoRedirectIPRoute2FallbackRuleIndex = o.AutoRedirectIPRoute2FallbackRuleIndex;
    t.LoopbackAddress = addrs(o.LoopbackAddress);
    t.StrictRoute = o.StrictRoute;
    t.RouteAddress = prefixes(o.RouteAddress);
    t.RouteAddressSet = o.RouteAddressSet;
    t.RouteExcludeAddress = prefixes(o.RouteExcludeAddress);
    t.RouteExcludeAddressSet = o.RouteExcludeAddressSet;
    t.IncludeInterface = o.IncludeInterface;
    t.ExcludeInterface = o.ExcludeInterface;
    t.IncludeUID = o.IncludeUID;
    t.IncludeUIDRange = o.IncludeUIDRange;
    t.ExcludeUID = o.ExcludeUID;
    t.ExcludeUIDRange = o.ExcludeUIDRange;
    t.ExcludeSrcPort = o.ExcludeSrcPort;
    t.ExcludeSrcPortRange = o.ExcludeSrcPortRange;
    t.ExcludeDstPort = o.ExcludeDstPort;
    t.ExcludeDstPortRange = o.ExcludeDstPortRange;
    t.IncludeAndroidUser = o.IncludeAndroidUser;
    t.IncludePackage = o.IncludePackage;
    t.ExcludePackage = o.ExcludePackage;
    t.IncludeMACAddress = o.IncludeMACAddress;
    t.ExcludeMACAddress = o.ExcludeMACAddress;
    t.EndpointIndependentNat = o.EndpointIndependentNat;
    t.UDPTimeout = o.UDPTimeout;
    t.ICMPTimeout = o.ICMPTimeout;
    t.DisableICMPForwarding = o.DisableICMPForwarding;
    t.FileDescriptor = o.FileDescriptor;
    t.Inet4RouteAddress = prefixes(o.Inet4RouteAddress);
    t.Inet6RouteAddress = prefixes(o.Inet6RouteAddress);
    t.Inet4RouteExcludeAddress = prefixes(o.Inet4RouteExcludeAddress);
    t.Inet6RouteExcludeAddress = prefixes(o.Inet6RouteExcludeAddress);
    t.RecvMsgX = o.RecvMsgX;
    t.SendMsgX = o.SendMsgX;
    return in;
}

Error Tun::Listen(constant::TunnelPtr tunnel) {
    auto l = sing_tun::New(std::move(tunnel), option_->Additions(), tun_);
    if (!l) return l.Err();
    listener_ = *l;
    log::Infoln("Tun[%s] proxy listening at: %s", base_.Name(), listener_->Address());
    return Error();
}

std::string Tun::Address() const { return listener_ ? listener_->Address() : std::string(); }

Error Tun::Close() {
    if (!listener_) return Error();
    Error err = listener_->Close();
    listener_.reset();
    return err;
}

Tun::~Tun() { (void)Close(); }

}  // namespace core::listenerinbound
