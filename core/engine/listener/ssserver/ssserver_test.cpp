// The Shadowsocks servers against Debian's shadowsocks-libev client (ss-tunnel, with simple-obfs's
// obfs-local as its plugin) for every method both implement, TCP and UDP; the 2022 methods and UDP
// over TCP between our client and our server; settings the servers refuse.

#include "core/engine/listener/ssserver/ssserver.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/uot/uot.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/nginx.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::ssserver {
namespace {

using runtime::RunSync;
using tests::support::DirectTunnel;

using Origin = tests::support::PageOrigin;
// One origin, and so one nginx and one page, for all tests here.
Origin& TheOrigin() { return Origin::Shared(); }

// Our server on a free port, the same for TCP and UDP (as ss-tunnel expects).
struct OurServer {
    std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
    std::shared_ptr<constant::MultiAddrListener> listener;
    uint16_t port = 0;
    explicit OurServer(ShadowsocksServer config) {
        std::string last;
        // FreePort's number is only free at the time of asking, and it is needed for TCP and UDP
        // alike. If another program takes it first, the next attempt picks a new one; after five
        // the last error is thrown.
        for (int attempt = 0; attempt < 5 && !listener; ++attempt) {
            port = tests::support::FreePort();
            config.Listen = "127.0.0.1:" + std::to_string(port);
            Result<std::shared_ptr<constant::MultiAddrListener>> l =
                ssserver::New(sslistener::NewPlainListenConfig(), tunnel, {}, config);
            if (l) listener = *l;
            if (!l) last = l.Err().Message();
        }
        if (!listener) throw std::runtime_error("server did not start: " + last);
    }
    ~OurServer() { (void)listener->Close(); }
};

// Gives back only the body, so a failed fetch shows as a text that differs from the page. Curl's
// own limit of 60 seconds ends before the 90 of the runner.
std::string Curl(uint16_t port) {
    tests::ProgramResult r = tests::RunProgram({"/usr/bin/curl", "-sS", "--max-time", "60",
                                                "http://127.0.0.1:" + std::to_string(port) + "/page.bin"},
                                               std::chrono::seconds(90));
    return r.out;
}

// Sends one datagram from a fresh port and returns the reply's text. Errors are not passed on;
// callers see them as a text that does not match.
runtime::Task<std::string> UdpExchange(netip::AddrPort to, std::string msg) {
    net::PacketConnPtr pc = *net::ListenUDP(tests::Loopback(0));
    tests::support::Exchanged e = co_await tests::support::Exchange(*pc, net::UDPAddr(to), std::move(msg));
    (void)pc->Close();
    co_return e.data;
}

using Interop = tests::support::LibevCase;

class LibevClient : public testing::TestWithParam<Interop> {};

TEST_P(LibevClient, FetchesThePageAndEchoesUdp) {
    // obfs-local is asked for only when the case uses it, so plain cases still run where the
    // plugin is absent.
    if (!tests::support::HaveShadowsocksLibev(!GetParam().obfs.empty()))
        GTEST_SKIP() << "shadowsocks-libev missing";
    Origin& origin = TheOrigin();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    const Interop& c = GetParam();
    ShadowsocksServer config;
    // The password differs by method, so a peer that talked to another case's server could not get
    // through by chance.
    config.Password = "secret-" + c.method;
    config.Cipher = c.method;
    config.Udp = true;
    if (!c.obfs.empty()) config.SimpleObfs = {true, c.obfs};
    OurServer server(config);
    tests::support::SsOptions options;
    options.method = c.method;
    options.password = config.Password;
    if (!c.obfs.empty()) {
        options.plugin = "obfs-local";
        options.pluginOpts = "obfs=" + c.obfs + ";obfs-host=www.example.com";
        // simple-obfs wraps TCP only, so cases with the plugin leave UDP out on the client, and
        // the echo below is skipped.
        options.udp = false;
    }
    // ss-tunnel forwards a local port to one fixed target through the server, which is why the
    // echo needs a second peer further down.
    auto web = tests::support::SsPeer::Tunnel(options, server.port,
                                              "127.0.0.1:" + std::to_string(origin.nginx->Port()));
    ASSERT_TRUE(web) << web.Err().Message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pages.
    EXPECT_TRUE(Curl((*web)->Port()) == origin.page);
    if (c.obfs.empty()) {
        tests::support::UdpEcho echo;
        auto udp =
            tests::support::SsPeer::Tunnel(options, server.port, "127.0.0.1:" + std::to_string(echo.Port()));
        ASSERT_TRUE(udp) << udp.Err().Message();
        // The text names the method, so an answer from another case would not pass.
        std::string got = RunSync(UdpExchange(tests::Loopback((*udp)->Port()), "a query of " + c.method));
        EXPECT_EQ(got, "a query of " + c.method);
        EXPECT_GE(server.tunnel->packets.load(), 1);
    }
    EXPECT_GE(server.tunnel->streams.load(), 1);
    for (const constant::MetadataFields& m : server.tunnel->Seen()) {
        // The server was started without additions, so New's default name must show on streams and
        // datagrams alike.
        EXPECT_EQ(m.InName, "DEFAULT-SHADOWSOCKS");
        EXPECT_EQ(m.Type, constant::Type::ShadowSocks);
        // Datagrams name the socket they came in on.
        if (m.NetWork == constant::NetWork::UDP) {
            // This port comes from the replier's inbound address, which the Bridge reads before it
            // hands the replier on.
            EXPECT_EQ(m.InPort, server.port);
        }
    }
}

// The case's own name becomes the test's suffix, so one method can be run by filter.
INSTANTIATE_TEST_SUITE_P(Methods, LibevClient, testing::ValuesIn(tests::support::LibevCases()),
                         [](const testing::TestParamInfo<Interop>& i) { return i.param.Name(); });

// The 2022 methods take a base64 key of the cipher's exact key length, not a free password:
// Key(16, 'a') is 16 bytes, written as 24 characters.
std::string Key(size_t n, char fill) { return base64::Encode(base64::Encoding::kStd, std::string(n, fill)); }

runtime::Task<net::ConnPtr> Dial(uint16_t port) {
    co_return *co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
}

TEST(OurClient, Methods2022AndUdpOverTcp) {
    Origin& origin = TheOrigin();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::UdpEcho echo;
    // Six 2022 methods with raw keys, 16 bytes for the aes-128 ones and 32 for the others, then
    // one older AEAD method that takes a plain password.
    for (auto [method, key] :
         {std::pair{"2022-blake3-aes-128-gcm", Key(16, 'a')},
          std::pair{"2022-blake3-aes-256-gcm", Key(32, 'b')},
          std::pair{"2022-blake3-chacha20-poly1305", Key(32, 'c')},
          std::pair{"2022-blake3-chacha8-poly1305", Key(32, 'd')},
          std::pair{"2022-blake3-aes-128-ccm", Key(16, 'e')},
          std::pair{"2022-blake3-aes-256-ccm", Key(32, 'f')}, std::pair{"aes-256-gcm", std::string("pw")}}) {
        SCOPED_TRACE(method);
        ShadowsocksServer config;
        config.Password = key;
        config.Cipher = method;
        config.Udp = true;
        OurServer server(config);
        // The client side is built from the same method and key as the server; the methods are
        // symmetric.
        ssmethod::MethodPtr m = *ssmethod::CreateMethod(method, {key, nullptr});
        RunSync([&]() -> runtime::Task<void> {
            // The target goes in with the call, which is not awaited; only the TCP dial beneath it
            // is.
            net::ConnPtr c =
                m->DialEarlyConn(co_await Dial(server.port),
                                 socks5::ParseAddr("127.0.0.1:" + std::to_string(origin.nginx->Port())));
            EXPECT_TRUE(co_await tests::support::HttpGetBody(*c, "/page.bin") == origin.page);
            (void)c->Close();
            net::AddrPtr echoAddr = net::UDPAddr(tests::Loopback(echo.Port()));
            // Native UDP, then over TCP in both versions.
            net::PacketConnPtr sock = *net::ListenUDP(tests::Loopback(0));
            // Native UDP goes to the server's port from a socket of its own, with each datagram
            // sealed by the method.
            net::EnhancePacketConnPtr native = m->DialPacketConn(net::NewEnhancePacketConn(sock),
                                                                 net::UDPAddr(tests::Loopback(server.port)));
            std::vector<net::PacketConnPtr> conns = {native};
            for (uint8_t version : {uot::Version1, uot::Version2}) {
                // The destination is a reserved name instead of a host. The server knows the
                // version by it and reads the stream as datagrams.
                net::ConnPtr s =
                    m->DialEarlyConn(co_await Dial(server.port), uot::RequestDestination(version));
                std::optional<uot::Request> req;
                // Only version 2 opens with a request. The false asks for packets that carry their
                // addresses, as the server closes a stream in connect mode.
                if (version == uot::Version2)
                    req = uot::Request{false, socks5::ParseAddrToSocksAddr(echoAddr)};
                conns.push_back(uot::NewConn(s, req));
            }
            // The same exchange over three carriers: native, version 1, version 2. The message is
            // "datagram 3" each time, so it is the separate connections that tell them apart.
            for (const net::PacketConnPtr& pc : conns) {
                std::string msg = "datagram " + std::to_string(conns.size());
                tests::support::Exchanged e = co_await tests::support::Exchange(*pc, echoAddr, msg);
                EXPECT_EQ(e.err, "");
                EXPECT_EQ(e.data, msg);
                // The source must be the echo server itself whichever way the reply came back.
                EXPECT_EQ(e.from, echoAddr->String());
                (void)pc->Close();
            }
        });
        // Only the page fetch counts as a stream. The two UDP-over-TCP connections are taken apart
        // in the server and reach the tunnel as datagrams, which with the native one makes three
        // packets.
        EXPECT_EQ(server.tunnel->streams.load(), 1);
        EXPECT_EQ(server.tunnel->packets.load(), 3);
    }
}

// Our Shadowsocks outbound to the server on port, its streams multiplexed with option.
Result<adapter::outbound::ProxyAdapterPtr> OurMuxClient(uint16_t port, std::string method, std::string key,
                                                        adapter::outbound::SingMuxOption option) {
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = std::move(key);
    o.Cipher = std::move(method);
    auto ss = adapter::outbound::NewShadowSocks(std::move(o));
    if (!ss) return ss.Err();
    // Set here so that callers fill in only what their test varies.
    option.Enabled = true;
    // The multiplexer wraps the Shadowsocks adapter, so its sessions run over ordinary Shadowsocks
    // connections.
    return adapter::outbound::NewSingMux(std::move(option), *ss);
}

// A stream through client to the page origin.
runtime::Task<Result<constant::ConnPtr>> DialOrigin(adapter::outbound::ProxyAdapterPtr client) {
    // The destination is given as an address without a host name, so nothing has to be resolved.
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = TheOrigin().nginx->Port();
    co_return co_await client->DialContext(runtime::Context::Background(), m);
}

// Our outbound multiplexing over Shadowsocks, to the service and to the single-cipher server: each
// session's streams are served to their own destinations, padded or not, with Brutal.
TEST(OurClient, MuxOptionServesOurOutboundsSessions) {
    Origin& origin = TheOrigin();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    // The first two methods go to the service. The third is a stream cipher, which the
    // single-cipher server handles.
    for (auto [method, key] :
         {std::pair{"2022-blake3-aes-128-gcm", Key(16, 'a')}, std::pair{"aes-256-gcm", std::string("pw")},
          std::pair{"chacha20-ietf", std::string("pw")}}) {
        SCOPED_TRACE(method);
        ShadowsocksServer config;
        config.Password = key;
        config.Cipher = method;
        // The rates differ from the client's 50 on purpose to be told apart: both ends must have
        // Brutal on, and they need not agree on a number.
        config.MuxOption.Brutal = {true, "100", "100"};
        OurServer server(config);
        int served = 0;
        // Each setting gets a client of its own, because padding is an option of the whole client.
        for (bool padding : {false, true}) {
            adapter::outbound::SingMuxOption mo;
            mo.Protocol = "h2mux";
            mo.Padding = padding;
            mo.BrutalOpts = {true, "50", "50"};
            auto client = OurMuxClient(server.port, method, key, mo);
            ASSERT_TRUE(client) << client.Err().Message();
            RunSync([&]() -> runtime::Task<void> {
                for (int i = 0; i < 3; ++i) {
                    Result<constant::ConnPtr> conn = co_await DialOrigin(*client);
                    EXPECT_TRUE(conn) << conn.Err().Message();
                    // Leaves served short, so the count after the loops fails too.
                    if (!conn) co_return;
                    // The comparison adds one for each page that came through whole.
                    served += co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page;
                    (void)(*conn)->Close();
                }
            });
            (void)(*client)->Close();
        }
        EXPECT_TRUE(tests::support::MuxSessionsGone());
        // Two padding settings with three streams each.
        EXPECT_EQ(served, 6);
        std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
        // Six again and not more: each inner stream is a tunnel connection of its own, while the
        // sessions that carried them are not.
        ASSERT_EQ(seen.size(), 6u);
        for (const auto& m : seen) {
            EXPECT_EQ(m.DstPort, origin.nginx->Port());
            // This is the destination a session itself asks for. If it showed up here, the session
            // would have been relayed as a plain stream instead of being unpacked.
            EXPECT_NE(m.Host, "sp.mux.arpa");
        }
    }
}

// Clients that go away at any moment of their session, over each framing: the running server ends
// and frees every session once its client's connection has closed, a stream still open or not.
TEST(OurClient, MuxSessionsEndWithTheirClientsConnection) {
    Origin& origin = TheOrigin();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    ShadowsocksServer config;
    config.Password = "pw";
    config.Cipher = "aes-128-gcm";
    OurServer server(config);
    // The points at which the client goes away: after the whole page, with the answer begun but
    // unread, or with nothing sent on the open stream.
    enum class Leave { kAfterTheAnswer, kBeforeTheAnswer, kRightAfterTheOpen };
    for (const char* protocol : {"h2mux", "smux", "yamux"}) {
        SCOPED_TRACE(protocol);
        for (Leave leave : {Leave::kAfterTheAnswer, Leave::kBeforeTheAnswer, Leave::kRightAfterTheOpen}) {
            // Four rounds per way of leaving, two of them padded, with a new client each time.
            // That makes 12 sessions for each protocol.
            for (int round = 0; round < 4; ++round) {
                adapter::outbound::SingMuxOption mo;
                mo.Protocol = protocol;
                // Rounds 1 and 3 are padded, 0 and 2 are not.
                mo.Padding = round % 2 == 1;
                auto client = OurMuxClient(server.port, config.Cipher, config.Password, mo);
                ASSERT_TRUE(client) << client.Err().Message();
                RunSync([&]() -> runtime::Task<void> {
                    Result<constant::ConnPtr> conn = co_await DialOrigin(*client);
                    EXPECT_TRUE(conn) << conn.Err().Message();
                    if (!conn) co_return;
                    if (leave == Leave::kAfterTheAnswer) {
                        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
                    } else if (leave == Leave::kBeforeTheAnswer) {
                        // Written by hand because HttpGetBody reads the answer to its end, and
                        // here the client has to leave in the middle of it.
                        std::string get = "GET /page.bin HTTP/1.1\r\nHost: origin\r\n\r\n";
                        net::IoResult w = co_await (*conn)->Write(
                            std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size()));
                        EXPECT_FALSE(w.err) << w.err.Message();
                        uint8_t first[1];
                        // One byte is enough to know that data is on its way back; the rest is
                        // left unread when the client closes.
                        EXPECT_EQ((co_await (*conn)->Read(first)).n, 1u);  // the server is answering
                    }
                    // The session goes with the stream left open on the server's side.
                    (void)(*client)->Close();
                });
            }
        }
        // Checked with the server still running, so the sessions cannot have ended merely because
        // the listener was closed.
        EXPECT_TRUE(tests::support::MuxSessionsGone());
    }
}

