#include "core/engine/transport/trusttunnel/trusttunnel.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/transport/http2/http2.h"
#include "tests/support/echo.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy/proxy_peers.h"
#include "tests/support/tls_peers.h"

#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::trusttunnel {
namespace {

using runtime::RunSync;

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

TEST(TrustTunnelRecords, DatagramHeadsAddressesAndLengths) {
    // An empty datagram: 37 + the six-byte name on the client's record, 36 on the server's.
    std::vector<uint8_t> head(kClientHeaderBase + 255);
    const size_t n = PutClientHeader(head, netip::AddrPort(IP("1.2.3.4"), 53), 0);
    EXPECT_EQ(n, 47u);
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 43}));
    // IPv4 as 12 zero bytes and its four; the name after its length byte.
    EXPECT_EQ(std::vector<uint8_t>(head.begin() + 22, head.begin() + 40),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 53}));
    EXPECT_EQ(head[40], 6);
    EXPECT_EQ(std::string(head.begin() + 41, head.begin() + 47), "korvan");
    Result<ClientRecordHead> back =
        ParseClientHeader(std::span<const uint8_t, kClientHeaderBase>(head.data(), 41));
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_EQ(back->destination.String(), "1.2.3.4:53");
    EXPECT_EQ(back->nameLength, 6u);
    EXPECT_EQ(back->payload, 0u);

    std::array<uint8_t, kServerHeaderSize> server{};
    PutServerHeader(server, netip::AddrPort(IP("::1"), 8053), 0);
    EXPECT_EQ(server[3], 36);
    Result<ServerRecordHead> sh = ParseServerHeader(server);
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->source.String(), "[::1]:8053");

    // Lengths that leave no room for the head, or claim more than any datagram, end the flow.
    struct {
        uint32_t length;
        const char* want;
    } lengths[] = {
        {35, "invalid udp length: 35"}, {36 + 65536, "invalid udp length: 65572"}, {36 + 10, nullptr}};
    for (const auto& c : lengths) {
        server[0] = uint8_t(c.length >> 24), server[1] = uint8_t(c.length >> 16),
        server[2] = uint8_t(c.length >> 8), server[3] = uint8_t(c.length);
        Result<ServerRecordHead> r = ParseServerHeader(server);
        if (c.want) {
            EXPECT_FALSE(r);
            if (!r) EXPECT_EQ(r.Err().Message(), c.want);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->payload, 10u);
        }
    }
    head[3] = 36 + 6;  // one short of the name and the fixed fields
    EXPECT_EQ(ParseClientHeader(std::span<const uint8_t, kClientHeaderBase>(head.data(), 41)).Err().Message(),
              "invalid udp length: 42");

    // 16-byte addresses.
    struct {
        std::array<uint8_t, 16> b;
        const char* want;
    } ips[] = {{{}, "0.0.0.0"},
               {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
               {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 7}, "10.0.0.7"},
               {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}, "::ffff:10.0.0.7"}};
    for (const auto& c : ips) EXPECT_EQ(parse16BytesIP(c.b).String(), c.want);
    EXPECT_EQ(buildPaddingIP(IP("::ffff:10.0.0.7")), ips[3].b);

    const PingRequest req{7, IP("192.0.2.1"), 9, 64, 56};
    const PingRequest req2 = ParsePingRequest(EncodePingRequest(req));
    EXPECT_EQ(req2.id, 7);
    EXPECT_EQ(req2.destination.String(), "192.0.2.1");
    EXPECT_EQ(req2.seq, 9);
    EXPECT_EQ(req2.ttl, 64);
    EXPECT_EQ(req2.dataSize, 56);
    const PingReply rep = ParsePingReply(EncodePingReply({7, IP("2001:db8::1"), 0, 0, 9}));
    EXPECT_EQ(rep.source.String(), "2001:db8::1");
    EXPECT_EQ(rep.seq, 9);
}

