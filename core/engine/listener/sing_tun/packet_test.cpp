/*
 * Checks the packet builders and rewriters, the TCP port table, the option parsers and the DNS
 * hijack and ping rules of the tun listener. The packet tests recompute checksums with sum16 and
 * folded, independently of the code under test, and expectValid applies them to a whole packet
 * after Parse has located its parts. Parse is therefore used both as a subject and as a tool, and
 * a mistake in it shows up in several tests at once. The NAT test passes the time in as plain
 * numbers, so timeouts run without waiting.
 */
#include "core/engine/listener/sing_tun/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/listener/sing_tun/nat.h"
#include "core/engine/listener/sing_tun/sing_tun.h"

namespace core::sing_tun {
namespace {

// Dereferences the parse result unchecked, so it takes only literals known to be valid.
netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }

// Adds big-endian 16-bit words and pads an odd last byte with a zero low byte: 01 02 03 gives
// 0x0102 + 0x0300 = 0x0402. Passing acc chains several pieces into one sum, which holds as long as
// each piece but the last has an even length.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
    for (; n > 1; p += 2, n -= 2) acc += uint32_t(p[0] << 8 | p[1]);
    if (n) acc += uint32_t(p[0]) << 8;
    return acc;
}
// Adds the carries back until the sum fits 16 bits. One pass may not do: 0x1ffff becomes 0x10000,
// then 1.
uint16_t folded(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(acc);
}

// Both checksums verify from scratch (the sums come out all ones).
void expectValid(const std::vector<uint8_t>& pkt) {
    auto p = Parse(pkt);
    ASSERT_TRUE(p);
    const size_t alen = p->version == 4 ? 4 : 16;
    if (p->version == 4) {
        EXPECT_EQ(folded(sum16(pkt.data(), 20)), 0xffff);
    }
    // The pseudo-header comes first: both addresses, the protocol and the transport length. It is
    // not in the packet itself, yet the transport checksum covers it.
    uint32_t acc = sum16(p->src.Data(), alen);
    acc = sum16(p->dst.Data(), alen, acc);
    acc += p->proto;
    acc += uint32_t(p->length - p->l4);
    acc = sum16(pkt.data() + p->l4, p->length - p->l4, acc);
    EXPECT_EQ(folded(acc), 0xffff);
}

std::vector<uint8_t> udpPacket(const char* src, const char* dst, size_t payload) {
    // The headroom of 48 fits IPv6 (40 + 8). An IPv4 packet uses 28 of it, so the buffer is cut to
    // the length BuildUDP returns.
    std::vector<uint8_t> out(payload + kUDPHeadroom);
    std::vector<uint8_t> data(payload);
    for (size_t i = 0; i < payload; ++i) data[i] = uint8_t(i * 7 + 1);
    size_t n = BuildUDP(out, AP(src), AP(dst), data);
    out.resize(n);
    return out;
}

TEST(TunPacket, BuiltAndRewrittenPacketsKeepValidChecksums) {
    for (auto [src, dst] :
         {std::pair{"10.0.0.1:1234", "8.8.8.8:53"}, {"[fd00::1]:5000", "[2001:db8::9]:443"}}) {
        // 333 payload bytes make a UDP length of 341, so the odd last byte is summed as well.
        std::vector<uint8_t> pkt = udpPacket(src, dst, 333);
        ASSERT_FALSE(pkt.empty());
        expectValid(pkt);
        auto p = Parse(pkt);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->proto, kProtoUDP);
        EXPECT_EQ(netip::AddrPort(p->src, p->sport), AP(src));
        const bool v4 = p->version == 4;
        Rewrite(pkt, *p, *netip::ParseAddr(v4 ? "198.18.0.2" : "fdfe::2"), 10001,
                *netip::ParseAddr(v4 ? "198.18.0.1" : "fdfe::1"), 40000);
        expectValid(pkt);
        // p still describes the old addresses and ports after the rewrite, hence the second parse.
        auto q = Parse(pkt);
        EXPECT_EQ(q->sport, 10001);
        EXPECT_EQ(q->dport, 40000);
        EXPECT_EQ(q->dst.String(), v4 ? "198.18.0.1" : "fdfe::1");
    }
}

