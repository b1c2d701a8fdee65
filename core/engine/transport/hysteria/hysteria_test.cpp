// Hysteria v1: the layouts and their readers, fragments, the port list, XPlus and wechat-video,
// Brutal on traces, and the client against the test server (tests/support/hysteria, written from
// the layouts) over each packet layer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria/brutal.h"
#include "core/engine/transport/hysteria/client.h"
#include "core/engine/transport/hysteria/obfs.h"
#include "core/engine/transport/hysteria/protocol.h"
#include "core/engine/transport/hysteria2/hop.h"
#include "tests/support/echo.h"
#include "tests/support/hysteria/hysteria_server.h"
#include "tests/support/replay_conn.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::hysteria {
namespace {

using runtime::RunSync;
using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(uint8_t(x));
    return out;
}

TEST(HysteriaProtocol, Layouts) {
    Bytes hello;
    WriteClientHello(ClientHello{1, 2, ""}, hello);
    EXPECT_EQ(hello.size(), 19u);
    EXPECT_EQ(hello[0], 3);
    EXPECT_EQ(hello[8], 1);
    EXPECT_EQ(hello[16], 2);

    Bytes tcp;
    WriteClientRequest(ClientRequest{false, "a.b", 443}, tcp);
    EXPECT_EQ(tcp, B({0x00, 0x00, 0x03, 0x61, 0x2E, 0x62, 0x01, 0xBB}));
    Bytes udp;
    WriteClientRequest(ClientRequest{true, "", 0}, udp);
    EXPECT_EQ(udp, B({0x01, 0x00, 0x00, 0x00, 0x00}));

    UDPMessage m;
    m.SessionID = 9;
    m.Host = "1.2.3.4";
    m.Port = 53;
    m.Data = {1, 2, 3};
    Bytes wire;
    m.Pack(wire);
    ASSERT_EQ(wire.size(), 24u);
    auto back = UnpackUDPMessage(wire);
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_EQ(back->Host, "1.2.3.4");
    EXPECT_EQ(back->Port, 53);
    EXPECT_EQ(back->Data, m.Data);
    Bytes longer = wire;
    longer.push_back(0);
    EXPECT_EQ(UnpackUDPMessage(longer).Err().Message(), "invalid data length");
    EXPECT_EQ(UnpackUDPMessage(std::span<const uint8_t>(wire).first(23)).Err().Message(), "invalid data length");
    EXPECT_FALSE(UnpackUDPMessage(std::span<const uint8_t>(wire).first(10)));
}

// The server's hello and response as the client reads them, whole and cut short.
TEST(HysteriaProtocol, ReadsTheServersAnswers) {
    Bytes hello;
    WriteServerHello(ServerHello{true, 10, 20, "hi"}, hello);
    Bytes resp;
    WriteServerResponse(ServerResponse{false, 7, "no"}, resp);
    RunSync([&]() -> Task<void> {
        auto c = std::make_shared<tests::support::ReplayConn>(hello);
        Result<ServerHello> h = co_await ReadServerHello(*c);
        EXPECT_TRUE(h && h->OK && h->SendBPS == 10 && h->RecvBPS == 20 && h->Message == "hi");
        auto r = std::make_shared<tests::support::ReplayConn>(resp);
        Result<ServerResponse> sr = co_await ReadServerResponse(*r);
        EXPECT_TRUE(sr && !sr->OK && sr->UDPSessionID == 7 && sr->Message == "no");
        auto cut = std::make_shared<tests::support::ReplayConn>(Bytes(hello.begin(), hello.end() - 1));
        EXPECT_FALSE(co_await ReadServerHello(*cut));
    });
}

