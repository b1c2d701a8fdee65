#include "core/engine/adapter/outbound/base.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/proxydialer/proxydialer.h"

namespace core::adapter::outbound {

const Error ErrNoSupport = errors::Sentinel("no support");

Base NewBase(BaseSettings settings) {
    Base b(std::move(settings));
    b.id_ = utils::NewUUIDV4();
    return b;
}

Task<Result<constant::ConnPtr>> Base::DialContext(ContextPtr, MetadataPtr) { co_return ErrNoSupport; }

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(ContextPtr, MetadataPtr) {
    co_return ErrNoSupport;
}

constant::ProxyInfo Base::ProxyInfo() const {
    constant::ProxyInfo info;
    info.XUDP = s_.XUDP;
    info.TFO = s_.TFO;
    info.MPTCP = s_.MPTCP;
    info.Interface = s_.Interface;
    info.RoutingMark = s_.RoutingMark;
    info.ProviderName = s_.ProviderName;
    return info;
}

Result<nlohmann::ordered_json> Base::MarshalJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = std::string(constant::String(s_.Type));
    j["id"] = Id();
    return j;
}

std::vector<dialer::Option> Base::DialOptions() const {
    std::vector<dialer::Option> opts;
    if (!s_.Interface.empty()) opts.push_back(dialer::WithInterface(s_.Interface));
    if (s_.RoutingMark != 0) opts.push_back(dialer::WithRoutingMark(s_.RoutingMark));
    switch (s_.Prefer) {
        case constant::DNSPrefer::IPv4:
            opts.push_back(dialer::WithOnlySingleStack(true));
            break;
        case constant::DNSPrefer::IPv6:
            opts.push_back(dialer::WithOnlySingleStack(false));
            break;
        case constant::DNSPrefer::IPv4Prefer:
            opts.push_back(dialer::WithPreferIPv4());
            break;
        case constant::DNSPrefer::IPv6Prefer:
            opts.push_back(dialer::WithPreferIPv6());
            break;
        default:
            break;
    }
    if (s_.TFO) opts.push_back(dialer::WithTFO(true));
    if (s_.MPTCP) opts.push_back(dialer::WithMPTCP(true));
    return opts;
}

Task<Error> Base::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    if (metadata->DstIP.IsValid()) co_return Error();
    Result<netip::Addr> ip = co_await resolveIPWithResolver(std::move(ctx), metadata->Host, s_.Prefer,
                                                            resolver::DefaultResolver());
    if (!ip) co_return gofmt::Errorf("can't resolve ip: %w", ip.Err());
    netip::Addr addr = *ip;
    metadata->Update([&](constant::MetadataFields& f) { f.DstIP = addr; });
    co_return Error();
}

Task<Result<constant::ConnPtr>> ForwardingAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
}

Task<Result<constant::PacketConnPtr>> ForwardingAdapter::ListenPacketContext(ContextPtr ctx,
                                                                             MetadataPtr metadata) {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
}

Result<nlohmann::ordered_json> ForwardingAdapter::MarshalJSON() const { return adapter_->MarshalJSON(); }

Task<Error> ForwardingAdapter::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
}

constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> options) const {
    if (DialerForAPI) return DialerForAPI;
    if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
    return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

BaseSettings basicSettings(std::string name, AdapterType type, const BasicOption& option) {
    return BaseSettings{.Name = std::move(name),
                        .Type = type,
                        .ProviderName = option.ProviderName,
                        .UDP = true,
                        .TFO = option.TFO,
                        .MPTCP = option.MPTCP,
                        .Interface = option.Interface,
                        .RoutingMark = option.RoutingMark,
                        .Prefer = option.IPVersion};
}

std::vector<uint8_t> serializesSocksAddr(const constant::Metadata& metadata) {
    std::vector<uint8_t> out;
    if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
        const size_t n = std::min<size_t>(metadata.Host.size(), 255);
        out.reserve(n + 4);
        out.push_back(3);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), metadata.Host.begin(), metadata.Host.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (metadata.DstIP.Is4()) {
        auto b = metadata.DstIP.As4();
        out.push_back(1);
        out.insert(out.end(), b.begin(), b.end());
    } else {
        auto b = metadata.DstIP.As16();
        out.push_back(4);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<uint8_t>(metadata.DstPort >> 8));
    out.push_back(static_cast<uint8_t>(metadata.DstPort));
    return out;
}

Task<Result<netip::Addr>> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                                resolver::ResolverPtr r) {
    switch (prefer) {
        case constant::DNSPrefer::IPv4:
            co_return co_await resolver::ResolveIPv4WithResolver(std::move(ctx), std::move(host),
                                                                 std::move(r));
        case constant::DNSPrefer::IPv6:
            co_return co_await resolver::ResolveIPv6WithResolver(std::move(ctx), std::move(host),
                                                                 std::move(r));
        case constant::DNSPrefer::IPv6Prefer:
            co_return co_await resolver::ResolveIPPrefer6WithResolver(std::move(ctx), std::move(host),
                                                                      std::move(r));
        default:
            co_return co_await resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
    }
}

Task<Result<net::AddrPtr>> resolveUDPAddr(ContextPtr ctx, std::string, std::string address,
                                          constant::DNSPrefer prefer) {
    Result<netip::HostPort> hp = netip::SplitHostPort(address);
    if (!hp) co_return hp.Err();
    Result<netip::Addr> ip =
        co_await resolveIPWithResolver(std::move(ctx), hp->host, prefer, resolver::ProxyServerHostResolver());
    if (!ip) co_return ip.Err();
    auto [addr, port] = resolver::LookupIP4P(*ip, hp->port);
    Result<uint64_t> p = gofmt::ParseUint(port, 10, 16);
    if (!p) co_return p.Err();
    co_return net::UDPAddr(netip::AddrPort(addr, static_cast<uint16_t>(*p)));
}

}  // namespace core::adapter::outbound
