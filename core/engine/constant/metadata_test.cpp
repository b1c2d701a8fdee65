#include "core/engine/constant/metadata.h"
#include "core/engine/constant/proxy.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/common/runtime/task.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/marshal_json.h"

namespace core::constant {
namespace {

netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

TEST(Metadata, RemoteAndSourceAddressTexts) {
    Metadata m;
    m.Host = "h";
    m.DstPort = 443;
    EXPECT_EQ(m.RemoteAddress(), "h:443");
    m.Host.clear();
    m.DstIP = IP("2001:db8::1");
    EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
    m.DstIP = {};
    m.DstPort = 0;
    EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
    EXPECT_EQ(m.String(), "<nil>");
    EXPECT_EQ(Metadata().SourceAddress(), "invalid IP:0");
    m.SrcIP = IP("::1");
    m.SrcPort = 5;
    EXPECT_EQ(m.SourceAddress(), "[::1]:5");
    EXPECT_TRUE(m.SourceValid());
}

TEST(Metadata, SetRemoteAddress) {
    struct Case {
        const char* in;
        const char* host;
        const char* ip;  // "" for unset
        uint16_t port;
    } cases[] = {
        {"[::ffff:10.0.0.1]:53", "", "10.0.0.1", 53},
        {"h:99999", "h", "", 0},
        {"h:http", "h", "", 0},
        {"1.2.3.4:80", "", "1.2.3.4", 80},
        {"[fe80::1%eth0]:1", "", "fe80::1%eth0", 1},
    };
    for (const auto& c : cases) {
        Metadata m;
        m.Host = "old";
        m.DstIP = IP("9.9.9.9");
        ASSERT_TRUE(m.SetRemoteAddress(c.in).IsNil()) << c.in;
        EXPECT_EQ(m.Host, c.host) << c.in;
        EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip) << c.in;
        EXPECT_EQ(m.DstPort, c.port) << c.in;
    }
    Metadata m;
    m.SetRemoteAddress("[::ffff:10.0.0.1]:53");
    EXPECT_TRUE(m.DstIP.Is4());
    for (const char* bad : {"h", "a:b:c", "[::1", "::1", "[::1]x:5", "h]:5", "[h:5"}) {
        Metadata unchanged;
        unchanged.Host = "keep";
        unchanged.DstIP = IP("9.9.9.9");
        unchanged.DstPort = 7;
        EXPECT_FALSE(unchanged.SetRemoteAddress(bad).IsNil()) << bad;
        EXPECT_EQ(unchanged.Host, "keep") << bad;
        EXPECT_EQ(unchanged.DstIP.String(), "9.9.9.9") << bad;
        EXPECT_EQ(unchanged.DstPort, 7) << bad;
    }
}

TEST(Metadata, SetRemoteAddr) {
    Metadata m;
    m.Host = "stale";
    // Port 0 falls back to the text form, which clears Host for an IP literal.
    ASSERT_TRUE(m.SetRemoteAddr(net::TCPAddr(netip::AddrPort(IP("1.1.1.1"), 0))).IsNil());
    EXPECT_EQ(m.Host, "");
    EXPECT_EQ(m.DstIP.String(), "1.1.1.1");
    EXPECT_EQ(m.DstPort, 0);
    // A domain address sets Host and leaves DstIP as it was.
    ASSERT_TRUE(m.SetRemoteAddr(std::make_shared<net::SocksAddr>("example.com", 443)).IsNil());
    EXPECT_EQ(m.Host, "example.com");
    EXPECT_EQ(m.DstIP.String(), "1.1.1.1");
    EXPECT_EQ(m.DstPort, 443);
    // An IP address is stored unmapped and Host is not touched.
    ASSERT_TRUE(m.SetRemoteAddr(net::UDPAddr(netip::AddrPort(IP("::ffff:2.2.2.2"), 53))).IsNil());
    EXPECT_TRUE(m.DstIP.Is4());
    EXPECT_EQ(m.Host, "example.com");
    EXPECT_TRUE(m.SetRemoteAddr(nullptr).IsNil());
}

TEST(Metadata, PureCloneAndSwap) {
    auto fake = std::make_shared<Metadata>();
    fake->DNSMode = DNSMode::FakeIP;
    fake->Host = "h";
    fake->DstIP = IP("198.18.0.1");
    EXPECT_EQ(fake->Pure(), fake);
    auto redir = std::make_shared<Metadata>();
    redir->DNSMode = DNSMode::RedirHost;
    redir->Host = "h";
    redir->DstIP = IP("1.2.3.4");
    auto pure = redir->Pure();
    EXPECT_NE(pure, redir);
    EXPECT_EQ(pure->Host, "");
    EXPECT_EQ(redir->Host, "h");

    Metadata m;
    m.SrcIP = IP("10.0.0.1");
    m.DstIP = IP("10.0.0.2");
    m.SrcPort = 1;
    m.DstPort = 2;
    m.Host = "h";
    m.InIP = IP("127.0.0.1");
    m.SrcIPASN = "a";
    m.DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"CN"});
    Metadata before = m;
    m.SwapSrcDst();
    EXPECT_EQ(m.SrcIP, before.DstIP);
    EXPECT_EQ(m.DstIPASN, "a");
    ASSERT_TRUE(m.SrcGeoIP);
    EXPECT_EQ(m.Host, "h");
    EXPECT_EQ(m.InIP, before.InIP);
    m.SwapSrcDst();
    EXPECT_EQ(nlohmann::ordered_json(static_cast<const MetadataFields&>(m)),
              nlohmann::ordered_json(static_cast<const MetadataFields&>(before)));
}