TEST(HysteriaProtocol, FragmentsAndReassembly) {
    UDPMessage m;
    m.SessionID = 1;
    m.Host = "1.2.3.4";  // 7 bytes: a header of 21
    m.Port = 53;
    m.MsgID = 4242;
    m.Data = tests::support::PatternBytes(3000, 1);
    std::vector<UDPMessage> frags = FragUDPMessage(m, 1200);
    ASSERT_EQ(frags.size(), 3u);
    EXPECT_EQ(frags[0].Data.size(), 1179u);
    EXPECT_EQ(frags[1].Data.size(), 1179u);
    EXPECT_EQ(frags[2].Data.size(), 642u);
    for (size_t i = 0; i < frags.size(); ++i) {
        EXPECT_EQ(frags[i].MsgID, 4242);
        EXPECT_EQ(frags[i].FragID, i);
        EXPECT_EQ(frags[i].FragCount, 3);
        EXPECT_LE(frags[i].Size(), 1200u);
    }
    EXPECT_EQ(FragUDPMessage(m, 4000).size(), 1u);
    EXPECT_TRUE(FragUDPMessage(m, 21).empty());

    Defragger d;
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(frags[2]));
    EXPECT_FALSE(d.Feed(frags[2]));  // repeated: ignored
    auto whole = d.Feed(frags[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Data, m.Data);
    EXPECT_EQ(whole->FragCount, 1);

    // A fragment of another message drops the unfinished one.
    EXPECT_FALSE(d.Feed(frags[0]));
    UDPMessage other = frags[1];
    other.MsgID = 7;
    EXPECT_FALSE(d.Feed(other));
    EXPECT_FALSE(d.Feed(frags[1]));
    EXPECT_FALSE(d.Feed(frags[2]));
    UDPMessage bad = frags[0];
    bad.FragID = 3;
    EXPECT_FALSE(d.Feed(bad));
}