TEST(TunPacket, RelayedEchoRepliesAndFinishedChecksumsVerify) {
    // An echo reply relayed from a host: ICMPv6 sums the pseudo-header, ICMP only the message.
    for (const char* pair : {"10.231.9.1 198.18.0.1", "fd00:231:9::1 fdfe::1"}) {
        std::string text(pair);
        const netip::Addr from = *netip::ParseAddr(text.substr(0, text.find(' ')));
        const netip::Addr to = *netip::ParseAddr(text.substr(text.find(' ') + 1));
        std::vector<uint8_t> out(IPHeaderLen(from) + 64);
        uint8_t* m = out.data() + IPHeaderLen(from);
        for (size_t i = 0; i < 64; ++i) m[i] = uint8_t(i * 13 + 5);
        // An echo reply has type 0 in ICMP and 129 in ICMPv6.
        m[0] = from.Is4() ? 0 : 129;
        m[1] = 0;
        ASSERT_EQ(BuildICMP(out, from, to, 64), out.size()) << pair;
        auto p = Parse(out);
        ASSERT_TRUE(p) << pair;
        EXPECT_EQ(p->src, from);
        EXPECT_EQ(p->dst, to);
        // expectValid adds the pseudo-header, which an ICMP checksum for IPv4 leaves out, so that
        // family is summed by hand here.
        if (from.Is4()) {
            EXPECT_EQ(folded(sum16(out.data(), 20)), 0xffff);
            EXPECT_EQ(folded(sum16(m, 64)), 0xffff);
        } else {
            expectValid(out);
        }
    }
    // An offloaded datagram carries only the pseudo-header's sum; finishing it gives the real one.
    for (auto [src, dst] :
         {std::pair{"10.0.0.1:1234", "10.231.9.1:53"}, {"[fdfe::1]:5000", "[fd00::9]:443"}}) {
        std::vector<uint8_t> pkt = udpPacket(src, dst, 301);
        auto p = Parse(pkt);
        ASSERT_TRUE(p);
        const size_t alen = p->version == 4 ? 4 : 16, udpLen = p->length - p->l4;
        uint32_t pseudo =
            sum16(p->src.Data(), alen, sum16(p->dst.Data(), alen)) + kProtoUDP + uint32_t(udpLen);
        // The partial value goes in folded but not complemented, at offset 6 of the UDP header,
        // where the checksum sits.
        pkt[p->l4 + 6] = uint8_t(folded(pseudo) >> 8);
        pkt[p->l4 + 7] = uint8_t(folded(pseudo));
        ASSERT_TRUE(CompleteChecksum(pkt, p->l4, 6));
        expectValid(pkt);
        // Neither a start at the packet's end nor a checksum field that straddles it is accepted:
        // with a UDP length of 309, offset 308 leaves room for one of the two bytes.
        EXPECT_FALSE(CompleteChecksum(pkt, pkt.size(), 6));
        EXPECT_FALSE(CompleteChecksum(pkt, p->l4, udpLen - 1));
    }
}