TEST(TrustTunnelRecords, Authorization) {
    EXPECT_EQ(buildAuth("user", "pw"), "Basic dXNlcjpwdw==");
    struct {
        const char* header;
        const char* user;  // null: refused
        const char* password;
    } cases[] = {
        {"Basic dXNlcjpwdw==", "user", "pw"},
        {"basic dXNlcjpwdw==", "user", "pw"},
        {"BASIC dXNlcjpwdzpleHRyYQ==", "user", "pw:extra"},  // cut at the first colon
        {"Basic dXNlcnB3", nullptr, nullptr},                // no colon
        {"Basic !!!", nullptr, nullptr},
        {"Bearer dXNlcjpwdw==", nullptr, nullptr},
        {"Basic", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto got = parseBasicAuth(c.header);
        if (!c.user) {
            EXPECT_FALSE(got) << c.header;
            continue;
        }
        ASSERT_TRUE(got) << c.header;
        EXPECT_EQ(got->first, c.user);
        EXPECT_EQ(got->second, c.password);
    }
}

TEST(TrustTunnelClient, AlpnAndPoolLimits) {
    struct {
        bool quic;
        std::optional<std::vector<std::string>> alpn;
        const char* err;
        std::vector<std::string> after;
    } cases[] = {
        {false, std::nullopt, nullptr, {"h2"}},
        {false, std::vector<std::string>{}, nullptr, {"h2"}},
        {true, std::nullopt, nullptr, {"h3"}},
        {true, std::vector<std::string>{"h2"}, "require alpn h3", {}},
        {false, std::vector<std::string>{"h3"}, "require alpn h2", {}},
        {false, std::vector<std::string>{"http/1.1", "h2"}, nullptr, {"http/1.1", "h2"}},
    };
    RunSync([&]() -> Task<void> {
        for (const auto& c : cases) {
            ClientOptions o;
            o.Dialer = std::make_shared<dialer::Dialer>();
            o.Server = "127.0.0.1:1";
            o.QUIC = c.quic;
            o.TLSConfig.Host = "tt.test";
            o.TLSConfig.NextProtos = c.alpn;
            Result<ClientPtr> client = NewClient(nullptr, o);
            if (c.err) {
                EXPECT_FALSE(client);
                if (!client) EXPECT_EQ(client.Err().Message(), c.err);
                continue;
            }
            CO_ASSERT(client, client.Err().Message());
            EXPECT_EQ((*client)->Options().TLSConfig.NextProtos, c.after);
        }
        ClientOptions o;
        o.Dialer = std::make_shared<dialer::Dialer>();
        o.Server = "127.0.0.1:1";
        Result<std::shared_ptr<PoolClient>> pool = NewPoolClient(nullptr, o);
        CO_ASSERT(pool, pool.Err().Message());
        EXPECT_EQ((*pool)->MaxConnections(), 8);
        EXPECT_EQ((*pool)->MinStreams(), 5);
        EXPECT_EQ((*pool)->MaxStreams(), 0);
        EXPECT_EQ((*pool)->Clients(), 1u);
        o.MaxStreams = 10;
        pool = NewPoolClient(nullptr, o);
        CO_ASSERT(pool, pool.Err().Message());
        EXPECT_EQ((*pool)->MaxConnections(), 0);
        EXPECT_EQ((*pool)->MinStreams(), 0);
        EXPECT_EQ((*pool)->MaxStreams(), 10);
        // Only a stream floor: every stream opened while all clients are busy adds one, up to the cap.
        o.MaxStreams = 0;
        o.MinStreams = 1;
        Result<std::shared_ptr<PoolClient>> growing = NewPoolClient(nullptr, o);
        CO_ASSERT(growing, growing.Err().Message());
        std::vector<net::ConnPtr> busy;
        for (int i = 0; i < 70; i++) busy.push_back(*co_await (*growing)->Dial(nullptr, "a.test:1"));
        EXPECT_EQ((*growing)->Clients(), 64u);
        for (auto& c : busy) (void)c->Close();
        (void)(*growing)->Close();
        // A server that is not there: the stream is there at once, its failure on first use.
        Result<net::ConnPtr> c = co_await (*pool)->Dial(nullptr, "example.test:80");
        CO_ASSERT(c, c.Err().Message());
        std::vector<uint8_t> b(16);
        net::IoResult r = co_await (*c)->Read(b);
        EXPECT_TRUE(r.err);
        r = co_await (*c)->Write(b);
        EXPECT_TRUE(r.err);
        (void)(*c)->Close();
        (void)(*pool)->Close();
    });
}

// Echoes streams and datagrams, and records what it was given.
class EchoHandler final : public Handler {
  public:
    Task<Error> NewConnection(std::string user, net::AddrPtr, net::ConnPtr conn, Metadata m) override {
        record(user, m);
        co_await tests::support::EchoUntilEnd(conn);
        co_return Error();
    }
    Task<Error> NewPacketConnection(std::string user, net::AddrPtr, net::PacketConnPtr pc,
                                    Metadata m) override {
        record(user, m);
        std::vector<uint8_t> b(65536);
        for (;;) {
            net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err) break;
            if ((co_await pc->WriteTo(std::span(b).first(r.n), r.addr)).err) break;
        }
        (void)pc->Close();
        co_return Error();
    }
    void record(const std::string& user, const Metadata& m) {
        std::lock_guard lock(mu);
        users.push_back(user);
        destinations.push_back(m.Destination.String());
        sources.insert(m.Source.String());
        EXPECT_EQ(m.Protocol, "trusttunnel");
    }
    std::mutex mu;  // guards the records
    std::vector<std::string> users, destinations;
    std::set<std::string> sources;
};

