// The HTTP tunnel: tokens, the answer parser, the half pipe, the server's answers byte for byte, and
// our client against our server in each mode over loopback connections spread across the loops.

#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/nginx.h"
#include "tests/support/tls_peers.h"

namespace core::sudoku::httpmask {
namespace {

using runtime::RunSync;

// A closed connection's close request goes on after the test: the program waits for each before it
// ends, so that its sessions are not left behind as leaks.
class closeRequestsEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_TRUE(::tests::Eventually([] { return SessionControlsInFlight() == 0; }))
            << SessionControlsInFlight() << " close requests still on their way";
    }
};
const auto* const closeRequests = ::testing::AddGlobalTestEnvironment(new closeRequestsEnd);

TEST(SudokuTunnelAuth, TokensVerifyInsideTheWindowAndOnlyForWhatTheySign) {
    tunnelAuthPtr a = newTunnelAuth("  the-seed ", std::chrono::seconds(0));
    ASSERT_TRUE(a);
    const int64_t t = 1700000000;
    const std::string tok = a->token("stream", "GET", "/session", t);
    EXPECT_EQ(tok.size(), 32u);
    struct Case {
        std::string value, mode, method, path;
        int64_t now;
        bool ok;
    } cases[] = {
        {tok, "stream", "GET", "/session", t, true},
        {tok, "stream", "GET", "/session", t - 60, true},
        {tok, "stream", "GET", "/session", t + 60, true},
        {tok, "stream", "GET", "/session", t + 61, false},
        {tok, "poll", "GET", "/session", t, false},
        {tok, "stream", "POST", "/session", t, false},
        {tok, "stream", "GET", "/stream", t, false},
        {tok, "stream", "get", "/session", t, true},
        {tok, "stream", " GET ", "/session", t, true},
        {tok, "stream", "", "/session", t, true},
        {"bearer " + tok, "stream", "GET", "/session", t, true},
        {"Bearer " + tok, "stream", "GET", "/session", t, true},
        {"Bearer", "stream", "GET", "/session", t, false},
        {tok.substr(1), "stream", "GET", "/session", t, false},
        {tok + "A", "stream", "GET", "/session", t, false},
        {"", "stream", "GET", "/session", t, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a->verifyValue(c.value, c.mode, c.method, c.path, c.now), c.ok)
            << c.value << " " << c.mode << " " << c.method << " " << c.path << " " << c.now - t;
    }
    EXPECT_FALSE(newTunnelAuth(" \t ", std::chrono::seconds(0)));
    EXPECT_TRUE(verifyTunnelValue(nullptr, "", "ws", "GET", "/ws", t));
}

TEST(SudokuTunnelAuth, AuthorizeAnswersAndEarlyData) {
    struct Case {
        std::string body, token, err;
        std::string early;
    } cases[] = {
        {"token=abc_D-9!rest", "abc_D-9", "", ""},
        {"  token=AAAA\ned=aGVsbG8 \n", "AAAA", "", "hello"},
        {"ed=aGVsbG8", "", "missing token", ""},
        {"token=!", "", "empty token", ""},
        {"token=x\ned=aGVsbG8=", "", "decode early authorize payload failed: ", ""},
    };
    for (const Case& c : cases) {
        Result<authorizeResponse> r = parseAuthorizeResponse(c.body);
        if (!c.err.empty()) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.Err().Message().substr(0, c.err.size()), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.Err().Message();
        EXPECT_EQ(r->token, c.token);
        EXPECT_EQ(std::string(r->earlyPayload.begin(), r->earlyPayload.end()), c.early);
    }
    EXPECT_TRUE(parseEarlyDataQuery("ed=%20&x=1")->empty());
    EXPECT_FALSE(parseEarlyDataQuery("ed=aGVsbG8="));
    const std::string hello = "hello";
    Result<std::string> u = setEarlyDataQuery("/p/session?z=1&a=2", bytesOf(hello));
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, "/p/session?a=2&ed=aGVsbG8&z=1");
}

TEST(SudokuTunnelTargets, HostsDialAddressesAndServerNames) {
    struct Case {
        std::string addr;
        bool tls, ws;
        std::string override_, urlHost, header, dial, name, err;
    } cases[] = {
        {"1.2.3.4:443", true, false, "", "1.2.3.4:443", "1.2.3.4", "1.2.3.4:443", "1.2.3.4", ""},
        {"1.2.3.4:8443", true, false, "cdn.example", "cdn.example:8443", "cdn.example:8443", "1.2.3.4:8443",
         "cdn.example", ""},
        {"1.2.3.4:443", true, false, "cdn.example:8080", "cdn.example:8080", "cdn.example:8080",
         "1.2.3.4:8080", "cdn.example", ""},
        {"[::1]:80", false, false, "", "[::1]:80", "[::1]", "[::1]:80", "::1", ""},
        {"1.2.3.4", false, false, "", "", "", "", "", "invalid server address \"1.2.3.4\": "},
        {"example.org", false, true, "", "example.org:80", "example.org", "example.org:80", "example.org", ""},
        {"wss://example.org:8443", false, true, "", "example.org:8443", "example.org:8443", "example.org:8443",
         "example.org", ""},
        {"::1", false, true, "", "", "", "", "", "invalid server address \"::1\": "},
    };
    for (const Case& c : cases) {
        Result<httpDialTarget> t = c.ws ? normalizeWSDialTarget(c.addr, c.tls, c.override_)
                                        : normalizeHTTPDialTarget(c.addr, c.tls, c.override_);
        if (!c.err.empty()) {
            ASSERT_FALSE(t) << c.addr;
            EXPECT_EQ(t.Err().Message().substr(0, c.err.size()), c.err);
            continue;
        }
        ASSERT_TRUE(t) << c.addr << ": " << t.Err().Message();
        EXPECT_EQ(t->urlHost, c.urlHost) << c.addr;
        EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme), c.header) << c.addr;
        EXPECT_EQ(t->dialAddr, c.dial) << c.addr;
        EXPECT_EQ(t->serverName, c.name) << c.addr;
    }
    EXPECT_EQ(normalizeTunnelMode("  STREAM "), "stream");
    EXPECT_EQ(normalizeTunnelMode("bogus"), "legacy");
    EXPECT_EQ(normalizeTunnelMode(""), "legacy");
}