// v2ray's Shadowsocks client with multiplexing on, to the service and to the single-cipher server:
// its Mux.Cool sessions arrive as connections to "v1.mux.cool" and each of their streams reaches
// its own destination byte for byte.
TEST(V2rayClient, MuxCoolSessionsReachTheirDestinations) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    Origin& origin = TheOrigin();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    // The packaged v2ray has only AEAD methods; a name in upper case goes to the single-cipher server.
    for (auto [serverMethod, method] :
         {std::pair{"aes-128-gcm", "aes-128-gcm"}, std::pair{"AES-256-GCM", "aes-256-gcm"}}) {
        SCOPED_TRACE(serverMethod);
        // The server's MuxOption is left as it is; Mux.Cool sessions are served without a setting
        // here.
        ShadowsocksServer config;
        config.Password = "pw";
        config.Cipher = serverMethod;
        OurServer server(config);
        // Enough streams at once to interleave within a session, so a frame given to the wrong
        // stream would spoil a page.
        constexpr int kStreams = 16;
        // Returns how many of the pages came back exactly equal. The doubled braces in the JSON
        // are fmt's escapes for single ones.
        Result<int> exact = tests::support::ExactPagesThroughV2ray(
            tests::support::V2rayMuxClientConfigWithSettings(
                origin.nginx->Port(), "shadowsocks",
                fmt::format(
                    R"({{"servers": [{{"address": "127.0.0.1", "port": {}, "method": "{}", "password": "pw"}}]}})",
                    server.port, method),
                tests::support::V2rayStreamSettings("tcp", false)),
            kStreams, "/page.bin", origin.page);
        ASSERT_TRUE(exact) << exact.Err().Message();
        EXPECT_EQ(*exact, kStreams);
        std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
        // One entry for each stream and none for the sessions, whose own destination,
        // "v1.mux.cool", has to be consumed by the server.
        ASSERT_EQ(seen.size(), size_t(kStreams));
        for (const auto& m : seen) {
            EXPECT_EQ(m.DstPort, origin.nginx->Port());
            EXPECT_EQ(m.Type, constant::Type::ShadowSocks);
        }
        // The peer has stopped; its sessions end as the server reads their close.
        EXPECT_TRUE(tests::support::MuxSessionsGone());
    }
}