struct TestServer {
    tests::support::TestPki pki;
    std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
    std::shared_ptr<Service> service;
    std::string tcpAddr, udpAddr;
};

TestServer StartServer() {
    TestServer s;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:tt.test", "IP:127.0.0.1"});
    if (!pki) throw std::runtime_error(pki.Err().Message());
    s.pki = std::move(*pki);
    s.service = NewService(s.handler, "", 0, "");
    s.service->UpdateUsers({{"user", "pw"}});
    StartOptions o;
    auto tcp = net::ListenConfig{}.Listen("tcp", "127.0.0.1:0");
    if (!tcp) throw std::runtime_error(tcp.Err().Message());
    o.tcp = *tcp;
    auto tls = ca::NewServerTLSConfig({s.pki.certPem, s.pki.keyPem, "", ""});
    if (!tls) throw std::runtime_error(tls.Err().Message());
    (*tls)->NextProtos = {"h2", "http/1.1"};
    o.tls = *tls;
    auto udp = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!udp) throw std::runtime_error(udp.Err().Message());
    o.udp = *udp;
    auto qt = std::make_shared<quic::TlsConfig>();
    qt->certificatePem = s.pki.certPem;
    qt->privateKeyPem = s.pki.keyPem;
    o.quicTLS = qt;
    s.tcpAddr = (*tcp)->Addr()->String();
    s.udpAddr = (*udp)->LocalAddr()->String();
    Error err = RunSync([&]() -> Task<Error> { co_return s.service->Start(o); });
    if (err) throw std::runtime_error(err.Message());
    return s;
}

ClientOptions ClientTo(const TestServer& s, bool quic, std::string password = "pw") {
    ClientOptions o;
    o.Dialer = std::make_shared<dialer::Dialer>();
    o.Server = quic ? s.udpAddr : s.tcpAddr;
    o.Username = "user";
    o.Password = std::move(password);
    o.QUIC = quic;
    o.TLSConfig.Host = "tt.test";
    o.TLSConfig.SkipCertVerify = true;
    return o;
}

Task<std::string> ReadN(net::Conn& c, size_t n) {
    std::string got;
    std::vector<uint8_t> b(16384);
    while (got.size() < n) {
        net::IoResult r = co_await c.Read(b);
        got.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) break;
    }
    co_return got;
}

