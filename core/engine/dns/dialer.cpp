/*
 * Opens the connections that nameserver clients use, either through a proxy adapter or directly
 * with an optional interface binding. NewDNSDialer picks the registered maker if there is one and
 * this built-in dialer otherwise. DialContext and ListenPacket both turn the address into metadata
 * first; datagram destinations are resolved to an IP up front through the dialer's resolver, while
 * a stream's host name is passed on where the next stage can take it.
 */
#include "core/engine/dns/dialer.h"

#include <atomic>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/constant/metadata.h"

namespace core::dns {

namespace {

// Atomic because it can be replaced while dialers are being made; dialers made earlier are not
// affected.
std::atomic<DNSDialerMaker> dialerMaker{nullptr};

}  // namespace

// Leaves a destination that has an IP as it is, so a second call costs no lookup. On failure the
// metadata stays unchanged.
runtime::Task<Error> ResolveDialDestination(runtime::ContextPtr ctx, constant::Metadata& m,
                                            const resolver::ResolverPtr& r) {
    if (m.DstIP.IsValid()) co_return Error();
    Result<netip::Addr> ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), m.Host, r);
    if (!ip) co_return ip.Err();
    m.DstIP = *ip;
    co_return Error();
}

std::string DialDestination(const constant::Metadata& m) {
    return netip::JoinHostPort(m.DstIP.Unmap().String(), std::to_string(m.DstPort));
}

void SetDNSDialerMaker(DNSDialerMaker maker) { dialerMaker.store(maker); }

std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                                        std::string proxyName) {
    // Loaded once, so the pointer tested is the one called even if another thread swaps it.
    if (DNSDialerMaker make = dialerMaker.load())
        return make(std::move(r), std::move(adapter), std::move(proxyName));
    return std::make_shared<DNSDialer>(std::move(r), std::move(adapter), std::move(proxyName));
}

runtime::Task<Result<net::ConnPtr>> DNSDialer::DialContext(runtime::ContextPtr ctx, std::string network,
                                                           std::string address) {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    if (Error err = metadata->SetRemoteAddress(address)) co_return err;
    // A substring test, so "tcp4" and "tcp6" count as streams as well.
    bool stream = network.find("tcp") != std::string::npos;
    if (!stream) {
        metadata->NetWork = constant::NetWork::UDP;
        // Needed before either datagram path: the adapter's session is bound to metadata's UDP
        // address, and the direct dial uses DstIP.
        if (Error err = co_await ResolveDialDestination(ctx, *metadata, r)) co_return err;
    }
    std::vector<dialer::Option> opts;
    // Without the tunnel's proxy table, a name that is not "RULES" names the outgoing interface.
    if (!proxyAdapter && !proxyName.empty() && proxyName != "RULES")
        opts.push_back(dialer::WithInterface(proxyName));
    if (!stream) {
        if (proxyAdapter) {
            if (!proxyAdapter->SupportUDP()) {
                co_return gofmt::Errorf("proxy adapter [%s] UDP is not supported", proxyAdapter->Name());
            }
            Result<constant::PacketConnPtr> pc = co_await proxyAdapter->ListenPacketContext(ctx, metadata);
            if (!pc) co_return pc.Err();
            net::AddrPtr remote = metadata->UDPAddr();
            // Binding fixes the peer, which lets a packet connection be used as a connected one.
            co_return net::ConnPtr(net::NewBindPacketConn(net::PacketConnPtr(*pc), std::move(remote)));
        }
        co_return co_await dialer::DialContext(std::move(ctx), std::move(network), DialDestination(*metadata),
                                               std::move(opts));
    }
    if (proxyAdapter) {
        // An adapter working at the IP level cannot take a name, so the name is resolved and then
        // cleared, leaving only the IP. Other adapters receive the host name unresolved.
        if (proxyAdapter->IsL3Protocol(*metadata)) {
            if (Error err = co_await ResolveDialDestination(ctx, *metadata, r)) co_return err;
            metadata->Host.clear();
        }
        Result<constant::ConnPtr> c = co_await proxyAdapter->DialContext(std::move(ctx), metadata);
        if (!c) co_return c.Err();
        co_return net::ConnPtr(*c);
    }
    // The address is still the original one and may hold a name, so the resolver goes along for
    // the direct dialer to use.
    opts.push_back(dialer::WithResolver(r));
    co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address),
                                           std::move(opts));
}

// The address decides only the destination, which is resolved before a socket is opened; unlike
// DialContext, the result is not bound to that peer.
runtime::Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(runtime::ContextPtr ctx,
                                                                  std::string network, std::string address) {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    metadata->NetWork = constant::NetWork::UDP;
    if (Error err = metadata->SetRemoteAddress(address)) co_return err;
    if (Error err = co_await ResolveDialDestination(ctx, *metadata, r)) co_return err;
    if (proxyAdapter) {
        if (!proxyAdapter->SupportUDP()) {
            co_return gofmt::Errorf("proxy adapter [%s] UDP is not supported", proxyAdapter->Name());
        }
        Result<constant::PacketConnPtr> pc =
            co_await proxyAdapter->ListenPacketContext(std::move(ctx), metadata);
        if (!pc) co_return pc.Err();
        co_return net::PacketConnPtr(*pc);
    }
    std::vector<dialer::Option> opts;
    // Reached only without an adapter, so the name follows the same interface rule as in
    // DialContext.
    if (!proxyName.empty() && proxyName != "RULES") opts.push_back(dialer::WithInterface(proxyName));
    dialer::Dialer d = dialer::NewDialer(std::move(opts));
    // The local address is left empty, and the destination is passed separately in its unmapped
    // form.
    co_return co_await d.ListenPacket(std::move(ctx), std::move(network), "",
                                      netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
}

}  // namespace core::dns
