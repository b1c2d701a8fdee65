// DNS over HTTPS against real servers: unbound's HTTPS endpoint (HTTP/2) and nginx in front of it
// (HTTP/1.1 over TLS, HTTP/2, plain HTTP/1.1), whose request log shows what went on the wire; and
// against servers of the test's own that answer badly, stall or flood.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/doh.h"
#include "core/engine/dns/doh_http.h"
#include "core/engine/dns/test_env.h"
#include "tests/support/caddy.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/doh/doh_peers.h"
#include "tests/support/doq/doq_front.h"
#include "tests/support/log_lines.h"
#include "tests/support/eventually.h"

namespace core::dns {
namespace {

using runtime::RunSync;
using testenv::Query;
using Bytes = std::vector<uint8_t>;

using testenv::Ask;
using testenv::Bg;
using testenv::Show;

Task<std::string> AskB(dnsClientPtr client, uint16_t id) {
    Msg q = Query("b.example.", dnsmsg::TypeA);
    q.Id = id;
    co_return Show(co_await client->ExchangeContext(Bg(), q));
}

dnsClientPtr DoH(const std::string& url, std::map<std::string, std::string> params = {},
                 bool preferH3 = false) {
    return newDoHClient(url, nullptr, preferH3, params, nullptr, "");
}

// The DNS id inside a logged request line ("... GET /dns-query?dns=AAAB... HTTP/2.0").
std::optional<uint16_t> LoggedId(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"([?&]dns=([A-Za-z0-9_-]+))"))) return std::nullopt;
    base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, m[1].str());
    if (d.err || d.bytes.size() < 12) return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint8_t>(d.bytes[0]) << 8 | static_cast<uint8_t>(d.bytes[1]));
}

std::vector<std::string> LinesOfPort(const std::vector<std::string>& lines, uint16_t port) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(std::to_string(port) + " ", 0) == 0) out.push_back(l);
    }
    return out;
}

std::string ConnectionOf(const std::string& line) {
    size_t a = line.find(' ');
    return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
}

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class DoHPeers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!tests::doh::Unsupported().empty()) return;
        auto pki = tests::support::MakeTestPki("ec", {"DNS:doh.test", "IP:127.0.0.1"});
        ASSERT_TRUE(pki) << pki.Err().Message();
        pki_ = new tests::support::TestPki(std::move(*pki));
        ASSERT_FALSE(ca::AddCertificate(pki_->caPem));
        auto u = tests::doh::UnboundHTTPS::Start(
            *pki_, {"a.example. 60 IN A 10.0.0.1", "b.example. 60 IN A 10.0.0.2"});
        ASSERT_TRUE(u) << u.Err().Message();
        unbound_ = u->release();
        auto n = tests::doh::NginxDoHFront::Start(*pki_, unbound_->Port());
        ASSERT_TRUE(n) << n.Err().Message();
        nginx_ = n->release();
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete unbound_;
        delete pki_;
        nginx_ = nullptr;
        unbound_ = nullptr;
        pki_ = nullptr;
        ca::ResetCertificate();
    }
    void SetUp() override {
        if (std::string why = tests::doh::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(nginx_);
    }
    static std::string Url(const char* scheme, uint16_t port, const std::string& rest = "/dns-query") {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + rest;
    }

    static inline tests::support::TestPki* pki_ = nullptr;
    static inline tests::doh::UnboundHTTPS* unbound_ = nullptr;
    static inline tests::doh::NginxDoHFront* nginx_ = nullptr;
};