// Nothing is buffered: a write returns once the other end's reads took every byte of it.
TEST(SudokuHalfPipe, WritesWaitForTheReaderAndDirectionsCloseOnTheirOwn) {
    RunSync([]() -> Task<void> {
        auto [a, b] = newHalfPipe();
        struct Written {
            runtime::Event done;
            net::IoResult result;
        };
        auto write = [](std::shared_ptr<halfPipeConn> to, std::string text,
                        std::shared_ptr<Written> w) -> Task<void> {
            w->result = co_await to->Write(bytesOf(text));
            w->done.Fire();
        };
        auto hundred = std::make_shared<Written>();
        runtime::Spawn(write(a, std::string(100, 'x'), hundred));
        std::vector<size_t> reads;
        uint8_t buf[30];
        while (reads.size() < 3) reads.push_back((co_await b->Read(buf)).n);
        EXPECT_FALSE(hundred->done.Fired()) << "the write returned before the reader took it all";
        reads.push_back((co_await b->Read(buf)).n);
        EXPECT_EQ(reads, (std::vector<size_t>{30, 30, 30, 10}));
        (void)co_await hundred->done.Wait();
        EXPECT_EQ(hundred->result.n, 100u);
        EXPECT_FALSE(hundred->result.err);

        (void)b->CloseWrite();
        net::IoResult eof = co_await a->Read(buf);
        EXPECT_TRUE(errors::Is(eof.err, errors::ErrEOF));
        auto still = std::make_shared<Written>();
        runtime::Spawn(write(a, "still", still));
        EXPECT_EQ((co_await b->Read(buf)).n, 5u);
        (void)co_await still->done.Wait();
        EXPECT_FALSE(still->result.err);
        (void)b->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        EXPECT_TRUE(errors::Is((co_await b->Read(buf)).err, net::ErrDeadlineExceeded));
        (void)b->SetReadDeadline(net::Deadline{});
        // A write nobody reads ends at its deadline, and a closed reader fails the next one.
        (void)a->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        EXPECT_TRUE(errors::Is((co_await a->Write(bytesOf("late"))).err, net::ErrDeadlineExceeded));
        (void)a->SetWriteDeadline(net::Deadline{});
        (void)b->CloseRead();
        EXPECT_TRUE(errors::Is((co_await a->Write(bytesOf("gone"))).err, errors::ErrClosedPipe));
        EXPECT_EQ(a->LocalAddr()->Network(), "pipe");
        EXPECT_EQ(a->RemoteAddr()->String(), "pipe");
    });
}

// ---- the server over real connections ----

struct connPair {
    net::ConnPtr client, server;
};
// Both ends of one loopback TCP connection, from a task.
Task<connPair> loopbackPair() {
    net::ListenerPtr l = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    Result<net::ConnPtr> c = co_await net::DialTCP(runtime::Context::Background(), *l->Addr()->AddrPort());
    Result<net::ConnPtr> s = co_await l->Accept();
    (void)l->Close();
    co_return connPair{*c, *s};
}

struct served {
    std::mutex mu;  // guards requests
    std::vector<std::string> requests;  // every byte each accepted stream sent, in order
};

// Records what the peer sends.
class recordingConn final : public obfs::wrapConn {
  public:
    recordingConn(net::ConnPtr c, std::shared_ptr<served> log, size_t index)
        : wrapConn(std::move(c)), log_(std::move(log)), index_(index) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        net::IoResult r = co_await conn_->Read(p);
        std::lock_guard lock(log_->mu);
        log_->requests[index_].append(reinterpret_cast<const char*>(p.data()), r.n);
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }

  private:
    std::shared_ptr<served> log_;
    size_t index_;
};

// Echoes a tunnel stream back until its end, then half-closes.
Task<void> echo(net::ConnPtr c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        if (r.n > 0 && (co_await c->Write(std::span<const uint8_t>(buf.data(), r.n))).err) break;
        if (r.err) break;
    }
    (void)c->CloseWrite();
}

// Reads to the end, then answers with how many bytes came and half-closes.
Task<void> countThenAnswer(net::ConnPtr c) {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        total += r.n;
        if (r.err) break;
    }
    const std::string answer = std::to_string(total);
    (void)co_await c->Write(bytesOf(answer));
    (void)c->CloseWrite();
}

using tunnelHandler = Task<void> (*)(net::ConnPtr);

struct tunnelRig {
    TunnelServerPtr server;
    std::shared_ptr<served> log = std::make_shared<served>();
    net::ListenerPtr listener;
    uint16_t port = 0;

