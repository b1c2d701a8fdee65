// The mieru request handler against a recording tunnel: the answer, the metadata of a CONNECT, a
// UDP association's datagrams and replies, and where an association or an unknown command ends.

#include "core/engine/listener/mieru/mieru.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/loopback/loopback.h"

namespace core::mierulistener {
namespace {

using runtime::RunSync;

class recordingTunnel final : public constant::Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
        tcp.push_back(m);
        static constexpr uint8_t kOk[] = {'o', 'k'};
        (void)co_await conn->Write(kOk);
        (void)conn->Close();
    }
    void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
        udp.push_back(m);
        data.emplace_back(p->Data().begin(), p->Data().end());
        packets.push_back(p);
        gotPacket.Fire();
    }
    constant::NatTable& NatTable() override { throw std::logic_error("no NAT table"); }
    std::vector<constant::MetadataPtr> tcp, udp;
    std::vector<std::string> data;
    std::vector<constant::UDPPacketPtr> packets;
    runtime::Event gotPacket;
};

mieru::AcceptedConn accepted(net::ConnPtr c, uint8_t cmd, mieru::NetAddrSpec target) {
    return mieru::AcceptedConn{std::move(c), "alice", mieru::Request{cmd, std::move(target)}};
}

std::vector<Addition> additions() { return {inbound::WithInName("mieru-in"), inbound::WithSpecialRules("")}; }

Task<std::string> readAll(net::Conn& c) {
    std::string out;
    uint8_t b[256];
    for (;;) {
        net::IoResult r = co_await c.Read(b);
        out.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) co_return out;
    }
}

const std::string kAnswer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

TEST(MieruHandle, ConnectMetadata) {
    struct {
        mieru::NetAddrSpec target;
        std::string host, ip;
    } cases[] = {
        {{"example.com", {}, 443, "tcp"}, "example.com", "invalid IP"},
        {{"", *netip::ParseAddr("::ffff:10.0.0.1"), 80, "tcp"}, "", "10.0.0.1"},
        {{"", *netip::ParseAddr("2001:db8::1"), 80, "tcp"}, "", "2001:db8::1"},
    };
    for (const auto& c : cases) {
        ::tests::ConnPair p = ::tests::ConnectPair();
        auto tunnel = std::make_shared<recordingTunnel>();
        const std::string got = RunSync([&]() -> Task<std::string> {
            mieru::AcceptedConn a = accepted(p.server, mieru::kCmdConnect, c.target);
            std::vector<Addition> adds = additions();
            co_await Handle(std::move(a), tunnel, std::move(adds));
            co_return co_await readAll(*p.client);
        });
        EXPECT_EQ(got, kAnswer + "ok");
        ASSERT_EQ(tunnel->tcp.size(), 1u);
        const constant::Metadata& m = *tunnel->tcp[0];
        EXPECT_EQ(m.Host, c.host);
        EXPECT_EQ(m.DstIP.String(), c.ip);
        EXPECT_EQ(m.DstPort, c.target.Port);
        EXPECT_EQ(m.Type, constant::Type::Mieru);
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_EQ(m.InName, "mieru-in");
        EXPECT_TRUE(m.SrcIP.IsLoopback());
        EXPECT_TRUE(m.InIP.IsLoopback());
        (void)p.client->Close();
    }
}

TEST(MieruHandle, UDPAssociation) {
    ::tests::ConnPair p = ::tests::ConnectPair();
    auto tunnel = std::make_shared<recordingTunnel>();
    RunSync([&]() -> Task<void> {
        runtime::Spawn([](net::ConnPtr s, std::shared_ptr<recordingTunnel> t) -> Task<void> {
            const mieru::NetAddrSpec any{"", *netip::ParseAddr("0.0.0.0"), 0, "udp"};
            mieru::AcceptedConn a = accepted(s, mieru::kCmdUDPAssociate, any);
            std::vector<Addition> adds = additions();
            co_await Handle(std::move(a), t, std::move(adds));
        }(p.server, tunnel));
        uint8_t answer[10];
        (void)co_await net::ReadFull(*p.client, answer);
        mieru::PacketOverStream pc(p.client);
        const socks5::Addr to = socks5::ParseAddr("10.0.0.2:53");
        const std::vector<uint8_t> q = {'q', '1'};
        std::vector<uint8_t> d = *socks5::EncodeUDPPacket(to, q);
        (void)co_await pc.WriteTo(d, nullptr);
        // A reply through the packet the tunnel holds comes back as one datagram.
        (void)co_await tunnel->gotPacket.Wait();
        const std::vector<uint8_t> reply = {'r'};
        auto from = net::UDPAddr(*netip::ParseAddrPort("10.0.0.2:53"));
        net::IoResult w = co_await tunnel->packets[0]->WriteBack(reply, from);
        EXPECT_FALSE(w.err);
        std::vector<uint8_t> back(64);
        net::ReadFromResult r = co_await pc.ReadFrom(back);
        EXPECT_FALSE(r.err);
        socks5::UDPPacket got = socks5::DecodeUDPPacket(std::span(back.data(), r.n));
        EXPECT_EQ(got.addr.String(), "10.0.0.2:53");
        EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "r");
        std::vector<uint8_t> huge(65535);
        w = co_await tunnel->packets[0]->WriteBack(huge, from);
        EXPECT_EQ(w.err.Message(), "packet length 65545 is larger than maximum length 65535");
        // A fragmented datagram ends the association: the handler closes the stream.
        d[2] = 1;
        (void)co_await pc.WriteTo(d, nullptr);
        r = co_await pc.ReadFrom(back);
        EXPECT_TRUE(r.err);
    });
    ASSERT_EQ(tunnel->udp.size(), 1u);
    EXPECT_EQ(tunnel->data[0], "q1");
    EXPECT_EQ(tunnel->udp[0]->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(tunnel->udp[0]->DstIP.String(), "10.0.0.2");
    EXPECT_EQ(tunnel->udp[0]->InName, "mieru-in");
    (void)p.client->Close();
}

TEST(MieruHandle, BindGetsTheAnswerOnly) {
    ::tests::ConnPair p = ::tests::ConnectPair();
    auto tunnel = std::make_shared<recordingTunnel>();
    RunSync([&]() -> Task<void> {
        const mieru::NetAddrSpec target{"h", {}, 1, "tcp"};
        mieru::AcceptedConn a = accepted(p.server, mieru::kCmdBind, target);
        std::vector<Addition> adds = additions();
        co_await Handle(std::move(a), tunnel, std::move(adds));
        uint8_t answer[10];
        net::IoResult r = co_await net::ReadFull(*p.client, answer);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 10), kAnswer);
    });
    EXPECT_TRUE(tunnel->tcp.empty());
    EXPECT_TRUE(tunnel->udp.empty());
    (void)p.server->Close();
    (void)p.client->Close();
}

}  // namespace
}  // namespace core::mierulistener
