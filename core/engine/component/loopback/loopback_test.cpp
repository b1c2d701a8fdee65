#include "core/engine/component/loopback/loopback.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/stubs/stub_conn.h"

namespace core::loopback {
namespace {

using tests::stubs::StubConn;
using tests::stubs::StubPacketConn;

net::AddrPtr Tcp(const char* ap) { return net::TCPAddr(*netip::ParseAddrPort(ap)); }
net::AddrPtr Udp(const char* ap) { return net::UDPAddr(*netip::ParseAddrPort(ap)); }

// What an inbound records of a connection from src:srcPort that reached it at in.
constant::Metadata From(const char* src, uint16_t srcPort, const char* dst, const char* in = "127.0.0.1:7890",
                        constant::Type type = constant::Type::Socks5) {
    constant::Metadata m;
    m.Type = type;
    if (src) m.SrcIP = *netip::ParseAddr(src);
    m.SrcPort = srcPort;
    EXPECT_FALSE(m.SetRemoteAddress(dst));
    netip::AddrPort inAddr = *netip::ParseAddrPort(in);
    m.InIP = inAddr.Address();
    m.InPort = inAddr.Port();
    return m;
}

TEST(Loopback, RefusesAConnectionFromItsOwnDirectSocket) {
    Detector d = NewDetector();
    ASSERT_TRUE(d);
    const char* dialled = "10.0.0.1:7890";  // an inbound of the core
    auto raw = std::make_shared<StubConn>(Tcp("[::ffff:10.0.0.5]:40000"), Tcp("[::ffff:10.0.0.1]:7890"));
    constant::ConnPtr recorded = d.NewConn(raw);

    // The endpoints are stored unmapped, and the refusal names the destination as host and port.
    Error err = d.CheckConn(From("10.0.0.5", 40000, "example.com:443", dialled));
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Message(), "reject loopback connection to: example.com:443");
    EXPECT_TRUE(errors::Is(err, ErrReject));
    EXPECT_TRUE(d.CheckConn(From("::ffff:10.0.0.5", 40000, "[2001:db8::1]:80", "[::ffff:10.0.0.1]:7890")));
    // Another port or another address is another endpoint.
    EXPECT_FALSE(d.CheckConn(From("10.0.0.5", 40001, "example.com:443", dialled)));
    EXPECT_FALSE(d.CheckConn(From("10.0.0.6", 40000, "example.com:443", dialled)));
    // Without a source address there is nothing to match.
    EXPECT_FALSE(d.CheckConn(From(nullptr, 40000, "example.com:443", dialled)));

    // The first close removes the record; every close reaches the connection.
    EXPECT_FALSE(recorded->Close());
    EXPECT_FALSE(d.CheckConn(From("10.0.0.5", 40000, "example.com:443", dialled)));
    EXPECT_FALSE(recorded->Close());
    EXPECT_EQ(raw->closes.load(), 2);

