// Mekya: bundles and URLs as tables; our client against our server on HTTP/1.1, cleartext HTTP/2
// and TLS (HTTP/2 by ALPN, and a server offering only HTTP/1.1, where the client parks and claims
// its connection); the request rounds and the server's answer limits as a recording handler sees
// them; malformed requests.

#include "core/engine/transport/mekya/mekya.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/xhttp/xhttp.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/nginx.h"
#include "tests/support/tls_peers.h"

namespace core::mekya {
namespace {

using runtime::RunSync;

TEST(MekyaWire, URLs) {
    struct Case {
        std::string in, want, err;
    } cases[] = {
        {"https://x.test/p?q=1", "https://x.test/p?q=1", ""},
        {"HTTPS://x.test:8443", "https://x.test:8443", ""},
        {"//x.test/poll", "https://x.test/poll", ""},
        {"https://[::1]:443/", "https://[::1]:443/", ""},
        {"", "", "mekya: empty url"},
        {"ftp://x.test/", "", "mekya: unsupported url scheme \"ftp\""},
        {"http://x.test/", "", "mekya: unsupported url scheme \"http\""},
        {"https:///path", "", "mekya: empty url host"},
        {"x.test/path", "", "mekya: empty url host"},
    };
    for (const Case& c : cases) {
        Result<std::string> r = NormalizeURL(c.in);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.Err().Message();
            EXPECT_EQ(*r, c.want) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.Err().Message(), c.err) << c.in;
        }
    }
    Result<ClientPtr> bad = NewClient(nullptr, nullptr, Config{.URL = "ftp://x.test"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.Err().Message(), "mekya: unsupported url scheme \"ftp\"");
}

TEST(MekyaWire, Bundles) {
    std::vector<uint8_t> body;
    EXPECT_FALSE(AppendBundle(body, std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(AppendBundle(body, {}));
    EXPECT_EQ(body, (std::vector<uint8_t>{0, 3, 1, 2, 3, 0, 0}));
    EXPECT_EQ(AppendBundle(body, std::vector<uint8_t>(65536)).Message(), "short buffer");
    EXPECT_FALSE(AppendBundle(body, std::vector<uint8_t>(65535)));
    struct Case {
        std::vector<uint8_t> body;
        size_t packets;
        std::string err;
    } cases[] = {
        {{}, 0, ""},
        {{0, 3, 1, 2, 3, 0, 0}, 2, ""},
        {{0, 3, 1, 2, 3, 0}, 1, "unexpected EOF"},  // a lone length byte
        {{0, 3, 1, 2, 3, 0, 2}, 1, "EOF"},          // a length with nothing behind it
        {{0, 3, 1, 2, 3, 0, 2, 9}, 1, "unexpected EOF"},
    };
    for (const Case& c : cases) {
        size_t n = 0;
        Error err = ReadBundles(c.body, [&n](std::span<const uint8_t>) {
            ++n;
            return true;
        });
        EXPECT_EQ(n, c.packets);
        EXPECT_EQ(err ? err.Message() : "", c.err);
    }
}

// ---- a server and what it saw

// Without TLS the client speaks HTTP/2 with prior knowledge; HTTP1 is for raw HTTP/1.1 clients.
enum class Wire { HTTP1, H2C, TLS, TLSOnlyHTTP1 };

struct Seen {
    std::string id;
    int64_t length = -1;
    std::atomic<int> status{0};
    std::atomic<size_t> writes{0};
    std::atomic<int64_t> bytes{0}, maxWrite{0};
    std::atomic<bool> done{false};
};

struct Recorder {
    // Connections accepted and ended; whether the first one carried a request.
    std::atomic<int> accepted{0}, ended{0};
    std::atomic<bool> firstUsed{false};
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Seen>> all;

    std::vector<std::shared_ptr<Seen>> Copy() const {
        std::lock_guard lock(mu);
        return all;
    }
};

// The server's answer as it leaves: its status, its writes (one per bundle) and its end.
class recordingExchange final : public xhttp::ServerExchange {
  public:
    recordingExchange(std::shared_ptr<xhttp::ServerExchange> x, std::shared_ptr<Seen> seen)
        : x_(std::move(x)), seen_(std::move(seen)) {}
    const xhttp::ServerRequest& Req() const override { return x_->Req(); }
    Task<net::IoResult> ReadBody(std::span<uint8_t> p) override { return x_->ReadBody(p); }
    Error CloseBody() override { return x_->CloseBody(); }
    Error WriteHeader(int status, const xhttp::Header& h) override {
        seen_->status = status;
        return x_->WriteHeader(status, h);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        seen_->writes.fetch_add(1);
        seen_->bytes.fetch_add(int64_t(p.size()));
        if (int64_t(p.size()) > seen_->maxWrite) seen_->maxWrite = int64_t(p.size());
        return x_->Write(p);
    }
    runtime::ContextPtr Done() const override { return x_->Done(); }
    net::AddrPtr LocalAddr() const override { return x_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return x_->RemoteAddr(); }

  private:
    std::shared_ptr<xhttp::ServerExchange> x_;
    std::shared_ptr<Seen> seen_;
};

Task<void> serveRecorded(std::shared_ptr<xhttp::ServerHandler> h, std::shared_ptr<Recorder> rec,
                         std::shared_ptr<std::atomic<int>> onConn, std::shared_ptr<xhttp::ServerExchange> x) {
    onConn->fetch_add(1);
    auto seen = std::make_shared<Seen>();
    seen->id = x->Req().Header.Get("X-Session-ID");
    seen->length = x->Req().ContentLength;
    {
        std::lock_guard lock(rec->mu);
        rec->all.push_back(seen);
    }
    co_await h->ServeHTTP(std::make_shared<recordingExchange>(std::move(x), seen));
    seen->done = true;
}

Task<void> serveConn(Wire wire, std::shared_ptr<stdtls::Config> tls, std::shared_ptr<Recorder> rec,
                     std::shared_ptr<std::atomic<int>> requests, net::ConnPtr c,
                     std::shared_ptr<xhttp::ServerHandler> h);

ServeFunc serveFor(Wire wire, std::shared_ptr<stdtls::Config> tls, std::shared_ptr<Recorder> rec) {
    return [wire, tls, rec](net::ConnPtr c, std::shared_ptr<xhttp::ServerHandler> h) -> Task<void> {
        const bool first = rec->accepted.fetch_add(1) == 0;
        auto requests = std::make_shared<std::atomic<int>>(0);
        co_await serveConn(wire, tls, rec, requests, c, h);
        if (first) rec->firstUsed = requests->load() > 0;
        rec->ended.fetch_add(1);
    };
}

Task<void> serveConn(Wire wire, std::shared_ptr<stdtls::Config> tls, std::shared_ptr<Recorder> rec,
                     std::shared_ptr<std::atomic<int>> requests, net::ConnPtr c,
                     std::shared_ptr<xhttp::ServerHandler> h) {
    {
        bool h2 = wire == Wire::H2C;
        if (tls) {
            auto t = stdtls::Server(c, tls);
            if (co_await t->Handshake()) {
                (void)c->Close();
                co_return;
            }
            h2 = t->State().NegotiatedProtocol == "h2";
            c = t;
        }
        if (!h2) {
            xhttp::ExchangeHandler fn = [h, rec, requests](std::shared_ptr<xhttp::ServerExchange> x) {
                return serveRecorded(h, rec, requests, std::move(x));
            };
            co_await xhttp::ServeHTTP1(c, std::move(fn));
            co_return;
        }
        auto [done, cancel] = runtime::WithCancel(runtime::Context::Background());
        http2::Handler fn = [h, rec, requests, done = done](http2::StreamPtr s) {
            return serveRecorded(h, rec, requests, xhttp::NewHTTP2Exchange(std::move(s), done));
        };
        (void)co_await http2::ServeConn(c, std::move(fn));
        cancel();
        (void)c->Close();
    }
}

Task<void> echo(net::ConnPtr c) {
    std::vector<uint8_t> b(16384);
    for (;;) {
        net::IoResult r = co_await c->Read(b);
        if (r.n > 0 && (co_await c->Write(std::span<const uint8_t>(b).first(r.n))).err) break;
        if (r.err) break;
    }
    (void)c->Close();
}

// TCP to the port, then TLS offering h2 and http/1.1 when tls.
DialFunc dialTo(uint16_t port, bool tls) {
    return [port, tls](runtime::ContextPtr ctx) -> Task<Result<net::ConnPtr>> {
        Result<net::ConnPtr> c = co_await net::DialTCP(ctx, tests::Loopback(port));
        if (!c || !tls) co_return c;
        auto cfg = std::make_shared<stdtls::Config>();
        cfg->ServerName = "x.test";
        cfg->InsecureSkipVerify = true;
        cfg->NextProtos = {"h2", "http/1.1"};
        auto t = stdtls::Client(*c, cfg);
        if (Error err = co_await t->Handshake(ctx)) co_return err;
        co_return net::ConnPtr(t);
    };
}

struct Peer {
    Wire wire;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    net::ListenerPtr listener;
    uint16_t port = 0;
    std::shared_ptr<stdtls::Config> serverTLS;

    // The server's sessions go to handle (echo by default).
    Peer(Wire w, Config cfg, std::function<Task<void>(net::ConnPtr)> handle = echo, ServerLimits limits = {})
        : wire(w) {
        if (w == Wire::TLS || w == Wire::TLSOnlyHTTP1) {
            tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:x.test"});
            serverTLS = std::make_shared<stdtls::Config>();
            serverTLS->Certificates.push_back(*stdtls::X509KeyPair(pki.certPem, pki.keyPem));
            serverTLS->NextProtos = w == Wire::TLS ? std::vector<std::string>{"h2", "http/1.1"}
                                                   : std::vector<std::string>{"http/1.1"};
        }
        net::ListenerPtr tcp = *net::ListenTCP(tests::Loopback(0));
        port = tcp->Addr()->AddrPort()->Port();
        listener = *Listen(nullptr, tcp, std::move(cfg), serveFor(w, serverTLS, rec), limits);
        runtime::Spawn(runtime::LoopExecutor(runtime::NextLoop()),
                       [](net::ListenerPtr l, std::function<Task<void>(net::ConnPtr)> handle) -> Task<void> {
                           for (;;) {
                               Result<net::ConnPtr> c = co_await l->Accept();
                               if (!c) co_return;
                               runtime::Spawn(handle(*c));
                           }
                       }(listener, std::move(handle)));
    }
    ~Peer() { (void)listener->Close(); }

    DialFunc dial() const { return dialTo(port, serverTLS != nullptr); }
    ClientPtr client(Config cfg, const std::string& path = "/poll") const {
        cfg.URL = "https://x.test:" + std::to_string(port) + path;
        return *NewClient(nullptr, dial(), std::move(cfg));
    }
};

Config fast() {
    Config c;
    c.MaxWriteDelay = 1;
    c.PollingIntervalInitial = 20;
    c.MaxWriteDurationMs = 200;
    c.PacketWritingBuffer = 256;
    c.KCP.TTI = 10;
    return c;
}

Task<std::string> echoRound(net::ConnPtr c, std::string body) {
    runtime::Spawn([](net::ConnPtr c, std::string body) -> Task<void> {
        for (size_t off = 0; off < body.size(); off += 16384) {
            std::string part = body.substr(off, 16384);
            EXPECT_FALSE((co_await c->Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()})).err);
        }
    }(c, body));
    std::string got;
    std::vector<uint8_t> b(16384);
    while (got.size() < body.size()) {
        net::IoResult r = co_await c->Read(b);
        got.append(reinterpret_cast<char*>(b.data()), r.n);
        if (r.err) {
            ADD_FAILURE() << r.err.Message();
            break;
        }
    }
    co_return got;
}

TEST(MekyaClientServer, EchoOnEveryWire) {
    for (Wire w : {Wire::H2C, Wire::TLS, Wire::TLSOnlyHTTP1}) {
        Config cfg = fast();
        cfg.MaxRequestSize = 8000;
        // Two HTTP/2 transports could both dial and park at once, the second closing the first.
        cfg.H2PoolSize = w == Wire::TLSOnlyHTTP1 ? 1 : 2;
        Peer peer(w, cfg);
        // A URL without a path asks for the root.
        ClientPtr client = peer.client(cfg, w == Wire::H2C ? "" : "/poll");
        RunSync([&]() -> Task<void> {
            for (size_t n : {size_t(1), size_t(200000)}) {
                Result<net::ConnPtr> c = co_await client->Dial(nullptr);
                EXPECT_TRUE(c) << int(w) << ": " << c.Err().Message();
                if (!c) co_return;
                const std::string body = tests::PatternBody(n);
                EXPECT_TRUE(co_await echoRound(*c, body) == body) << int(w) << " " << n;
                // The addresses are the HTTP connection's.
                EXPECT_EQ((*c)->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(peer.port));
                (void)(*c)->Close();
            }
        });
        for (const auto& s : peer.rec->Copy()) EXPECT_EQ(s->id.size(), 22u);
        EXPECT_FALSE(client->Close());
        // A server without HTTP/2 got the first connection, dialled for HTTP/2 and parked, back
        // through HTTP/1.1.
        ASSERT_TRUE(tests::Eventually([&] { return peer.rec->ended == peer.rec->accepted; }));
        EXPECT_TRUE(peer.rec->firstUsed) << int(w);
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await client->Dial(nullptr);
            EXPECT_FALSE(c);
            if (!c) EXPECT_EQ(c.Err().Message(), "context canceled");
        });
    }
}