    explicit tunnelRig(TunnelServer::Options o, tunnelHandler onTunnel = echo, stdtls::ConfigPtr tls = nullptr) {
        server = TunnelServer::New(std::move(o));
        listener = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        port = listener->Addr()->AddrPort()->Port();
        TunnelServerPtr s = server;
        std::shared_ptr<served> log = this->log;
        net::ConnHandler handler = [s, log, onTunnel, tls](net::ConnPtr c) {
            return serveOne(s, log, onTunnel, tls ? net::ConnPtr(stdtls::Server(c, tls)) : c);
        };
        runtime::Spawn([](net::ListenerPtr l, net::ConnHandler h) -> Task<void> {
            (void)co_await net::Serve(l, h);
        }(listener, handler));
    }
    static Task<void> serveOne(TunnelServerPtr s, std::shared_ptr<served> log, tunnelHandler onTunnel,
                               net::ConnPtr c) {
            size_t index = 0;
            {
                std::lock_guard lock(log->mu);
                index = log->requests.size();
                log->requests.emplace_back();
            }
            auto rec = std::make_shared<recordingConn>(c, log, index);
            HandleOutcome out = co_await s->HandleConn(rec);
            if (out.result == HandleResult::HandleStartTunnel) {
                co_await onTunnel(out.conn);
            } else if (out.conn) {
                (void)out.conn->Close();
            }
    }
    ~tunnelRig() { (void)listener->Close(); }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    DialFunc dial() const {
        return [](runtime::ContextPtr ctx, std::string, std::string addr) -> Task<Result<net::ConnPtr>> {
            Result<netip::AddrPort> ap = netip::ParseAddrPort(addr);
            if (!ap) co_return ap.Err();
            co_return co_await net::DialTCP(ctx, *ap);
        };
    }
    // One raw exchange: the request, then everything until the server closes.
    std::string exchange(const std::string& request, const char* source = "127.0.0.1") {
        return RunSync([&]() -> Task<std::string> {
            net::Dialer d;
            d.LocalAddr = net::TCPAddr(netip::AddrPort(*netip::ParseAddr(source), 0));
            Result<net::ConnPtr> c = co_await d.DialContext(runtime::Context::Background(), "tcp", addr());
            if (!c) co_return "dial: " + c.Err().Message();
            (void)co_await (*c)->Write(bytesOf(request));
            std::string out;
            std::vector<uint8_t> buf(65536);
            for (;;) {
                net::IoResult r = co_await (*c)->Read(buf);
                out.append(reinterpret_cast<const char*>(buf.data()), r.n);
                if (r.err) break;
            }
            (void)(*c)->Close();
            co_return out;
        });
    }
};