TEST_F(DoHPeers, AnswersOverEachTransportWithIdZeroOnTheWire) {
    struct Case {
        const char* name;
        std::string url;
        uint16_t loggedPort;  // 0: straight to unbound, nothing logged
        const char* protocol;
    };
    const Case cases[] = {
        {"unbound over HTTP/2", Url("https", unbound_->Port()), 0, ""},
        {"nginx over HTTP/2", Url("https", nginx_->HTTP2Port()), nginx_->HTTP2Port(), "HTTP/2.0"},
        {"nginx over HTTP/1.1 with TLS", Url("https", nginx_->HTTP1Port()), nginx_->HTTP1Port(), "HTTP/1.1"},
        {"nginx over plain HTTP/1.1", Url("http", nginx_->PlainPort()), nginx_->PlainPort(), "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = c.loggedPort ? LinesOfPort(nginx_->Requests(), c.loggedPort).size() : 0;
        auto client = DoH(c.url);
        EXPECT_EQ(client->Address(), c.url);
        EXPECT_EQ(Show(Ask(client, "a.example.", 0xBEEF)), "id=48879 10.0.0.1");
        EXPECT_EQ(Show(Ask(client, "b.example.", 7)), "id=7 10.0.0.2");
        if (!c.loggedPort) continue;
        std::vector<std::string> lines;
        // nginx logs a request once it has finished with it, which may be after the answer.
        EXPECT_TRUE(tests::Eventually([&] {
            lines = LinesOfPort(nginx_->Requests(), c.loggedPort);
            return lines.size() >= before + 2;
        }));
        ASSERT_GE(lines.size(), before + 2);
        for (size_t i = lines.size() - 2; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(std::string(" GET /dns-query?dns=")), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find(c.protocol), std::string::npos) << lines[i];
            EXPECT_EQ(LoggedId(lines[i]), std::optional<uint16_t>(0)) << lines[i];
        }
    }
}

TEST_F(DoHPeers, SendsOnlyTheDnsParameter) {
    auto client = DoH(Url("https", nginx_->HTTP2Port(), "/dns-query?ct=1&dns=AAAA"));
    const size_t before = LinesOfPort(nginx_->Requests(), nginx_->HTTP2Port()).size();
    ASSERT_EQ(Show(Ask(client, "a.example.", 1)), "id=1 10.0.0.1");
    std::vector<std::string> lines;
    EXPECT_TRUE(tests::Eventually([&] {
        lines = LinesOfPort(nginx_->Requests(), nginx_->HTTP2Port());
        return lines.size() > before;
    }));
    ASSERT_GT(lines.size(), before);
    EXPECT_TRUE(
        std::regex_search(lines.back(), std::regex(R"( GET /dns-query\?dns=[A-Za-z0-9_-]+ HTTP/2.0$)")))
        << lines.back();
}

// Many queries, in turn and at once from every loop, share one HTTP/2 connection; HTTP/1.1 queries
// in turn share one kept-alive connection.
TEST_F(DoHPeers, ReusesConnections) {
    struct Case {
        uint16_t port;
        bool concurrent;
    };
    for (const Case& c : {Case{nginx_->HTTP2Port(), true}, Case{nginx_->HTTP1Port(), false}}) {
        SCOPED_TRACE(c.port);
        size_t before = LinesOfPort(nginx_->Requests(), c.port).size();
        auto client = DoH(Url("https", c.port));
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(Show(Ask(client, "a.example.", uint16_t(i))), "id=" + std::to_string(i) + " 10.0.0.1");
        int total = 5;
        if (c.concurrent) {
            std::vector<std::future<std::string>> answers;
            for (int i = 0; i < 20; ++i) {
                auto& loop = runtime::LoopAt(size_t(i) % runtime::LoopCount());
                answers.push_back(boost::asio::co_spawn(
                    runtime::LoopExecutor(loop), AskB(client, uint16_t(100 + i)), boost::asio::use_future));
            }
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(answers[i].get(), "id=" + std::to_string(100 + i) + " 10.0.0.2");
            total += 20;
        }
        std::vector<std::string> lines;
        EXPECT_TRUE(tests::Eventually([&] {
            lines = LinesOfPort(nginx_->Requests(), c.port);
            return lines.size() >= before + total;
        }));
        ASSERT_EQ(lines.size(), before + total);
        for (size_t i = before; i < lines.size(); ++i)
            EXPECT_EQ(ConnectionOf(lines[i]), ConnectionOf(lines[before]));
    }
}