// Debian's nginx as the HTTPS front, passing /poll to our server over HTTP/1.1 without buffering:
// one front with HTTP/2 and one without, where the client parks the connection it dialled for
// HTTP/2 and goes on over HTTP/1.1.
TEST(MekyaClientServer, BehindNginx) {
    Config cfg = fast();
    Peer upstream(Wire::HTTP1, cfg);
    tests::support::TempDir root;
    tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:x.test"});
    const std::string cert = (root.Path() / "front.crt").string(), key = (root.Path() / "front.key").string();
    std::ofstream(cert) << pki.certPem;
    std::ofstream(key) << pki.keyPem;
    const std::string pass = fmt::format(
        "location /poll {{ proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1; proxy_buffering off; }}",
        upstream.port);
    const uint16_t h1Front = tests::FreePort();
    const std::string http = fmt::format(
        "  log_format test '$server_port $server_protocol $request_method $uri $status';\n"
        "  server {{\n    listen 127.0.0.1:{{port}} ssl http2;\n    ssl_certificate {};\n"
        "    ssl_certificate_key {};\n    {}\n  }}\n",
        cert, key, pass);
    const std::string server = fmt::format(
        "    listen 127.0.0.1:{} ssl;\n    ssl_certificate {};\n    ssl_certificate_key {};\n    {}\n", h1Front,
        cert, key, pass);
    auto nginx = tests::support::Nginx::Start(root.Path(), http, server);
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    for (uint16_t front : {(*nginx)->Port2(), h1Front}) {
        Config c = cfg;
        c.URL = "https://x.test:" + std::to_string(front) + "/poll";
        ClientPtr client = *NewClient(nullptr, dialTo(front, true), c);
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> conn = co_await client->Dial(nullptr);
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            const std::string body = tests::PatternBody(100000);
            EXPECT_TRUE(co_await echoRound(*conn, body) == body) << front;
            (void)(*conn)->Close();
        });
        EXPECT_FALSE(client->Close());
    }
    // A request is logged when its answer has ended.
    for (const std::string want : {std::to_string((*nginx)->Port2()) + " HTTP/2.0 POST /poll 200",
                                   std::to_string(h1Front) + " HTTP/1.1 POST /poll 200"}) {
        EXPECT_TRUE(tests::Eventually([&] { return (*nginx)->AccessLog().find(want) != std::string::npos; }))
            << want << "\n"
            << (*nginx)->AccessLog();
    }
}