TEST(Metadata, SourceDetail) {
    Metadata m;
    m.SrcIP = IP("1.1.1.1");
    m.SrcPort = 9;
    EXPECT_EQ(m.SourceDetail(), "1.1.1.1:9");
    m.Process = "curl";
    EXPECT_EQ(m.SourceDetail(), "1.1.1.1:9(curl)");
    m.Uid = 1000;
    EXPECT_EQ(m.SourceDetail(), "1.1.1.1:9(curl, uid=1000)");
    m.Process.clear();
    EXPECT_EQ(m.SourceDetail(), "1.1.1.1:9(uid=1000)");
    m.Type = Type::Inner;
    m.Process = "x";
    EXPECT_EQ(m.SourceDetail(), "korvan");
}

TEST(Metadata, JsonOfZeroRecord) {
    nlohmann::ordered_json j = std::make_shared<Metadata>();
    EXPECT_EQ(j.dump(),
              R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
              R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
              R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
              R"("rematchName":"","host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
              R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
    EXPECT_EQ(j.size(), 25u);
    EXPECT_EQ(nlohmann::ordered_json(MetadataPtr()).dump(), "null");
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.DstPort = 443;
    m.DstIP = IP("fe80::1%eth0");
    m.DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"LAN"});
    nlohmann::ordered_json k = static_cast<const MetadataFields&>(m);
    EXPECT_EQ(k["destinationIP"], "fe80::1%eth0");
    EXPECT_EQ(k["destinationPort"], "443");
    EXPECT_EQ(k["destinationGeoIP"].dump(), R"(["LAN"])");
    EXPECT_EQ(k["network"], "udp");
}

