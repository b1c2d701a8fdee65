// The relay request, answer and datagram framing byte for byte, over a loopback connection, and
// the WebSocket transport's request and frames.

#include "core/engine/transport/gost/gost.h"
#include "core/engine/transport/gost/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::gost {
namespace {

using runtime::RunSync;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(GostRelayRequest, Bytes) {
    const std::string name255(255, 'n');
    struct Case {
        const char* what;
        bool udp;
        std::string target, user, pass;
        Bytes want;
    };
    const Case cases[] = {
        {"name target",
         false,
         "a.b:443",
         "",
         "",
         {1, 1, 0, 15, 2, 0, 7, 3, 3, 'a', '.', 'b', 0x01, 0xbb, 4, 0, 2, 0, 0}},
        // Forward mode: no address, only the credentials and the network.
        {"forward with a user", true, "", "u", "p", {1, 0x81, 0, 12, 1, 0, 4, 1, 'u', 1, 'p', 4, 0, 2, 0, 1}},
        {"password alone", false, "", "", "pw", {1, 1, 0, 12, 1, 0, 4, 0, 2, 'p', 'w', 4, 0, 2, 0, 0}},
        {"mapped IPv4",
         true,
         "[::ffff:1.2.3.4]:53",
         "",
         "",
         {1, 0x81, 0, 15, 2, 0, 7, 1, 1, 2, 3, 4, 0, 53, 4, 0, 2, 0, 1}},
        {"IPv6", false, "[2001:db8::1]:80", "", "", {1,    1, 0, 27, 2, 0, 19, 4, 0x20, 0x01, 0x0d,
                                                     0xb8, 0, 0, 0,  0, 0, 0,  0, 0,    0,    0,
                                                     0,    1, 0, 80, 4, 0, 2,  0, 0}},
        {"255-byte name", false, name255 + ":1", "", "",
         cat({{1, 1, 0x01, 0x0b, 2, 0x01, 0x03, 3, 255}, text(name255), {0, 1, 4, 0, 2, 0, 0}})},
    };
    for (const Case& c : cases) {
        Result<Bytes> got = BuildRelayRequest(c.udp, c.target, c.user, c.pass);
        ASSERT_TRUE(got.Ok()) << c.what << ": " << got.Err().Message();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(GostRelayRequest, Refused) {
    struct Case {
        std::string target, user, pass, want;
    };
    const Case cases[] = {
        {std::string(256, 'n') + ":1", "", "", "relay target host too long"},
        {"a.b:70000", "", "", "invalid relay target port in \"a.b:70000\""},
        {"a.b:-1", "", "", "invalid relay target port in \"a.b:-1\""},
        {"a.b", "", "", "invalid relay target address \"a.b\": "},
        {"a.b:1", std::string(256, 'u'), "", "gost relay username or password too long"},
        {"a.b:1", "u", std::string(256, 'p'), "gost relay username or password too long"},
    };
    for (const Case& c : cases) {
        Result<Bytes> got = BuildRelayRequest(false, c.target, c.user, c.pass);
        ASSERT_FALSE(got.Ok()) << c.target;
        EXPECT_EQ(got.Err().Message().rfind(c.want, 0), 0u) << got.Err().Message();
    }
    // The longest credentials still fit their length bytes.
    EXPECT_TRUE(BuildRelayRequest(false, "a.b:1", std::string(255, 'u'), std::string(255, 'p')).Ok());
}

// What the server sends, then what the reader makes of it and what is left on the stream.
TEST(GostRelayResponse, StatusAndFeatures) {
    struct Case {
        Bytes wire;
        std::string want;  // empty: success
        std::string after;
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 'h', 'i'}, "", "hi"},
        {cat({{1, 0, 0, 10}, Bytes(10, 0xee), text("hi")}), "", "hi"},
        {{1, 2, 0, 0}, "gost relay connect failed with status 0x02 (unauthorized)", ""},
        {{1, 8, 0, 0}, "gost relay connect failed with status 0x08 (internal server error)", ""},
        {{1, 9, 0, 0}, "gost relay connect failed with status 0x09 (unknown)", ""},
        {{1, 0xff, 0, 0}, "gost relay connect failed with status 0xff (unknown)", ""},
        {{5, 0, 0, 0}, "gost relay bad version: 5", ""},
        // A features length the stream does not hold: the read fails, nothing is held for it.
        {{1, 0, 0xff, 0xff, 1, 2, 3}, "unexpected EOF", ""},
        {{1, 0}, "unexpected EOF", ""},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            EXPECT_FALSE((co_await p.server->Write(c.wire)).err);
            (void)p.server->CloseWrite();
            Error err = co_await ReadRelayConnectResponse(*p.client);
            EXPECT_EQ(err ? err.Message() : "", c.want);
            if (c.after.empty()) co_return;
            std::string rest(c.after.size(), '\0');
            EXPECT_FALSE(
                (co_await net::ReadFull(*p.client, {reinterpret_cast<uint8_t*>(rest.data()), rest.size()}))
                    .err);
            EXPECT_EQ(rest, c.after);
        }());
    }
}

