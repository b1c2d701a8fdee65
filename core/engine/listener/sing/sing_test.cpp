// The bridge between protocol servers and the tunnel: metadata and additions of streams and
// datagrams, the magic destinations (multiplexed sessions to nginx, UDP over the stream to a UDP
// echo server in both framings), per-association sessions and replies after an association ends.

#include "core/engine/listener/sing/sing.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/uot/uot.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::sing {
namespace {

using runtime::RunSync;

// The stand-in tunnel that also keeps every packet it was given, with its session text.
class RecordingTunnel final : public constant::Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
        co_await direct.HandleTCPConn(std::move(conn), std::move(m));
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
        {
            std::lock_guard lock(mu);
            sessions.push_back(packet->LocalAddr() ? packet->LocalAddr()->String() : "");
            packets.push_back(packet);
            seen.push_back(m->Snapshot());
        }
        direct.HandleUDPPacket(std::move(packet), std::move(m));
    }
    constant::NatTable& NatTable() override { return direct.NatTable(); }

    tests::support::DirectTunnel direct;
    std::mutex mu;  // guards the lists
    std::vector<std::string> sessions;
    std::vector<constant::UDPPacketPtr> packets;
    std::vector<constant::MetadataFields> seen;
};

struct Bridge {
    std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
    ListenerHandlerPtr handler;
    Bridge() {
        ListenerConfig c;
        c.Tunnel = tunnel;
        c.Type = constant::Type::ShadowSocks;
        c.Additions = {inbound::WithInName("in"), inbound::WithSpecialRules("rules")};
        handler = NewListenerHandler(c).first;
    }
    // Serves the far end of a pipe as a stream to host:port on a task of its own; gives the near end.
    net::ConnPtr Open(const std::string& host, uint16_t port, InboundContext ctx = {}) {
        auto [near, far] = deadline::Pipe();
        InboundMetadata m;
        m.Protocol = "test";
        m.Source = net::SocksAddr(*netip::ParseAddr("127.0.0.1"), 40000);
        m.Destination = net::SocksAddr(host, port);
        if (Result<netip::Addr> ip = netip::ParseAddr(host)) m.Destination = net::SocksAddr(*ip, port);
        runtime::Spawn([](ListenerHandlerPtr h, InboundContext c, net::ConnPtr conn, InboundMetadata md,
                          std::shared_ptr<Ends> out) -> Task<void> {
            Error err = co_await h->NewConnection(std::move(c), std::move(conn), std::move(md));
            std::lock_guard lock(out->mu);
            out->last = std::move(err);
            out->ended++;
        }(handler, std::move(ctx), far, m, ends));
        opened++;
        return near;
    }
    // How the streams served by Open ended, the latest last.
    struct Ends {
        std::mutex mu;  // guards last and ended
        Error last;
        int ended = 0;
    };
    std::shared_ptr<Ends> ends = std::make_shared<Ends>();
    std::string LastError() {
        std::lock_guard lock(ends->mu);
        return ends->last ? ends->last.Message() : std::string();
    }
    // Whether every stream that Open served has ended on the server's side.
    bool AllEnded() {
        std::lock_guard lock(ends->mu);
        return ends->ended == opened;
    }
    int opened = 0;
};

Task<std::string> UdpRoundTrip(net::PacketConn& pc, const net::AddrPtr& to, std::string msg) {
    tests::support::Exchanged e = co_await tests::support::Exchange(pc, to, std::move(msg));
    co_return e.err.empty() ? e.data : "error: " + e.err;
}

TEST(Bridge, StreamsCarryAdditionsThenTheUser) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    Bridge b;
    InboundContext ctx;
    ctx.Additions = {inbound::WithInName("ctx")};
    ctx.User = "alice";
    net::ConnPtr c = b.Open("127.0.0.1", origin.nginx->Port(), ctx);
    std::string body = RunSync(
        [&]() -> Task<std::string> { co_return co_await tests::support::HttpGetBody(*c, "/page.bin"); });
    EXPECT_TRUE(body == origin.page) << body.size();
    std::vector<constant::MetadataFields> seen = b.tunnel->direct.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, constant::Type::ShadowSocks);
    EXPECT_EQ(seen[0].InName, "ctx");  // the context's additions come after the handler's
    EXPECT_EQ(seen[0].SpecialRules, "rules");
    EXPECT_EQ(seen[0].InUser, "alice");
    EXPECT_EQ(seen[0].SrcPort, 40000);
    EXPECT_EQ(seen[0].DstPort, origin.nginx->Port());
}