TEST(SudokuTunnelServer, AnswersAreExactAndUploadsBounded) {
    TunnelServer::Options o;
    o.mode = "auto";
    o.pathRoot = "edge";
    tunnelRig rig(o, countThenAnswer);
    EXPECT_EQ(rig.exchange("GET /elsewhere/session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
              "close\r\n\r\nnot found");
    EXPECT_EQ(rig.exchange("GET /edge HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n").substr(0, 22),
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(rig.exchange("GET /edge/session?token=x HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n").substr(0, 24),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(rig.exchange("GET /edge/stream HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n").substr(0, 24),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(rig.exchange("POST /edge/ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\n\r\n").substr(0, 24),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(rig.exchange("POST /edge/api/v1/upload?token=zz&close=1&fin=1 HTTP/1.1\r\nX-Sudoku-Tunnel: "
                           "poll\r\nContent-Length: 0\r\n\r\n")
                  .substr(0, 15),
              "HTTP/1.1 200 OK");

    const std::string session = rig.exchange("GET /edge/session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
    const size_t at = session.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << session;
    const std::string body = session.substr(at + 4);
    ASSERT_EQ(body.size(), 6u + 22u) << body;
    EXPECT_EQ(body.substr(0, 6), "token=");
    const std::string token = body.substr(6);

    auto upload = [&](size_t n) {
        return rig.exchange("POST /edge/api/v1/upload?token=" + token +
                            " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: " + std::to_string(n) +
                            "\r\n\r\n" + std::string(n, 'u'));
    };
    EXPECT_EQ(upload(kMaxBodyBytes).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(upload(kMaxBodyBytes + 1).substr(0, 37), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(rig.exchange("POST /edge/api/v1/upload?token=nope HTTP/1.1\r\nX-Sudoku-Tunnel: "
                           "stream\r\nContent-Length: 1\r\n\r\nx")
                  .substr(0, 22),
              "HTTP/1.1 403 Forbidden");
    // FIN: the tunnel end answers with the count and half-closes, so the download ends with the trailer.
    EXPECT_EQ(rig.exchange("POST /edge/api/v1/upload?token=" + token +
                           "&fin=1 HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: 0\r\n\r\n")
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    const std::string down =
        rig.exchange("GET /edge/stream?token=" + token + " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nTrailer: "
        "X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: "
        "keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
    EXPECT_EQ(head.size(), 207u);
    EXPECT_EQ(down.substr(0, 207), head);
    EXPECT_EQ(down.substr(207), "7\r\n1048576\r\n0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n");
    // FIN and the downlink's end both seen: the session is gone.
    EXPECT_EQ(upload(1).substr(0, 22), "HTTP/1.1 403 Forbidden");
}

// 4,200 sessions from 127.0.0.2 that never get an answer, more than the server holds: the address
// gets a few, and a user of 127.0.0.1 keeps the session it had (answered) and opens new ones.
TEST(SudokuTunnelServer, UnansweredSessionsOfOneAddressPushNobodyOut) {
    TunnelServer::Options o;
    o.mode = "auto";
    o.pullReadTimeout = std::chrono::milliseconds(300);
    tunnelRig rig(o, echo);
    auto open = [&](const char* source) {
        const std::string answer =
            rig.exchange("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n", source);
        const size_t at = answer.find("\r\n\r\ntoken=");
        return at == std::string::npos ? answer : answer.substr(at + 10);
    };
    // The user's session is answered: what it uploads comes back down.
    auto roundTrip = [&](const std::string& token, const std::string& data) {
        const std::string up = rig.exchange("POST /api/v1/upload?token=" + token +
                                            " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: " +
                                            std::to_string(data.size()) + "\r\n\r\n" + data);
        if (!up.starts_with("HTTP/1.1 200 OK")) return up;
        const std::string down =
            rig.exchange("GET /stream?token=" + token + " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
        return down.find(data) == std::string::npos ? down : data;
    };
    const std::string user = open("127.0.0.1");
    ASSERT_EQ(user.size(), 22u) << user;
    EXPECT_EQ(roundTrip(user, "before the flood"), "before the flood");
    int taken = 0, refused = 0;
    for (int i = 0; i < 4200; ++i) {
        const std::string t = open("127.0.0.2");
        taken += t.size() == 22;
        refused += t.starts_with("HTTP/1.1 503 Service Unavailable");
    }
    EXPECT_EQ(taken, int(kMaxUnansweredTunnelSessionsPerSource));
    EXPECT_EQ(taken + refused, 4200);
    EXPECT_EQ(roundTrip(user, "after the flood"), "after the flood") << "the user's session";
    const std::string fresh = open("127.0.0.1");
    ASSERT_EQ(fresh.size(), 22u) << fresh;
    EXPECT_EQ(roundTrip(fresh, "a new one"), "a new one");
}

TEST(SudokuTunnelServer, ForeignStreamsPassThroughWithEveryByte) {
    struct Case {
        std::string mode, sent;
        bool reject;  // pass-through on reject
        HandleResult want;
        bool rejected;
    } cases[] = {
        {"stream", "SSH-2.0-OpenSSH_9.2\r\n", false, HandleResult::HandlePassThrough, false},
        {"stream", "GE", false, HandleResult::HandlePassThrough, false},
        {"stream", "get /session HTTP/1.1\r\n\r\n", false, HandleResult::HandlePassThrough, false},
        {"stream", "GET /session\r\n\r\n", false, HandleResult::HandlePassThrough, false},
        {"stream", "GET /x HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", false,
         HandleResult::HandlePassThrough, false},
        {"stream", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", false, HandleResult::HandlePassThrough, false},
        {"stream", "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n", true, HandleResult::HandlePassThrough,
         true},
        {"legacy", "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n", true,
         HandleResult::HandlePassThrough, true},
    };
    for (const Case& c : cases) {
        TunnelServer::Options o;
        o.mode = c.mode;
        o.passThroughOnReject = c.reject;
        TunnelServerPtr s = TunnelServer::New(o);
        RunSync([&]() -> Task<void> {
            connPair p = co_await loopbackPair();
            (void)co_await p.client->Write(bytesOf(c.sent));
            (void)p.client->CloseWrite();
            HandleOutcome out = co_await s->HandleConn(p.server);
            EXPECT_EQ(int(out.result), int(c.want)) << c.sent.substr(0, 40);
            if (!out.conn) co_return;
            EXPECT_EQ(IsHTTPMaskRejected(out.conn), c.rejected) << c.sent.substr(0, 40);
            std::string got;
            std::vector<uint8_t> buf(65536);
            for (;;) {
                net::IoResult r = co_await out.conn->Read(buf);
                got.append(reinterpret_cast<const char*>(buf.data()), r.n);
                if (r.err) break;
            }
            EXPECT_EQ(got, c.sent);
            (void)out.conn->Close();
            (void)p.client->Close();
        });
    }
    // A peer that closes at once: done, with the read's error.
    TunnelServerPtr s = TunnelServer::New({});
    RunSync([&]() -> Task<void> {
        connPair p = co_await loopbackPair();
        (void)p.client->Close();
        HandleOutcome out = co_await s->HandleConn(p.server);
        EXPECT_EQ(int(out.result), int(HandleResult::HandleDone));
        EXPECT_TRUE(out.err);
    });
}

// ---- our client against our server ----

Task<std::string> roundTrip(net::ConnPtr c, const std::string& data) {
    auto writer = [](net::ConnPtr c, std::string data) -> Task<void> {
        for (size_t at = 0; at < data.size(); at += 70000) {
            const std::string_view part = std::string_view(data).substr(at, 70000);
            if ((co_await c->Write(bytesOf(part))).err) co_return;
        }
    };
    runtime::Spawn(writer(c, data));
    std::string got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < data.size()) {
        net::IoResult r = co_await c->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) break;
    }
    co_return got;
}

TEST(SudokuTunnelClient, EachModeCarriesBytesBothWays) {
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 % 251);
    for (const char* mode : {"stream", "poll", "auto", "ws"}) {
        SCOPED_TRACE(mode);
        TunnelServer::Options o;
        o.mode = "auto";
        o.pathRoot = "root";
        o.authKey = "shared-seed";
        tunnelRig rig(o);
        TunnelDialOptions opts;
        opts.Mode = mode;
        opts.PathRoot = "/root/";
        opts.AuthKey = "shared-seed";
        opts.DialContext = rig.dial();
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await DialTunnel(nullptr, rig.addr(), opts);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            const std::string first = data.substr(0, 70000);
            const std::string one = co_await roundTrip(*c, first);
            EXPECT_TRUE(one == first) << one.size();
            const std::string got = co_await roundTrip(*c, data);
            EXPECT_TRUE(got == data) << got.size();
            EXPECT_FALSE(co_await WaitHTTPMaskReady(*c, nullptr));
            (void)(*c)->Close();
        });
        if (std::string(mode) != "poll") continue;
        // Uploads in poll mode carry at most 65536 raw bytes: a 70,000-byte write goes as two.
        std::vector<size_t> uploads;
        std::lock_guard lock(rig.log->mu);
        for (const std::string& r : rig.log->requests) {
            if (!r.starts_with("POST /root/api/v1/upload?") || r.find("fin=1") != std::string::npos ||
                r.find("close=1") != std::string::npos)
                continue;
            size_t raw = 0;
            std::string_view body = std::string_view(r).substr(r.find("\r\n\r\n") + 4);
            while (!body.empty()) {
                const size_t nl = body.find('\n');
                Result<Bytes> piece = decodeStd(body.substr(0, nl));
                if (piece) raw += piece->size();
                body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
            }
            uploads.push_back(raw);
        }
        ASSERT_GE(uploads.size(), 2u);
        EXPECT_EQ(uploads[0], 65536u);
        EXPECT_EQ(uploads[1], 70000u - 65536u);
    }
}

// Stock clients against the server: curl for the session kinds, python3-websockets for ws.
TEST(SudokuTunnelServer, StockClients) {
    TunnelServer::Options o;
    o.mode = "auto";
    o.pathRoot = "edge";
    tunnelRig rig(o, countThenAnswer);
    const std::string base = "http://" + rig.addr();
    ::tests::ProgramResult notFound = ::tests::RunProgram(
        {"/usr/bin/curl", "-s", "-i", "-H", "X-Sudoku-Tunnel: stream", base + "/elsewhere/session"}, std::chrono::seconds(60));
    if (notFound.exitCode < 0) GTEST_SKIP() << "curl is not installed";
    EXPECT_EQ(notFound.out,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
              "close\r\n\r\nnot found");
    ::tests::ProgramResult session = ::tests::RunProgram(
        {"/usr/bin/curl", "-s", "-H", "X-Sudoku-Tunnel: stream", base + "/edge/session"}, std::chrono::seconds(60));
    ASSERT_EQ(session.out.size(), 28u) << session.out;
    const std::string token = session.out.substr(6);
    ::tests::support::TempDir dir;
    auto upload = [&](size_t n) {
        const std::string path = (dir.Path() / ("body" + std::to_string(n))).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        const std::string body(n, 'c');
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        return ::tests::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "-H",
                                    "X-Sudoku-Tunnel: stream", "--data-binary", "@" + path,
                                    base + "/edge/api/v1/upload?token=" + token},
                                   std::chrono::seconds(60))
            .out;
    };
    EXPECT_EQ(upload(kMaxBodyBytes), "200");
    EXPECT_EQ(upload(kMaxBodyBytes + 1), "413");

    if (::tests::RunProgram({"/usr/bin/python3", "-c", "import websockets"}, std::chrono::seconds(60)).exitCode != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    TunnelServer::Options w;
    w.mode = "ws";
    tunnelRig wsRig(w);
    const char* client = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], extra_headers={"X-Sudoku-Tunnel": "ws"}) as ws:
        await ws.send(b"w" * 70000)
        got = b""
        while len(got) < 70000:
            got += await ws.recv()
        pong = await ws.ping()
        await pong
        print(len(got), got == b"w" * 70000)
asyncio.run(main())
)";
    ::tests::ProgramResult ws = ::tests::RunProgram(
        {"/usr/bin/python3", "-c", client, "ws://" + wsRig.addr() + "/ws"}, std::chrono::seconds(60));
    EXPECT_EQ(ws.out, "70000 True\n") << ws.exitCode << ws.err;
}

// The tunnel over TLS: the client checks the server's certificate for the host override's name.
TEST(SudokuTunnelClient, TLSCarriesTheTunnel) {
    auto pki = ::tests::support::MakeTestPki("ec", {"DNS:tunnel.test", "IP:127.0.0.1"});
    if (!pki) GTEST_SKIP() << pki.Err().Message();
    ASSERT_FALSE(ca::AddCertificate(pki->caPem));
    auto cfg = std::make_shared<stdtls::Config>();
    Result<stdtls::Certificate> pair = stdtls::X509KeyPair(pki->certPem, pki->keyPem);
    ASSERT_TRUE(pair) << pair.Err().Message();
    cfg->Certificates.push_back(*pair);
    TunnelServer::Options o;
    o.mode = "auto";
    tunnelRig rig(o, echo, cfg);
    const std::string data(100000, 't');
    for (const char* mode : {"stream", "ws"}) {
        SCOPED_TRACE(mode);
        TunnelDialOptions opts;
        opts.Mode = mode;
        opts.TLSEnabled = true;
        opts.HostOverride = "tunnel.test";
        opts.DialContext = rig.dial();
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await DialTunnel(nullptr, rig.addr(), opts);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            const std::string got = co_await roundTrip(*c, data);
            EXPECT_TRUE(got == data) << got.size();
            (void)(*c)->Close();
        });
        // A name the certificate does not hold is refused.
        opts.HostOverride = "other.test";
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await DialTunnel(nullptr, rig.addr(), opts);
            EXPECT_FALSE(c);
        });
    }
    ca::ResetCertificate();
}