TEST(MekyaClient, RequestRounds) {
    Config cfg;
    cfg.MaxWriteDelay = 50;
    cfg.PollingIntervalInitial = 30;
    cfg.MaxRequestSize = 1000;
    cfg.MaxWriteDurationMs = 0;
    Peer peer(Wire::H2C, cfg);
    ClientPtr client = peer.client(cfg);
    net::ConnPtr session = *internal::DialHTTPSession(*client);
    // With nothing to send, one empty poll per interval, all with one id.
    ASSERT_TRUE(tests::Eventually([&] { return peer.rec->Copy().size() >= 3; }));
    std::vector<std::shared_ptr<Seen>> polls = peer.rec->Copy();
    for (const auto& s : polls) {
        EXPECT_EQ(s->id, polls[0]->id);
        EXPECT_EQ(s->length, 0);
    }
    // 600 and 500 bytes do not fit one body of 1000: two requests, 602 and 502 bytes.
    RunSync([&]() -> Task<void> {
        EXPECT_FALSE((co_await session->Write(std::vector<uint8_t>(600, 1))).err);
        EXPECT_FALSE((co_await session->Write(std::vector<uint8_t>(500, 2))).err);
        // One too long for any body is dropped, and the loop goes on.
        EXPECT_FALSE((co_await session->Write(std::vector<uint8_t>(999, 3))).err);
        EXPECT_FALSE((co_await session->Write(std::vector<uint8_t>(10, 4))).err);
    });
    auto lengths = [&] {
        std::vector<int64_t> out;
        for (const auto& s : peer.rec->Copy()) {
            if (s->length > 0) out.push_back(s->length);
        }
        return out;
    };
    ASSERT_TRUE(tests::Eventually([&] { return lengths().size() >= 3; }));
    EXPECT_EQ(lengths(), (std::vector<int64_t>{602, 502, 12}));
    (void)session->Close();
    EXPECT_FALSE(client->Close());
    // Closing the client ends its HTTP connections; their sessions are torn down on their loops
    // afterwards, so the test waits for that rather than exit with one still open.
    EXPECT_TRUE(tests::Eventually([&] { return peer.rec->ended == peer.rec->accepted; }));
}