TEST(Bridge, MultiplexedSessionsReachTheTunnelStreamByStream) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    Bridge b;
    mux::ClientOptions o;
    o.protocol = "smux";
    o.maxStreams = 4;
    o.dialer = [&](runtime::ContextPtr) -> Task<Result<net::ConnPtr>> {
        co_return b.Open(std::string(kMuxHost), mux::kSessionDestinationPort);
    };
    Result<mux::ClientPtr> client = mux::NewClient(o);
    ASSERT_TRUE(client) << client.Err().Message();
    const std::string dest = "127.0.0.1:" + std::to_string(origin.nginx->Port());
    for (int i = 0; i < 2; ++i) {
        std::string body = RunSync([&]() -> Task<std::string> {
            Result<net::ConnPtr> s = co_await (*client)->DialContext(runtime::Context::Background(), dest);
            if (!s) co_return "dial: " + s.Err().Message();
            std::string got = co_await tests::support::HttpGetBody(**s, "/page.bin");
            (void)(*s)->Close();
            co_return got;
        });
        EXPECT_TRUE(body == origin.page) << body.substr(0, 100);
    }
    std::vector<constant::MetadataFields> seen = b.tunnel->direct.Seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const constant::MetadataFields& m : seen) {
        EXPECT_EQ(m.DstPort, origin.nginx->Port());
        EXPECT_EQ(m.InName, "in");
    }
    (*client)->Reset();
    // The server's sessions end on their own tasks; the test ends after them, or their teardown
    // runs into the process's exit.
    EXPECT_TRUE(tests::Eventually([&] { return b.AllEnded(); }));
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// Mux.Cool: a TCP session reaches the destination its frame names, a UDP session (its first
// datagram in its New frame, a second in a Keep frame) gets each echoed back in a frame of its own,
// and a frame of unknown status ends the connection with the framing's error.
TEST(Bridge, MuxCoolSessionsReachTheirDestinations) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    tests::support::UdpEcho echo;
    Bridge b;
    net::ConnPtr c = b.Open(std::string(kMuxCoolHost), 0);
    const uint16_t port = origin.nginx->Port(), echoPort = echo.Port();
    const std::string get = "GET /page.bin HTTP/1.0\r\nHost: x\r\n\r\n";
    std::vector<uint8_t> out = {0x00,          0x0c, 0x00, 0x01, 1, 1, 1,    uint8_t(port >> 8),
                                uint8_t(port), 1,    127,  0,    0, 1, 0x00, uint8_t(get.size())};
    out.insert(out.end(), get.begin(), get.end());
    // Session 2 to the echo, "first" in its New frame and "second" in a Keep frame.
    for (int x : std::initializer_list<int>{0x00,
                                            0x0c,
                                            0x00,
                                            0x02,
                                            1,
                                            1,
                                            2,
                                            echoPort >> 8,
                                            echoPort & 0xff,
                                            1,
                                            127,
                                            0,
                                            0,
                                            1,
                                            0x00,
                                            5,
                                            'f',
                                            'i',
                                            'r',
                                            's',
                                            't',
                                            0x00,
                                            0x04,
                                            0x00,
                                            0x02,
                                            2,
                                            1,
                                            0x00,
                                            6,
                                            's',
                                            'e',
                                            'c',
                                            'o',
                                            'n',
                                            'd'})
        out.push_back(uint8_t(x));
    std::string body;
    std::vector<std::string> echoed;
    bool tcpEnded = false;
    RunSync([&]() -> Task<void> {
        (void)co_await c->Write(out);
        while (!tcpEnded || echoed.size() < 2) {
            uint8_t h[2], meta[512], len[2];
            if ((co_await net::ReadFull(*c, h)).err) break;
            const size_t n = size_t(h[0]) << 8 | h[1];
            if (n < 4 || n > sizeof meta || (co_await net::ReadFull(*c, {meta, n})).err) break;
            std::string data;
            if (meta[3] & 1) {
                if ((co_await net::ReadFull(*c, len)).err) break;
                data.resize(size_t(len[0]) << 8 | len[1]);
                if ((co_await net::ReadFull(*c, {reinterpret_cast<uint8_t*>(data.data()), data.size()})).err)
                    break;
            }
            if (meta[1] == 2 && meta[2] == 2) echoed.push_back(data);
            if (meta[1] == 1) body += data;
            if (meta[1] == 1 && meta[2] == 3) tcpEnded = true;
        }
        const uint8_t bad[] = {0x00, 0x04, 0x00, 0x03, 9, 0};
        (void)co_await c->Write(bad);
        uint8_t rest[64];
        for (;;) {
            const net::IoResult r = co_await c->Read(rest);
            if (r.err) break;
        }
    });
    EXPECT_TRUE(tcpEnded);
    std::sort(echoed.begin(), echoed.end());  // the stand-in tunnel sends each from a socket of its own
    EXPECT_EQ(echoed, (std::vector<std::string>{"first", "second"}));
    size_t head = body.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_TRUE(body.substr(head + 4) == origin.page) << body.size();
    std::vector<constant::MetadataFields> seen = b.tunnel->direct.Seen();
    ASSERT_EQ(seen.size(), 3u);
    int datagrams = 0;
    for (const constant::MetadataFields& m : seen) {
        const bool udp = m.NetWork == constant::NetWork::UDP;
        datagrams += udp;
        EXPECT_EQ(m.DstPort, udp ? echoPort : port);
    }
    EXPECT_EQ(datagrams, 2);
    EXPECT_TRUE(tests::Eventually([&] { return b.AllEnded(); }));
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    EXPECT_NE(b.LastError().find("mux.cool: unknown status"), std::string::npos) << b.LastError();
}