    // A second socket on the same endpoints is recorded again after the first one's close.
    constant::ConnPtr again = d.NewConn(std::make_shared<StubConn>(Tcp("10.0.0.5:40000"), Tcp(dialled)));
    EXPECT_TRUE(d.CheckConn(From("10.0.0.5", 40000, "example.com:443", dialled)));
    EXPECT_FALSE(recorded->Close());
    EXPECT_TRUE(d.CheckConn(From("10.0.0.5", 40000, "example.com:443", dialled)))
        << "a stale close removed a live record";
    (void)again->Close();
}

// A direct connection's local endpoint may be another client's too, towards another peer; only a
// connection that is the direct socket's own, seen from the other end, loops.
TEST(Loopback, MatchesTheWholeConnectionNotTheLocalEndpoint) {
    Detector d = NewDetector();
    constant::ConnPtr recorded =
        d.NewConn(std::make_shared<StubConn>(Tcp("127.0.0.1:40000"), Tcp("127.0.0.1:8080")));
    struct Case {
        const char* dst;
        const char* in;
        constant::Type type;
        bool refused;
    };
    const Case cases[] = {
        // A client on the shared port asks the mixed port for the same local service.
        {"127.0.0.1:8080", "127.0.0.1:7890", constant::Type::HTTP, false},
        {"localhost:8080", "127.0.0.1:7890", constant::Type::Socks5, false},
        // The direct socket itself reached an inbound.
        {"127.0.0.1:9", "127.0.0.1:8080", constant::Type::HTTP, true},
        // Inbounds that take over any address see what the direct socket dialled as the destination.
        {"127.0.0.1:8080", "127.0.0.1:7892", constant::Type::Redir, true},
        {"127.0.0.1:8080", "127.0.0.1:8080", constant::Type::TProxy, true},
        {"127.0.0.1:8080", "198.18.0.1:7890", constant::Type::Tun, true},
        {"127.0.0.1:8081", "127.0.0.1:7892", constant::Type::Redir, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " via " + c.in + " " + std::string(constant::String(c.type)));
        EXPECT_EQ(!d.CheckConn(From("127.0.0.1", 40000, c.dst, c.in, c.type)).IsNil(), c.refused);
    }
    (void)recorded->Close();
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
    const auto at = [](constant::Metadata m, const net::AddrPtr& in) {
        m.InIP = in->AddrPort()->Address();
        m.InPort = in->AddrPort()->Port();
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
    auto recorded = d.NewConn(std::make_shared<StubConn>(direct->LocalAddr(), direct->RemoteAddr()));
    EXPECT_EQ(d.CheckConn(at(from(back->RemoteAddr()), back->LocalAddr())).Message(),
              "reject loopback connection to: example.com:443");
    EXPECT_FALSE(d.CheckConn(at(from(otherBack->RemoteAddr()), otherBack->LocalAddr())));
    EXPECT_FALSE(recorded->Close());
    EXPECT_FALSE(d.CheckConn(at(from(back->RemoteAddr()), back->LocalAddr())));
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

// Linux lets a client of the core and a direct socket share a local port while their peers differ;
// the client is then no loop, even when it asks for the service the direct socket talks to.
TEST(Loopback, AClientOnTheDirectSocketsPortIsNoLoop) {
    using core::runtime::RunSync;
    using core::runtime::Task;
    const netip::AddrPort any(*netip::ParseAddr("127.0.0.1"), 0);
    auto service = net::ListenTCP(any);
    auto inbound = net::ListenTCP(any);
    ASSERT_TRUE(service.Ok() && inbound.Ok());
    // Two sockets on one port, connected to different peers.
    const auto connectFrom = [](uint16_t localPort, const net::ListenerPtr& peer) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        auto [local, localLen] =
            net::ToSockaddr(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), localPort), AF_INET);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen), 0) << std::strerror(errno);
        auto [remote, remoteLen] = net::ToSockaddr(*peer->Addr()->AddrPort(), AF_INET);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLen), 0) << std::strerror(errno);
        return net::NewTCPConn(fd);
    };
    net::ConnPtr direct = connectFrom(0, *service);
    net::ConnPtr client = connectFrom(direct->LocalAddr()->AddrPort()->Port(), *inbound);
    ASSERT_EQ(client->LocalAddr()->String(), direct->LocalAddr()->String());
    net::ConnPtr atInbound =
        RunSync([&]() -> Task<net::ConnPtr> { co_return *co_await (*inbound)->Accept(); });
    net::ConnPtr atService =
        RunSync([&]() -> Task<net::ConnPtr> { co_return *co_await (*service)->Accept(); });

    Detector d = NewDetector();
    auto recorded = d.NewConn(std::make_shared<StubConn>(direct->LocalAddr(), direct->RemoteAddr()));
    const auto seenAt = [](const net::ConnPtr& accepted, const net::ConnPtr& service) {
        constant::Metadata m;
        m.Type = constant::Type::HTTP;
        m.SrcIP = accepted->RemoteAddr()->AddrPort()->Address();
        m.SrcPort = accepted->RemoteAddr()->AddrPort()->Port();
        m.InIP = accepted->LocalAddr()->AddrPort()->Address();
        m.InPort = accepted->LocalAddr()->AddrPort()->Port();
        EXPECT_FALSE(m.SetRemoteAddr(service->RemoteAddr()));
        return m;
    };
    EXPECT_FALSE(d.CheckConn(seenAt(atInbound, direct)));
    // Had the service been an inbound of the core, the direct socket would have looped.
    EXPECT_TRUE(d.CheckConn(seenAt(atService, direct)));
    (void)recorded->Close();
    for (const net::ConnPtr& c : {direct, client, atInbound, atService}) (void)c->Close();
    (void)(*service)->Close();
    (void)(*inbound)->Close();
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
                auto raw = std::make_shared<StubConn>(Tcp("10.0.0.5:40000"), Tcp("127.0.0.1:7890"));
                (void)d.NewConn(raw);
                bool refused = !d.CheckConn(From("10.0.0.5", 40000, "example.com:443")).IsNil();
                std::exit(static_cast<bool>(d) == refused && refused != c.disabled ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace core::loopback