// Our client against our server over HTTP/2 and HTTP/3: a TCP stream echoed byte for byte, UDP
// datagrams (an empty one too) for two destinations in one association, the health check, and
// wrong credentials refused with 407.
TEST(TrustTunnel, ClientAgainstServerOverHTTP2AndHTTP3) {
    TestServer srv = StartServer();
    for (bool quic : {false, true}) {
        SCOPED_TRACE(quic ? "HTTP/3" : "HTTP/2");
        RunSync([&]() -> Task<void> {
            Result<ClientPtr> client = NewClient(nullptr, ClientTo(srv, quic));
            CO_ASSERT(client, client.Err().Message());
            // Each client's connection comes up under a health check, which has no deadline for its
            // answer: on a starved machine the handshakes can outlast a stream's 5 s.
            EXPECT_FALSE(co_await (*client)->HealthCheck(nullptr));
            net::ConnPtr c = (*client)->Dial(nullptr, "echo.test:7");
            const std::vector<uint8_t> bulk = tests::support::PatternBytes(300000, 7);
            runtime::Spawn([](net::ConnPtr c, std::vector<uint8_t> bulk) -> Task<void> {
                (void)co_await c->Write(bulk);
            }(c, bulk));
            std::string back = co_await ReadN(*c, bulk.size());
            EXPECT_TRUE(back == std::string(bulk.begin(), bulk.end())) << back.size();
            EXPECT_EQ((*client)->Count(), 1);
            (void)c->Close();
            EXPECT_EQ((*client)->Count(), 0);

            std::shared_ptr<ClientPacketConn> pc = (*client)->ListenPacket(nullptr);
            const std::string payload(1000, 'u');
            for (const char* dst : {"192.0.2.9:53", "[2001:db8::9]:5353"}) {
                for (size_t size : {payload.size(), size_t(0)}) {
                    auto to = net::UDPAddr(*netip::ParseAddrPort(dst));
                    net::IoResult w =
                        co_await pc->WriteTo({reinterpret_cast<const uint8_t*>(payload.data()), size}, to);
                    CO_ASSERT(!w.err, w.err.Message());
                    EXPECT_EQ(w.n, size);
                    std::vector<uint8_t> b(2000);
                    net::ReadFromResult r = co_await pc->ReadFrom(b);
                    CO_ASSERT(!r.err, r.err.Message());
                    EXPECT_EQ(r.n, size);
                    EXPECT_EQ(r.addr->String(), dst);
                }
            }
            net::IoResult domain = co_await pc->WriteTo({reinterpret_cast<const uint8_t*>(payload.data()), 1},
                                                        std::make_shared<net::SocksAddr>("a.test", 53));
            EXPECT_TRUE(errors::Is(domain.err, ErrOnlyIP)) << domain.err.Message();
            (void)pc->Close();

            EXPECT_FALSE(co_await (*client)->HealthCheck(nullptr));
            (void)(*client)->Close();

            Result<ClientPtr> wrong = NewClient(nullptr, ClientTo(srv, quic, "nope"));
            CO_ASSERT(wrong, wrong.Err().Message());
            EXPECT_EQ((co_await (*wrong)->HealthCheck(nullptr)).Message(), "unexpected status code: 407");
            net::ConnPtr refused = (*wrong)->Dial(nullptr, "echo.test:7");
            std::vector<uint8_t> b(16);
            net::IoResult r = co_await refused->Read(b);
            EXPECT_EQ(r.err.Message(), "unexpected status code: 407");
            r = co_await refused->Write(b);
            EXPECT_EQ(r.err.Message(), "unexpected status code: 407");
            (void)(*wrong)->Close();
        });
    }
    {
        std::lock_guard lock(srv.handler->mu);
        EXPECT_EQ(srv.handler->users, (std::vector<std::string>{"user", "user", "user", "user"}));
        EXPECT_EQ(srv.handler->destinations,
                  (std::vector<std::string>{"echo.test:7", "192.0.2.9:53", "echo.test:7", "192.0.2.9:53"}));
    }
    (void)srv.service->Close();
}