TEST(GostRelayPacketConn, FramingBothWays) {
    tests::ConnPair p = tests::ConnectPair();
    const net::AddrPtr target = net::UDPAddr(*netip::ParseAddrPort("1.2.3.4:53"));
    RelayPacketConn client(p.client, target);
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    const Bytes in =
        cat({{0x05, 0xdc}, Bytes(big.begin(), big.begin() + 1500), {0, 0}, {0, 3, 'a', 'b', 'c'}});
    const Bytes truncated = {0x10, 0x00, 1, 2};
    RunSync([&]() -> runtime::Task<void> {
        net::IoResult tooLarge = co_await client.WriteTo(big, target);
        EXPECT_EQ(tooLarge.err.Message(), "gost relay udp packet too large: 70000");
        net::IoResult other = co_await client.WriteTo(std::span(big).first(3),
                                                      net::UDPAddr(*netip::ParseAddrPort("1.2.3.4:54")));
        EXPECT_EQ(other.err.Message(), "gost relay udp association is bound to 1.2.3.4:53, got 1.2.3.4:54");

        // The largest datagram goes out whole behind FF FF; no address means the bound one.
        net::IoResult w = co_await client.WriteTo(std::span(big).first(65535), nullptr);
        EXPECT_FALSE(w.err);
        EXPECT_EQ(w.n, 65535u);
        Bytes wire(2 + 65535);
        EXPECT_FALSE((co_await net::ReadFull(*p.server, wire)).err);
        EXPECT_EQ(wire[0], 0xff);
        EXPECT_EQ(wire[1], 0xff);
        EXPECT_TRUE(std::equal(wire.begin() + 2, wire.end(), big.begin()));

        // 1500 bytes into a 1000-byte buffer: 1000 delivered, the rest dropped; then an empty
        // datagram and a small one, each whole, each from the bound target.
        EXPECT_FALSE((co_await p.server->Write(in)).err);
        Bytes buf(1000);
        net::ReadFromResult r = co_await client.ReadFrom(buf);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, 1000u);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
        EXPECT_EQ(r.addr->String(), "1.2.3.4:53");
        r = co_await client.ReadFrom(buf);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, 0u);
        r = co_await client.ReadFrom(buf);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "abc");
        EXPECT_EQ(r.addr->String(), "1.2.3.4:53");
        // A length the stream does not hold ends the read with the stream's error.
        EXPECT_FALSE((co_await p.server->Write(truncated)).err);
        (void)p.server->CloseWrite();
        EXPECT_TRUE((co_await client.ReadFrom(buf)).err);
    });
    (void)client.Close();
    (void)p.server->Close();
}

// Straight TCP, as the adapter's own dialer would give.
class plainDialer final : public constant::Dialer {
  public:
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                           std::string address) override {
        return net::Dialer{}.DialContext(std::move(ctx), std::move(network), std::move(address));
    }
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string,
                                                  netip::AddrPort) override {
        co_return errors::New("not here");
    }
};

TEST(GostRelayDialer, Refusals) {
    const auto base = std::make_shared<plainDialer>();
    const netip::AddrPort target = *netip::ParseAddrPort("127.0.0.1:53");
    RunSync([&]() -> runtime::Task<void> {
        auto relay = NewRelayDialer(base, {.Server = "127.0.0.1", .Port = 1});
        Result<net::ConnPtr> c = co_await relay->DialContext(nullptr, "udp", "a.b:1");
        EXPECT_EQ(c.Err().Message(), "gost relay only supports tcp dial, got udp");
        Result<net::PacketConnPtr> pc = co_await relay->ListenPacket(nullptr, "tcp", "", target);
        EXPECT_EQ(pc.Err().Message(), "gost relay only supports udp packet dial, got tcp");
        pc = co_await relay->ListenPacket(nullptr, "udp", "", netip::AddrPort());
        EXPECT_EQ(pc.Err().Message(), "gost relay udp target address is required");
        // A server without a port, a port without a server, neither outside forward mode.
        for (RelayOption o : {RelayOption{.Server = "127.0.0.1"}, RelayOption{.Port = 8080}, RelayOption{}}) {
            c = co_await NewRelayDialer(base, o)->DialContext(nullptr, "tcp", "a.b:1");
            EXPECT_EQ(c.Err().Message(), "gost relay server and port are required") << o.Server << o.Port;
        }
    });
}

// Forward mode with no server set dials the target as the relay; a relay that takes the request
// and never answers is ended by the dial's context, and the stream is closed.
TEST(GostRelayDialer, StalledRelayEndsWithTheContext) {
    auto got = std::make_shared<runtime::Event>();
    auto closed = std::make_shared<runtime::Event>();
    Bytes request;
    tests::LoopbackServer relay([&](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        Bytes b(4 + 7 + 5);
        if ((co_await net::ReadFull(*conn, b)).err) co_return;
        request = b;
        got->Fire();
        uint8_t one[1];
        (void)co_await conn->Read(one);  // until the client closes
        closed->Fire();
    });
    auto dialer =
        NewRelayDialer(std::make_shared<plainDialer>(), {.Forward = true, .Username = "u", .Password = "p"});
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    std::thread canceller([&, cancel = cancel] {
        got->WaitBlocking();
        cancel();
    });
    Result<net::ConnPtr> c =
        RunSync(dialer->DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(relay.Port())));
    got->Fire();  // lets the canceller go should the dial have failed before the relay read anything
    canceller.join();
    EXPECT_FALSE(c.Ok());
    closed->WaitBlocking();
    EXPECT_EQ(request, (Bytes{1, 1, 0, 12, 1, 0, 4, 1, 'u', 1, 'p', 4, 0, 2, 0, 0}));
}