// The server sends bulk to the client: responses end at the size limit, or when a newer poll
// takes the only streaming slot.
TEST(MekyaServer, ResponseLimits) {
    Config cfg = fast();
    cfg.KCP.MTU = 1400;
    cfg.MaxWriteSize = 3000;
    cfg.MaxWriteDurationMs = 60000;
    const std::string bulk = tests::PatternBody(300000);
    {
        Peer peer(Wire::H2C, cfg, [bulk](net::ConnPtr c) -> Task<void> {
            std::vector<uint8_t> b(16);
            (void)co_await c->Read(b);
            (void)co_await c->Write({reinterpret_cast<const uint8_t*>(bulk.data()), bulk.size()});
            (void)co_await c->Read(b);
            (void)c->Close();
        });
        ClientPtr client = peer.client(cfg);
        RunSync([&]() -> Task<void> {
            net::ConnPtr c = *co_await client->Dial(nullptr);
            (void)co_await c->Write(std::vector<uint8_t>(1, 1));
            std::string got;
            std::vector<uint8_t> b(16384);
            while (got.size() < bulk.size()) {
                net::IoResult r = co_await c->Read(b);
                got.append(reinterpret_cast<char*>(b.data()), r.n);
                if (r.err) break;
            }
            EXPECT_TRUE(got == bulk);
            (void)c->Close();
        });
        // A full packet is 1400 bytes, a bundle 1402: 1402, 2804, 4206 ends it after the third.
        size_t full = 0;
        for (const auto& s : peer.rec->Copy()) {
            if (!s->done) continue;
            EXPECT_LE(s->bytes - s->maxWrite, 3000) << s->writes;
            if (s->writes == 3 && s->bytes == 3 * 1402) ++full;
        }
        EXPECT_GT(full, 0u);
        EXPECT_FALSE(client->Close());
    }
    // One slot, no traffic and a minute per response: each new poll ends the one before.
    cfg.MaxWriteSize = 0;
    cfg.MaxSimultaneousWriteConnection = 1;
    Peer peer(Wire::TLSOnlyHTTP1, cfg);
    ClientPtr client = peer.client(cfg);
    net::ConnPtr session = *internal::DialHTTPSession(*client);
    auto ended = [&] {
        size_t n = 0;
        for (const auto& s : peer.rec->Copy()) n += s->done && s->status == 200;
        return n;
    };
    EXPECT_TRUE(tests::Eventually([&] { return ended() >= 3; }));
    (void)session->Close();
    EXPECT_FALSE(client->Close());
}