TEST_F(DoHPeers, ChecksTheCertificateAsConfigured) {
    auto other = tests::support::MakeTestPki("ec", {"DNS:doh.test"});
    ASSERT_TRUE(other) << other.Err().Message();
    ASSERT_FALSE(ca::AddCertificate(other->caPem));
    auto named = tests::doh::UnboundHTTPS::Start(*other, {"a.example. 60 IN A 10.0.0.1"});
    ASSERT_TRUE(named) << named.Err().Message();
    const std::string url = Url("https", (*named)->Port());
    struct Case {
        std::map<std::string, std::string> params;
        bool ok;
    };
    // The certificate names doh.test only, and the URL names 127.0.0.1.
    const Case cases[] = {
        {{}, false},
        {{{"name-cert-verify", "doh.test"}}, true},
        {{{"name-cert-verify", "other.test"}}, false},
        {{{"skip-cert-verify", "true"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.empty() ? "defaults"
                                      : c.params.begin()->first + "=" + c.params.begin()->second);
        Result<Msg> r = Ask(DoH(url, c.params), "a.example.", 3);
        if (c.ok) {
            EXPECT_EQ(Show(r), "id=3 10.0.0.1");
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.Err().Message().find("certificate"), std::string::npos) << r.Err().Message();
        }
    }
}

// The debug lines of the client while it lives.
class DebugLines {
  public:
    DebugLines() : was_(log::CurrentLevel()) { log::SetLevel(log::LogLevel::kDebug); }
    ~DebugLines() { log::SetLevel(was_); }
    tests::support::LogLines lines;

  private:
    log::LogLevel was_;
};

// HTTP/3 through caddy (in front of nginx and unbound) and through a front of the test's own that
// has no TCP side at all: "h3" alone never races and never needs TCP; preferring HTTP/3 takes it when
// the TLS probe fails (nothing on TCP) and answers over HTTP/2 when nothing speaks QUIC.
TEST_F(DoHPeers, HTTP3WhenOfferedAndFasterElseHTTP2) {
    auto caddy = tests::support::Caddy::Start(
        "127.0.0.1", pki_->certPem, pki_->keyPem,
        fmt::format("  log\n  reverse_proxy 127.0.0.1:{}", nginx_->PlainPort()));
    ASSERT_TRUE(caddy) << caddy.Err().Message();
    const std::string viaCaddy = Url("https", (*caddy)->Port());
    {
        DebugLines debug;
        auto client = DoH(viaCaddy, {{"h3", "true"}});
        EXPECT_EQ(Show(Ask(client, "a.example.", 9)), "id=9 10.0.0.1");
        EXPECT_EQ(Show(Ask(client, "b.example.", 10)), "id=10 10.0.0.2");
        EXPECT_EQ(debug.lines.Count("using HTTP/3 for this upstream: QUIC was faster"), 1) << debug.lines.All();
        EXPECT_EQ(debug.lines.Count("elapsed on establishing"), 0) << "no race with h3 alone";
    }
    EXPECT_TRUE(tests::Eventually([&] { return (*caddy)->Log().find("\"proto\":\"HTTP/3.0\"") != std::string::npos; }))
        << (*caddy)->Log();
    EXPECT_EQ((*caddy)->Log().find("\"proto\":\"HTTP/2.0\""), std::string::npos) << (*caddy)->Log();

    auto udp = tests::dns::Unbound::Start({"a.example. 60 IN A 10.0.0.1"});
    ASSERT_TRUE(udp);
    auto front = tests::doq::Front::Start(*pki_, udp->Addr(), true);
    ASSERT_TRUE(front) << front.Err().Message();
    const std::string quicOnly = Url("https", (*front)->Port());
    for (bool h3Only : {true, false}) {
        SCOPED_TRACE(h3Only ? "h3 alone" : "h3 preferred");
        DebugLines debug;
        auto client = h3Only ? DoH(quicOnly, {{"h3", "true"}}) : DoH(quicOnly, {}, true);
        EXPECT_EQ(Show(Ask(client, "a.example.", 7)), "id=7 10.0.0.1");
        EXPECT_EQ(debug.lines.Count("using HTTP/3 for this upstream: QUIC was faster"), 1) << debug.lines.All();
        if (!h3Only) EXPECT_EQ(debug.lines.Count("probing TLS: opening TLS connection: "), 1) << debug.lines.All();
    }
    tests::doq::Seen seen = (*front)->Snapshot();
    // The race's QUIC probe is a connection too.
    EXPECT_GE(seen.alpns.size(), 2u);
    for (const std::string& alpn : seen.alpns) EXPECT_EQ(alpn, "h3");
    for (uint16_t id : seen.ids) EXPECT_EQ(id, 0);

    // nginx and unbound have nothing on UDP: the race goes to TLS.
    for (uint16_t port : {nginx_->HTTP2Port(), unbound_->Port()}) {
        DebugLines debug;
        EXPECT_EQ(Show(Ask(DoH(Url("https", port), {}, true), "a.example.", 9)), "id=9 10.0.0.1");
        const std::string all = debug.lines.All();
        EXPECT_EQ(debug.lines.Count("using HTTP/2 for this upstream: "), 1) << all;
        EXPECT_TRUE(all.find("TLS was faster than QUIC, prefer it") != std::string::npos ||
                    all.find("opening QUIC connection to " + Url("https", port)) != std::string::npos)
            << all;
    }
}

// A failed HTTP/3 query replaces the client; "h3" alone cannot fall back on TCP.
TEST_F(DoHPeers, HTTP3FailuresReplaceTheClient) {
    auto udp = tests::dns::Unbound::Start({"a.example. 60 IN A 10.0.0.1"});
    ASSERT_TRUE(udp);
    auto front = tests::doq::Front::Start(*pki_, udp->Addr(), true);
    ASSERT_TRUE(front) << front.Err().Message();
    const std::string url = Url("https", (*front)->Port());
    auto client = DoH(url, {{"h3", "true"}});
    ASSERT_EQ(Show(Ask(client, "a.example.", 1)), "id=1 10.0.0.1");
    // A new client resumes with the session's ticket and sends in 0-RTT, which this server refuses.
    client->ResetConnection();
    ASSERT_EQ(Show(Ask(client, "a.example.", 1)), "id=1 10.0.0.1");
    EXPECT_EQ((*front)->Snapshot().early, 0u);
    (*front)->SetAnswer(tests::doq::Answer::Empty);
    EXPECT_EQ(Show(Ask(client, "a.example.", 2)),
              "expected status 200, got 500 from " + url + "?dns=AAABAAABAAAAAAAAAWEHZXhhbXBsZQAAAQAB (resErr:<nil>)");
    (*front)->SetAnswer(tests::doq::Answer::Forward);
    EXPECT_EQ(Show(Ask(client, "a.example.", 3)), "id=3 10.0.0.1");
    EXPECT_EQ((*front)->Snapshot().connections, 3u);

    // The server goes away and comes back: the query on the old connection is retried on a new one.
    ASSERT_FALSE((*front)->Restart());
    EXPECT_EQ(Show(Ask(client, "a.example.", 4)), "id=4 10.0.0.1");
    EXPECT_EQ((*front)->Snapshot().connections, 4u);

    // A server that takes early data gets the query of a resumed connection in 0-RTT.
    auto early = tests::doq::Front::Start(*pki_, udp->Addr(), true, true);
    ASSERT_TRUE(early) << early.Err().Message();
    auto resumed = DoH(Url("https", (*early)->Port()), {{"h3", "true"}});
    ASSERT_EQ(Show(Ask(resumed, "a.example.", 6)), "id=6 10.0.0.1");
    resumed->ResetConnection();
    EXPECT_EQ(Show(Ask(resumed, "a.example.", 7)), "id=7 10.0.0.1");
    EXPECT_EQ((*early)->Snapshot().early, 1u);

    // unbound has nothing on UDP: the request times out unanswered.
    detail::SetDoHRequestTimeout(std::chrono::milliseconds(500));
    const std::string tcpOnly = Url("https", unbound_->Port());
    Result<Msg> r = Ask(DoH(tcpOnly, {{"h3", "true"}}), "a.example.", 5);
    detail::SetDoHRequestTimeout(std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(),
              "requesting " + tcpOnly + "?dns=AAABAAABAAAAAAAAAWEHZXhhbXBsZQAAAQAB: context deadline exceeded");
}

TEST_F(DoHPeers, RegistersForHTTPS) {
    const std::string url = Url("https", nginx_->HTTP2Port());
    auto clients = transform({testenv::Server(url, "https")}, nullptr);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->Address(), url);
    EXPECT_EQ(Show(Ask(clients[0], "a.example.", 11)), "id=11 10.0.0.1");
}