TEST(OurClient, WrongKeyReachesNothing) {
    // The service's method, and an AEAD name in upper case, which the single-cipher server serves.
    struct Case {
        // The two ciphers are spelled apart because the client's method is created under the
        // lower-case name, while the server's spelling picks the implementation.
        std::string serverCipher, clientCipher, key, wrongKey;
    };
    for (const Case& c :
         {Case{"2022-blake3-aes-256-gcm", "2022-blake3-aes-256-gcm", Key(32, 'k'), Key(32, 'w')},
          Case{"AES-256-GCM", "aes-256-gcm", "right", "wrong"}}) {
        SCOPED_TRACE(c.serverCipher);
        ShadowsocksServer config;
        config.Password = c.key;
        config.Cipher = c.serverCipher;
        OurServer server(config);
        ssmethod::MethodPtr wrong = *ssmethod::CreateMethod(c.clientCipher, {c.wrongKey, nullptr});
        RunSync([&]() -> runtime::Task<void> {
            // Inside the lambda this c hides the test case of the same name. The target on port 9
            // is never dialled, as the request must fail before that.
            net::ConnPtr c =
                wrong->DialEarlyConn(co_await Dial(server.port), socks5::ParseAddr("127.0.0.1:9"));
            std::string msg = "hello";
            // The write itself succeeds: TCP has accepted the bytes, and the client cannot know
            // yet that its key is wrong.
            EXPECT_FALSE((co_await c->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()})).err);
            (void)c->CloseWrite();
            // The half-close above lets the server read the refused request to its end. It must
            // then close without one byte of answer, which the read shows as n = 0 with an error.
            std::vector<uint8_t> b(100);
            net::IoResult r = co_await c->Read(b);
            EXPECT_EQ(r.n, 0u);
            EXPECT_TRUE(r.err);
        });
        // The server could not open the request, so no destination was ever handed to the tunnel.
        EXPECT_EQ(server.tunnel->streams.load(), 0);
    }
}

