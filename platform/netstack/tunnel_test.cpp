// A tunnel end wired to a general stack (which plays the far side of the tunnel): outward TCP and
// UDP through batched Read and Write, and the packets a tunnel end must refuse.

#include <functional>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/testing.h"

namespace platform::netstack {
namespace {

using namespace testing;
using core::runtime::Task;

// Packets go round in two ways: the tunnel's output is read by Pump and fed to far, and far's
// output callback writes straight into the tunnel.
struct Wired {
    TunnelPtr tunnel;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    StackPtr far;
    bool pumping = true;
    // Packets from the far side for which this holds are lost on the way.
    std::function<bool(std::span<const uint8_t>)> lose;

    // The prefixes and the MTU are overwritten, while other options from the caller, such as
    // maxOutOfOrder, are kept.
    explicit Wired(TunnelOptions to = {}) {
        to.prefixes = {*core::netip::ParsePrefix("10.0.0.1/32"), *core::netip::ParsePrefix("fd00::1/128")};
        to.mtu = 1400;
        tunnel = *NewTunnel(to);
        Options o;
        o.mtu = 1400;
        // The callback holds this, so a Wired must stay where it was built. It looks at lose for
        // each packet, which lets a test set the filter after construction.
        o.output = [this](std::span<const uint8_t> p) {
            if (lose && lose(p)) return;
            std::span<uint8_t> b(const_cast<uint8_t*>(p.data()), p.size());
            (void)tunnel->Write({&b, 1}, 0);
        };
        far = *NewStack(o, handler);
        // Pump gets its own references to both ends, so it can still finish after the Wired object
        // is gone.
        core::runtime::Spawn(Pump(tunnel, far));
    }
    ~Wired() {
        // Closing the tunnel makes Pump's next Read fail, which ends that coroutine. What far
        // still sends while closing then meets a closed tunnel.
        tunnel->Close();
        far->Close();
    }
    // The tunnel's packets to the far side, in batches.
    static Task<void> Pump(TunnelPtr t, StackPtr far) {
        // Each buffer has 16 bytes of headroom, so the offset handling in Read is exercised, and
        // 1500 bytes behind it for packets of up to 1400.
        std::vector<std::vector<uint8_t>> store(t->BatchSize(), std::vector<uint8_t>(1500 + 16));
        std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
        std::vector<size_t> sizes(bufs.size());
        for (;;) {
            Result<size_t> n = co_await t->Read(bufs, sizes, 16);
            if (!n) co_return;
            // sizes leaves out the headroom: a packet of 60 bytes sits at bytes 16 to 75 of its
            // buffer.
            for (size_t i = 0; i < *n; ++i) far->Input(std::span(store[i]).subspan(16, sizes[i]));
            far->Flush();
        }
    }
};

// Yielding lets the other coroutines of the loop make progress between checks. The number is a
// total since the start, not a count of new connections, which is why callers add to the count
// they saw before.
Task<void> UntilConns(RecordingHandler& h, size_t n) {
    while (h.conns.size() < n) co_await core::runtime::Yield();
}
Task<void> UntilFlows(RecordingHandler& h, size_t n) {
    while (h.flows.size() < n) co_await core::runtime::Yield();
}

TEST(NetstackTunnel, DialsTcpAndUdpOutwardFromItsOwnAddresses) {
    OnLoop([&]() -> Task<void> {
        Wired w;
        auto ctx = core::runtime::Context::Background();
        for (const char* remote : {"203.0.113.5:80", "[2001:db8::5]:80"}) {
            SCOPED_TRACE(remote);
            const size_t before = w.handler->conns.size();
            Result<core::net::ConnPtr> c = co_await w.tunnel->DialTCP(ctx, AddrPort(), *core::netip::ParseAddrPort(remote));
            EXPECT_TRUE(c) << c.Err().Message();
            // ASSERT macros cannot be used in a coroutine, so a failed expectation is followed by
            // an explicit co_return.
            if (!c) co_return;
            co_await UntilConns(*w.handler, before + 1);
            auto& acc = w.handler->conns.back();
            // No local address was given, so the tunnel must have picked the one of the remote's
            // family.
            EXPECT_EQ(acc.source.Address().String(), std::string(remote[0] == '[' ? "fd00::1" : "10.0.0.1"));
            // At an MTU of 1400 this needs at least four segments, so the data is split up and put
            // together again.
            std::string msg(5000, 'm');
            auto wr = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
            EXPECT_FALSE(wr.err);
            std::string got(msg.size(), '\0');
            auto rd = co_await core::net::ReadFull(*acc.conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
            EXPECT_FALSE(rd.err);
            EXPECT_EQ(got, msg);
            (*c)->Close();
        }
        // A connected UDP socket and an unconnected one that sends to two destinations.
        const AddrPort dns = *core::netip::ParseAddrPort("203.0.113.5:53");
        Result<core::net::PacketConnPtr> u = co_await w.tunnel->DialUDP(ctx, AddrPort(), dns);
        EXPECT_TRUE(u);
        if (!u) co_return;
        const std::string q = "query";
        // The socket is connected, so a null address stands for the remote it was dialled with.
        EXPECT_FALSE((co_await (*u)->WriteTo({reinterpret_cast<const uint8_t*>(q.data()), q.size()}, nullptr)).err);
        co_await UntilFlows(*w.handler, 1);
        auto& flow = w.handler->flows[0];
        EXPECT_EQ(flow.destination, dns);
        uint8_t buf[64];
        auto in = co_await flow.flow->ReadFrom(buf);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), in.n), q);
        const std::string a = "answer";
        // On the far side the address passed to WriteTo is the source the answer carries, as the
        // check of back.addr confirms.
        co_await flow.flow->WriteTo({reinterpret_cast<const uint8_t*>(a.data()), a.size()}, core::net::UDPAddr(dns));
        auto back = co_await (*u)->ReadFrom(buf);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back.n), a);
        EXPECT_EQ(back.addr->String(), dns.String());

