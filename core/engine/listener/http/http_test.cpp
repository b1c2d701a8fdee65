// The HTTP proxy inbound: the request reader and header rules, and whole exchanges through to
// nginx on one client connection (keep-alive, users, local answers, CONNECT, upgrades), TLS in
// front of the port, and settings refused at construction.

#include "core/engine/listener/http/http.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/http/message.h"
#include "core/engine/listener/http/testing.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx_headers.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::httplistener {
namespace {

using testing::Curl;
using testing::CurlResult;
using testing::OpenLan;
using testing::PortOf;
using testing::RawClient;
using tests::support::DirectTunnel;

TEST(RequestHead, Parse) {
    struct Case {
        const char* name;
        std::string head;
        bool ok;
        std::string host, scheme, path;
        int64_t length;
        bool chunked;
    } cases[] = {
        {"absolute", "GET http://a.example:8080/x?y=1#frag HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", true,
         "a.example:8080", "http", "/x?y=1", 0, false},
        {"no path", "GET http://a.example HTTP/1.1\r\n\r\n", true, "a.example", "http", "/", 0, false},
        {"user info dropped", "GET http://u:p@a.example/ HTTP/1.1\r\n\r\n", true, "a.example", "http", "/", 0,
         false},
        {"connect", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", true, "a.example:443",
         "", "", 0, false},
        {"origin form", "GET /x HTTP/1.1\r\n\r\n", true, "", "", "/x", 0, false},
        {"length", "POST http://a/ HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, "a", "http", "/", 12,
         false},
        {"chunked", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         true, "a", "http", "/", -1, true},
        {"LF only", "GET http://a/ HTTP/1.0\nHost: a\n\n", true, "a", "http", "/", 0, false},
        {"conflicting lengths", "POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         false, "", "", "", 0, false},
        {"negative length", "POST http://a/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "", "", "", 0,
         false},
        {"other coding", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, "", "", "", 0,
         false},
        {"HTTP/2", "GET http://a/ HTTP/2.0\r\n\r\n", false, "", "", "", 0, false},
        {"no version", "GET http://a/\r\n\r\n", false, "", "", "", 0, false},
        {"space in name", "GET http://a/ HTTP/1.1\r\nBad Name: x\r\n\r\n", false, "", "", "", 0, false},
        {"folded line", "GET http://a/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, "", "", "", 0, false},
        {"control in value", std::string("GET http://a/ HTTP/1.1\r\nX: a\x01\r\n\r\n"), false, "", "", "", 0,
         false},
        {"empty", "\r\n", false, "", "", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Request> r = ParseRequestHead(c.head);
        ASSERT_EQ(bool(r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->url.scheme, c.scheme);
        EXPECT_EQ(r->url.path, c.path);
        EXPECT_EQ(r->contentLength, c.length);
        EXPECT_EQ(r->chunked, c.chunked);
    }
}

TEST(RequestHead, HopByHopHeaders) {
    Result<Request> r = ParseRequestHead(
        "GET http://a/ HTTP/1.1\r\nproxy-connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
        "Connection: close, x-private\r\nX-Private: 1\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\n"
        "X-Kept: yes\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(isUpgradeRequest(r->header) == false);
    removeHopByHopHeaders(r->header);
    std::vector<std::string> names;
    for (const auto& [k, v] : r->header.Fields()) names.push_back(k);
    // Keep-Alive goes only when Connection names it.
    EXPECT_EQ(names, (std::vector<std::string>{"Keep-Alive", "X-Kept"}));

    Result<Request> up =
        ParseRequestHead("GET http://a/ HTTP/1.1\r\nConnection: keep-alive, upgrade\r\n\r\n");
    ASSERT_TRUE(up);
    EXPECT_TRUE(isUpgradeRequest(up->header));
}

TEST(RequestHead, LookUpsFindTheCanonicalKeyOfAnyCase) {
    Result<Request> r = ParseRequestHead(
        "GET http://a/ HTTP/1.1\r\ncontent-length: 5\r\nX-MIXED-case: 1\r\n"
        "x-mixed-case: 2\r\n\r\n");
    ASSERT_TRUE(r);
    struct Case {
        const char* name;
        std::vector<std::string> values;
    } cases[] = {
        {"Content-Length", {"5"}},
        {"CONTENT-LENGTH", {"5"}},
        {"content-length", {"5"}},
        {"x-mixed-CASE", {"1", "2"}},
        {"X-Mixed", {}},
        {"X-Mixed-Cases", {}},
        {"Content Length", {}},  // not a token: compared as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r->header.Values(c.name), c.values);
        EXPECT_EQ(r->header.Has(c.name), !c.values.empty());
        EXPECT_EQ(r->header.Get(c.name), c.values.empty() ? "" : c.values.front());
    }
    Header h = r->header;
    h.Del("X-MIXED-CASE");
    h.Set("content-LENGTH", "7");
    std::vector<std::pair<std::string, std::string>> want = {{"Content-Length", "7"}};
    EXPECT_EQ(h.Fields(), want);
}

tests::support::PageOrigin& Origin() { return tests::support::PageOrigin::Shared(); }

struct Server {
    std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
    ListenerPtr listener;
    uint16_t port = 0;
    explicit Server(listenerauth::AuthStorePtr store = listenerauth::Nil(),
                    listenerconfig::AuthServer config = {}) {
        config.Enable = true;
        config.Listen = "127.0.0.1:0";
        config.AuthStore = std::move(store);
        Result<ListenerPtr> l = NewWithConfig(inbound::NewListenConfig(), tunnel, {}, config);
        if (!l) throw std::runtime_error(l.Err().Message());
        listener = *l;
        port = PortOf(listener->Address());
    }
    ~Server() { (void)listener->Close(); }
};

std::string Nginx() { return "localhost:" + std::to_string(Origin().nginx->Port()); }

std::string Basic(const std::string& userPass) { return base64::Encode(base64::Encoding::kStd, userPass); }

// One request and its answer's head; the body is skipped by its length.
struct Exchange {
    std::string head;
    bool closed = false;
};

// The next answer's head; its body is skipped by its length. Send drops whatever came behind it,
// Receive keeps that for the next answer (pipelined requests).
Exchange Receive(RawClient& c, bool keepRest = true) {
    std::string got = c.ReadUntil("\r\n\r\n");
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return {got, true};
    std::string head = got.substr(0, end + 4);
    size_t length = 0;
    if (size_t at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
    c.ReadAtLeast(end + 4 + length);
    if (keepRest) {
        c.Consume(end + 4 + length);
    } else {
        c.Take();
    }
    return {head, false};
}

Exchange Send(RawClient& c, const std::string& request) {
    c.Send(request);
    return Receive(c, false);
}

class HttpProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Origin().nginx) GTEST_SKIP() << "nginx missing";
    }
    OpenLan lan_;
};

TEST_F(HttpProxy, WithoutKeepAliveOneAnswerPerConnection) {
    Server server;
    RawClient c(server.port);
    Exchange e = Send(c, "GET http://" + Nginx() + "/page.bin HTTP/1.1\r\nHost: " + Nginx() + "\r\n\r\n");
    EXPECT_EQ(e.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.head;
    EXPECT_NE(e.head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(HttpProxy, KeepAliveCarriesRetriesWithCredentialsAndLaterRequests) {
    Server server(listenerauth::NewAuthStore(tests::StaticUsers({{"alice", "s3cret"}})));
    RawClient c(server.port);
    std::string req = "GET http://" + Nginx() + "/page.bin HTTP/1.1\r\nHost: " + Nginx() +
                      "\r\nProxy-Connection: Keep-Alive\r\n";
    Exchange missing = Send(c, req + "\r\n");
    EXPECT_EQ(missing.head.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << missing.head;
    for (const char* h : {"Proxy-Authenticate: Basic\r\n", "Proxy-Connection: keep-alive\r\n",
                          "Connection: keep-alive\r\n", "Keep-Alive: timeout=4\r\n"}) {
        EXPECT_NE(missing.head.find(h), std::string::npos) << h;
    }
    // "Basic " with nothing behind counts as missing.
    EXPECT_EQ(Send(c, req + "Proxy-Authorization: Basic \r\n\r\n").head.rfind("HTTP/1.1 407 ", 0), 0u);
    Exchange wrong = Send(c, req + "Proxy-Authorization: Basic " + Basic("alice:x") + "\r\n\r\n");
    EXPECT_EQ(wrong.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << wrong.head;
    // The scheme's case does not matter.
    Exchange right = Send(c, req + "Proxy-Authorization: basic " + Basic("alice:s3cret") + "\r\n\r\n");
    EXPECT_EQ(right.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << right.head;
    EXPECT_NE(right.head.find("Keep-Alive: timeout=4\r\n"), std::string::npos);
    EXPECT_EQ(server.tunnel->Seen().back().InUser, "alice");
    // Once trusted, a request without credentials is served with no user; wrong ones are not.
    Exchange later = Send(c, req + "\r\n");
    EXPECT_EQ(later.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << later.head;
    EXPECT_EQ(server.tunnel->Seen().back().InUser, "");
    EXPECT_EQ(Send(c, req + "Proxy-Authorization: Basic " + Basic("alice:x") + "\r\n\r\n")
                  .head.rfind("HTTP/1.1 403 ", 0),
              0u);
}

// A client guessing passwords as fast as it can does not fill the log: one line a second says it,
// with the count of those held back.
TEST(HttpAuthFlood, WrongPasswordsAreSummarisedNotLoggedEach) {
    OpenLan lan;
    tests::support::LogLines lines;
    Server server(listenerauth::NewAuthStore(tests::StaticUsers({{"alice", "s3cret"}})));
    const std::string req = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                            "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic " +
                            Basic("alice:guess") + "\r\n\r\n";
    constexpr int kTries = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < 4; ++c) {
        RawClient client(server.port);
        for (int i = 0; i < kTries / 4; ++i) {
            ASSERT_EQ(Send(client, req).head.rfind("HTTP/1.1 403 ", 0), 0u);
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int logged = lines.Count("Auth failed from ");
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, seconds.count() + 2) << lines.All();
}

TEST_F(HttpProxy, KeptAliveConnectionServesPipelinedAndLaterRequestsAndEndsWithItsClient) {
    Server server;
    RawClient c(server.port);
    std::string req = "GET http://" + Nginx() + "/page.bin HTTP/1.1\r\nHost: " + Nginx() +
                      "\r\nProxy-Connection: keep-alive\r\n\r\n";
    // Two at once: the second is already there while the first is answered.
    ASSERT_TRUE(c.Send(req + req));
    for (int i = 0; i < 2; ++i) {
        Exchange e = Receive(c);
        EXPECT_EQ(e.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << e.head;
    }
    // One after the answer, read once the exchange before it is over.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Send(c, req).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
    // A client that is done ends the connection on the proxy's side as well.
    ::shutdown(c.Fd(), SHUT_WR);
    EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(HttpProxy, LocalAnswersAndUpstreamAnswers) {
    std::filesystem::create_directories(Origin().root.Path() / "dir");
    Server server;
    RawClient c(server.port);
    std::string ka = "Proxy-Connection: keep-alive\r\n";
    // Origin form is not a proxy request.
    Exchange origin = Send(c, "GET /page.bin HTTP/1.1\r\nHost: " + Nginx() + "\r\n" + ka + "\r\n");
    EXPECT_EQ(origin.head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << origin.head;
    // A redirect goes back to the client as it came.
    Exchange redirect =
        Send(c, "GET http://" + Nginx() + "/dir HTTP/1.1\r\nHost: " + Nginx() + "\r\n" + ka + "\r\n");
    EXPECT_EQ(redirect.head.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << redirect.head;
    EXPECT_NE(redirect.head.find("Location: "), std::string::npos);
    // The Host header names where the request goes; port 80 is dropped from it.
    Exchange byHost =
        Send(c, "GET http://elsewhere.invalid/page.bin HTTP/1.1\r\nHost: " + Nginx() + "\r\n" + ka + "\r\n");
    EXPECT_EQ(byHost.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << byHost.head;
    Exchange port80 =
        Send(c, "GET http://" + Nginx() + "/ HTTP/1.1\r\nHost: other.invalid:80\r\n" + ka + "\r\n");
    EXPECT_EQ(port80.head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << port80.head;
    EXPECT_EQ(server.tunnel->Seen().back().Host, "other.invalid");
    EXPECT_EQ(server.tunnel->Seen().back().DstPort, 80);
    // Any credential passes where there are no users, and its user is recorded.
    Exchange anyUser = Send(c, "GET http://" + Nginx() + "/page.bin HTTP/1.1\r\nHost: " + Nginx() + "\r\n" +
                                   ka + "Proxy-Authorization: Basic " + Basic("bob:whatever") + "\r\n\r\n");
    EXPECT_EQ(anyUser.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << anyUser.head;
    EXPECT_EQ(server.tunnel->Seen().back().InUser, "bob");
    EXPECT_EQ(server.tunnel->Seen().back().Type, constant::Type::HTTP);
}

TEST_F(HttpProxy, ConnectEchoesTheVersionAndKeepsEarlyBytes) {
    Server server;
    RawClient c(server.port);
    // The request behind the CONNECT comes in the same segment: it must not be lost.
    c.Send("CONNECT " + Nginx() + " HTTP/1.0\r\n\r\nGET /page.bin HTTP/1.0\r\nHost: " + Nginx() + "\r\n\r\n");
    std::string got = c.ReadUntil("HTTP/1.1 200 OK");
    EXPECT_EQ(got.rfind("HTTP/1.0 200 Connection established\r\n\r\n", 0), 0u) << got.substr(0, 80);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(server.tunnel->Seen().back().Type, constant::Type::HTTPS);
    EXPECT_EQ(server.tunnel->Seen().back().DstPort, Origin().nginx->Port());
}

TEST_F(HttpProxy, Upgrades) {
    Server server;
    {
        tests::LoopbackServer echo([](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
            std::string head;
            std::vector<uint8_t> b(4096);
            while (head.find("\r\n\r\n") == std::string::npos) {
                net::IoResult r = co_await conn->Read(b);
                if (r.err) co_return;
                head.append(reinterpret_cast<const char*>(b.data()), r.n);
            }
            std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
            (void)co_await conn->Write(
                std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
            for (;;) {
                net::IoResult r = co_await conn->Read(b);
                if (r.n) (void)co_await conn->Write(std::span(b).first(r.n));
                if (r.err) break;
            }
            (void)conn->Close();
        });
        RawClient c(server.port);
        std::string host = "[::ffff:127.0.0.1]:" + std::to_string(echo.Port());
        c.Send("GET http://" + host + "/chat HTTP/1.1\r\nHost: " + host +
               "\r\nConnection: Upgrade\r\nUpgrade: echo\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
        std::string got = c.ReadUntil("\r\n\r\n");
        EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
        c.Take();
        c.Send("ping");
        EXPECT_EQ(c.ReadUntil("ping"), "ping");
    }
    // Answered with anything else, the connection ends after that answer.
    RawClient c(server.port);
    Exchange e =
        Send(c, "GET http://" + Nginx() + "/page.bin HTTP/1.1\r\nHost: " + Nginx() +
                    "\r\nProxy-Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(e.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.head;
    EXPECT_TRUE(c.ClosedByPeer());
}

// Echoes each request it reads (head and body up to the chunked end) as one chunk of a chunked
// answer, on a kept-alive connection.
tests::LoopbackServer ChunkedEcho() {
    return tests::LoopbackServer([](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        std::string got;
        std::vector<uint8_t> b(4096);
        for (;;) {
            while (got.find("0\r\n\r\n") == std::string::npos) {
                net::IoResult r = co_await conn->Read(b);
                if (r.err) co_return;
                got.append(reinterpret_cast<const char*>(b.data()), r.n);
            }
            size_t end = got.find("0\r\n\r\n") + 5;
            std::string echo = got.substr(0, end);
            got.erase(0, end);
            std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 gofmt::Sprintf("%x\r\n", echo.size()) + echo + "\r\n0\r\n\r\n";
            net::IoResult w = co_await conn->Write(
                std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
            if (w.err) co_return;
        }
    });
}

// The ways a plain request reaches its upstream: on the tunnel's outbound itself, or through a
// pipe that the tunnel relays (while it sniffs).
constexpr bool kPipeDials[] = {false, true};

TEST_F(HttpProxy, ChunkedBodiesAreReframedBothWays) {
    for (bool pipe : kPipeDials) {
        SCOPED_TRACE(pipe ? "pipe" : "outbound");
        Server server;
        server.tunnel->pipeDials = pipe;
        tests::LoopbackServer echo = ChunkedEcho();
        RawClient c(server.port);
        std::string target = "127.0.0.1:" + std::to_string(echo.Port());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // A stated length beside the chunked coding is dropped; extensions and trailers are not sent on.
            c.Send("POST http://" + target + "/up HTTP/1.1\r\nHost: " + target +
                   "\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\nProxy-Connection: keep-alive\r\n\r\n"
                   "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
            // The echoed body ends as the answer does: wait for both ends.
            std::string got = c.ReadUntil("0\r\n\r\n\r\n0\r\n\r\n");
            c.Take();
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
            EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
            EXPECT_NE(got.find("POST /up HTTP/1.1\r\nHost: " + target + "\r\n"), std::string::npos) << got;
            EXPECT_EQ(got.find("Content-Length: 99"), std::string::npos) << got;
            EXPECT_NE(got.find("\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), std::string::npos) << got;
        }
        // Both requests went over one upstream connection.
        EXPECT_EQ(server.tunnel->streams.load(), 1);
        EXPECT_EQ(echo.Accepted(), 1);
    }
}

TEST_F(HttpProxy, StalePooledConnectionIsReplaced) {
    // Answers one request per connection as if it kept it, then closes it.
    tests::LoopbackServer once([](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        std::string got;
        std::vector<uint8_t> b(4096);
        while (got.find("\r\n\r\n") == std::string::npos) {
            net::IoResult r = co_await conn->Read(b);
            if (r.err) co_return;
            got.append(reinterpret_cast<const char*>(b.data()), r.n);
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        (void)conn->Close();
    });
    for (bool pipe : kPipeDials) {
        SCOPED_TRACE(pipe ? "pipe" : "outbound");
        Server server;
        server.tunnel->pipeDials = pipe;
        RawClient c(server.port);
        std::string target = "127.0.0.1:" + std::to_string(once.Port());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            Exchange e = Send(c, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target +
                                     "\r\nProxy-Connection: keep-alive\r\n\r\n");
            EXPECT_EQ(e.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.head;
        }
    }
}

// Reads into got until it holds a whole head; false when the connection ends first.
runtime::Task<bool> ReadHeadInto(net::Conn& conn, std::string& got) {
    std::vector<uint8_t> b(4096);
    while (got.find("\r\n\r\n") == std::string::npos) {
        net::IoResult r = co_await conn.Read(b);
        if (r.err) co_return false;
        got.append(reinterpret_cast<const char*>(b.data()), r.n);
    }
    co_return true;
}

runtime::Task<Error> WriteText(net::Conn& conn, const std::string& text) {
    net::IoResult w =
        co_await conn.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    co_return w.err;
}

// The answer's head and body (by its length); the body empty when the answer did not come whole.
std::pair<std::string, std::string> ReceivePage(RawClient& c) {
    std::string got = c.ReadUntil("\r\n\r\n");
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return {got, ""};
    std::string head = got.substr(0, end + 4);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return {head, ""};
    size_t length = std::stoul(head.substr(at + 16));
    c.ReadAtLeast(end + 4 + length);
    std::string all = c.Take();
    if (all.size() < end + 4 + length) return {head, ""};
    return {head, all.substr(end + 4, length)};
}

// A server that ends every kept-alive connection after a few requests, and idle ones soon: kept-
// alive and one-shot clients side by side all get the page whole, never a 502.
TEST_F(HttpProxy, ServerThatEndsItsConnectionsOftenNeverCostsAnAnswer) {
    auto web = tests::support::NginxWithDirectives::Start(Origin().root.Path(),
                                                          "keepalive_requests 3;\nkeepalive_timeout 1s;\n");
    ASSERT_TRUE(web) << web.Err().Message();
    Server server;
    std::string target = "127.0.0.1:" + std::to_string((*web)->Port());
    std::string get = "GET http://" + target + "/page.bin HTTP/1.1\r\nHost: " + target + "\r\n";
    std::atomic<int> good{0};
    std::vector<std::string> bad(16);
    std::vector<std::thread> clients;
    constexpr int kRequests = 25;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            bool kept = t % 2 == 0;
            std::unique_ptr<RawClient> c;
            for (int i = 0; i < kRequests; ++i) {
                if (!c || !kept) c = std::make_unique<RawClient>(server.port);
                c->Send(get + (kept ? "Proxy-Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n"));
                auto [head, body] = ReceivePage(*c);
                if (head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && body == Origin().page) {
                    ++good;
                } else if (bad[size_t(t)].empty()) {
                    bad[size_t(t)] = head.empty() ? "no answer" : head;
                }
                // A kept-alive connection the proxy closed (it answered close) is opened again.
                if (kept && head.find("Connection: close\r\n") != std::string::npos) c.reset();
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 16 * kRequests);
    for (const std::string& b : bad) EXPECT_EQ(b, "");
}

// A client that ends its connection itself (HTTP/1.0 without keep-alive, or close) gets its answer
// and then the end of the stream; the server is asked to close first.
TEST_F(HttpProxy, ClientsThatCloseGetTheEndOfTheStream) {
    Server server;
    std::string page = "http://" + Nginx() + "/page.bin";
    for (bool pipe : kPipeDials) {
        server.tunnel->pipeDials = pipe;
        for (const std::string& extra :
             {std::string("HTTP/1.0\r\n"), std::string("HTTP/1.0\r\nProxy-Connection: keep-alive\r\n"),
              "HTTP/1.1\r\nHost: " + Nginx() + "\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n"}) {
            SCOPED_TRACE(extra + (pipe ? " pipe" : " outbound"));
            RawClient c(server.port);
            c.Send("GET " + page + " " + extra + "\r\n");
            EXPECT_TRUE(c.ClosedByPeer());
            std::string got = c.Take();
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
            EXPECT_TRUE(got.ends_with(Origin().page));
        }
    }
    server.tunnel->pipeDials = false;
    // A real HTTP/1.0 client through the proxy.
    CurlResult r = Curl({"--http1.0", "-x", "http://127.0.0.1:" + std::to_string(server.port), page});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.body == Origin().page);

    // The server hears that the connection ends; an HTTP/1.0 client gets a chunked answer's data
    // alone, ended by the close.
    tests::LoopbackServer chunked([](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        std::string got;
        if (!co_await ReadHeadInto(*conn, got)) co_return;
        std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
        (void)co_await WriteText(*conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                            gofmt::Sprintf("%x\r\n", head.size()) + head + "\r\n0\r\n\r\n");
        std::vector<uint8_t> b(16);
        (void)co_await conn->Read(b);
        (void)conn->Close();
    });
    std::string target = "127.0.0.1:" + std::to_string(chunked.Port());
    RawClient c(server.port);
    c.Send("GET http://" + target + "/x HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.ClosedByPeer());
    std::string got = c.Take();
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n\r\nGET /x HTTP/1.1\r\nHost: " + target +
                       "\r\nConnection: close\r\n"),
              std::string::npos)
        << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

// The states of the TCP sockets whose local end is 127.0.0.1:port, listening ones aside.
std::vector<std::string> SocketStatesAt(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    const std::string local = gofmt::Sprintf("0100007F:%04X", int(port));
    std::vector<std::string> states;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, at, remote, state;
        fields >> slot >> at >> remote >> state;
        if (at == local && state != "0A") states.push_back(state);
    }
    return states;
}

// A client that says close has its answer and the end of its stream, and the proxy still leaves the
// end of the upstream connection to the server: it reads to the server's end before it closes, so
// the server keeps the TIME_WAIT, and a transport below that carries one request after another
// (Snell's reuse) sees the end it needs to keep its connection. The server ends it only after the
// proxy closed the client's connection.
TEST_F(HttpProxy, ServerEndsTheUpstreamOfAClientThatSaidClose) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listenFd, 1), 0);
    ASSERT_EQ(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t port = ntohs(a.sin_port);
    std::promise<void> clientDone;
    std::thread origin([listenFd, done = clientDone.get_future()]() mutable {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string got;
        char b[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, size_t(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        done.wait();
        ::close(fd);
    });
    Server proxy;
    RawClient c(proxy.port);
    std::string target = "127.0.0.1:" + std::to_string(port);
    c.Send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_TRUE(c.Take().ends_with("\r\n\r\nok"));
    clientDone.set_value();
    origin.join();
    ::close(listenFd);
    // Once the closes are through, only the server's side is left, waiting.
    EXPECT_TRUE(tests::Eventually([&] {
        std::vector<std::string> states = SocketStatesAt(port);
        return std::all_of(states.begin(), states.end(), [](const std::string& st) { return st == "06"; });
    }));
    EXPECT_EQ(SocketStatesAt(port), std::vector<std::string>{"06"});
}

// A server that takes a second request on a connection and closes it unanswered: the proxy sends
// a GET again on a fresh connection, never a POST, which the server may have acted on.
TEST_F(HttpProxy, OnlyIdempotentRequestsGoAgainAfterAnUnansweredClose) {
    auto posts = std::make_shared<std::atomic<int>>(0);
    tests::LoopbackServer server([posts](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        std::string got;
        for (int n = 0;; ++n) {
            if (!co_await ReadHeadInto(*conn, got)) co_return;
            if (got.rfind("POST ", 0) == 0) ++*posts;
            got.erase(0, got.find("\r\n\r\n") + 4);
            if (n == 1) break;
            (void)co_await WriteText(*conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
        (void)conn->Close();
    });
    Server proxy;
    RawClient c(proxy.port);
    std::string target = "127.0.0.1:" + std::to_string(server.Port());
    auto send = [&](const std::string& method) {
        return Send(c, method + " http://" + target + "/ HTTP/1.1\r\nHost: " + target +
                           "\r\nContent-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n")
            .head;
    };
    EXPECT_EQ(send("GET").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(send("GET").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_EQ(send("POST").rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
    EXPECT_EQ(posts->load(), 1);
}

TEST_F(HttpProxy, TlsInFrontOfThePort) {
    Result<ca::KeyPair> pair = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair) << pair.Err().Message();
    listenerconfig::AuthServer config;
    config.Certificate = pair->CertificatePEM;
    config.PrivateKey = pair->PrivateKeyPEM;
    Server server(listenerauth::Nil(), config);
    CurlResult r = Curl({"-x", "https://127.0.0.1:" + std::to_string(server.port), "--proxy-insecure",
                         "http://" + Nginx() + "/page.bin"});
    EXPECT_TRUE(r.body == Origin().page) << r.err;
}

TEST(HttpListener, RefusedSettingsLeaveThePortFree) {
    auto tunnel = std::make_shared<DirectTunnel>();
    listenerconfig::AuthServer config;
    config.RealityConfig.PrivateKey = "SMPOHlu9xBmNhNhYCTBuFBl5EXWZTzxbW3hBPfulO3A";
    config.RealityConfig.Dest = "127.0.0.1:443";
    config.RealityConfig.ServerNames = {"a.example"};
    config.RealityConfig.ShortID = {""};
    Result<ca::KeyPair> pair = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair);
    struct Case {
        const char* name;
        std::function<void(listenerconfig::AuthServer&)> change;
        std::string err;
    } cases[] = {
        {"reality with a certificate",
         [&](listenerconfig::AuthServer& c) {
             c.Certificate = pair->CertificatePEM;
             c.PrivateKey = pair->PrivateKeyPEM;
         },
         "certificate is unavailable in reality"},
        {"reality with client auth", [](listenerconfig::AuthServer& c) { c.ClientAuthType = "require-any"; },
         "client-auth is unavailable in reality"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string addr = "127.0.0.1:" + std::to_string(testing::SyncFreePort());
        listenerconfig::AuthServer cfg = config;
        cfg.Listen = addr;
        c.change(cfg);
        Result<ListenerPtr> l = NewWithConfig(inbound::NewListenConfig(), tunnel, {}, cfg);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.Err().Message(), c.err);
        // The socket is closed on its loop, a moment after the call.
        EXPECT_TRUE(tests::Eventually([&] {
            Result<net::ListenerPtr> again = net::ListenTCP(*netip::ParseAddrPort(addr));
            if (again) (void)(*again)->Close();
            return bool(again);
        }));
    }
}

}  // namespace
}  // namespace core::httplistener