// kcp-tun: one UDP socket per address and no TCP listener; Debian's kcptun client with ss-tunnel
// behind it fetches the page, and our outbound's kcptun plugin carries a stream and, over TCP, a
// datagram.
TEST(KcpTun, KcptunClientsReachTheTunnel) {
    if (!tests::support::HaveShadowsocksLibev() || tests::support::FindProgram("kcptun-client").empty())
        GTEST_SKIP() << "shadowsocks-libev or kcptun missing";
    Origin& origin = TheOrigin();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    ShadowsocksServer config;
    config.Password = "kcp-pw";
    config.Cipher = "aes-256-gcm";
    // Udp stays off; kcptun alone makes the server open a UDP socket.
    config.KcpTun.Enable = true;
    config.KcpTun.Key = "kk";
    OurServer server(config);
    std::vector<net::AddrPtr> addrs = server.listener->AddrList();
    // A single address: with kcptun on, New moves to the next address before it opens a TCP
    // listener or starts the plain UDP relay.
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0]->Network(), "udp");

    // The port where the kcptun client listens for ss-tunnel, separate from the server's own.
    const uint16_t tcpPort = tests::support::FreePort();
    auto kcp = tests::support::Process::Start(
        {tests::support::FindProgram("kcptun-client"), "-l", "127.0.0.1:" + std::to_string(tcpPort), "-r",
         "127.0.0.1:" + std::to_string(server.port), "--key", "kk", "--quiet"});
    ASSERT_TRUE(kcp);
    // ss-tunnel is pointed at this port next, so the client has to be listening before the page is
    // asked for.
    ASSERT_TRUE(kcp->WaitListening(tcpPort));
    tests::support::SsOptions options;
    options.method = config.Cipher;
    options.password = config.Password;
    // The kcptun client forwards TCP only, so ss-tunnel has no way to send datagrams through it.
    options.udp = false;
    // ss-tunnel takes the kcptun client's local port for its server. The path is curl, ss-tunnel,
    // kcptun client, our server, nginx.
    auto web =
        tests::support::SsPeer::Tunnel(options, tcpPort, "127.0.0.1:" + std::to_string(origin.nginx->Port()));
    ASSERT_TRUE(web) << web.Err().Message();
    EXPECT_TRUE(Curl((*web)->Port()) == origin.page);

    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = server.port;
    o.Password = config.Password;
    o.Cipher = config.Cipher;
    o.UDP = true;
    o.Plugin = "kcptun";
    // The same key as the server's KcpTun.Key; it belongs to kcptun and is separate from the
    // Shadowsocks password.
    o.PluginOpts = yaml::Value(yaml::Mapping{{"key", "kk"}});
    auto ss = adapter::outbound::NewShadowSocks(std::move(o));
    ASSERT_TRUE(ss) << ss.Err().Message();
    tests::support::UdpEcho echo;
    RunSync([&]() -> runtime::Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = *netip::ParseAddr("127.0.0.1");
        m->DstPort = origin.nginx->Port();
        Result<constant::ConnPtr> conn = co_await (*ss)->DialContext(runtime::Context::Background(), m);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();
        // No plain Shadowsocks datagram is read on this port, as the socket belongs to kcptun. The
        // datagram therefore travels inside a stream and is unpacked by the server.
        auto um = std::make_shared<constant::Metadata>();
        um->NetWork = constant::NetWork::UDP;
        um->DstIP = *netip::ParseAddr("127.0.0.1");
        um->DstPort = echo.Port();
        Result<constant::PacketConnPtr> pc =
            co_await (*ss)->ListenPacketContext(runtime::Context::Background(), um);
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        net::AddrPtr echoAddr = net::UDPAddr(tests::Loopback(echo.Port()));
        tests::support::Exchanged e = co_await tests::support::Exchange(**pc, echoAddr, "over kcp");
        EXPECT_EQ(e.data, "over kcp");
        (void)(*pc)->Close();
    });
    // Shows that it reached the tunnel as a packet and not as one more stream.
    EXPECT_GE(server.tunnel->packets.load(), 1);
}

