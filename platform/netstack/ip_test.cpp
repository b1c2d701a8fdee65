// IP-level checks, UDP flows and echo replies, driven with hand-built packets.

#include <gtest/gtest.h>

#include "platform/netstack/testing.h"

namespace platform::netstack {
namespace {

using namespace testing;
using core::runtime::Task;

// Builds a whole IP packet around one UDP datagram. The checksum covers the pudo-header of src and
// dst as well as the 8-byte header and data, so both addresses must be the ones the packet is sent
// with.
std::vector<uint8_t> Udp(const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport,
                         std::string_view data, bool zeroSum = false) {
    std::vector<uint8_t> u(8 + data.size());
    wire::Put16(&u[0], sport);
    wire::Put16(&u[2], dport);
    wire::Put16(&u[4], uint16_t(u.size()));
    std::memcpy(&u[8], data.data(), data.size());
    // Bytes 6 and 7 are still zero from the vector's construction, which the sum relies on. With
    // zeroSum they stay zero, which in IPv4 means that the sender computed no checksum.
    if (!zeroSum)
        wire::Put16(&u[6], wire::Fold(wire::Sum(u.data(), u.size(),
                                                wire::PseudoSum(src, dst, wire::kUDP, u.size()))));
    return IpPacket(src, dst, wire::kUDP, std::move(u));
}

// Builds an echo request for either family: type 8 for ICMP, 128 for ICMPv6, with code 0 left from
// the zeroed vector. The identifier and sequence number are fixed.
std::vector<uint8_t> Echo(const Addr& src, const Addr& dst, std::string_view data) {
    bool v4 = src.Is4();
    std::vector<uint8_t> m(8 + data.size());
    m[0] = v4 ? 8 : 128;
    wire::Put16(&m[4], 0x1234);
    wire::Put16(&m[6], 7);
    std::memcpy(&m[8], data.data(), data.size());
    // ICMPv6 includes the pseudo-header in its checksum and ICMP does not, so the starting value
    // depends on the family. The sum must come after every other field is filled in.
    uint64_t init = v4 ? 0 : wire::PseudoSum(src, dst, wire::kICMPv6, m.size());
    wire::Put16(&m[2], wire::Fold(wire::Sum(m.data(), m.size(), init)));
    return IpPacket(src, dst, v4 ? wire::kICMP : wire::kICMPv6, std::move(m));
}

TEST(Ip, DropsBrokenPacketsAndCountsThem) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40000, 80};
        // A valid SYN that each IPv4 TCP case damages in one place. Its IP header is 20 bytes, so
        // the TCP header starts at byte 20 in the offsets below.
        auto good = p.Tcp(wire::kSyn, {}, Peer::SynOptions(1460, 7));
        struct Case {
            const char* name;
            std::vector<uint8_t> packet;
            // Pointer to the Stats member this packet must raise, so one loop can check a
            // different counter for each case.
            uint64_t Stats::*counter;
        };
        std::vector<Case> cases;
        // Works on a copy of good, so the damage of one case never carries over to the next.
        auto mutate = [&](const char* name, auto fn, uint64_t Stats::*counter) {
            auto b = good;
            fn(b);
            cases.push_back({name, b, counter});
        };
        mutate(
            "empty", [](auto& b) { b.clear(); }, &Stats::malformed);
        mutate(
            "short header", [](auto& b) { b.resize(12); }, &Stats::malformed);
        // 0x55 keeps the header length at 5 words and changes only the version. The header
        // checksum is left stale, yet malformed must be the counter that grows, not badChecksum.
        mutate(
            "version 5", [](auto& b) { b[0] = 0x55; }, &Stats::malformed);
        // 0x44 is version 4 with a header of 4 words, 16 bytes, below the IPv4 minimum of 20.
        mutate(
            "IHL below 5", [](auto& b) { b[0] = 0x44; }, &Stats::malformed);
        mutate(
            "total length past the end", [](auto& b) { wire::Put16(&b[2], uint16_t(b.size() + 1)); },
            &Stats::malformed);
        // Byte 8 is the TTL, which no length check depends on, so only the header checksum can
        // reveal the change.
        mutate(
            "IP checksum", [](auto& b) { b[8] ^= 1; }, &Stats::badChecksum);
        // Byte 30 lies in the TCP acknowledgement number. The IP checksum covers only the IP
        // header and still matches, so the packet gets as far as the TCP check.
        mutate(
            "TCP checksum", [](auto& b) { b[30] ^= 1; }, &Stats::badChecksum);
        mutate(
            "TCP data offset past the end",
            [](auto& b) {
                // A data offset of 15 words claims a 60-byte TCP header, more than the segment
                // holds. The TCP checksum at byte 36 is then zeroed and recomputed, so that the
                // bad offset is the only reason left to drop the packet.
                b[32] = 0xf0;
                wire::Put16(&b[36], 0);
                wire::Put16(&b[36], wire::Fold(wire::Sum(&b[20], b.size() - 20,
                                                         wire::PseudoSum(A("10.0.0.2"), A("198.51.100.1"), 6,
                                                                         b.size() - 20))));
            },
            &Stats::malformed);
        // Makes a mutation that sets the flags and fragment offset field to v and repairs the IP
        // header checksum, which would otherwise be a second fault in the packet.
        auto frag = [](uint16_t v) {
            return [v](auto& b) {
                wire::Put16(&b[6], v);
                wire::Put16(&b[10], 0);
                wire::Put16(&b[10], wire::Fold(wire::Sum(b.data(), 20)));
            };
        };
        // 0x2000 is the more-fragments flag at offset 0. The next case, 0x0010, has the flag clear
        // and an offset of 16 units of 8 bytes, 128 bytes in, so either part of the field alone
        // must mark a fragment.
        mutate("first fragment", frag(0x2000), &Stats::fragments);
        mutate("later fragment", frag(0x0010), &Stats::fragments);
        // IPv6: a fragment header, and a payload length past the end.
        std::vector<uint8_t> v6frag = IpPacket(A("fd00::2"), A("2001:db8::1"), 44, {6, 0, 0, 1, 0, 0, 0, 1});
        cases.push_back({"v6 fragment header", v6frag, &Stats::fragments});
        auto v6long = IpPacket(A("fd00::2"), A("2001:db8::1"), 6, {});
        // The payload length field now promises 100 bytes while nothing follows the 40-byte
        // header.
        wire::Put16(&v6long[4], 100);
        cases.push_back({"v6 payload length", v6long, &Stats::malformed});
        cases.push_back({"unknown protocol", IpPacket(A("10.0.0.2"), A("198.51.100.1"), 47, {1, 2, 3, 4}),
                         &Stats::unsupported});
        for (auto& c : cases) {
            // Counters returns a reference to the live counters, so the earlier values have to be
            // copied before Input changes them.
            Stats before = h.stack->Counters();
            h.stack->Input(c.packet);
            EXPECT_EQ(h.stack->Counters().*c.counter, before.*c.counter + 1) << c.name;
            // A dropped packet must also draw no answer, not even a reset.
            EXPECT_TRUE(h.Take().empty()) << c.name;
        }
        EXPECT_EQ(h.stack->ConnectionCount(), 0u);
        co_return;
    });
}