// HTTP/1.1 requests as curl sends them to an HTTPS proxy: authorization comes before the method,
// the health check and the ICMP refusal answer without reaching the handler.
TEST(TrustTunnel, ServerAnswersHTTP1Requests) {
    auto handler = std::make_shared<EchoHandler>();
    std::shared_ptr<Service> service = NewService(handler, "", 0, "");
    service->UpdateUsers({{"user", "pw"}});
    const std::string good = "Proxy-Authorization: Basic dXNlcjpwdw==\r\n";
    struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", "HTTP/1.1 407 "},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n" + good + "\r\n", "HTTP/1.1 405 "},
        {"CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdzI=\r\n\r\n", "HTTP/1.1 407 "},
        {"CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcnB3\r\n\r\n", "HTTP/1.1 407 "},
        {"CONNECT _icmp HTTP/1.1\r\n" + good + "\r\n", "HTTP/1.1 501 "},
        {"CONNECT _check HTTP/1.1\r\nproxy-authorization: basic dXNlcjpwdw==\r\n\r\n", "HTTP/1.1 200 "},
        {"not http\r\n\r\n", "HTTP/1.1 400 "},
    };
    RunSync([&]() -> Task<void> {
        for (const auto& c : cases) {
            tests::support::ConnPair pair = co_await tests::support::LoopbackPair();
            runtime::Spawn(service->ServeConn(pair.server));
            (void)co_await pair.client->Write(
                {reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size()});
            std::string got = co_await ReadN(*pair.client, 13);
            EXPECT_EQ(got.substr(0, 13), c.status) << c.request;
            (void)pair.client->Close();
        }
        // A tunnel: the answer's head, then the bytes both ways raw.
        tests::support::ConnPair pair = co_await tests::support::LoopbackPair();
        runtime::Spawn(service->ServeConn(pair.server));
        const std::string connect =
            "CONNECT 127.0.0.1:7 HTTP/1.1\r\nHost: 127.0.0.1:7\r\n" + good + "\r\nhello";
        (void)co_await pair.client->Write({reinterpret_cast<const uint8_t*>(connect.data()), connect.size()});
        std::string got = co_await ReadN(*pair.client, 19 + 5);
        EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nhello");
        (void)pair.client->Close();
    });
    std::lock_guard lock(handler->mu);
    EXPECT_EQ(handler->destinations, std::vector<std::string>{"127.0.0.1:7"});
}

// With no pool keys the first five open streams share one client; the sixth opens a second
// connection, which the server sees as a second source.
TEST(TrustTunnel, PoolGrowsOnTheSixthOpenStream) {
    TestServer srv = StartServer();
    RunSync([&]() -> Task<void> {
        Result<std::shared_ptr<PoolClient>> pool = NewPoolClient(nullptr, ClientTo(srv, false));
        CO_ASSERT(pool, pool.Err().Message());
        std::vector<net::ConnPtr> open;
        for (int i = 0; i < 6; i++) {
            Result<net::ConnPtr> c = co_await (*pool)->Dial(nullptr, "echo.test:" + std::to_string(i + 1));
            CO_ASSERT(c, c.Err().Message());
            EXPECT_EQ(co_await tests::support::EchoOnce(**c, "hi"), "hi");
            open.push_back(*c);
            EXPECT_EQ((*pool)->Clients(), i < 5 ? 1u : 2u) << i;
        }
        for (auto& c : open) (void)c->Close();
        // Idle again: the least loaded client takes the next stream.
        Result<net::ConnPtr> again = co_await (*pool)->Dial(nullptr, "echo.test:9");
        CO_ASSERT(again, again.Err().Message());
        EXPECT_EQ(co_await tests::support::EchoOnce(**again, "ok"), "ok");
        EXPECT_EQ((*pool)->Clients(), 2u);
        // Closing the service ends the streams it serves.
        EXPECT_FALSE(srv.service->Close());
        std::vector<uint8_t> b(16);
        net::IoResult r = co_await (*again)->Read(b);
        EXPECT_TRUE(r.err);
        (void)(*again)->Close();
        EXPECT_FALSE((*pool)->Close());
        EXPECT_EQ((*pool)->Clients(), 0u);
    });
    {
        std::lock_guard lock(srv.handler->mu);
        EXPECT_EQ(srv.handler->sources.size(), 2u);
    }
}