// --- servers that answer badly ---

using Handler = std::function<Task<void>(net::ConnPtr conn)>;

// A TLS server on 127.0.0.1 offering one application protocol, counting its connections and
// running handle on each. Everything it opened is closed with it.
class BadServer {
  public:
    BadServer(const tests::support::TestPki& pki, const std::string& alpn, Handler handle) {
        auto cfg = std::make_shared<stdtls::Config>();
        cfg->Certificates.push_back(*stdtls::X509KeyPair(pki.certPem, pki.keyPem));
        cfg->NextProtos = {alpn};
        listener_ = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        auto state = state_;
        runtime::Spawn(serve(listener_, cfg, state, std::move(handle)));
    }
    ~BadServer() {
        listener_->Close();
        std::lock_guard lock(state_->mu);
        for (auto& c : state_->conns) c->Close();
    }
    uint16_t Port() const { return listener_->Addr()->AddrPort()->Port(); }
    int Accepted() const { return state_->accepted.load(); }

  private:
    struct State {
        std::atomic<int> accepted{0};
        std::mutex mu;  // guards conns
        std::vector<net::ConnPtr> conns;
    };
    static Task<void> serve(net::ListenerPtr l, std::shared_ptr<stdtls::Config> cfg,
                            std::shared_ptr<State> st, Handler handle) {
        // Not a coroutine itself: the connection's task keeps copies, not the closure.
        auto onConn = [cfg, st, handle](net::ConnPtr raw) {
            return serveConn(std::move(raw), cfg, st, handle);
        };
        (void)co_await net::Serve(l, onConn);
    }
    static Task<void> serveConn(net::ConnPtr raw, std::shared_ptr<stdtls::Config> cfg,
                                std::shared_ptr<State> st, Handler handle) {
        st->accepted++;
        auto tls = stdtls::Server(raw, cfg);
        {
            std::lock_guard lock(st->mu);
            st->conns.push_back(tls);
        }
        if (co_await tls->Handshake()) co_return;
        co_await handle(tls);
    }
    net::ListenerPtr listener_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads until the end of an HTTP/1.1 request head; the head, or empty at the end of the connection.
Task<std::string> ReadHead(net::Conn& c) {
    std::string head;
    uint8_t b[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        net::IoResult r = co_await c.Read(b);
        if (r.n == 0 && r.err) co_return "";
        head.append(reinterpret_cast<char*>(b), r.n);
    }
    co_return head;
}

Task<void> Write(net::Conn& c, const std::string& s) {
    (void)co_await c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Reads the client's preface and frames up to its first HEADERS frame (the request).
Task<void> ReadRequestFrames(net::Conn& c) {
    std::string in;
    uint8_t b[1024];
    size_t off = 24;  // the preface
    for (;;) {
        while (in.size() >= off + 9) {
            if (in[off + 3] == 1) co_return;
            off += 9 + (size_t(uint8_t(in[off])) << 16 | size_t(uint8_t(in[off + 1])) << 8 |
                        uint8_t(in[off + 2]));
        }
        net::IoResult r = co_await c.Read(b);
        if (r.err) co_return;
        in.append(reinterpret_cast<char*>(b), r.n);
    }
}

// Waits for the client to go.
Task<void> Drain(net::Conn& c) {
    uint8_t b[1024];
    for (;;) {
        const net::IoResult r = co_await c.Read(b);
        if (r.err) break;
    }
}

// An HTTP/2 frame.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f.push_back(char(payload.size() >> 16));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size()));
    f.push_back(char(type));
    f.push_back(char(flags));
    for (int s = 24; s >= 0; s -= 8) f.push_back(char(stream >> s));
    return f + payload;
}

// The answer to the query in a request line, with its id replaced.
std::string AnswerWithId(const std::string& head, uint16_t id) {
    std::smatch m;
    std::regex_search(head, m, std::regex(R"(dns=([A-Za-z0-9_-]+))"));
    std::string q = base64::Decode(base64::Encoding::kRawURL, m[1].str()).bytes;
    Msg query;
    (void)query.Unpack({reinterpret_cast<const uint8_t*>(q.data()), q.size()});
    Msg reply;
    reply.SetReply(query);
    reply.Answer.push_back(testenv::A(query.Question[0].Name, "10.0.0.9", 60));
    reply.Id = id;
    Bytes out = *reply.Pack();
    return std::string(out.begin(), out.end());
}

Task<void> WarmLoop() {
    auto l = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    auto dialed = co_await net::DialTCP(Bg(), *l->Addr()->AddrPort());
    auto accepted = co_await l->Accept();
    if (dialed && accepted) {
        (void)(*accepted)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        uint8_t b[1];
        (void)co_await (*accepted)->Read(b);
        (void)(*accepted)->Close();
        (void)(*dialed)->Close();
    }
    (void)l->Close();
}

class DoHBadServers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (tests::support::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
        auto pki = tests::support::MakeTestPki("ec", {"IP:127.0.0.1"});
        ASSERT_TRUE(pki) << pki.Err().Message();
        pki_ = std::move(*pki);
        ASSERT_FALSE(ca::AddCertificate(pki_.caPem));
        // Each loop opens its readiness set with its first waiting socket: have them all open
        // before descriptors are counted.
        for (size_t i = 0; i < runtime::LoopCount(); ++i) {
            boost::asio::co_spawn(runtime::LoopExecutor(runtime::LoopAt(i)), WarmLoop(),
                                  boost::asio::use_future)
                .get();
        }
    }
    void TearDown() override {
        detail::SetDoHRequestTimeout(std::chrono::seconds(5));
        ca::ResetCertificate();
    }
    tests::support::TestPki pki_;
};