// A WebSocket upgraded by our server side on the far end; the request it read goes to *seen.
runtime::Task<net::ConnPtr> Upgrade(net::ConnPtr raw, vmess::HTTPRequest* seen = nullptr) {
    net::BufferedConnPtr b = net::NewBufferedConn(raw);
    Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
    if (!req) co_return nullptr;
    if (seen) *seen = *req;
    Result<net::ConnPtr> ws = co_await vmess::StreamUpgradedWebsocketConn(b, *req);
    co_return ws ? *ws : nullptr;
}

runtime::Task<std::string> ReadAll(net::Conn& c) {
    std::string got;
    for (;;) {
        uint8_t b[256];
        net::IoResult r = co_await c.Read(b);
        got.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) co_return got;
    }
}

// A "host" key among the headers goes out as the one Host header and, with TLS, is the server
// name the handshake asks for instead of Host.
TEST(GostWebsocket, HostHeaderNamesTheServer) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:front.test", "DNS:ws.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        tests::ConnPair p = tests::ConnectPair();
        std::string sni = "(no handshake)";
        net::ConnPtr server = p.server;
        if (tls) {
            auto config = std::make_shared<stdtls::Config>();
            const stdtls::Certificate leaf = *stdtls::X509KeyPair(pki->certPem, pki->keyPem);
            config->GetCertificate = [&sni, leaf](const stdtls::ClientHelloInfo& hello)
                -> Result<stdtls::CertificatePtr> {
                sni = hello.ServerName;
                return std::make_shared<const stdtls::Certificate>(leaf);
            };
            server = stdtls::Server(p.server, config);
        }
        RunSync([&]() -> runtime::Task<void> {
            vmess::HTTPRequest seen;
            net::ConnPtr ws;
            runtime::Spawn([](net::ConnPtr raw, vmess::HTTPRequest* seen, net::ConnPtr* out) -> runtime::Task<void> {
                *out = co_await Upgrade(raw, seen);
            }(server, &seen, &ws));
            Option o{.Host = "ws.test", .Path = "/g", .Headers = {{"host", "front.test"}, {"x-trace", "1"}},
                     .TLS = tls, .SkipCertVerify = true};
            Result<net::ConnPtr> c = co_await NewGostWebsocket(runtime::Context::Background(), p.client, o);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            std::vector<std::pair<std::string, std::string>> hosts;
            for (const auto& h : seen.Header)
                if (h.first == "Host" || h.first == "host" || h.first == "X-Trace") hosts.push_back(h);
            EXPECT_EQ(hosts, (std::vector<std::pair<std::string, std::string>>{{"Host", "front.test"},
                                                                                {"X-Trace", "1"}}));
            (void)(*c)->Close();
        });
        EXPECT_EQ(sni, tls ? "front.test" : "(no handshake)");
        (void)p.server->Close();
    }
}

// GOST with mux: after the upgrade the stream carries smux version 1 frames, and closing the
// returned connection ends the WebSocket too.
TEST(GostWebsocket, MuxOnTheWire) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        net::ConnPtr server;
        runtime::Spawn([](net::ConnPtr raw, net::ConnPtr* out) -> runtime::Task<void> {
            *out = co_await Upgrade(raw);
        }(p.server, &server));
        Option o;
        o.Host = "gost.test";
        o.Path = "/g";
        o.Mux = true;
        Result<net::ConnPtr> c = co_await NewGostWebsocket(runtime::Context::Background(), p.client, o);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c || !server) co_return;
        uint8_t got[64];
        net::IoResult r = co_await net::ReadFull(*server, {got, 8});
        EXPECT_FALSE(r.err);
        const std::string syn(reinterpret_cast<char*>(got), 8);
        EXPECT_EQ(syn.substr(0, 4), std::string("\x01\x00\x00\x00", 4));  // version 1, SYN, no payload
        EXPECT_FALSE((co_await (*c)->Write(text("hi"))).err);
        r = co_await net::ReadFull(*server, {got, 10});
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 10),
                  std::string("\x01\x02\x02\x00", 4) + syn.substr(4) + "hi");
        (void)(*c)->Close();
        std::string rest = co_await ReadAll(*server);
        EXPECT_EQ(rest.substr(0, 4), std::string("\x01\x01\x00\x00", 4))
            << testing::PrintToString(rest);  // FIN
        (void)server->Close();
    });
}

}  // namespace
}  // namespace core::gost