TEST(TunPacket, MalformedPacketsAreNotCarried) {
    // 20 + 8 + 20 = 48 bytes, with the UDP header at 20 and the payload at 28. The cases below
    // patch fixed offsets and depend on this layout: 0x44 claims a 16-byte IP header, 0x4f one of
    // 60. In the TCP case, byte 32 holds payload byte 4 (4 * 7 + 1 = 0x1d), whose high nibble
    // claims a 4-byte TCP header.
    std::vector<uint8_t> good = udpPacket("10.0.0.1:1", "10.0.0.2:2", 20);
    struct Case {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&);
    } cases[] = {
        {"empty", [](std::vector<uint8_t>& p) { p.clear(); }},
        {"short header", [](std::vector<uint8_t>& p) { p.resize(19); }},
        {"total beyond the read", [](std::vector<uint8_t>& p) { p[3] += 1; }},
        {"header length below 20", [](std::vector<uint8_t>& p) { p[0] = 0x44; }},
        {"header length beyond total", [](std::vector<uint8_t>& p) { p[0] = 0x4f; }},
        {"more fragments", [](std::vector<uint8_t>& p) { p[6] |= 0x20; }},
        {"fragment offset", [](std::vector<uint8_t>& p) { p[7] = 1; }},
        {"udp length beyond packet", [](std::vector<uint8_t>& p) { p[25] = 0xff; }},
        {"udp length below header", [](std::vector<uint8_t>& p) { p[24] = 0, p[25] = 4; }},
        {"version 5", [](std::vector<uint8_t>& p) { p[0] = 0x55; }},
        {"unknown protocol", [](std::vector<uint8_t>& p) { p[9] = 47; }},
        {"tcp cut short", [](std::vector<uint8_t>& p) { p[9] = kProtoTCP; }},
    };
    // The unspoiled packet must parse, or the rejections below would prove nothing.
    ASSERT_TRUE(Parse(good));
    for (const Case& c : cases) {
        std::vector<uint8_t> p = good;
        c.spoil(p);
        EXPECT_FALSE(Parse(p)) << c.what;
    }
    std::vector<uint8_t> v6 = udpPacket("[fd00::1]:1", "[fd00::2]:2", 20);
    v6[6] = 0;  // hop-by-hop options: extension headers are not carried
    EXPECT_FALSE(Parse(v6));
}

TEST(TunPacket, EchoRequestsTurnIntoValidReplies) {
    // 10.0.0.1 -> 198.18.0.2, echo request id 7 seq 1, 4 bytes of data.
    std::vector<uint8_t> pkt = {0x45, 0,  0, 32, 0, 0, 0x40, 0, 64, 1, 0, 0, 10,  0,   0,   1,
                                198,  18, 0, 2,  8, 0, 0,    0, 0,  7, 0, 1, 'p', 'i', 'n', 'g'};
    auto put = [&](size_t at, uint16_t v) { pkt[at] = uint8_t(v >> 8), pkt[at + 1] = uint8_t(v); };
    // Both checksum fields are zero in the literal, so the complement of the folded sum is the
    // value to store. The IP header covers 20 bytes, the ICMP message the remaining 12.
    put(10, uint16_t(~folded(sum16(pkt.data(), 20))));
    put(22, uint16_t(~folded(sum16(pkt.data() + 20, 12))));
    auto p = Parse(pkt);
    ASSERT_TRUE(p);
    ASSERT_TRUE(EchoReply(pkt, *p));
    EXPECT_EQ(pkt[20], 0);
    EXPECT_EQ(folded(sum16(pkt.data() + 20, 12)), 0xffff);
    EXPECT_EQ(folded(sum16(pkt.data(), 20)), 0xffff);
    EXPECT_EQ(Parse(pkt)->src.String(), "198.18.0.2");
    auto reply = Parse(pkt);
    EXPECT_FALSE(EchoReply(pkt, *reply));  // a reply is not answered again
}

TEST(TunNat, FlowsOpenOnlyWithASynAndTheTableStaysBounded) {
    TcpNat nat;
    FlowKey k{*netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("1.1.1.1"), 5555, 80};
    EXPECT_EQ(nat.Outbound(k, kTCPAck, 1), 0) << "no flow without a SYN";
    uint16_t port = nat.Outbound(k, kTCPSyn, 1);
    ASSERT_NE(port, 0);
    EXPECT_EQ(nat.Outbound(k, kTCPSyn, 2), port) << "a retransmitted SYN keeps its port";
    // The way back is found by the port alone and yields the original tuple.
    EXPECT_EQ(nat.Inbound(port, kTCPSyn | kTCPAck, 2)->dport, 80);
    EXPECT_EQ(nat.Outbound(k, kTCPAck | kTCPFin, 3), port);
    // The FIN above ended the flow, so the old port no longer leads anywhere, as the next check
    // shows.
    EXPECT_NE(nat.Outbound(k, kTCPSyn, 4), port) << "a new connection on an ended tuple gets a new port";
    EXPECT_FALSE(nat.Inbound(port, kTCPAck, 4));

    // A SYN flood fills the port range and no more; the half-open flows give their ports back.
    for (uint32_t i = 0; i < 70000; ++i) {
        // The counter is spread over both ports, so the 70000 tuples are all distinct: 65536
        // becomes source port 0 and destination port 1.
        FlowKey f{*netip::ParseAddr("10.0.0.2"), *netip::ParseAddr("1.1.1.1"), uint16_t(i),
                  uint16_t(i >> 16)};
        (void)nat.Outbound(f, kTCPSyn, 10);
    }
    EXPECT_EQ(nat.Size(), 65536u - TcpNat::kFirstPort);
    FlowKey late{*netip::ParseAddr("10.0.0.3"), *netip::ParseAddr("1.1.1.1"), 1, 1};
    // At time 11 the flows opened at 10 still hold their ports; once kOpeningTimeout has passed
    // since then, a port is free again.
    EXPECT_EQ(nat.Outbound(late, kTCPSyn, 11), 0);
    EXPECT_NE(nat.Outbound(late, kTCPSyn, 10 + TcpNat::kOpeningTimeout), 0);
}