// One client for many dials: both session kinds through it, ws and legacy refused.
TEST(SudokuTunnelClient, ReusedClientDialsAgain) {
    TunnelServer::Options o;
    o.mode = "auto";
    tunnelRig rig(o);
    Result<std::shared_ptr<TunnelClient>> client = NewTunnelClient(rig.addr(), false, "", rig.dial(), 0);
    ASSERT_TRUE(client);
    EXPECT_EQ(NewTunnelClient("no-port", false, "", rig.dial(), 0).Err().Message().substr(0, 32),
              "invalid server address \"no-port\"");
    const std::string data(50000, 'r');
    for (const char* mode : {"stream", "poll", "auto", "stream"}) {
        SCOPED_TRACE(mode);
        TunnelDialOptions opts;
        opts.Mode = mode;
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await (*client)->DialTunnel(nullptr, opts);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            const std::string got = co_await roundTrip(*c, data);
            EXPECT_TRUE(got == data) << got.size();
            (void)(*c)->Close();
        });
    }
    (*client)->CloseIdleConnections();
    for (const auto& [mode, err] : std::vector<std::pair<std::string, std::string>>{
             {"ws", "ws mode does not support TunnelClient reuse"}, {"", "legacy mode does not use http tunnel"}}) {
        TunnelDialOptions opts;
        opts.Mode = mode;
        Result<net::ConnPtr> c = RunSync((*client)->DialTunnel(nullptr, opts));
        EXPECT_EQ(c.Err().Message(), err);
    }
}

