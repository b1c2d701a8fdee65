#include "core/engine/listener/config/tun.h"

#include <algorithm>

namespace core::listenerconfig {

bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
    const bool a4 = a.Address().Is4(), b4 = b.Address().Is4();
    if (a4 != b4) return a4;
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Address() < b.Address();
}

namespace {

template <class T>
void sortList(TunList<T>& list) {
    if (list) std::sort(list->begin(), list->end());
}
void sortPrefixes(TunList<netip::Prefix>& list) {
    if (list) std::sort(list->begin(), list->end(), PrefixLess);
}

// An absent list and an empty one hold the same entries.
template <class T>
bool sameList(const TunList<T>& a, const TunList<T>& b) {
    const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
    if (na != nb) return false;
    return na == 0 || *a == *b;
}

}  // namespace

void Tun::Sort() {
    sortList(DNSHijack);
    sortList(RouteAddressSet);
    sortList(RouteExcludeAddressSet);
    sortList(IncludeInterface);
    sortList(ExcludeInterface);
    sortList(IncludeUIDRange);
    sortList(ExcludeUIDRange);
    sortList(IncludePackage);
    sortList(ExcludePackage);
    sortList(IncludeMACAddress);
    sortList(ExcludeMACAddress);
    sortList(IncludeUID);
    sortList(ExcludeUID);
    sortList(IncludeAndroidUser);
    sortPrefixes(Inet4Address);
    sortPrefixes(Inet6Address);
    sortPrefixes(RouteAddress);
    sortPrefixes(RouteExcludeAddress);
    sortPrefixes(Inet4RouteAddress);
    sortPrefixes(Inet6RouteAddress);
    sortPrefixes(Inet4RouteExcludeAddress);
    sortPrefixes(Inet6RouteExcludeAddress);
}

bool Tun::Equal(const Tun& o) const {
    return Enable == o.Enable && Device == o.Device && Stack == o.Stack && sameList(DNSHijack, o.DNSHijack) &&
           AutoRoute == o.AutoRoute && AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU &&
           GSO == o.GSO && GSOMaxSize == o.GSOMaxSize && sameList(Inet4Address, o.Inet4Address) &&
           sameList(Inet6Address, o.Inet6Address) && IPRoute2TableIndex == o.IPRoute2TableIndex &&
           IPRoute2RuleIndex == o.IPRoute2RuleIndex && AutoRedirect == o.AutoRedirect &&
           AutoRedirectInputMark == o.AutoRedirectInputMark &&
           AutoRedirectOutputMark == o.AutoRedirectOutputMark &&
           AutoRedirectIPRoute2FallbackRuleIndex == o.AutoRedirectIPRoute2FallbackRuleIndex &&
           sameList(LoopbackAddress, o.LoopbackAddress) && StrictRoute == o.StrictRoute &&
           sameList(RouteAddress, o.RouteAddress) && sameList(RouteAddressSet, o.RouteAddressSet) &&
           sameList(RouteExcludeAddress, o.RouteExcludeAddress) &&
           sameList(RouteExcludeAddressSet, o.RouteExcludeAddressSet) &&
           sameList(IncludeInterface, o.IncludeInterface) && sameList(ExcludeInterface, o.ExcludeInterface) &&
           sameList(IncludeUID, o.IncludeUID) && sameList(IncludeUIDRange, o.IncludeUIDRange) &&
           sameList(ExcludeUID, o.ExcludeUID) && sameList(ExcludeUIDRange, o.ExcludeUIDRange) &&
           sameList(IncludeAndroidUser, o.IncludeAndroidUser) && sameList(IncludePackage, o.IncludePackage) &&
           sameList(ExcludePackage, o.ExcludePackage) && sameList(IncludeMACAddress, o.IncludeMACAddress) &&
           sameList(ExcludeMACAddress, o.ExcludeMACAddress) &&
           EndpointIndependentNat == o.EndpointIndependentNat && UDPTimeout == o.UDPTimeout &&
           ICMPTimeout == o.ICMPTimeout && DisableICMPForwarding == o.DisableICMPForwarding &&
           FileDescriptor == o.FileDescriptor && sameList(Inet4RouteAddress, o.Inet4RouteAddress) &&
           sameList(Inet6RouteAddress, o.Inet6RouteAddress) &&
           sameList(Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress) &&
           sameList(Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress) && RecvMsgX == o.RecvMsgX &&
           SendMsgX == o.SendMsgX;
}

}  // namespace core::listenerconfig
