#include "core/engine/component/loopback/loopback.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/stubs/stub_conn.h"

namespace core::loopback {
namespace {

using tests::stubs::StubConn;
using tests::stubs::StubPacketConn;

net::AddrPtr Tcp(const char* ap) { return net::TCPAddr(*netip::ParseAddrPort(ap)); }
net::AddrPtr Udp(const char* ap) { return net::UDPAddr(*netip::ParseAddrPort(ap)); }

constant::Metadata From(const char* src, uint16_t srcPort, const char* dst) {
    constant::Metadata m;
    if (src) m.SrcIP = *netip::ParseAddr(src);
    m.SrcPort = srcPort;
    EXPECT_FALSE(m.SetRemoteAddress(dst));
    return m;
}

TEST(Loopback, RefusesAConnectionFromItsOwnDirectSocket) {
    Detector d = NewDetector();
    ASSERT_TRUE(d);
    auto raw = std::make_shared<StubConn>(Tcp("[::ffff:10.0.0.5]:40000"), Tcp("93.184.216.34:443"));
    constant::ConnPtr recorded = d.NewConn(raw);

    // The endpoint is stored unmapped, and the refusal names the destination as host and port.
    Error err = d.CheckConn(From("10.0.0.5", 40000, "example.com:443"));
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Message(), "reject loopback connection to: example.com:443");
    EXPECT_TRUE(errors::Is(err, ErrReject));
    EXPECT_TRUE(d.CheckConn(From("::ffff:10.0.0.5", 40000, "[2001:db8::1]:80")));
    // Another port or another address is another endpoint.
    EXPECT_FALSE(d.CheckConn(From("10.0.0.5", 40001, "example.com:443")));
    EXPECT_FALSE(d.CheckConn(From("10.0.0.6", 40000, "example.com:443")));
    // Without a source address there is nothing to match.
    EXPECT_FALSE(d.CheckConn(From(nullptr, 40000, "example.com:443")));

    // The first close removes the record; every close reaches the connection.
    EXPECT_FALSE(recorded->Close());
    EXPECT_FALSE(d.CheckConn(From("10.0.0.5", 40000, "example.com:443")));
    EXPECT_FALSE(recorded->Close());
    EXPECT_EQ(raw->closes.load(), 2);

    // A second socket on the same endpoint is recorded again after the first one's close.
    constant::ConnPtr again = d.NewConn(std::make_shared<StubConn>(Tcp("10.0.0.5:40000")));
    EXPECT_TRUE(d.CheckConn(From("10.0.0.5", 40000, "example.com:443")));
    EXPECT_FALSE(recorded->Close());
    EXPECT_TRUE(d.CheckConn(From("10.0.0.5", 40000, "example.com:443")))
        << "a stale close removed a live record";
    (void)again->Close();
}

TEST(Loopback, ConnectionsWithoutALocalAddressAreNotRecorded) {
    Detector d = NewDetector();
    auto raw = std::make_shared<StubConn>();
    EXPECT_EQ(d.NewConn(raw), raw);
    auto pc = std::make_shared<StubPacketConn>();
    EXPECT_EQ(d.NewPacketConn(pc), pc);
}

TEST(Loopback, RefusesPacketsFromLocalAddressesOnARecordedPort) {
    Detector d = NewDetector();
    auto raw = std::make_shared<StubPacketConn>(Udp("0.0.0.0:50000"));
    constant::PacketConnPtr recorded = d.NewPacketConn(raw);

    Error err = d.CheckPacketConn(From("127.0.0.1", 50000, "1.1.1.1:53"));
    EXPECT_EQ(err.Message(), "reject loopback connection to: 1.1.1.1:53");
    EXPECT_TRUE(d.CheckPacketConn(From("::1", 50000, "1.1.1.1:53")));
    // The same port from a remote address is someone else's traffic.
    EXPECT_FALSE(d.CheckPacketConn(From("203.0.113.9", 50000, "1.1.1.1:53")));
    EXPECT_FALSE(d.CheckPacketConn(From("127.0.0.1", 50001, "1.1.1.1:53")));
    EXPECT_FALSE(d.CheckPacketConn(From(nullptr, 50000, "1.1.1.1:53")));

    EXPECT_FALSE(recorded->Close());
    EXPECT_FALSE(d.CheckPacketConn(From("127.0.0.1", 50000, "1.1.1.1:53")));
    EXPECT_FALSE(recorded->Close());
    EXPECT_EQ(raw->closes.load(), 2);
}

// A real loop: the direct socket's own connection and datagram arrive back at an inbound socket,
// whose view of their source is what the detector refuses.
TEST(Loopback, RefusesTrafficThatComesBackFromItsOwnSockets) {
    using core::runtime::RunSync;
    using core::runtime::Task;
    const auto lo = [](uint16_t port) { return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port); };
    const auto from = [](const net::AddrPtr& peer) {
        constant::Metadata m;
        m.SrcIP = peer->AddrPort()->Address();
        m.SrcPort = peer->AddrPort()->Port();
        EXPECT_FALSE(m.SetRemoteAddress("example.com:443"));
        return m;
    };
    Detector d = NewDetector();
    auto inbound = net::ListenTCP(lo(0));
    ASSERT_TRUE(inbound.Ok());
    auto [direct, back, other, otherBack] = RunSync([&]() -> Task<std::array<net::ConnPtr, 4>> {
        auto ctx = core::runtime::Context::Background();
        auto port = (*inbound)->Addr()->AddrPort()->Port();
        auto direct = co_await net::DialTCP(ctx, lo(port));
        auto back = co_await (*inbound)->Accept();
        auto other = co_await net::DialTCP(ctx, lo(port));
        auto otherBack = co_await (*inbound)->Accept();
        co_return std::array<net::ConnPtr, 4>{*direct, *back, *other, *otherBack};
    });
    auto recorded = d.NewConn(std::make_shared<StubConn>(direct->LocalAddr()));
    EXPECT_EQ(d.CheckConn(from(back->RemoteAddr())).Message(),
              "reject loopback connection to: example.com:443");
    EXPECT_FALSE(d.CheckConn(from(otherBack->RemoteAddr())));
    EXPECT_FALSE(recorded->Close());
    EXPECT_FALSE(d.CheckConn(from(back->RemoteAddr())));
    for (const net::ConnPtr& c : {direct, back, other, otherBack}) (void)c->Close();
    (void)(*inbound)->Close();