// A frame cut short ends its Mux.Cool connection with an unexpected end, and every session in it
// with it: a reply to its UDP session is refused afterwards.
TEST(Bridge, MuxCoolFrameCutShortEndsTheConnectionAndItsSessions) {
    tests::support::UdpEcho echo;
    Bridge b;
    net::ConnPtr c = b.Open(std::string(kMuxCoolHost), 0);
    const uint16_t echoPort = echo.Port();
    std::vector<uint8_t> open;
    for (int x : std::initializer_list<int>{
             0x00, 0x0c, 0x00, 0x01, 1,   1,   2,  echoPort >> 8, echoPort & 0xff, 1, 127, 0, 0,
             1,    0x00, 4,    'p',  'i', 'n', 'g'})
        open.push_back(uint8_t(x));
    std::string echoed;
    RunSync([&]() -> Task<void> {
        (void)co_await c->Write(open);
        uint8_t reply[12];  // a Keep frame of session 1 with 4 bytes of data
        if ((co_await net::ReadFull(*c, reply)).err) co_return;
        echoed.assign(reply + 8, reply + 12);
        const std::vector<uint8_t> cut = {0x00, 0x04, 0x00, 0x01, 2, 1, 0x00, 100, 'a', 'b', 'c'};
        (void)co_await c->Write(cut);
        (void)c->Close();
    });
    EXPECT_EQ(echoed, "ping");
    EXPECT_TRUE(tests::Eventually([&] { return b.AllEnded(); }));
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    EXPECT_NE(b.LastError().find("unexpected EOF"), std::string::npos) << b.LastError();
    constant::UDPPacketPtr packet;
    {
        std::lock_guard lock(b.tunnel->mu);
        ASSERT_EQ(b.tunnel->packets.size(), 1u);
        packet = b.tunnel->packets[0];
    }
    const auto echoAddr = net::UDPAddr(tests::Loopback(echoPort));
    std::string last;
    EXPECT_TRUE(tests::Eventually([&] {
        net::IoResult w = RunSync(packet->WriteBack(std::span<const uint8_t>(), echoAddr));
        last = w.err ? w.err.Message() : "written";
        return last == "writeBack to closed connection";
    })) << last;
}

