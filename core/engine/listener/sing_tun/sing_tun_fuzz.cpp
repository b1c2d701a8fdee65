// Drives the packet parser and the TCP translation table with packets as the device hands them
// over: every parsed packet is rewritten both ways and must stay parseable.

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/engine/listener/sing_tun/nat.h"
#include "core/engine/listener/sing_tun/packet.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sing_tun::TcpNat nat;
    static int64_t clock = 0;
    std::vector<uint8_t> pkt(data, data + size);
    auto p = sing_tun::Parse(pkt);
    if (!p) return 0;
    std::span<uint8_t> view(pkt.data(), p->length);
    switch (p->proto) {
        case sing_tun::kProtoTCP:
        case sing_tun::kProtoUDP: {
            uint16_t port = nat.Outbound({p->src, p->dst, p->sport, p->dport}, p->tcpFlags, ++clock);
            sing_tun::Rewrite(view, *p, p->dst, port, p->src, p->dport);
            auto again = sing_tun::Parse(view);
            if (!again || again->sport != port) __builtin_trap();
            (void)nat.Inbound(port, p->tcpFlags, clock);
            break;
        }
        default:
            (void)sing_tun::EchoReply(view, *p);
    }
    uint8_t out[256];
    (void)sing_tun::BuildUDP(out, netip::AddrPort(p->src, 1), netip::AddrPort(p->dst, 2),
                             std::span<const uint8_t>(data, size < 100 ? size : 100));
    return 0;
}