// Our client against an outside HTTP/2 proxy: nghttpx in front of tinyproxy, which checks the
// Basic credentials; the stream reaches a local echo server, a wrong password is refused.
TEST(TrustTunnel, ClientAgainstNghttpxWithTinyproxy) {
    if (std::string why = tests::support::Nghttpx::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto proxy = tests::support::Nghttpx::Start(tests::support::ProxyUser{"user", "pw"});
    ASSERT_TRUE(proxy) << proxy.Err().Message();
    RunSync([&]() -> Task<void> {
        auto echo = net::ListenConfig{}.Listen("tcp", "127.0.0.1:0");
        CO_ASSERT(echo, echo.Err().Message());
        runtime::Spawn([](net::ListenerPtr l) -> Task<void> {
            for (;;) {
                Result<net::ConnPtr> c = co_await l->Accept();
                if (!c) co_return;
                runtime::Spawn(tests::support::EchoUntilEnd(*c));
            }
        }(*echo));
        for (const char* password : {"pw", "nope"}) {
            ClientOptions o;
            o.Dialer = std::make_shared<dialer::Dialer>();
            o.Server = (*proxy)->Addr();
            o.Username = "user";
            o.Password = password;
            o.TLSConfig.Host = "proxy.test";
            o.TLSConfig.SkipCertVerify = true;
            Result<ClientPtr> client = NewClient(nullptr, o);
            CO_ASSERT(client, client.Err().Message());
            net::ConnPtr c = (*client)->Dial(nullptr, (*echo)->Addr()->String());
            if (std::string_view(password) == "pw") {
                const std::vector<uint8_t> bulk = tests::support::PatternBytes(200000, 3);
                runtime::Spawn([](net::ConnPtr c, std::vector<uint8_t> bulk) -> Task<void> {
                    (void)co_await c->Write(bulk);
                }(c, bulk));
                std::string back = co_await ReadN(*c, bulk.size());
                EXPECT_TRUE(back == std::string(bulk.begin(), bulk.end())) << back.size();
            } else {
                std::vector<uint8_t> b(16);
                net::IoResult r = co_await c->Read(b);
                // tinyproxy refuses with 401 where a proxy would say 407.
                EXPECT_TRUE(r.err.Message() == "unexpected status code: 401" ||
                            r.err.Message() == "unexpected status code: 407")
                    << r.err.Message();
            }
            (void)c->Close();
            (void)(*client)->Close();
        }
        (void)(*echo)->Close();
    });
}

// An HTTP/2 server that records each request's head and echoes its body; "silent.test:1" gets no
// answer at all.
struct RecordingServer {
    struct Seen {
        std::string method, scheme, path, authority, userAgent, auth;
    };
    std::mutex mu;  // guards seen
    std::vector<Seen> seen;
    net::ListenerPtr listener;
    // Held by the handler, which the accept loop and every session keep: once the server's is the
    // only one left, nothing is served any more. A session still waiting on its socket when the
    // process exits reads as a leak, so a test closes the listener and waits for this.
    std::shared_ptr<const bool> handlerRef = std::make_shared<const bool>(true);

    std::vector<Seen> Requests() {
        std::lock_guard lock(mu);
        return seen;
    }
    bool Served() const { return handlerRef.use_count() == 1; }
    void Close() {
        (void)listener->Close();
        EXPECT_TRUE(tests::Eventually([&] { return Served(); })) << "a session outlived its client";
    }
};

std::shared_ptr<RecordingServer> StartRecording(const tests::support::TestPki& pki) {
    auto srv = std::make_shared<RecordingServer>();
    auto tcp = net::ListenConfig{}.Listen("tcp", "127.0.0.1:0");
    if (!tcp) throw std::runtime_error(tcp.Err().Message());
    srv->listener = *tcp;
    auto tls = ca::NewServerTLSConfig({pki.certPem, pki.keyPem, "", ""});
    if (!tls) throw std::runtime_error(tls.Err().Message());
    (*tls)->NextProtos = {"h2"};
    http2::Handler handler = [w = std::weak_ptr<RecordingServer>(srv),
                              ref = srv->handlerRef](http2::StreamPtr s) -> Task<void> {
        const http2::Request& r = s->Req();
        if (auto srv = w.lock()) {
            std::lock_guard lock(srv->mu);
            srv->seen.push_back({r.method, r.scheme, r.path, r.authority,
                                 std::string(http2::Get(r.headers, "user-agent")),
                                 std::string(http2::Get(r.headers, "proxy-authorization"))});
        }
        if (r.authority != "silent.test:1" && s->Respond(200, {})) co_return;
        std::vector<uint8_t> b(4096);
        for (;;) {
            net::IoResult got = co_await s->Read(b);
            if (got.n > 0 && r.authority != "silent.test:1" &&
                (co_await s->Write(std::span(b).first(got.n))).err)
                co_return;
            if (got.err) co_return;
        }
    };
    runtime::SpawnOn(
        runtime::LoopAt(0),
        [](net::ListenerPtr l, std::shared_ptr<stdtls::Config> tls, http2::Handler handler) -> Task<void> {
            for (;;) {
                Result<net::ConnPtr> c = co_await l->Accept();
                if (!c) co_return;
                runtime::Spawn([](net::ConnPtr c, http2::Handler h) -> Task<void> {
                    (void)co_await http2::ServeConn(std::move(c), std::move(h));
                }(stdtls::Server(*c, tls), handler));
            }
        }(*tcp, *tls, handler));
    return srv;
}

// What each kind of request carries: a plain CONNECT with the target as authority and the kind's
// User-Agent; a stream closed before its answer, one whose answer never comes and one past its
// deadline all fail their reads.
TEST(TrustTunnel, RequestsCarryTheirTargetAndUserAgent) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:tt.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    std::shared_ptr<RecordingServer> srv = StartRecording(*pki);
    RunSync([&]() -> Task<void> {
        ClientOptions o;
        o.Dialer = std::make_shared<dialer::Dialer>();
        o.Server = srv->listener->Addr()->String();
        o.Username = "user";
        o.Password = "pw";
        o.TLSConfig.Host = "tt.test";
        o.TLSConfig.SkipCertVerify = true;
        Result<ClientPtr> client = NewClient(nullptr, o);
        CO_ASSERT(client, client.Err().Message());
        // The connection comes up under a health check, which has no deadline for its answer: on a
        // starved machine the handshakes can outlast the 5 s a stream has for its answer.
        EXPECT_FALSE(co_await (*client)->HealthCheck(nullptr));
        net::ConnPtr c = (*client)->Dial(nullptr, "a.test:80");
        EXPECT_EQ(co_await tests::support::EchoOnce(*c, "x"), "x");
        std::shared_ptr<ClientPacketConn> pc = (*client)->ListenPacket(nullptr);
        const uint8_t one = 1;
        net::IoResult w =
            co_await pc->WriteTo({&one, 1}, net::UDPAddr(*netip::ParseAddrPort("192.0.2.1:53")));
        CO_ASSERT(!w.err, w.err.Message());
        std::vector<uint8_t> b(64);
        // The echoed record reads as a server record of 8 payload bytes.
        net::ReadFromResult r = co_await pc->ReadFrom(b);
        EXPECT_FALSE(r.err) << r.err.Message();
        std::shared_ptr<IcmpConn> icmp = (*client)->ListenICMP(nullptr);
        EXPECT_FALSE(co_await icmp->WritePing(1, IP("192.0.2.1"), 2, 64, 56));
        Result<PingReply> reply = co_await icmp->ReadPing();
        EXPECT_TRUE(reply) << reply.Err().Message();
        EXPECT_FALSE(co_await (*client)->HealthCheck(nullptr));

        // Closed before the answer could come, then never answered: both reads fail.
        net::ConnPtr early = (*client)->Dial(nullptr, "silent.test:1");
        (void)early->Close();
        net::IoResult closed = co_await early->Read(b);
        EXPECT_TRUE(errors::Is(closed.err, net::ErrClosed)) << closed.err.Message();
        net::ConnPtr silent = (*client)->Dial(nullptr, "silent.test:1");
        net::IoResult timedOut = co_await silent->Read(b);
        EXPECT_TRUE(timedOut.err);
        (void)silent->Close();
        // A deadline in the past closes the stream at once; the zero time undoes a later one.
        net::ConnPtr late = (*client)->Dial(nullptr, "a.test:80");
        EXPECT_EQ(co_await tests::support::EchoOnce(*late, "y"), "y");
        (void)late->SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
        (void)late->SetDeadline({});
        EXPECT_EQ(co_await tests::support::EchoOnce(*late, "z"), "z");
        (void)late->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        net::IoResult past = co_await late->Read(b);
        EXPECT_TRUE(errors::Is(past.err, net::ErrClosed)) << past.err.Message();

        (void)c->Close();
        (void)pc->Close();
        (void)icmp->Close();
        EXPECT_EQ((*client)->Count(), 0);
        (void)(*client)->Close();
    });
    std::vector<RecordingServer::Seen> seen = srv->Requests();
    const std::pair<const char*, const char*> want[] = {{"_check", "windows"},
                                                        {"a.test:80", "windows korvan/1.10.0"},
                                                        {"_udp2", "windows _udp2"},
                                                        {"_icmp", "windows _icmp"},
                                                        {"_check", "windows"}};
    ASSERT_GE(seen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(seen[i].authority, want[i].first);
        EXPECT_EQ(seen[i].userAgent, want[i].second);
        EXPECT_EQ(seen[i].method, "CONNECT");
        EXPECT_EQ(seen[i].scheme, "");
        EXPECT_EQ(seen[i].path, "");
        EXPECT_EQ(seen[i].auth, "Basic dXNlcjpwdw==");
    }
    srv->Close();
}