TEST(HysteriaProtocol, PortLists) {
    struct Case {
        const char* text;
        std::vector<uint16_t> ports;
        const char* error;
    };
    const Case cases[] = {
        {"1000,1001-1003", {1000, 1001, 1002, 1003}, ""},
        {"5000-4998", {4998, 4999, 5000}, ""},
        {"7,7", {7, 7}, ""},
        {"a", {}, "invalid port"},
        {"a-b-c", {}, "invalid port range"},
        {"1-2-3", {}, "invalid port range"},
        {"1-x", {}, "invalid port range"},
        {"", {}, "invalid port"},
        {" 80", {}, "invalid port"},
        {"65536", {}, "invalid port"},
    };
    for (const Case& c : cases) {
        auto r = ParsePorts(c.text);
        if (*c.error) {
            EXPECT_EQ(r.Err().Message(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.Err().Message();
            EXPECT_EQ(*r, c.ports) << c.text;
        }
    }
}

// XPlus against its definition: salt, then the payload XORed with SHA-256(key || salt) repeated.
TEST(HysteriaObfs, XPlus) {
    auto x = NewXPlusObfuscator("secret");
    const Bytes in = tests::support::PatternBytes(100, 3);
    Bytes out(200), out2(200);
    ASSERT_EQ(x->Obfuscate(in, out), 116u);
    ASSERT_EQ(x->Obfuscate(in, out2), 116u);
    EXPECT_NE(Bytes(out.begin(), out.begin() + 116), Bytes(out2.begin(), out2.begin() + 116));
    uint8_t digest[32];
    Bytes keyed = {'s', 'e', 'c', 'r', 'e', 't'};
    keyed.insert(keyed.end(), out.begin(), out.begin() + 16);
    crypto_hash_sha256(digest, keyed.data(), keyed.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[16 + i], in[i] ^ digest[i % 32]) << i;
    Bytes plain(200);
    EXPECT_EQ(x->Deobfuscate(std::span<const uint8_t>(out).first(116), plain), 100u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 100), in);
    EXPECT_EQ(x->Deobfuscate(std::span<const uint8_t>(out).first(16), plain), 0u);
    EXPECT_EQ(x->Obfuscate({}, out), 16u);
}

// The wechat-video header on the wire, its sequence number counting up, and a bare header read as
// an empty datagram.
TEST(HysteriaObfs, WeChatVideo) {
    RunSync([&]() -> Task<void> {
        auto a = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        auto b = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        if (!a || !b) {
            ADD_FAILURE() << "sockets";
            co_return;
        }
        net::PacketConnPtr w = NewObfsWeChatUDPConn(*a, nullptr);
        const Bytes payload = {9, 8, 7};
        for (int i = 0; i < 2; ++i) (void)co_await w->WriteTo(payload, (*b)->LocalAddr());
        Bytes got(100);
        uint32_t sn[2];
        for (int i = 0; i < 2; ++i) {
            net::ReadFromResult r = co_await (*b)->ReadFrom(got);
            EXPECT_EQ(r.n, 16u);
            EXPECT_EQ(got[0], 0xA1);
            EXPECT_EQ(got[1], 0x08);
            sn[i] = uint32_t(got[2]) << 24 | uint32_t(got[3]) << 16 | uint32_t(got[4]) << 8 | got[5];
            EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 13), B({0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
            EXPECT_EQ(Bytes(got.begin() + 13, got.begin() + 16), payload);
        }
        EXPECT_LT(sn[0], 65536u);
        EXPECT_EQ(sn[1], sn[0] + 1);
        (void)co_await (*b)->WriteTo(std::span<const uint8_t>(got).first(13), (*a)->LocalAddr());
        net::ReadFromResult r = co_await w->ReadFrom(got);
        EXPECT_EQ(r.n, 0u);
        EXPECT_FALSE(r.err);
        (void)w->Close();
        (void)(*b)->Close();
    });
}

TEST(HysteriaBrutal, Traces) {
    constexpr int64_t ms = 1000000;
    BrutalSender s(1250000);
    EXPECT_EQ(s.GetCongestionWindow(), 10240u);
    s.SetRTT(100 * ms, 80 * ms);
    EXPECT_EQ(s.GetCongestionWindow(), 187500u);
    EXPECT_EQ(s.MaxBurstSize(), 12520u);
    EXPECT_TRUE(s.HasPacingBudget(5 * ms));

    struct Case {
        uint64_t acked, lost;
        double rate;
    };
    for (const Case& c : {Case{40, 9, 1.0}, Case{40, 10, 0.8}, Case{30, 20, 0.8}, Case{95, 5, 0.95}}) {
        BrutalSender t(1250000);
        t.OnCongestionEvent(7000 * ms, c.acked, c.lost);
        EXPECT_DOUBLE_EQ(t.AckRate(), c.rate) << c.acked << "/" << c.lost;
    }
    // Counts older than five seconds fall out; a slot reused five seconds on starts again.
    BrutalSender t(1250000);
    t.OnCongestionEvent(1000 * ms, 30, 20);
    EXPECT_DOUBLE_EQ(t.AckRate(), 0.8);
    t.OnCongestionEvent(6000 * ms, 45, 0);
    EXPECT_DOUBLE_EQ(t.AckRate(), 1.0);
    t.OnCongestionEvent(7000 * ms, 0, 10);
    EXPECT_DOUBLE_EQ(t.AckRate(), 45.0 / 55.0);

    // The pacer: a full burst, then a wait of at least 1 ms for the next datagram.
    BrutalSender p(1250000);
    int64_t now = 10 * ms;
    for (int i = 0; i < 10; ++i) p.OnPacketSent(now, 1252);
    EXPECT_FALSE(p.HasPacingBudget(now));
    EXPECT_GE(p.TimeUntilSend(), now + 1 * ms);
    EXPECT_TRUE(p.HasPacingBudget(now + 2 * ms));
}

struct Peer {
    tests::support::TestPki pki;
    std::unique_ptr<tests::hysteria::Server> server;
};

Peer StartServer(tests::hysteria::ServerOptions o) {
    Peer p;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy.test", "IP:127.0.0.1"});
    if (!pki) throw std::runtime_error(pki.Err().Message());
    p.pki = std::move(*pki);
    auto s = tests::hysteria::Server::Start(p.pki, std::move(o));
    if (!s) throw std::runtime_error(s.Err().Message());
    p.server = std::move(*s);
    return p;
}

enum class Layer { Plain, XPlus, WeChat, Hop };

ClientPtr NewTestClient(const Peer& p, Layer layer, std::string auth, uint64_t* granted = nullptr,
                        bool fastOpen = false, std::chrono::nanoseconds helloTimeout = std::chrono::seconds(10)) {
    ClientConfig cc;
    cc.FastOpen = fastOpen;
    cc.HelloTimeout = helloTimeout;
    cc.SendBPS = 1000000;
    cc.RecvBPS = 2000000;
    cc.Auth = std::move(auth);
    const std::vector<uint16_t> ports = p.server->Ports();
    const std::string ca = p.pki.caPem;
    cc.Dial = [ports, ca, layer](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        if (!pc) co_return pc.Err();
        net::PacketConnPtr s = *pc;
        const netip::AddrPort server(*netip::ParseAddr("127.0.0.1"), ports.front());
        if (layer == Layer::Hop)
            s = hysteria2::NewHopPacketConn(s, server, {ports, std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
        if (layer == Layer::XPlus) s = NewObfsUDPConn(s, NewXPlusObfuscator("mask"));
        if (layer == Layer::WeChat) s = NewObfsWeChatUDPConn(s, nullptr);
        quic::TlsConfig tls;
        tls.serverName = "hy.test";
        tls.caPem = ca;
        tls.alpn = {"hysteria"};
        quic::Config qc;
        qc.enableDatagrams = true;
        co_return co_await quic::Dial(ctx, s, net::UDPAddr(server), tls, qc);
    };
    cc.Congestion = [granted](quic::Connection&, uint64_t bps) {
        if (granted) *granted = bps;
    };
    return Client::New(std::move(cc));
}

// TCP through the server to an echo, and UDP to an echo with answers above the datagram size in
// fragments both ways, over each packet layer; a wrong password is refused.
TEST(HysteriaClient, RelaysOverEachPacketLayer) {
    auto l = net::ListenConfig{}.Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    runtime::SpawnOn(runtime::LoopAt(0), [l = *l]() -> Task<void> {
        for (;;) {
            auto c = co_await l->Accept();
            if (!c) co_return;
            runtime::Spawn(tests::support::EchoUntilEnd(*c));
        }
    });
    const uint16_t tcpPort = (*l)->Addr()->AddrPort()->Port();
    tests::support::UdpEcho echo;
    struct Case {
        const char* name;
        Layer layer;
        tests::hysteria::ServerOptions server;
    };
    const Case cases[] = {
        {"udp", Layer::Plain, {.auth = "pw", .maxRecvBPS = 500000}},
        {"xplus", Layer::XPlus, {.auth = "pw", .obfs = "mask"}},
        {"wechat-video", Layer::WeChat, {.auth = "pw", .wechat = true}},
        {"hopping", Layer::Hop, {.auth = "pw", .ports = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p = StartServer(c.server);
        uint64_t granted = 0;
        ClientPtr client = NewTestClient(p, c.layer, "pw", &granted);
        RunSync([&]() -> Task<void> {
            auto conn = co_await client->DialTCP(runtime::Context::Background(), "127.0.0.1", tcpPort);
            if (!conn) {
                ADD_FAILURE() << conn.Err().Message();
                co_return;
            }
            EXPECT_EQ(co_await tests::support::EchoOnce(**conn, "hello hysteria"), "hello hysteria");
            (void)(*conn)->Close();

            auto pc = co_await client->DialUDP(runtime::Context::Background());
            if (!pc) {
                ADD_FAILURE() << pc.Err().Message();
                co_return;
            }
            const net::AddrPtr to = net::UDPAddr(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), echo.Port()));
            for (size_t size : {100u, 3000u}) {
                const Bytes data = tests::support::PatternBytes(size, uint32_t(size));
                net::IoResult w = co_await (*pc)->WriteTo(data, to);
                EXPECT_EQ(w.n, size) << w.err.Message();
                Bytes got(65536);
                net::ReadFromResult r = co_await (*pc)->ReadFrom(got);
                EXPECT_EQ(Bytes(got.begin(), got.begin() + long(r.n)), data) << size;
                EXPECT_EQ(r.addr ? r.addr->String() : "", to->String());
            }
            (void)(*pc)->Close();
            // Hopping: traffic goes on until a hop has carried some of it to another port.
            for (int i = 0; c.layer == Layer::Hop && p.server->Seen().portsUsed.load() < 2 && i < 5000; ++i) {
                auto more = co_await client->DialTCP(runtime::Context::Background(), "127.0.0.1", tcpPort);
                if (!more) break;
                EXPECT_EQ(co_await tests::support::EchoOnce(**more, "again"), "again");
                (void)(*more)->Close();
            }
        });
        const tests::hysteria::Stats& seen = p.server->Seen();
        EXPECT_EQ(seen.hellos.load(), 1u);
        EXPECT_EQ(seen.clientSendBPS.load(), 1000000u);
        EXPECT_EQ(seen.clientRecvBPS.load(), 2000000u);
        EXPECT_EQ(granted, c.server.maxRecvBPS ? c.server.maxRecvBPS : 1000000u);
        EXPECT_GT(seen.fragmentsIn.load(), 0u);
        if (c.layer == Layer::Hop) EXPECT_GT(seen.portsUsed.load(), 1u);
        EXPECT_FALSE(client->Close());
        RunSync([&]() -> Task<void> {
            auto after = co_await client->DialTCP(runtime::Context::Background(), "127.0.0.1", tcpPort);
            EXPECT_EQ(after ? "" : after.Err().Message(), "closed");
        });
    }
    // A target the server cannot reach: refused at the dial, or at the first read with fast open
    // (whose write before it went out).
    Peer refusing = StartServer({.auth = "pw"});
    // Bound but never listening, so that no other test can take the port meanwhile.
    const int unheard = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t boundLen = sizeof(bound);
    ASSERT_EQ(bind(unheard, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    ASSERT_EQ(getsockname(unheard, reinterpret_cast<sockaddr*>(&bound), &boundLen), 0);
    const uint16_t nobody = ntohs(bound.sin_port);
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() { close(fd); }
    } closeAtEnd{unheard};
    for (bool fastOpen : {false, true}) {
        SCOPED_TRACE(fastOpen ? "fast open" : "waiting for the response");
        ClientPtr client = NewTestClient(refusing, Layer::Plain, "pw", nullptr, fastOpen);
        RunSync([&]() -> Task<void> {
            auto c = co_await client->DialTCP(runtime::Context::Background(), "127.0.0.1", nobody);
            if (!fastOpen) {
                EXPECT_EQ((c ? "" : c.Err().Message()).rfind("connection rejected: ", 0), 0u);
                co_return;
            }
            if (!c) {
                ADD_FAILURE() << c.Err().Message();
                co_return;
            }
            const Bytes hello = {'h', 'i'};
            net::IoResult w = co_await (*c)->Write(hello);
            EXPECT_EQ(w.n, 2u) << w.err.Message();
            Bytes b(16);
            net::IoResult r = co_await (*c)->Read(b);
            EXPECT_EQ(r.err ? r.err.Message().rfind("connection rejected: ", 0) : 1, 0u) << r.err.Message();
        });
    }

    Peer p = StartServer({.auth = "right"});
    ClientPtr wrong = NewTestClient(p, Layer::Plain, "wrong");
    RunSync([&]() -> Task<void> {
        auto c = co_await wrong->DialTCP(runtime::Context::Background(), "127.0.0.1", tcpPort);
        EXPECT_EQ(c ? "" : c.Err().Message(), "auth error: wrong password");
    });

    // A server that never answers the hello fails the dial once the hello's time is up.
    Peer silent = StartServer({.auth = "pw", .silent = true});
    ClientPtr waiting = NewTestClient(silent, Layer::Plain, "pw", nullptr, false, std::chrono::milliseconds(200));
    RunSync([&]() -> Task<void> {
        auto c = co_await waiting->DialTCP(runtime::Context::Background(), "127.0.0.1", tcpPort);
        EXPECT_TRUE(!c && errors::Is(c.Err(), net::ErrDeadlineExceeded)) << (c ? "connected" : c.Err().Message());
    });
    (void)(*l)->Close();
}

}  // namespace
}  // namespace core::hysteria
