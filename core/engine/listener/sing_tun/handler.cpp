#include <chrono>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/listener/sing_tun/ping.h"
#include "core/engine/listener/sing_tun/sing_tun.h"
#include "core/engine/log/log.h"

namespace core::sing_tun {

namespace {

constexpr size_t kDnsPayloadLimit = 2048;

net::SocksAddr socksOf(const netip::AddrPort& ap) { return net::SocksAddr(ap.Address(), ap.Port()); }

// Answers one hijacked query through the core's DNS and writes the answer back from the address
// the client asked.
Task<void> answerDnsPacket(buf::Buffer query, netip::AddrPort destination, sing::PacketWriterPtr reply) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(5));
    buf::Buffer answer = buf::Buffer::NewSize(kDnsPayloadLimit);
    std::span<uint8_t> target = answer.FreeBytes().first(kDnsPayloadLimit);
    Result<resolver::PacketReply> r =
        co_await resolver::relayDnsPacket(ctx, query.Bytes(), target, int(kDnsPayloadLimit));
    cancel();
    if (!r) co_return;
    auto from = std::make_shared<net::SocksAddr>(socksOf(destination));
    (void)co_await reply->WritePacket(r->Bytes, from);
}

}  // namespace

ListenerHandler::ListenerHandler(sing::ListenerHandlerPtr bridge, std::vector<netip::AddrPort> dnsAddrPorts,
                                 std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6,
                                 bool disableICMPForwarding)
    : bridge_(std::move(bridge)),
      DnsAddrPorts(std::move(dnsAddrPorts)),
      Inet4Address(std::move(inet4)),
      Inet6Address(std::move(inet6)),
      DisableICMPForwarding(disableICMPForwarding) {}

bool ListenerHandler::ShouldHijackDns(const netip::AddrPort& destination) const {
    for (const netip::AddrPort& entry : DnsAddrPorts) {
        if (entry == destination) return true;
        if (entry.Address().IsUnspecified() && destination.Port() == 53) return true;
    }
    return false;
}

Task<Error> ListenerHandler::NewConnection(net::ConnPtr conn, netip::AddrPort source,
                                           netip::AddrPort destination) {
    if (ShouldHijackDns(destination)) {
        log::Debugln("[DNS] hijack tcp:%s", destination.String());
        runtime::ContextPtr ctx = runtime::Context::Background();
        Task<Error> relay = resolver::RelayDnsConn(std::move(ctx), std::move(conn), std::chrono::seconds(10));
        co_return co_await std::move(relay);
    }
    // Named first: GCC 12 mishandles temporaries of a co_await expression.
    sing::InboundContext ctx;
    sing::InboundMetadata m{"tcp", socksOf(source), socksOf(destination)};
    Task<Error> handled = bridge_->NewConnection(std::move(ctx), std::move(conn), std::move(m));
    co_return co_await std::move(handled);
}

void ListenerHandler::NewPacket(buf::Buffer payload, netip::AddrPort source, netip::AddrPort destination,
                                sing::PacketWriterPtr reply) {
    if (ShouldHijackDns(destination)) {
        log::Debugln("[DNS] hijack udp:%s from %s", destination.String(), source.String());
        runtime::Spawn(answerDnsPacket(std::move(payload), destination, std::move(reply)));
        return;
    }
    sing::InboundMetadata m{"udp", socksOf(source), socksOf(destination)};
    bridge_->NewPacket(sing::InboundContext{}, socksOf(source), std::move(payload), m, std::move(reply));
}

bool ListenerHandler::skipPingForwardingByAddr(const netip::Addr& addr) const {
    for (const netip::Prefix& p : Inet4Address)
        if (p.Contains(addr)) return true;
    for (const netip::Prefix& p : Inet6Address)
        if (p.Contains(addr)) return true;
    if (resolver::EnhancerPtr e = resolver::DefaultEnhancer()) return e->IsFakeIP(addr);
    return false;
}

Result<PingConnPtr> ListenerHandler::PrepareConnection(std::string_view network, netip::Addr source,
                                                       netip::Addr destination) {
    if (network != "icmp") return PingConnPtr();
    if (DisableICMPForwarding || skipPingForwardingByAddr(destination)) {
        log::Infoln("[ICMP] %s %s --> %s using fake ping echo", std::string(network), source.String(),
                    destination.String());
        return PingConnPtr();
    }
    log::Infoln("[ICMP] %s %s --> %s using DIRECT", std::string(network), source.String(),
                destination.String());
    Result<std::unique_ptr<PingConn>> conn = PingConn::Open(destination, dialer::ICMPControl(destination));
    if (!conn) {
        log::Warnln("[ICMP] failed to connect to %s", destination.String());
        return conn.Err();
    }
    log::Debugln("[ICMP] success connect to %s", destination.String());
    return PingConnPtr(std::move(*conn));
}

}  // namespace core::sing_tun