// With the health check on, an idle client asks "_check" after 7 s without a stream opening.
TEST(TrustTunnel, IdleClientRunsTheHealthCheck) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:tt.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    std::shared_ptr<RecordingServer> srv = StartRecording(*pki);
    ClientOptions o;
    o.Dialer = std::make_shared<dialer::Dialer>();
    o.Server = srv->listener->Addr()->String();
    o.TLSConfig.SkipCertVerify = true;
    o.HealthCheck = true;
    Result<ClientPtr> client = RunSync([&]() -> Task<Result<ClientPtr>> {
        Result<ClientPtr> c = NewClient(nullptr, o);
        if (!c) co_return c;
        net::ConnPtr s = (*c)->Dial(nullptr, "a.test:80");
        EXPECT_EQ(co_await tests::support::EchoOnce(*s, "x"), "x");
        (void)s->Close();
        co_return c;
    });
    ASSERT_TRUE(client) << client.Err().Message();
    EXPECT_TRUE(tests::Eventually([&] {
        std::vector<RecordingServer::Seen> seen = srv->Requests();
        return seen.size() >= 2 && seen[1].authority == "_check";
    }));
    RunSync([&]() -> Task<void> { co_return (void)(*client)->Close(); });
    srv->Close();
}

}  // namespace
}  // namespace core::trusttunnel