TEST_F(DoHBadServers, FailsClearlyAndLeaksNothing) {
    const std::string big(1 << 20, 'a');
    struct Case {
        const char* name;
        const char* alpn;
        Handler handle;
        std::string error;  // a part of the error's text
        std::string start;  // how the text begins
    };
    const Case cases[] = {
        {"status 500", "http/1.1",
         [](net::ConnPtr c) -> Task<void> {
             for (;;) {
                 const std::string head = co_await ReadHead(*c);
                 if (head.empty()) break;
                 co_await Write(*c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
             }
         },
         "expected status 200, got 500 from https://127.0.0.1:", "expected status"},
        {"another id", "http/1.1",
         [](net::ConnPtr c) -> Task<void> {
             std::string head = co_await ReadHead(*c);
             std::string body = AnswerWithId(head, 0x1234);
             co_await Write(
                 *c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
             co_await Drain(*c);
         },
         "dns: id mismatch", "dns: id mismatch"},
        {"not DNS", "http/1.1",
         [](net::ConnPtr c) -> Task<void> {
             (void)co_await ReadHead(*c);
             co_await Write(*c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
             co_await Drain(*c);
         },
         ": body is hello: dns: ", "unpacking response from https://127.0.0.1:"},
        {"garbage over HTTP/1.1", "http/1.1",
         [](net::ConnPtr c) -> Task<void> {
             (void)co_await ReadHead(*c);
             co_await Write(*c, std::string(4096, '\x17'));
             co_await Drain(*c);
         },
         "http: malformed response", "requesting https://127.0.0.1:"},
        {"1 MiB header over HTTP/1.1", "http/1.1",
         [big](net::ConnPtr c) -> Task<void> {
             (void)co_await ReadHead(*c);
             co_await Write(*c, "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n");
             co_await Drain(*c);
         },
         "http: server response header exceeded 65536 bytes", "requesting https://127.0.0.1:"},
        {"endless body over HTTP/1.1", "http/1.1",
         [big](net::ConnPtr c) -> Task<void> {
             (void)co_await ReadHead(*c);
             co_await Write(*c, "HTTP/1.1 200 OK\r\n\r\n" + big);
             co_await Drain(*c);
         },
         "http: response body larger than 65535 bytes", "reading https://127.0.0.1:"},
        {"garbage over HTTP/2", "h2",
         [](net::ConnPtr c) -> Task<void> {
             co_await ReadRequestFrames(*c);
             co_await Write(*c, std::string(4096, '\x17'));
             co_await Drain(*c);
         },
         "http2: ", "requesting https://127.0.0.1:"},
        {"1 MiB header over HTTP/2", "h2",
         [big](net::ConnPtr c) -> Task<void> {
             // Settings, then a header block for stream 1 that never ends: ":status: 200" and a
             // literal field whose value is 1 MiB, spread over continuation frames.
             std::string block = {'\x88', '\x00', '\x05'};
             block += "x-big\x7f";
             size_t n = big.size() - 127;
             for (; n >= 128; n >>= 7) block.push_back(char(0x80 | (n & 0x7f)));
             block.push_back(char(n));
             block += big;
             co_await ReadRequestFrames(*c);
             std::string out = Frame(4, 0, 0, "");
             out += Frame(1, 0, 1, block.substr(0, 16384));
             for (size_t off = 16384; off < block.size(); off += 16384)
                 out += Frame(9, 0, 1, block.substr(off, 16384));
             co_await Write(*c, out);
             co_await Drain(*c);
         },
         "http2: ", "requesting https://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = OpenDescriptors();
        {
            BadServer server(pki_, c.alpn, c.handle);
            auto client = DoH("https://127.0.0.1:" + std::to_string(server.Port()) + "/dns-query");
            Result<Msg> r = Ask(client, "a.example.", 5);
            ASSERT_FALSE(r);
            EXPECT_NE(r.Err().Message().find(c.error), std::string::npos) << r.Err().Message();
            EXPECT_EQ(r.Err().Message().rfind(c.start, 0), 0u) << r.Err().Message();
            const std::string tail = " (resErr:<nil>)";
            EXPECT_EQ(r.Err().Message().substr(r.Err().Message().size() - tail.size()), tail)
                << r.Err().Message();
            // Not retried; the next query gets a new client and so a new connection.
            EXPECT_EQ(server.Accepted(), 1);
            ASSERT_FALSE(Ask(client, "a.example.", 6));
            EXPECT_EQ(server.Accepted(), 2);
        }
        EXPECT_TRUE(tests::Eventually([&] { return OpenDescriptors() <= before; }))
            << OpenDescriptors() << " descriptors open, " << before << " before";
    }
}

// A server that never answers: the request's time limit ends the query, and the client stays on a
// fresh client; on a client that already served, the query is tried on two new clients more.
TEST_F(DoHBadServers, StalledServerTimesOut) {
    detail::SetDoHRequestTimeout(std::chrono::milliseconds(500));
    struct Case {
        const char* alpn;
        int acceptedAfterSecond;  // HTTP/2 sends the second query's first try on the open session
    };
    for (const Case& c : {Case{"http/1.1", 4}, Case{"h2", 3}}) {
        SCOPED_TRACE(c.alpn);
        size_t before = OpenDescriptors();
        {
            BadServer server(pki_, c.alpn, [](net::ConnPtr conn) -> Task<void> { co_await Drain(*conn); });
            const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/dns-query";
            auto client = DoH(url);
            Result<Msg> r = Ask(client, "a.example.", 5);
            ASSERT_FALSE(r);
            EXPECT_TRUE(errors::Is(r.Err(), runtime::ErrDeadlineExceeded)) << r.Err().Message();
            EXPECT_EQ(r.Err().Message().rfind("requesting " + url + "?dns=", 0), 0u) << r.Err().Message();
            EXPECT_EQ(server.Accepted(), 1);
            r = Ask(client, "a.example.", 6);
            ASSERT_FALSE(r);
            EXPECT_TRUE(errors::Is(r.Err(), runtime::ErrDeadlineExceeded)) << r.Err().Message();
            EXPECT_EQ(r.Err().Message().find("resErr"), std::string::npos) << r.Err().Message();
            EXPECT_EQ(server.Accepted(), c.acceptedAfterSecond);
        }
        EXPECT_TRUE(tests::Eventually([&] { return OpenDescriptors() <= before; }))
            << OpenDescriptors() << " descriptors open, " << before << " before";
    }
}

// --- the HTTP/1.1 response reader ---

TEST(HTTP1ResponseReader, ReadsWhatServersSend) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // 0: the response fails
        std::string body;
        bool keepAlive;
        bool needsEof = false;
    };
    const Case cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, "abc", true},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\nT: 1\r\n\r\n",
         200, "abc", true},
        {"informational first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, "",
         true},
        {"close asked", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nz", 200, "z",
         false},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 200,
         "", true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\nrest", 200, "rest", false, true},
        {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 0\n\n", 404, "", true},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 0, "",
         false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "", false},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "", false},
        {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 0, "",
         false},
        {"too long", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", 0, "", false},
        {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, "", false},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, "", false, true},
    };
    for (const auto& c : cases) {
        // Whole, and byte by byte.
        for (size_t step : {c.bytes.size(), size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
            http1ResponseReader rd;
            Error err;
            for (size_t off = 0; off < c.bytes.size() && !rd.Done() && !err; off += step) {
                std::string_view piece = std::string_view(c.bytes).substr(off, step);
                auto used = rd.Feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
                if (!used) err = used.Err();
            }
            if (!err && c.needsEof) err = rd.Eof();
            if (c.status == 0) {
                EXPECT_TRUE(err || !rd.Done());
                continue;
            }
            ASSERT_FALSE(err) << err.Message();
            ASSERT_TRUE(rd.Done());
            EXPECT_EQ(rd.Status(), c.status);
            EXPECT_EQ(std::string(rd.Body().begin(), rd.Body().end()), c.body);
            EXPECT_EQ(rd.KeepAlive(), c.keepAlive);
        }
    }
}