// A POST with the session id and body through a fresh HTTP/1.1 transport: status and body.
Task<Result<net::ConnPtr>> dialFrom(netip::Addr source, uint16_t port, runtime::ContextPtr ctx) {
    net::Dialer d;
    d.LocalAddr = net::TCPAddr(netip::AddrPort(source, 0));
    co_return co_await d.DialContext(std::move(ctx), "tcp", tests::Loopback(port).String());
}

// Over HTTP/1.1 from 127.0.0.1, unless told otherwise.
std::pair<int, std::string> PostRaw(uint16_t port, std::string id, std::vector<uint8_t> body,
                                    netip::Addr source = *netip::ParseAddr("127.0.0.1"), bool h2c = false) {
    // A transport each, so that no request lands on a connection the server is ending.
    xhttp::RoundTripperPtr t = xhttp::NewTransport(
        [port, source](runtime::ContextPtr ctx) { return dialFrom(source, port, std::move(ctx)); },
        [](runtime::ContextPtr, net::ConnPtr c, bool) -> Task<Result<net::ConnPtr>> { co_return c; }, nullptr,
        {h2c ? "h2" : "http/1.1"}, std::chrono::seconds(0));
    return RunSync([&]() -> Task<std::pair<int, std::string>> {
        xhttp::Request req;
        req.Method = "POST";
        req.Host = "x.test";
        req.Path = "/";
        req.Header.Set("X-Session-ID", id);
        req.Body = std::move(body);
        Result<xhttp::ExchangePtr> x = co_await t->Open(runtime::Context::Background(), std::move(req));
        if (!x) co_return std::pair{0, x.Err().Message()};
        Result<xhttp::Response> r = co_await (*x)->WaitResponse();
        if (!r) co_return std::pair{0, r.Err().Message()};
        std::string text;
        std::vector<uint8_t> b(4096);
        for (;;) {
            net::IoResult n = co_await (*x)->Read(b);
            text.append(reinterpret_cast<char*>(b.data()), n.n);
            if (n.err) break;
        }
        (void)(*x)->Close();
        co_return std::pair{r->Status, text};
    });
}