TEST(SudokuTunnelClient, AutoReportsBothFailuresAndWrongKeysAreNotFound) {
    TunnelServer::Options o;
    o.mode = "ws";
    tunnelRig rig(o);
    TunnelDialOptions opts;
    opts.Mode = "auto";
    opts.DialContext = rig.dial();
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c = co_await DialTunnel(nullptr, rig.addr(), opts);
        EXPECT_FALSE(c);
        if (c) co_return;
        EXPECT_EQ(c.Err().Message(),
                  "auto tunnel failed: stream: stream authorize bad status: 404 Not Found (not found); poll: poll "
                  "authorize bad status: 404 Not Found (not found)");
        opts.Mode = "legacy";
        Result<net::ConnPtr> l = co_await DialTunnel(nullptr, rig.addr(), opts);
        EXPECT_EQ(l.Err().Message(), "legacy mode does not use http tunnel");
    });
    TunnelServer::Options keyed;
    keyed.mode = "stream";
    keyed.authKey = "right";
    tunnelRig rig2(keyed);
    opts.Mode = "stream";
    opts.AuthKey = "wrong";
    opts.DialContext = rig2.dial();
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c = co_await DialTunnel(nullptr, rig2.addr(), opts);
        EXPECT_FALSE(c);
        if (!c) EXPECT_EQ(c.Err().Message(), "stream authorize bad status: 404 Not Found (not found)");
    });
}

// ---- preconnected carriers ----

// Counts what a loopback peer accepts and sees closed.
struct countingPeer {
    net::ListenerPtr listener = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    std::atomic<int> accepted{0}, closed{0};
    std::shared_ptr<runtime::Event> closedEvent = std::make_shared<runtime::Event>();
    int closedTarget = 0;
    std::mutex mu;  // guards closedEvent and closedTarget

    countingPeer() {
        // The task keeps the listener: its accept may still run while the peer goes away.
        runtime::Spawn([](countingPeer* self, net::ListenerPtr l) -> Task<void> {
            for (;;) {
                Result<net::ConnPtr> c = co_await l->Accept();
                if (!c) co_return;
                self->accepted++;
                runtime::Spawn([](countingPeer* self, net::ConnPtr c) -> Task<void> {
                    std::vector<uint8_t> buf(4096);
                    for (;;) {
                        net::IoResult r = co_await c->Read(buf);
                        if (r.err) break;
                    }
                    (void)c->Close();
                    std::lock_guard lock(self->mu);
                    if (++self->closed >= self->closedTarget) self->closedEvent->Fire();
                }(self, *c));
            }
        }(this, listener));
    }
    ~countingPeer() { (void)listener->Close(); }
    // Waits until the peer has seen n closes in all.
    Task<void> waitClosed(int n) {
        std::shared_ptr<runtime::Event> ev;
        {
            std::lock_guard lock(mu);
            if (closed >= n) co_return;
            closedEvent = std::make_shared<runtime::Event>();
            closedTarget = n;
            ev = closedEvent;
        }
        (void)co_await ev->Wait();
    }
    std::atomic<int> dials{0};
    preparedConnPool::dialFn dial() {
        const netip::AddrPort ap = *listener->Addr()->AddrPort();
        return [this, ap](runtime::ContextPtr ctx) {
            dials++;
            return net::DialTCP(ctx, ap);
        };
    }
};