TEST(Ip, ReadsPastIpv4OptionsAndIpv6ExtensionHeaders) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        // IPv4 with two words of options.
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40000, 80};
        auto tcp = p.Tcp(wire::kSyn, {}, Peer::SynOptions(1460, 7));
        // Cuts off the 20-byte IP header to put the segment behind a longer one. Its TCP checksum
        // stays valid, because the pseudo-header holds the addresses, protocol and TCP length but
        // nothing about IP options.
        std::vector<uint8_t> l4(tcp.begin() + 20, tcp.end());
        h.stack->Input(IpPacket(p.src, p.dst, wire::kTCP, l4, 2));
        EXPECT_EQ(h.Take().size(), 1u);
        // IPv6 with a hop-by-hop header in front of TCP; and unknown TCP options skipped.
        Peer q{A("fd00::2"), A("2001:db8::1"), 40001, 80};
        // The options are kind 8 with length 10, then a maximum segment size of 0x0500, 1280.
        // There is no window scale among them, which the last check of this test relies on.
        auto t6 = q.Tcp(wire::kSyn, {}, {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x05, 0x00});
        std::vector<uint8_t> l4v6(t6.begin() + 40, t6.end());
        // A length byte of 0 means the header is 8 bytes in all: two fixed bytes, then a PadN
        // option of 2 + 4 bytes.
        std::vector<uint8_t> ext{6, 0, 1, 4, 0, 0, 0, 0};  // next: TCP; PadN
        ext.insert(ext.end(), l4v6.begin(), l4v6.end());
        h.stack->Input(IpPacket(q.src, q.dst, 0, ext));
        auto sa = h.Take();
        EXPECT_EQ(sa.size(), 1u);
        if (!sa.empty()) {
            EXPECT_EQ(sa[0].tcp.flags, wire::kSyn | wire::kAck);
            EXPECT_EQ(sa[0].tcp.wscale, -1);  // not offered, so not used
        }
        co_return;
    });
}