TEST(Bridge, UdpOverTheStreamInBothFramings) {
    tests::support::UdpEcho echo;
    Bridge b;
    const auto echoAddr = net::UDPAddr(tests::Loopback(echo.Port()));
    // Version 1, and version 2 without connect: every datagram names its destination.
    for (std::string host : {std::string(kUoTLegacyHost), std::string(kUoTHost)}) {
        net::ConnPtr c = b.Open(host, 0);
        std::optional<uot::Request> req;
        if (host == kUoTHost)
            req = uot::Request{false, socks5::AddrFromStdAddrPort(tests::Loopback(echo.Port()))};
        auto pc = uot::NewConn(c, req);
        EXPECT_EQ(RunSync([&]() { return UdpRoundTrip(*pc, echoAddr, "ping " + host); }), "ping " + host);
        (void)pc->Close();
    }
    // Version 2 with connect: bare length-prefixed datagrams to the request's destination.
    net::ConnPtr c = b.Open(std::string(kUoTHost), 0);
    std::string got = RunSync([&]() -> Task<std::string> {
        std::vector<uint8_t> out = {1};
        socks5::Addr dest = socks5::AddrFromStdAddrPort(tests::Loopback(echo.Port()));
        out.insert(out.end(), dest.Bytes().begin(), dest.Bytes().end());
        // An empty datagram first: nothing to copy, and the next one is read whole behind it.
        out.insert(out.end(), {0, 0, 0, 4, 'p', 'o', 'n', 'g'});
        if (net::IoResult w = co_await c->Write(out); w.err) co_return w.err.Message();
        uint8_t reply[6];
        for (;;) {
            net::IoResult r = co_await net::ReadFull(*c, std::span(reply, 2));
            if (r.err) co_return r.err.Message();
            if (reply[0] != 0 || reply[1] != 0) break;  // the empty one's echo, if it came back
        }
        net::IoResult r = co_await net::ReadFull(*c, std::span(reply + 2, 4));
        if (r.err) co_return r.err.Message();
        co_return std::string(reply, reply + 6);
    });
    EXPECT_EQ(got, std::string("\0\4pong", 6));
    (void)c->Close();

    // Each association is a session of its own, even from one client address.
    std::lock_guard lock(b.tunnel->mu);
    // (The connect-mode stream's empty datagram and its "pong" are one association.)
    ASSERT_EQ(b.tunnel->sessions.size(), 4u);
    EXPECT_NE(b.tunnel->sessions[0], b.tunnel->sessions[1]);
    EXPECT_NE(b.tunnel->sessions[1], b.tunnel->sessions[2]);
    EXPECT_EQ(b.tunnel->sessions[2], b.tunnel->sessions[3]);
    EXPECT_EQ(b.tunnel->seen[0].InName, "in");
    EXPECT_EQ(b.tunnel->seen[0].DstPort, echo.Port());
}