TEST(DoHURL, ParsesTheFormsOfNameservers) {
    struct Case {
        const char* raw;
        const char* dial;     // empty: the URL does not parse
        const char* target;   // what a request asks for
        const char* address;  // the URL as the client shows it
    };
    const Case cases[] = {
        {"https://dns.example/dns-query", "dns.example:443", "/dns-query", "https://dns.example/dns-query"},
        {"https://[2001:db8::1]:8443/q?ct=1#x", "[2001:db8::1]:8443", "/q?ct=1",
         "https://[2001:db8::1]:8443/q?ct=1"},
        {"HTTP://192.0.2.1", "192.0.2.1:80", "/", "http://192.0.2.1"},
        {"https://[::1]/dns-query", "[::1]:443", "/dns-query", "https://[::1]/dns-query"},
        {"https://user:secret@dns.example/q", "dns.example:443", "/q", "https://dns.example/q"},
        {"dns.example/dns-query", "", "", ""},
        {"https://[::1/dns-query", "", "", ""},
        {"https://dns.example:https/q", "", "", ""},
        {"https://::1/q", "", "", ""},
        {"https://dns.example/\n", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Result<dohURL> u = parseDoHURL(c.raw);
        if (!*c.dial) {
            EXPECT_FALSE(u);
            continue;
        }
        ASSERT_TRUE(u) << u.Err().Message();
        EXPECT_EQ(u->DialAddress(), c.dial);
        EXPECT_EQ(u->RequestURI(), c.target);
        EXPECT_EQ(u->String(), c.address);
    }
}

}  // namespace
}  // namespace core::dns