        Result<core::net::PacketConnPtr> l = co_await w.tunnel->ListenUDP(ctx, AddrPort());
        EXPECT_TRUE(l);
        if (!l) co_return;
        for (const char* to : {"203.0.113.7:7", "203.0.113.8:8"}) {
            co_await (*l)->WriteTo({reinterpret_cast<const uint8_t*>(to), 5}, core::net::UDPAddr(*core::netip::ParseAddrPort(to)));
        }
        // One flow from the dialled socket plus one for each of the two new destinations.
        co_await UntilFlows(*w.handler, 3);
        EXPECT_EQ(w.handler->flows[1].destination.String(), "203.0.113.7:7");
        EXPECT_EQ(w.handler->flows[2].destination.String(), "203.0.113.8:8");
        // Equal sources, port included, show that both datagrams left from the same socket.
        EXPECT_EQ(w.handler->flows[1].source, w.handler->flows[2].source);
    });
}

// A download that loses one segment once its sender's window is wide: the tunnel end keeps every
// segment behind the hole, so only the lost one is sent again; a bound of 64 (the stack's default)
// drops the rest of the window.
TEST(NetstackTunnel, KeepsAWholeWindowBehindAHole) {
    for (size_t bound : {size_t(0), size_t(64)}) {
        SCOPED_TRACE(bound);
        OnLoop([&]() -> Task<void> {
            TunnelOptions to;
            // A bound of 0 leaves the tunnel's own default in place.
            if (bound) to.maxOutOfOrder = bound;
            Wired w(to);
            size_t data = 0;
            // Only packets over 1000 bytes are counted, which leaves out bare acknowledgements.
            // The count keeps rising after the loss, so the condition holds once and the repeated
            // segment gets through.
            w.lose = [&data](std::span<const uint8_t> p) { return p.size() > 1000 && ++data == 400; };
            auto ctx = core::runtime::Context::Background();
            Result<core::net::ConnPtr> c =
                co_await w.tunnel->DialTCP(ctx, AddrPort(), *core::netip::ParseAddrPort("203.0.113.5:80"));
            EXPECT_TRUE(c);
            if (!c) co_return;
            co_await UntilConns(*w.handler, 1);
            auto far = w.handler->conns.back().conn;
            // At most 1360 bytes of data fit a packet here, so 2 MiB takes over 1500 of them and
            // the 400th falls well inside the transfer.
            std::string body(2 << 20, '\0');
            // Letters in steps of seven: a, h, o, v, c and so on, repeating after 26 bytes.
            for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i * 7 % 26);
            // The writer runs beside the read below, since neither could finish alone once the
            // buffers are full. Its data comes as parameters because these are copied into the
            // coroutine frame, while captures would vanish with the temporary lambda.
            core::runtime::Spawn([](core::net::ConnPtr far, std::string body) -> Task<void> {
                co_await far->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
            }(far, body));
            std::string got(body.size(), '\0');
            auto rd = co_await core::net::ReadFull(*(*c), {reinterpret_cast<uint8_t*>(got.data()), got.size()});
            EXPECT_FALSE(rd.err);
            // Compared as a plain truth value, so that a mismatch does not print megabytes.
            EXPECT_TRUE(got == body);
            // Shows that the loss took place and that more data packets followed it.
            EXPECT_GT(data, 400u);
            if (bound) {
                EXPECT_GT(w.tunnel->Counters().outOfOrderDropped, 0u);
            } else {
                EXPECT_EQ(w.tunnel->Counters().outOfOrderDropped, 0u);
                // Exactly one segment is repeated, the lost one. Any segment dropped behind the
                // hole would have to be sent again and raise this count.
                EXPECT_EQ(w.far->Counters().retransmits, 1u);
            }
            (*c)->Close();
            far->Close();
        });
    }
}