TEST(Bridge, EndedAssociationsAndBrokenRequests) {
    tests::support::UdpEcho echo;
    Bridge b;
    net::ConnPtr c = b.Open(std::string(kUoTLegacyHost), 0);
    auto pc = uot::NewConn(c);
    const auto echoAddr = net::UDPAddr(tests::Loopback(echo.Port()));
    EXPECT_EQ(RunSync([&]() { return UdpRoundTrip(*pc, echoAddr, "x"); }), "x");
    (void)pc->Close();
    constant::UDPPacketPtr packet;
    {
        std::lock_guard lock(b.tunnel->mu);
        ASSERT_EQ(b.tunnel->packets.size(), 1u);
        packet = b.tunnel->packets[0];
    }
    // The association's task ends on its own after the close; wait for it.
    auto late = [&](net::AddrPtr from, const std::string& want) {
        return RunSync([&]() -> Task<std::string> {
            std::string last;
            for (int i = 0; i < 20000 && last != want; ++i) {
                net::IoResult w = co_await packet->WriteBack(std::span<const uint8_t>(), from);
                last = w.err ? w.err.Message() : "written";
                if (last != want) co_await runtime::Sleep(std::chrono::milliseconds(1));
            }
            co_return last;
        });
    };
    EXPECT_EQ(late(nullptr, "address is invalid"), "address is invalid");
    EXPECT_EQ(late(echoAddr, "writeBack to closed connection"), "writeBack to closed connection");
    // Its stream may end after its writes fail; ending later than the next stream's, it would hide
    // that one's error.
    ASSERT_TRUE(tests::Eventually([&] { return b.AllEnded(); }));
    EXPECT_EQ(b.LastError(), "") << "a closed association is an ordinary end";

    // A version-2 request cut short: an error through NewConnection, a silent close through HandleSocket.
    net::ConnPtr cut = b.Open(std::string(kUoTHost), 0);
    RunSync([&]() -> Task<void> {
        std::vector<uint8_t> part = {0, 1, 127};
        (void)co_await cut->Write(part);
        (void)cut->Close();
    });
    ASSERT_TRUE(tests::Eventually([&] { return b.AllEnded(); }));
    const std::string err = b.LastError();
    EXPECT_EQ(err.rfind("read UoT request: ", 0), 0u) << err;

    auto [near, far] = deadline::Pipe();
    RunSync([&]() -> Task<void> {
        runtime::Spawn(b.handler->HandleSocket(socks5::ParseAddr(std::string(kUoTHost) + ":0"), far, {}));
        std::vector<uint8_t> bad = {0, 9};  // no such address type
        (void)co_await near->Write(bad);
        uint8_t one[1];
        net::IoResult r = co_await near->Read(one);
        EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << r.err.Message();
    });
    EXPECT_EQ(b.tunnel->direct.streams.load(), 0);
}

TEST(Bridge, ServiceSessionsAndOddNames) {
    Bridge b;
    InboundMetadata m;
    m.Source = net::SocksAddr(*netip::ParseAddr("10.0.0.1"), 5000);
    m.Destination = net::SocksAddr(*netip::ParseAddr("10.0.0.2"), 53);
    b.handler->NewPacket({}, m.Source, buf::NewPacket(), m, nullptr);
    b.handler->TypeMutation(constant::Type::Tun)->NewPacket({}, m.Source, buf::NewPacket(), m, nullptr);
    {
        std::lock_guard lock(b.tunnel->mu);
        ASSERT_EQ(b.tunnel->sessions.size(), 2u);
        EXPECT_EQ(b.tunnel->sessions[0], b.handler->ID().String() + ":10.0.0.1:5000");
        EXPECT_EQ(b.tunnel->sessions[1], "10.0.0.1:5000");
        EXPECT_EQ(b.tunnel->seen[1].Type, constant::Type::Tun);
    }
    for (const char* host : {"sp.mux.arpa", "v1.mux.cool", "sp.udp-over-tcp.arpa", "sp.v2.udp-over-tcp.arpa"})
        EXPECT_TRUE(IsSpecialFqdn(host)) << host;
    for (const char* host : {"SP.MUX.ARPA", "sp.packet-addr.v2fly.arpa", "example.com"})
        EXPECT_FALSE(IsSpecialFqdn(host)) << host;

    constant::Metadata md;
    md.Type = constant::Type::Socks5;
    md.DstPort = 443;
    EXPECT_EQ(ConvertMetadata(md).Destination.String(), "<nil>:443");
    md.Host = "example.com";
    EXPECT_EQ(ConvertMetadata(md).Destination.Fqdn(), "example.com");

    EXPECT_TRUE(ShouldIgnorePacketError(errors::ErrEOF));
    EXPECT_TRUE(ShouldIgnorePacketError(net::ErrClosed));
    EXPECT_TRUE(ShouldIgnorePacketError(net::ErrDeadlineExceeded));
    EXPECT_TRUE(ShouldIgnorePacketError(errors::FromErrno(ECONNRESET)));
    EXPECT_FALSE(ShouldIgnorePacketError(errors::New("bad packet")));
}

}  // namespace
}  // namespace core::sing
