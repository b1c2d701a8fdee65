// Hostile wire packets through a node's receive path. The input is a series of records, each a kind
// byte, a length byte and a body: kind 0 gives the body as a raw datagram; 1 to 9 seal the body
// from the node's root under that verb, so the verb's body reader gets it past the seal; 10 is a
// HELLO from a stranger with the body sealed inside; 11 takes the body as TCP relay frames. The
// node (with its root, the controller of the network it joined) lives across inputs.

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/engine/transport/zerotier/node.h"
#include "core/engine/transport/zerotier/wire.h"
#include "tests/support/zerotier/unstarted_node.h"

namespace {

using namespace core;
using namespace core::zerotier;

using tests::support::MemFS;
using tests::support::UnusedDialer;

struct Fixture {
    const Identity root = Identity::Generate();
    const Identity stranger = Identity::Generate();
    const NetworkID net = (root.address << 24) | 7;
    const netip::AddrPort ep = *netip::ParseAddrPort("127.0.0.1:1");
    std::shared_ptr<Node> node;
    std::map<Address, uint64_t> counters;

    Fixture() {
        World planet;
        planet.roots.push_back({Identity{root.address, root.publicKey, {}}, {ep}});
        NodeOptions o;
        o.store = std::make_shared<StateStore>(std::make_shared<MemFS>());
        o.planet = planet;
        TransportConfig tc;
        tc.dialer = std::make_shared<UnusedDialer>();
        tc.relay = "192.0.2.1:443";
        o.sender = *Transport::New(tc);
        o.onFrame = [](Frame&) {};
        node = *Node::New(o);
        (void)node->Join(net);
    }
    wire::Header Header(const Identity& from, wire::Verb verb) {
        return {node->NodeAddress(), from.address, verb, wire::NextCounter(counters[from.address])};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    static crypto::Aead rootKey = *wire::SharedKey(f.root, f.node->NodeIdentity().publicKey);
    static crypto::Aead strangerKey = *wire::SharedKey(f.stranger, f.node->NodeIdentity().publicKey);
    Bytes packet;
    while (size >= 2) {
        const uint8_t kind = data[0] % 12;
        const size_t n = std::min<size_t>(data[1], size - 2);
        ByteView body(data + 2, n);
        data += 2 + n;
        size -= 2 + n;
        if (kind == 0) {
            f.node->Receive(body, f.ep);
        } else if (kind <= 9) {
            wire::Seal(rootKey, f.Header(f.root, wire::Verb(kind)), body, packet);
            f.node->Receive(packet, f.ep);
        } else if (kind == 10) {
            wire::SealHello(strangerKey, f.Header(f.stranger, wire::Verb::Hello), f.stranger.publicKey, body,
                            packet);
            f.node->Receive(packet, f.ep);
        } else {
            for (ByteView in = body; !in.empty();) {
                auto frame = wire::ParseRelayFrame(in);
                if (!frame || frame->size == 0) break;
                if (wire::ParseHeader(frame->packet)) f.node->Receive(frame->packet, frame->peer);
                in = in.subspan(frame->size);
            }
        }
    }
    return 0;
}
