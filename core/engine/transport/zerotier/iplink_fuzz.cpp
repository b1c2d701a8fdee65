// Feeds arbitrary frames to the IP link's frame handler: the first two bytes pick the EtherType and
// whether the frame is broadcast, the rest is the payload. Whatever it sends back is checked to be
// a frame from its own MAC.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/engine/transport/zerotier/iplink.h"

namespace {

using namespace core::zerotier;

constexpr Address kSelf = 0x1122334455;
constexpr Address kPeer = 0x2233445566;
constexpr NetworkID kNet = 0x1122334455000001ULL;

IPLink& Link() {
    static IPLink* link = [] {
        auto* l = new IPLink(kSelf, kNet, [](MAC src, MAC, uint16_t, ByteView) -> core::Error {
            if (src != MacFor(kSelf, kNet)) std::abort();
            return core::Error();
        });
        NetworkConfig c;
        c.id = kNet;
        c.addresses = {*core::netip::ParsePrefix("10.147.17.1/24"), *core::netip::ParsePrefix("fd00:5a::1/64")};
        c.routes = {{*core::netip::ParsePrefix("10.147.17.0/24"), {}}};
        c.members = {kSelf, kPeer};
        (void)l->Apply(c);
        return l;
    }();
    return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint16_t kTypes[] = {kEtherARP, kEtherIPv4, kEtherIPv6, 0x88cc};
    Frame f;
    f.network = kNet;
    f.source = MacFor(kPeer, kNet);
    f.destination = (data[1] & 1) ? kBroadcastMac : MacFor(kSelf, kNet);
    f.etherType = kTypes[data[0] % 4];
    f.payload.assign(data + 2, data + size);
    Bytes packet;
    (void)Link().HandleFrame(f, packet);
    if (packet.size() > f.payload.size()) std::abort();
    return 0;
}