TEST(TunOptions, RangesAndHijackEntries) {
    struct RangeCase {
        const char* text;
        uint32_t start, end;
        const char* err;
    } ranges[] = {
        {"1000:2000", 1000, 2000, nullptr},           {"0x10:0x20", 16, 32, nullptr},
        {"2000:1000", 2000, 1000, nullptr},           {"010:0b11", 8, 3, nullptr},
        {"1000", 0, 0, "missing ':' in range: 1000"}, {":2000", 0, 0, "missing range start: :2000"},
        {"1000:", 0, 0, "missing range end: 1000:"},  {"x:1", 0, 0, "parse range start: "},
        {"1:1_0", 0, 0, "parse range end: "},
    };
    for (const RangeCase& c : ranges) {
        std::vector<Range<uint32_t>> out;
        Error err = parseRange32(out, {c.text});
        if (c.err) {
            ASSERT_TRUE(err) << c.text;
            // rfind from position 0 tests for a prefix, as the parser's own message follows. The
            // bounds of a good range are kept in the order written, even 2000:1000.
            EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
            continue;
        }
        ASSERT_FALSE(err) << c.text << ": " << err.Message();
        EXPECT_EQ(out.at(0), (Range<uint32_t>{c.start, c.end})) << c.text;
    }

    std::vector<std::string> servers;
    auto list = parseDNSHijack({"any:53", "tcp://192.0.2.53:53", "udp://[::1]:53"},
                               {*netip::ParsePrefix("198.18.0.1/30")}, {}, servers);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].String(), "0.0.0.0:53");
    EXPECT_EQ((*list)[1].String(), "192.0.2.53:53");
    EXPECT_EQ((*list)[2].String(), "[::1]:53");
    EXPECT_EQ((*list)[3].String(), "198.18.0.2:53");
    EXPECT_EQ(servers, std::vector<std::string>{"198.18.0.2"});
    for (const char* bad : {"53", "dns.example:53"}) {
        auto r = parseDNSHijack({bad}, {}, {}, servers);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.Err().Message().rfind("parse dns-hijack url error: ", 0), 0u);
    }
}

TEST(TunHandler, HijackTargets) {
    ListenerHandler h(nullptr, {AP("198.18.0.2:53"), AP("0.0.0.0:5353")},
                      {*netip::ParsePrefix("198.18.0.1/30")}, {}, false);
    struct Case {
        const char* dst;
        bool hijack;
    } cases[] = {{"198.18.0.2:53", true},    {"198.18.0.2:5353", false}, {"9.9.9.9:53", true},
                 {"[2001:db8::1]:53", true}, {"0.0.0.0:5353", true},     {"9.9.9.9:5353", false}};
    for (const Case& c : cases) EXPECT_EQ(h.ShouldHijackDns(AP(c.dst)), c.hijack) << c.dst;
    ListenerHandler exact(nullptr, {AP("198.18.0.2:53")}, {}, {}, false);
    EXPECT_FALSE(exact.ShouldHijackDns(AP("9.9.9.9:53")));
    EXPECT_TRUE(h.skipPingForwardingByAddr(*netip::ParseAddr("198.18.0.3")));
    EXPECT_FALSE(h.skipPingForwardingByAddr(*netip::ParseAddr("10.1.1.1")));
}

}  // namespace
}  // namespace core::sing_tun