TEST(Udp, FlowsCarryDatagramsBothWaysAndTimeOut) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.udpTimeout = std::chrono::seconds(30);
        o.udpQueue = 4;
        Harness h(o);
        Addr client = A("10.0.0.2"), server = A("198.51.100.7");
        h.stack->Input(Udp(client, 5000, server, 5353, "query"));
        h.stack->Input(Udp(client, 5000, server, 5353, "second", true));  // IPv4 may omit the checksum
        EXPECT_EQ(h.handler->flows.size(), 1u);
        // EXPECT_EQ lets the test go on after a failure, so the empty list has to be caught before
        // flows[0] is used. The ASSERT macros leave with a plain return, which a coroutine cannot
        // contain.
        if (h.handler->flows.empty()) co_return;
        auto flow = h.handler->flows[0].flow;
        EXPECT_EQ(h.handler->flows[0].destination.String(), "198.51.100.7:5353");
        std::string buf(64, 0);
        auto r = co_await flow->ReadFrom({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        EXPECT_EQ(buf.substr(0, r.n), "query");
        EXPECT_EQ(r.addr->String(), "198.51.100.7:5353");
        r = co_await flow->ReadFrom({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        EXPECT_EQ(buf.substr(0, r.n), "second");

        // The answer's source is the address written to.
        std::string answer = "answer";
        auto w = co_await flow->WriteTo({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()},
                                        core::net::UDPAddr(AddrPort(server, 5353)));
        EXPECT_FALSE(w.err);
        auto sent = h.Take();
        EXPECT_EQ(sent.size(), 1u);
        if (!sent.empty()) {
            wire::UdpDatagram d;
            EXPECT_EQ(wire::ParseUdp(sent[0].ip, d), wire::ParseStatus::kOk);
            EXPECT_TRUE(sent[0].ip.src == server);
            EXPECT_TRUE(sent[0].ip.dst == client);
            EXPECT_EQ(d.srcPort, 5353);
            EXPECT_EQ(d.dstPort, 5000);
            EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "answer");
        }
        // Another destination is another flow; a full queue drops; a bad checksum drops.
        h.stack->Input(Udp(client, 5000, server, 53, "other"));
        EXPECT_EQ(h.handler->flows.size(), 2u);
        // Both earlier datagrams were read, so this flow's queue starts empty: with udpQueue at 4,
        // four of the six fit and two are dropped. The datagram for port 53 waits in the other
        // flow and takes no place here.
        for (int i = 0; i < 6; ++i) h.stack->Input(Udp(client, 5000, server, 5353, "fill"));
        EXPECT_EQ(h.stack->Counters().udpDropped, 2u);
        auto bad = Udp(client, 5000, server, 5353, "bad");
        // Flips a payload bit after the checksum was computed, leaving lengths and ports valid.
        bad.back() ^= 1;
        h.stack->Input(bad);
        EXPECT_EQ(h.stack->Counters().badChecksum, 1u);

        // One second past the 30-second udpTimeout, with no traffic in between, so both flows must
        // be gone.
        h.Advance(std::chrono::seconds(31));
        EXPECT_EQ(h.stack->FlowCount(), 0u);
        // At most four datagrams can be queued, so after four reads, whose results are ignored,
        // the fifth has no data left to return and must report the close.
        for (int i = 0; i < 4; ++i)
            (void)co_await flow->ReadFrom({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        r = co_await flow->ReadFrom({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        EXPECT_TRUE(core::errors::Is(r.err, core::net::ErrClosed));
        co_return;
    });
}

TEST(Udp, EndpointIndependentNatKeepsOneFlowPerSource) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.endpointIndependentNat = true;
        Harness h(o);
        Addr client = A("fd00::2");
        h.stack->Input(Udp(client, 5000, A("2001:db8::1"), 1000, "a"));
        h.stack->Input(Udp(client, 5000, A("2001:db8::2"), 2000, "b"));
        EXPECT_EQ(h.handler->flows.size(), 1u);
        if (h.handler->flows.empty()) co_return;
        std::string buf(8, 0);
        auto flow = h.handler->flows[0].flow;
        (void)co_await flow->ReadFrom({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        // The first read took "a", so this one gets "b". Its address must be the second
        // destination, not the one that opened the flow.
        auto r = co_await flow->ReadFrom({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        EXPECT_EQ(r.addr->String(), "[2001:db8::2]:2000");
        co_return;
    });
}

TEST(Icmp, AnswersEchoRequestsTheHandlerAllows) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        h.handler->refusePing = A("192.0.2.99");
        for (auto [src, dst] : {std::pair{"10.0.0.2", "192.0.2.1"}, std::pair{"fd00::2", "2001:db8::1"}}) {
            h.stack->Input(Echo(A(src), A(dst), "ping payload"));
            auto sent = h.Take();
            EXPECT_EQ(sent.size(), 1u) << dst;
            if (sent.empty()) continue;
            auto& ip = sent[0].ip;
            EXPECT_TRUE(ip.src == A(dst));
            EXPECT_TRUE(ip.dst == A(src));
            bool v4 = ip.src.Is4();
            EXPECT_EQ(ip.payload[0], v4 ? 0 : 129);
            uint64_t init = v4 ? 0 : wire::PseudoSum(ip.src, ip.dst, wire::kICMPv6, ip.payload.size());
            // Summing a message together with its correct checksum gives 0xffff before the
            // complement, so Fold returns 0.
            EXPECT_EQ(wire::Fold(wire::Sum(ip.payload.data(), ip.payload.size(), init)), 0);
            EXPECT_EQ(std::string(ip.payload.begin() + 8, ip.payload.end()), "ping payload");
        }
        h.stack->Input(Echo(A("10.0.0.2"), A("192.0.2.99"), "no"));
        EXPECT_TRUE(h.Take().empty());
        // This destination was answered in the loop above, so only the damaged checksum can keep
        // the reply back.
        auto bad = Echo(A("10.0.0.2"), A("192.0.2.1"), "bad");
        bad.back() ^= 1;
        h.stack->Input(bad);
        EXPECT_TRUE(h.Take().empty());
        // Two replies, one for each family in the loop; the refused and the damaged request add
        // nothing.
        EXPECT_EQ(h.stack->Counters().echoReplies, 2u);
        co_return;
    });
}

}  // namespace
}  // namespace platform::netstack