// Raw requests through our HTTP/1.1 transport.
TEST(MekyaServer, MalformedRequests) {
    Config cfg = fast();
    std::atomic<int> accepted{0};
    Peer peer(
        Wire::HTTP1, cfg,
        [&accepted](net::ConnPtr c) -> Task<void> {
            accepted.fetch_add(1);
            (void)c->Close();
            co_return;
        },
        ServerLimits{.MaxSessions = 3, .MaxBodyBytes = 4096});
    const uint16_t port = peer.port;
    auto post = [port](std::string id, std::vector<uint8_t> body) {
        return PostRaw(port, std::move(id), std::move(body));
    };
    EXPECT_EQ(post("not*base64", {}), (std::pair<int, std::string>{400, "invalid session id\n"}));
    EXPECT_EQ(peer.rec->Copy().size(), 1u);
    // A real mKCP first packet, then a lone length byte: 400, and the session still starts.
    std::vector<uint8_t> first;
    {
        struct capture final : net::Conn {
            std::vector<uint8_t>* out;
            runtime::Signal got, closed;
            Task<net::IoResult> Read(std::span<uint8_t>) override {
                co_await closed.Wait();
                co_return net::IoResult{0, net::ErrClosed};
            }
            Task<net::IoResult> Write(std::span<const uint8_t> p) override {
                if (out->empty()) out->assign(p.begin(), p.end());
                got.Fire();
                co_return net::IoResult{p.size(), Error()};
            }
            Error Close() override {
                closed.Fire();
                return Error();
            }
            net::AddrPtr LocalAddr() const override { return net::UDPAddr({}); }
            net::AddrPtr RemoteAddr() const override { return net::UDPAddr({}); }
            Error SetReadDeadline(net::Deadline) override { return Error(); }
            Error SetWriteDeadline(net::Deadline) override { return Error(); }
        };
        RunSync([&]() -> Task<void> {
            auto cap = std::make_shared<capture>();
            cap->out = &first;
            net::ConnPtr k = *mkcp::Dial(nullptr, cap, cfg.KCP);
            (void)co_await k->Write(std::vector<uint8_t>(1, 7));
            co_await cap->got.Wait();
            (void)k->Close();
        });
    }
    ASSERT_FALSE(first.empty());
    std::vector<uint8_t> body;
    ASSERT_FALSE(AppendBundle(body, first));
    body.push_back(0);
    EXPECT_EQ(post("AAAAAAAAAAAAAAAAAAAAAA", body), (std::pair<int, std::string>{400, "unexpected EOF\n"}));
    EXPECT_TRUE(tests::Eventually([&] { return accepted.load() == 1; }));
    // A missing id is the empty one, a valid id.
    EXPECT_EQ(post("", {}).first, 200);
    // Past the caps: a body too large, and a fourth session.
    EXPECT_EQ(post("", std::vector<uint8_t>(5000)),
              (std::pair<int, std::string>{400, "mekya: request body too large\n"}));
    EXPECT_EQ(post("BBBBBBBBBBBBBBBBBBBBBB", {}).first, 200);
    EXPECT_EQ(post("CCCCCCCCCCCCCCCCCCCCCC", {}),
              (std::pair<int, std::string>{500, "mekya: too many sessions\n"}));
}