TEST(Server, SettingsAndAddresses) {
    auto tunnel = std::make_shared<DirectTunnel>();
    auto lc = sslistener::NewPlainListenConfig();
    ShadowsocksServer c;
    c.Cipher = "aes-128-gcm";
    c.Password = "pw";
    c.Listen = "127.0.0.1:0";
    // Modes are matched by exact case, so "HTTP" is refused and quoted back as it was written.
    c.SimpleObfs = {true, "HTTP"};
    EXPECT_EQ(ssserver::New(lc, tunnel, {}, c).Err().Message(), "unsupported simple obfs mode: HTTP");
    c.SimpleObfs = {true, ""};
    EXPECT_EQ(ssserver::New(lc, tunnel, {}, c).Err().Message(), "unsupported simple obfs mode: ");
    c.SimpleObfs = {};
    // Two camouflage layers cannot both own the start of a connection, and the message names each
    // one that is on. Every bad setting is undone before the next, so each error has one cause.
    c.ShadowTLS.Enable = c.JLSConfig.Enable = true;
    EXPECT_EQ(ssserver::New(lc, tunnel, {}, c).Err().Message(),
              "security modes are mutually exclusive: shadow-tls, jls");
    c.ShadowTLS.Enable = c.JLSConfig.Enable = false;
    c.ResTLS.Enable = true;
    EXPECT_EQ(ssserver::New(lc, tunnel, {}, c).Err().Message(),
              "res-tls: restls: the Restls protocol is not available in this build");
    c.ResTLS.Enable = false;
    // Unknown to the service, the name falls through to the single-cipher server, and it is that
    // server's refusal which comes back.
    c.Cipher = "bogus";
    EXPECT_EQ(ssserver::New(lc, tunnel, {}, c).Err().Message(), "cipher not supported");
    // One cipher for the service, then two for the single-cipher server: an AEAD name in upper
    // case and an old stream cipher. All three must behave alike from outside.
    for (const char* cipher : {"aes-128-gcm", "AES-128-GCM", "rc4-md5"}) {
        c.Cipher = cipher;
        c.Udp = true;
        // Two addresses with UDP on make four sockets. With port 0 each of them gets a number of
        // its own, so the equal texts do not clash.
        c.Listen = "127.0.0.1:0,127.0.0.1:0";
        auto l = ssserver::New(lc, tunnel, {}, c);
        ASSERT_TRUE(l) << cipher;
        std::vector<net::AddrPtr> addrs = (*l)->AddrList();
        ASSERT_EQ(addrs.size(), 4u);
        // TCP addresses come before the UDP ones, although New opens the UDP socket of an address
        // before its TCP listener.
        EXPECT_EQ(addrs[0]->Network(), "tcp");
        EXPECT_EQ(addrs[1]->Network(), "tcp");
        EXPECT_EQ(addrs[2]->Network(), "udp");
        EXPECT_EQ(addrs[3]->Network(), "udp");
        // The printed configuration must not show the password.
        EXPECT_EQ((*l)->Config().find("pw"), std::string::npos);
        // Close returns an Error, which is false when nothing went wrong.
        EXPECT_FALSE((*l)->Close());
    }
    // The password's own @ is escaped as %40, so the one plain @ left marks where the address
    // starts.
    Result<sslistener::SSURL> u = sslistener::ParseSSURL("ss://aes-256-gcm:p%40ss@127.0.0.1:8388");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->addr, "127.0.0.1:8388");
    EXPECT_EQ(u->cipher, "aes-256-gcm");
}

}  // namespace
}  // namespace core::ssserver