TEST(SudokuPreconnect, PoolHandsOutCarriersOnlyWhileFreshAndWithinTheLimiter) {
    countingPeer peer;
    preconnectLimiter limiter(2);
    // Long enough that a slow machine still takes a carrier before it goes stale.
    auto pool = std::make_shared<preparedConnPool>(&limiter, std::chrono::seconds(2));
    RunSync([&]() -> Task<void> {
        auto ctx = runtime::Context::Background();
        // Three asked for, two slots: the third is skipped, not queued.
        auto done = std::make_shared<runtime::Event>();
        pool->fill(ctx, 3, peer.dial(), [done] { done->Fire(); });
        (void)co_await done->Wait();
        EXPECT_EQ(pool->readyCount(), 2u);
        EXPECT_EQ(pool->pendingCount(), 0);
        EXPECT_EQ(limiter.inUse(), 2);
        EXPECT_EQ(peer.dials.load(), 2);
        // A take hands out a carrier the peer already accepted, and gives its slot back.
        Result<net::ConnPtr> c = co_await pool->take(ctx);
        EXPECT_TRUE(c && *c);
        EXPECT_EQ(peer.dials.load(), 2);
        EXPECT_EQ(limiter.inUse(), 1);
        // The other one goes stale: closed at the peer, its slot back, and never handed out.
        co_await peer.waitClosed(1);
        EXPECT_EQ(pool->readyCount(), 0u);
        EXPECT_EQ(limiter.inUse(), 0);
        Result<net::ConnPtr> none = co_await pool->take(ctx);
        EXPECT_TRUE(none && !*none);
        if (c && *c) (void)(*c)->Close();
        co_await peer.waitClosed(2);

        // A take while dials are pending waits for them instead of dialling itself.
        auto gate = std::make_shared<runtime::Event>();
        preparedConnPool::dialFn gated = [gate, d = peer.dial()](runtime::ContextPtr ctx) -> Task<Result<net::ConnPtr>> {
            (void)co_await gate->Wait();
            co_return co_await d(ctx);
        };
        pool->fill(ctx, 2, gated, nullptr);
        EXPECT_EQ(pool->pendingCount(), 2);
        runtime::Spawn([](std::shared_ptr<runtime::Event> g) -> Task<void> {
            co_await runtime::Sleep(std::chrono::milliseconds(20));
            g->Fire();
        }(gate));
        // take never dials: a carrier here came from the pending burst.
        Result<net::ConnPtr> waited = co_await pool->take(ctx);
        EXPECT_TRUE(waited && *waited);
        // Failing dials leave the take to dial afresh.
        auto failing = [](runtime::ContextPtr) -> Task<Result<net::ConnPtr>> { co_return errors::New("refused"); };
        EXPECT_FALSE(co_await pool->waitReady(ctx, 1));
        pool->fill(ctx, 1, failing, nullptr);  // one is ready: nothing to dial
        EXPECT_EQ(pool->pendingCount(), 0);
        Result<net::ConnPtr> second = co_await pool->take(ctx);
        EXPECT_TRUE(second && *second);
        pool->fill(ctx, 2, failing, nullptr);
        Result<net::ConnPtr> afresh = co_await pool->take(ctx);
        EXPECT_TRUE(afresh && !*afresh);
        EXPECT_EQ(pool->pendingCount(), 0);
        EXPECT_EQ(limiter.inUse(), 0);
        for (auto* x : {&waited, &second})
            if (*x && **x) (void)(**x)->Close();
        co_await peer.waitClosed(4);

        // Close ends the ready carriers at the peer; a closed pool neither fills nor waits.
        auto filled = std::make_shared<runtime::Event>();
        pool->fill(ctx, 1, peer.dial(), [filled] { filled->Fire(); });
        (void)co_await filled->Wait();
        EXPECT_EQ(peer.dials.load(), 5);
        pool->close();
        co_await peer.waitClosed(5);
        EXPECT_EQ(limiter.inUse(), 0);
        pool->fill(ctx, 2, peer.dial(), nullptr);
        EXPECT_EQ(pool->pendingCount(), 0);
        Result<net::ConnPtr> after = co_await pool->take(ctx);
        EXPECT_TRUE(after && !*after);
        EXPECT_TRUE(errors::Is(co_await pool->waitReady(ctx, 1), net::ErrClosed));
    });
    // Every carrier the peer saw was one the pool dialled, and each was closed.
    EXPECT_EQ(peer.accepted.load(), 5);
    EXPECT_EQ(peer.dials.load(), 5);
}

// Client-side record of every carrier a tunnel client dialled.
struct dialLog {
    struct carrier {
        std::atomic<bool> wrote{false}, closed{false};
    };
    std::mutex mu;  // guards carriers
    std::vector<std::shared_ptr<carrier>> carriers;
    int count() {
        std::lock_guard lock(mu);
        return int(carriers.size());
    }
    // Carriers that carried no request yet and are still open.
    int spares() {
        std::lock_guard lock(mu);
        return int(std::count_if(carriers.begin(), carriers.end(), [](auto& c) { return !c->wrote && !c->closed; }));
    }
    int closedUnused() {
        std::lock_guard lock(mu);
        return int(std::count_if(carriers.begin(), carriers.end(), [](auto& c) { return !c->wrote && c->closed; }));
    }
};
class loggedConn final : public obfs::wrapConn {
  public:
    loggedConn(net::ConnPtr c, std::shared_ptr<dialLog::carrier> rec) : wrapConn(std::move(c)), rec_(std::move(rec)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        rec_->wrote = true;
        return conn_->Write(p);
    }
    Error Close() override {
        rec_->closed = true;
        return conn_->Close();
    }

  private:
    std::shared_ptr<dialLog::carrier> rec_;
};

