#include "core/engine/tunnel/dns_dialer.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::tunnel {

namespace {

// The adapter a proxy name stands for, with the rule that chose it; or the interface to bind.
struct dnsRoute {
    constant::ProxyAdapterPtr adapter;
    constant::RulePtr rule;
    std::string iface;
    Error err;
};

runtime::Task<dnsRoute> routeFor(runtime::ContextPtr ctx, constant::ProxyAdapterPtr given,
                                 const std::string& name, constant::MetadataPtr metadata,
                                 resolver::ResolverPtr r) {
    dnsRoute route;
    route.adapter = std::move(given);
    if (route.adapter || name.empty()) co_return route;
    if (name == "RULES") {
        if (Error err = co_await dns::ResolveDialDestination(ctx, *metadata, r)) {
            route.err = err;
            co_return route;
        }
        Choice c = co_await resolveMetadata(metadata);
        if (c.err) {
            route.err = c.err;
            co_return route;
        }
        route.adapter = c.proxy;
        route.rule = c.rule;
        co_return route;
    }
    ProxyMap proxies = Proxies();
    auto it = proxies->find(name);
    if (it != proxies->end()) {
        route.adapter = it->second;
        metadata->SpecialProxy = name;
    } else {
        route.iface = name;
    }
    co_return route;
}

runtime::Task<Result<constant::PacketConnPtr>> listenThrough(runtime::ContextPtr ctx, const dnsRoute& route,
                                                             constant::MetadataPtr metadata) {
    if (!route.adapter->SupportUDP()) {
        co_return gofmt::Errorf("proxy adapter [%s] UDP is not supported", route.adapter->Name());
    }
    Result<constant::PacketConnPtr> pc =
        co_await route.adapter->ListenPacketContext(std::move(ctx), metadata);
    if (!pc) {
        logMetadataErr(*metadata, route.rule, *route.adapter, pc.Err());
        co_return pc.Err();
    }
    logMetadata(*metadata, route.rule, **pc);
    co_return statistic::NewUDPTracker(*pc, statistic::DefaultManager(), metadata, route.rule, 0, 0, false);
}

}  // namespace

std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter,
                                        std::string proxyName) {
    return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

std::shared_ptr<dns::DNSDialer> makeDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter,
                                              std::string proxyName) {
    return NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

runtime::Task<Result<net::ConnPtr>> DNSDialer::DialContext(runtime::ContextPtr ctx, std::string network,
                                                           std::string address) {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    if (Error err = metadata->SetRemoteAddress(address)) co_return err;
    const bool stream = network.find("tcp") != std::string::npos;
    if (!stream) {
        metadata->NetWork = constant::NetWork::UDP;
        if (Error err = co_await dns::ResolveDialDestination(ctx, *metadata, r)) co_return err;
    }
    dnsRoute route = co_await routeFor(ctx, proxyAdapter, proxyName, metadata, r);
    if (route.err) co_return route.err;
    std::vector<dialer::Option> opts;
    if (!route.iface.empty()) opts.push_back(dialer::WithInterface(route.iface));

    if (!stream) {
        if (route.adapter) {
            Result<constant::PacketConnPtr> pc = co_await listenThrough(ctx, route, metadata);
            if (!pc) co_return pc.Err();
            net::PacketConnPtr enhanced = net::NewEnhancePacketConn(net::PacketConnPtr(*pc));
            co_return net::ConnPtr(net::NewBindPacketConn(std::move(enhanced), metadata->UDPAddr()));
        }
        co_return co_await dialer::DialContext(std::move(ctx), std::move(network),
                                               dns::DialDestination(*metadata), std::move(opts));
    }
    if (route.adapter) {
        if (route.adapter->IsL3Protocol(*metadata)) {
            if (Error err = co_await dns::ResolveDialDestination(ctx, *metadata, r)) co_return err;
            metadata->Host.clear();
        }
        Result<constant::ConnPtr> c = co_await route.adapter->DialContext(std::move(ctx), metadata);
        if (!c) {
            logMetadataErr(*metadata, route.rule, *route.adapter, c.Err());
            co_return c.Err();
        }
        logMetadata(*metadata, route.rule, **c);
        co_return net::ConnPtr(
            statistic::NewTCPTracker(*c, statistic::DefaultManager(), metadata, route.rule, 0, 0, false));
    }
    opts.push_back(dialer::WithResolver(r));
    co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address),
                                           std::move(opts));
}

runtime::Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(runtime::ContextPtr ctx,
                                                                  std::string network, std::string address) {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    metadata->NetWork = constant::NetWork::UDP;
    if (Error err = metadata->SetRemoteAddress(address)) co_return err;
    if (Error err = co_await dns::ResolveDialDestination(ctx, *metadata, r)) co_return err;
    dnsRoute route;
    route.adapter = proxyAdapter;
    if (!route.adapter) {
        if (proxyName == "RULES") {
            route = co_await routeFor(ctx, nullptr, proxyName, metadata, r);
            if (route.err) co_return route.err;
        } else {
            // Any other name, the empty one too, is a proxy when the table has it, else an interface.
            ProxyMap proxies = Proxies();
            auto it = proxies->find(proxyName);
            if (it != proxies->end()) {
                route.adapter = it->second;
                metadata->SpecialProxy = proxyName;
            } else {
                route.iface = proxyName;
            }
        }
    }
    if (route.adapter) {
        Result<constant::PacketConnPtr> pc = co_await listenThrough(std::move(ctx), route, metadata);
        if (!pc) co_return pc.Err();
        co_return net::PacketConnPtr(*pc);
    }
    std::vector<dialer::Option> opts;
    if (!route.iface.empty()) opts.push_back(dialer::WithInterface(route.iface));
    dialer::Dialer d = dialer::NewDialer(std::move(opts));
    co_return co_await d.ListenPacket(std::move(ctx), std::move(network), "",
                                      netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
}

}  // namespace core::tunnel