TEST(NetstackTunnel, RefusesWhatIsNotForItAndForwardsNothing) {
    OnLoop([&]() -> Task<void> {
        Wired w;
        // Taken before anything is written, so that the packets caused by this test can be counted
        // exactly.
        const uint64_t farIn = w.far->Counters().packetsIn;
        // To an address outside its prefixes: counted and dropped, nothing comes out.
        Peer routed{A("203.0.113.9"), A("198.51.100.1"), 5000, 80};
        Peer own{A("203.0.113.9"), A("10.0.0.1"), 5000, 80};
        // The two SYNs differ in their destination alone: the first lies outside the prefixes, the
        // second is the tunnel's own address.
        std::vector<uint8_t> pkts[] = {routed.Tcp(wire::kSyn), own.Tcp(wire::kSyn)};
        for (auto& p : pkts) {
            std::span<uint8_t> b(p);
            (void)w.tunnel->Write({&b, 1}, 0);
        }
        // A UDP datagram to its own address without a socket there.
        std::vector<uint8_t> udp(8 + 3);
        // A UDP header by hand: source port 53, destination port 4000 and a length of 11, the 8
        // header bytes plus 3 of payload. The checksum field stays zero in this buffer.
        wire::Put16(&udp[0], 53);
        wire::Put16(&udp[2], 4000);
        wire::Put16(&udp[4], uint16_t(udp.size()));
        auto up = IpPacket(A("203.0.113.9"), A("10.0.0.1"), wire::kUDP, udp);
        std::span<uint8_t> ub(up);
        (void)w.tunnel->Write({&ub, 1}, 0);
        // These can be checked without waiting, because Write on the tunnel's loop feeds the
        // packets to the stack before it returns.
        EXPECT_EQ(w.tunnel->Counters().foreign, 1u);
        EXPECT_EQ(w.tunnel->Counters().udpDropped, 1u);
        // The SYN to its own address takes no connection: it is answered with a reset.
        EXPECT_EQ(w.tunnel->Counters().resetsSent, 1u);
        while (w.far->Counters().packetsIn < farIn + 1) co_await core::runtime::Yield();
        // The reset still has to pass through the queue and Pump, hence the wait above. The
        // equality shows that it is the one packet that came out.
        EXPECT_EQ(w.far->Counters().packetsIn, farIn + 1);
        EXPECT_TRUE(w.handler->conns.empty());
        EXPECT_TRUE(w.handler->flows.empty());
    });
}

}  // namespace
}  // namespace platform::netstack