// A session without requests for the idle time is ended by the server: with room for one session,
// a second id is refused until the sweep has ended the first.
TEST(MekyaServer, IdleSessionsEnd) {
    Config cfg = fast();
    Peer peer(Wire::HTTP1, cfg, echo, ServerLimits{.MaxSessions = 1, .Idle = std::chrono::milliseconds(300)});
    const uint16_t port = peer.port;
    EXPECT_EQ(PostRaw(port, "AAAAAAAAAAAAAAAAAAAAAA", {}).first, 200);
    EXPECT_TRUE(tests::Eventually([&] { return PostRaw(port, "BBBBBBBBBBBBBBBBBBBBBB", {}).first == 200; }));
}

// One address opens sessions that never prove anything, more than the server's cap: it gets its
// own few, and a user from another address keeps dialling, with more sessions at once than that
// few, since the answered ones count no more.
TEST(MekyaServer, UnansweredSessionsOfOneAddressLeaveRoomForOthers) {
    Config cfg = fast();
    Peer peer(Wire::H2C, cfg, echo, ServerLimits{.MaxSessions = 64, .MaxUnansweredPerSource = 16});
    const netip::Addr flooder = *netip::ParseAddr("127.0.0.2");
    int taken = 0, refused = 0;
    std::string other;
    for (int i = 0; i < 100; ++i) {
        const std::string id = base64::Encode(base64::Encoding::kRawURL, fmt::format("flood{:05}", i));
        std::pair<int, std::string> r = PostRaw(peer.port, id, {}, flooder, true);
        if (r.first == 200)
            ++taken;
        else if (r == std::pair<int, std::string>{500, "mekya: too many sessions\n"})
            ++refused;
        else
            other += fmt::format("{}: {} {}\n", i, r.first, r.second);
    }
    EXPECT_EQ(taken, 16) << other;
    EXPECT_EQ(refused, 84) << other;
    ClientPtr client = peer.client(cfg);
    RunSync([&]() -> Task<void> {
        std::vector<net::ConnPtr> held;
        for (int i = 0; i < 20; ++i) {
            Result<net::ConnPtr> c = co_await client->Dial(runtime::Context::Background());
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) break;
            (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            const std::string body(3000, char('a' + i));
            EXPECT_EQ(co_await echoRound(*c, body), body) << "session " << i;
            held.push_back(*c);
        }
        for (net::ConnPtr& c : held) (void)c->Close();
    });
    EXPECT_FALSE(client->Close());
    // The client's requests are over once the server has seen every connection end.
    EXPECT_TRUE(tests::Eventually([&] { return peer.rec->ended == peer.rec->accepted; }));
}

}  // namespace
}  // namespace core::mekya