// The log is kept by the dial function: requests of a closing tunnel may still dial.
DialFunc logDials(std::shared_ptr<dialLog> self, DialFunc inner) {
    return [self, inner](runtime::ContextPtr ctx, std::string network,
                                std::string addr) -> Task<Result<net::ConnPtr>> {
        Result<net::ConnPtr> c = co_await inner(ctx, network, addr);
        if (!c) co_return c;
        auto rec = std::make_shared<dialLog::carrier>();
        {
            std::lock_guard lock(self->mu);
            self->carriers.push_back(rec);
        }
        co_return net::ConnPtr(std::make_shared<loggedConn>(*c, rec));
    };
}

TEST(SudokuPreconnect, SessionBurstAndTheSpareOfAMultiplexedTunnel) {
    TunnelServer::Options o;
    o.mode = "auto";
    tunnelRig rig(o);
    auto log = std::make_shared<dialLog>();
    DialFunc dial = logDials(log, rig.dial());
    Result<std::shared_ptr<TunnelClient>> client = NewTunnelClient(rig.addr(), false, "", dial, 0);
    ASSERT_TRUE(client);
    const std::string data(50000, 'm');
    RunSync([&]() -> Task<void> {
        TunnelDialOptions opts;
        opts.Mode = "stream";
        opts.Multiplex = "on";
        Result<net::ConnPtr> c = co_await (*client)->DialTunnel(nullptr, opts);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        const std::string got = co_await roundTrip(*c, data);
        EXPECT_TRUE(got == data) << got.size();
        // Ready only once a spare carrier waits for the multiplexed session.
        EXPECT_FALSE(co_await WaitHTTPMaskReady(*c, nullptr));
        EXPECT_GE(log->spares(), 1);
        // The session's burst was four carriers with multiplex "on"; the session, pull and push
        // requests took theirs from it, and the fourth waits as the spare.
        EXPECT_EQ(log->count(), 4);
        // Closing the client's idle connections ends the pool for good: the spares are closed.
        (*client)->CloseIdleConnections();
        EXPECT_EQ(log->spares(), 0);
        EXPECT_GE(log->closedUnused(), 1);
        (void)(*c)->Close();
    });
}

// nginx with HTTP/2 on its TLS listener in front of the tunnel server: the server picks "h2", and
// every request of a tunnel goes over one HTTP/2 connection.
TEST(SudokuTunnelClient, HTTP2ByALPNThroughNginx) {
    if (::tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
    auto pki = ::tests::support::MakeTestPki("ec", {"DNS:tunnel.test", "IP:127.0.0.1"});
    if (!pki) GTEST_SKIP() << pki.Err().Message();
    ASSERT_FALSE(ca::AddCertificate(pki->caPem));
    TunnelServer::Options o;
    o.mode = "auto";
    o.authKey = "seed";
    tunnelRig rig(o);
    ::tests::support::TempDir dir;
    std::ofstream(dir.Path() / "cert.pem") << pki->certPem;
    std::ofstream(dir.Path() / "key.pem") << pki->keyPem;
    const std::string http = fmt::format(
        "  log_format test '$connection $server_protocol $request_method $request_uri $status';\n"
        "  server {{\n    listen 127.0.0.1:{{port}} ssl http2;\n"
        "    ssl_certificate {0}/cert.pem;\n    ssl_certificate_key {0}/key.pem;\n"
        "    location / {{\n      proxy_pass http://127.0.0.1:{1};\n      proxy_http_version 1.1;\n"
        "      proxy_buffering off;\n      proxy_request_buffering off;\n      proxy_read_timeout 60s;\n"
        "    }}\n  }}\n",
        dir.Path().string(), rig.port);
    auto nginx = ::tests::support::Nginx::Start(dir.Path(), http);
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const std::string front = "127.0.0.1:" + std::to_string((*nginx)->Port2());
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 253);
    for (const char* mode : {"stream", "poll", "auto"}) {
        SCOPED_TRACE(mode);
        TunnelDialOptions opts;
        opts.Mode = mode;
        opts.TLSEnabled = true;
        opts.HostOverride = "tunnel.test";
        opts.AuthKey = "seed";
        opts.DialContext = rig.dial();
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await DialTunnel(nullptr, front, opts);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            const std::string got = co_await roundTrip(*c, data);
            EXPECT_TRUE(got == data) << got.size();
            EXPECT_FALSE(co_await WaitHTTPMaskReady(*c, nullptr));
            (void)(*c)->Close();
        });
    }
    // The downloads and uploads of each tunnel (its token) rode one connection: nginx's serial
    // number. nginx logs a request when it ends, so the log is read once, at the end.
    const std::string access = (*nginx)->AccessLog();
    std::map<std::string, std::set<std::string>> connsOfTunnel;
    std::istringstream lines(access);
    for (std::string line; std::getline(lines, line);) {
        const size_t t = line.find("token=");
        if (t == std::string::npos) continue;
        connsOfTunnel[line.substr(t, line.find_first_of("& ", t) - t)].insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(connsOfTunnel.size(), 3u) << access;
    for (const auto& [token, conns] : connsOfTunnel) EXPECT_EQ(conns.size(), 1u) << token << "\n" << access;
    EXPECT_NE(access.find("HTTP/2.0 GET /session"), std::string::npos) << access;
    EXPECT_NE(access.find("HTTP/2.0 POST /api/v1/upload?"), std::string::npos) << access;
    EXPECT_NE(access.find("HTTP/2.0 GET /stream?"), std::string::npos) << access;
    EXPECT_EQ(access.find("HTTP/1.1"), std::string::npos) << access;
    ca::ResetCertificate();
}

}  // namespace
}  // namespace core::sudoku::httpmask