    auto inboundUdp = net::ListenUDP(lo(0));
    auto directUdp = net::ListenUDP(lo(0));
    auto otherUdp = net::ListenUDP(lo(0));
    ASSERT_TRUE(inboundUdp.Ok() && directUdp.Ok() && otherUdp.Ok());
    auto recordedUdp = d.NewPacketConn(std::make_shared<StubPacketConn>((*directUdp)->LocalAddr()));
    const auto sourceOf = [&](net::PacketConnPtr sender) {
        return RunSync([&]() -> Task<net::AddrPtr> {
            const uint8_t ping[] = {'p'};
            (void)co_await sender->WriteTo(ping, (*inboundUdp)->LocalAddr());
            uint8_t buf[8];
            net::ReadFromResult r = co_await (*inboundUdp)->ReadFrom(buf);
            co_return r.addr;
        });
    };
    net::AddrPtr looped = sourceOf(*directUdp);
    EXPECT_EQ(d.CheckPacketConn(from(looped)).Message(), "reject loopback connection to: example.com:443");
    EXPECT_FALSE(d.CheckPacketConn(from(sourceOf(*otherUdp))));
    EXPECT_FALSE(recordedUdp->Close());
    EXPECT_FALSE(d.CheckPacketConn(from(looped)));
    for (auto* pc : {&inboundUdp, &directUdp, &otherUdp}) (void)(**pc)->Close();
}

TEST(Loopback, AnAbsentDetectorRecordsAndRefusesNothing) {
    Detector absent;
    auto raw = std::make_shared<StubConn>(Tcp("10.0.0.5:40000"));
    EXPECT_EQ(absent.NewConn(raw), raw);
    EXPECT_FALSE(absent.CheckConn(From("10.0.0.5", 40000, "example.com:443")));
    auto pc = std::make_shared<StubPacketConn>(Udp("127.0.0.1:50000"));
    EXPECT_EQ(absent.NewPacketConn(pc), pc);
    EXPECT_FALSE(absent.CheckPacketConn(From("127.0.0.1", 50000, "1.1.1.1:53")));
}

// The switch is read once per process, so each value is tried in a fresh one.
TEST(LoopbackDeathTest, EnvironmentSwitch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool disabled;
    };
    const Case cases[] = {{"true", true}, {"1", true},  {"T", true}, {"True", true},
                          {"yes", false}, {"0", false}, {"", false}, {"TRUE ", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EXIT(
            {
                ::setenv("DISABLE_LOOPBACK_DETECTOR", c.value, 1);
                Detector d = NewDetector();
                auto raw = std::make_shared<StubConn>(Tcp("10.0.0.5:40000"));
                (void)d.NewConn(raw);
                bool refused = !d.CheckConn(From("10.0.0.5", 40000, "example.com:443")).IsNil();
                std::exit(static_cast<bool>(d) == refused && refused != c.disabled ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace core::loopback