// Addresses in their standard text forms (IPv6 canonical, zone after %), ports as decimal strings,
// texts with Go's JSON escaping.
TEST(Metadata, JsonAddressTexts) {
    struct Case {
        const char* ip;
        const char* text;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:DB8::A", "2001:db8::a"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"fe80::1%eth0", "fe80::1%eth0"},
    };
    for (const auto& c : cases) {
        Metadata m;
        m.SrcIP = m.DstIP = m.InIP = IP(c.ip);
        m.SrcPort = 65535;
        m.InPort = 7890;
        nlohmann::ordered_json j = static_cast<const MetadataFields&>(m);
        EXPECT_EQ(j["sourceIP"], c.text) << c.ip;
        EXPECT_EQ(j["destinationIP"], c.text) << c.ip;
        EXPECT_EQ(j["inboundIP"], c.text) << c.ip;
        EXPECT_EQ(j["sourcePort"], "65535");
        EXPECT_EQ(j["inboundPort"], "7890");
    }
    auto m = std::make_shared<Metadata>();
    m->Host = "a<b>&c";
    m->Uid = 4294967295u;
    m->DSCP = 63;
    m->SrcGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{});
    nlohmann::ordered_json j = m;
    auto text = gofmt::MarshalJSON(j);
    ASSERT_TRUE(text.Ok());
    EXPECT_NE(text->find(R"("host":"a\u003cb\u003e\u0026c")"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("uid":4294967295,)"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("dscp":63,)"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("sourceGeoIP":[],"destinationGeoIP":null)"), std::string::npos) << *text;
}

TEST(Metadata, SnapshotWhileOwnerUpdates) {
    auto m = std::make_shared<Metadata>();
    std::thread writer([m] {
        for (int i = 0; i < 20000; ++i) {
            m->Update([i](MetadataFields& f) { f.RemoteDst = "host-" + std::to_string(i); });
        }
    });
    for (int i = 0; i < 20000; ++i) {
        nlohmann::ordered_json j = m;
        ASSERT_TRUE(j["remoteDestination"].get<std::string>().empty() ||
                    j["remoteDestination"].get<std::string>().rfind("host-", 0) == 0);
    }
    writer.join();
}

TEST(Chain, TextAndLast) {
    EXPECT_EQ(Chain{}.String(), "");
    EXPECT_EQ(Chain{}.Last(), "");
    EXPECT_EQ(Chain{"a"}.String(), "a");
    Chain c{"n", "g1", "g2"};
    EXPECT_EQ(c.String(), "g2[n]");
    EXPECT_EQ(c.Last(), "n");
}

// A packet whose client address can change after the adapter was made.
class FakePacket final : public UDPPacket {
public:
    std::span<const uint8_t> Data() const override { return data; }
    void Drop() override { drops++; }
    net::AddrPtr LocalAddr() const override { return from; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        wroteTo = addr;
        co_return net::IoResult{b.size(), {}};
    }

    std::vector<uint8_t> data{1, 2, 3};
    int drops = 0;
    net::AddrPtr from, wroteTo;
};

TEST(PacketAdapter, KeyIsTheClientAddressTakenOnce) {
    auto packet = std::make_shared<FakePacket>();
    packet->from = net::UDPAddr(netip::AddrPort(IP("::1"), 5353));
    auto metadata = std::make_shared<Metadata>();
    PacketAdapterPtr adapter = NewPacketAdapter(packet, metadata);
    packet->from = net::UDPAddr(netip::AddrPort(IP("10.0.0.9"), 1));
    EXPECT_EQ(adapter->Key(), "[::1]:5353");
    EXPECT_EQ(adapter->Metadata(), metadata);
    EXPECT_EQ(adapter->LocalAddr()->String(), "10.0.0.9:1");
    EXPECT_EQ(adapter->Data().size(), 3u);
    adapter->Drop();
    EXPECT_EQ(packet->drops, 1);
    auto reply = net::UDPAddr(netip::AddrPort(IP("1.1.1.1"), 53));
    net::IoResult r = runtime::RunSync(adapter->WriteBack(packet->data, reply));
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(packet->wroteTo, reply);
}

// A packet carried in a stream: the stream's port number may be a datagram socket's too.
class FakeStreamPacket final : public UDPPacket, public UDPPacketInAddr {
public:
    std::span<const uint8_t> Data() const override { return {}; }
    void Drop() override {}
    net::AddrPtr LocalAddr() const override { return from; }
    net::AddrPtr InAddr() const override { return in; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr) override {
        co_return net::IoResult{b.size(), {}};
    }
    net::AddrPtr from, in;
};

TEST(PacketAdapter, KeyTellsTheNetworkAndTheInboundApart) {
    const netip::AddrPort client(IP("127.0.0.1"), 40000), inbound(IP("127.0.0.1"), 7890);
    const netip::AddrPort zoned(IP("fe80:1111:2222:3333:4444:5555:6666:7777%bridge-uplink01"), 40000);
    struct Case {
        net::AddrPtr from, in;
        std::string key;
    } cases[] = {
        {net::UDPAddr(client), nullptr, "127.0.0.1:40000"},
        {net::UDPAddr(client), net::UDPAddr(inbound), "127.0.0.1:40000 in 127.0.0.1:7890"},
        {net::TCPAddr(client), net::TCPAddr(inbound), "127.0.0.1:40000/tcp in 127.0.0.1:7890"},
        {nullptr, net::TCPAddr(inbound), ""},
        // Longer than the adapter keeps inline.
        {net::TCPAddr(zoned), net::TCPAddr(zoned),
         "[fe80:1111:2222:3333:4444:5555:6666:7777%bridge-uplink01]:40000/tcp"
         " in [fe80:1111:2222:3333:4444:5555:6666:7777%bridge-uplink01]:40000"},
    };
    for (const Case& c : cases) {
        auto packet = std::make_shared<FakeStreamPacket>();
        packet->from = c.from;
        packet->in = c.in;
        EXPECT_EQ(NewPacketAdapter(packet, std::make_shared<Metadata>())->Key(), c.key);
    }
}

TEST(ConnChains, ReadWhileAGroupAppends) {
    ConnChains chains;
    constexpr int kNames = 5000;
    std::thread dialer([&chains] {
        for (int i = 0; i < kNames; ++i) chains.Append("g" + std::to_string(i), i % 2 ? "p" : "");
    });
    size_t seen = 0;
    while (seen < kNames) {
        Chain c = chains.Chains();
        ASSERT_GE(c.size(), seen);
        for (size_t i = seen; i < c.size(); ++i) ASSERT_EQ(c[i], "g" + std::to_string(i));
        seen = c.size();
        ASSERT_GE(chains.ProviderChains().size(), seen);
    }
    dialer.join();
    EXPECT_EQ(chains.Chains().String(), "g4999[g0]");
    EXPECT_EQ(chains.ProviderChains().size(), static_cast<size_t>(kNames));
    EXPECT_EQ(chains.ProviderChains()[1], "p");
}

}  // namespace
}  // namespace core::constant

namespace core::constant {
namespace {

TEST(ProxyRecords, DelayHistoryJson) {
    DelayHistory h{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                       std::chrono::milliseconds(250),
                   123};
    nlohmann::ordered_json j = h;
    EXPECT_EQ(j["delay"], 123);
    std::string t = j["time"];
    // 2023-11-14T22:13:20.25 in UTC, written in the local zone with the fraction trimmed.
    EXPECT_NE(t.find(":13:20.25"), std::string::npos) << t;
    ProxyState s{true, {h, DelayHistory{h.Time, 0}}};
    nlohmann::ordered_json k = s;
    EXPECT_EQ(k.begin().key(), "alive");
    EXPECT_EQ(k["history"].size(), 2u);
    EXPECT_EQ(k["history"][1]["delay"], 0);
}

}  // namespace
}  // namespace core::constant
