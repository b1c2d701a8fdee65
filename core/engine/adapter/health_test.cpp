/*
 * Runs delay tests over loopback connections and compares the returned delay with what the proxy
 * recorded, passed to the hook and wrote as JSON. DirectAdapter plays the outbound: it counts
 * dials, can pause before them and wraps the socket in DirectConn. Measure drives one URLTest to
 * its end, so the state can be checked as soon as it returns. Ordinary answers come from one nginx
 * shared by the suite, unusual ones from ScriptedServer. The Health fixture makes a new proxy for
 * each test and resets the global switch and hook afterwards, since those outlive a test.
 */
#include "core/engine/adapter/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/nginx.h"
#include "tests/support/tls_peers.h"

namespace core::adapter {
namespace {

using namespace std::chrono_literals;
using tests::support::Nginx;
using tests::support::TempDir;

// A proxied stream that is the dialled socket itself.
class DirectConn final : public constant::Conn {
  public:
    explicit DirectConn(net::ConnPtr c) : c_(std::move(c)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { co_return co_await c_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { co_return co_await c_->Write(p); }
    Task<Error> WaitReadable() override { co_return co_await c_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return c_->TryRead(p); }
    // A plain HTTP test needs only Read, Write and Close from a connection, so the buffer forms
    // just report that they are not supported.
    Task<Error> ReadBuffer(buf::Buffer&) override { co_return net::ErrUnsupported; }
    Task<Error> WriteBuffer(buf::Buffer&) override { co_return net::ErrUnsupported; }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    std::shared_ptr<net::Conn> Upstream() const override { return c_; }
    runtime::Loop* Home() const override { return c_->Home(); }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    constant::Chain Chains() const override { return {}; }
    constant::Chain ProviderChains() const override { return {}; }
    std::string RemoteDestination() const override { return ""; }

  private:
    net::ConnPtr c_;
};

// Dials IP destinations (and "localhost") straight, after an optional pause, so that a loopback
// test still measures a delay above 0.
class DirectAdapter final : public constant::ProxyAdapter {
  public:
    // The 5 ms default gives tests a lower bound for the delay, 300 ms makes a dial stand out from
    // a request without one, and 0 skips the sleep altogether.
    explicit DirectAdapter(std::chrono::milliseconds pause = 5ms) : pause_(pause) {}
    std::string Addr() const override { return ""; }
    Error Close() override { return {}; }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
        // Counted before anything can fail, so a refused dial counts too, while a test that ends
        // before dialling does not.
        dials.fetch_add(1);
        lastPort = m->DstPort;
        if (pause_.count()) co_await runtime::Sleep(pause_);
        netip::Addr ip = m->DstIP;
        // The one name it resolves, needed by the HTTPS test, whose URL names "localhost".
        if (!ip.IsValid() && m->Host == "localhost") ip = *netip::ParseAddr("127.0.0.1");
        if (!ip.IsValid()) co_return errors::New("test adapter dials addresses only");
        auto c = co_await net::DialTCP(ctx, netip::AddrPort(ip, m->DstPort));
        // The tests recognise a failed dial by the leading "dial ", so this text must stay in step
        // with them.
        if (!c) co_return gofmt::Errorf("dial %s: %w", m->RemoteAddress(), c.Err());
        co_return std::make_shared<DirectConn>(*c);
    }
    bool IsL3Protocol(const constant::Metadata&) const override { return false; }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
        co_return errors::New("no UDP");
    }
    // "name" is there to be replaced by the proxy, while "type" and "id" have to survive and be
    // sorted in among the proxy's own keys.
    Result<nlohmann::ordered_json> MarshalJSON() const override {
        return nlohmann::ordered_json{
            {"type", "Direct"}, {"id", "00000000-0000-0000-0000-000000000000"}, {"name", "overridden"}};
    }
    std::string Name() const override { return "direct-test"; }
    // These values return in the JSON text that NewProxyIsAliveWithEmptyHistories expects.
    constant::ProxyInfo ProxyInfo() const override {
        constant::ProxyInfo i;
        i.TFO = true;
        i.Interface = "lo";
        i.RoutingMark = 7;
        i.ProviderName = "prov";
        return i;
    }
    bool SupportUDP() const override { return true; }
    bool SupportUOT() const override { return false; }
    constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
    constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

    // Atomic because the concurrent test dials from several threads through one adapter.
    std::atomic<int> dials{0};
    std::atomic<uint16_t> lastPort{0};

  private:
    std::chrono::milliseconds pause_;
};

struct Outcome {
    Result<uint16_t> delay = uint16_t(0);
    std::chrono::milliseconds took{0};
};

Outcome Measure(Proxy& p, const std::string& url, std::string_view expected = "",
                runtime::ContextPtr ctx = runtime::Context::Background()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(expected);
    // An EXPECT, since the ASSERT macros return without a value and so cannot be used in a
    // function that returns an Outcome.
    EXPECT_TRUE(ranges.Ok());
    auto start = std::chrono::steady_clock::now();
    Outcome o;
    // Blocks until the test is over, and URLTest records before it returns, so callers may read
    // histories and hooked values at once.
    o.delay = runtime::RunSync(p.URLTest(ctx, url, *ranges));
    // Spans the whole call, which makes it an upper bound for the delay measured inside.
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return o;
}

// nginx with a page, an empty directory (a redirect without the slash) and nothing else.
class Health : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = new TempDir();
        // The temporary stream closes at the end of the statement, so the page is complete before
        // nginx starts.
        std::ofstream(root->Path() / "page.html") << "hello";
        std::filesystem::create_directory(root->Path() / "dir");
        std::ofstream(root->Path() / "dir" / "index.html") << "index";
        auto n = Nginx::Start(root->Path());
        // When the start fails the pointer stays null, and SetUp then skips each test of the
        // suite.
        if (n) nginx = n->release();
    }
    static void TearDownTestSuite() {
        // nginx goes before the directory that it serves.
        delete nginx;
        nginx = nullptr;
        delete root;
        root = nullptr;
    }
    void SetUp() override {
        if (!nginx) GTEST_SKIP() << "nginx is not installed";
    }
    void TearDown() override {
        // Done here rather than in the tests, because a failed ASSERT leaves a test early and
        // would skip a reset at its end.
        UnifiedDelaySwitch.store(false);
        // The hooks capture locals of a test body by reference and must not be called in a later
        // test.
        SetDelayResultHook(nullptr);
    }

    static inline TempDir* root = nullptr;
    static inline Nginx* nginx = nullptr;
    std::shared_ptr<DirectAdapter> direct = std::make_shared<DirectAdapter>();
    // Has to be declared after direct, since members are initialised in order and this one uses
    // it.
    std::shared_ptr<Proxy> proxy = NewProxy(direct);
};

// Needs no server and therefore no fixture, so it runs without nginx too.
TEST(ProxyHealth, NewProxyIsAliveWithEmptyHistories) {
    auto p = NewProxy(std::make_shared<DirectAdapter>());
    EXPECT_TRUE(p->Alive());
    EXPECT_TRUE(p->AliveForTestUrl("http://never.tested/"));
    // An untested URL is alive yet has no delay: the flag falls back to the overall one, the delay
    // does not.
    EXPECT_EQ(p->LastDelayForTestUrl("http://never.tested/"), 0xffff);
    EXPECT_TRUE(p->DelayHistory().empty());
    EXPECT_TRUE(p->DelayHistoryForTestUrl("http://never.tested/").empty());
    auto j = p->MarshalJSON();
    ASSERT_TRUE(j.Ok());
    // Compares the exact text to pin down the key order as well: "id" sits between "history" and
    // "interface", "type" between "tfo" and "udp", and "name" holds Name() rather than the
    // adapter's value.
    EXPECT_EQ(
        j->dump(),
        R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"00000000-0000-0000-0000-000000000000",)"
        R"("interface":"lo","mptcp":false,"name":"direct-test","provider-name":"prov","routing-mark":7,)"
        R"("smux":false,"tfo":true,"type":"Direct","udp":true,"uot":false,"xudp":false})");
}

TEST(ProxyHealth, TestURLDestinations) {
    struct Case {
        // A non-empty err means the URL must fail, and the other expectations are then not looked
        // at.
        std::string url, err, host, ip;
        uint16_t port;
    };
    // The upper-case scheme shows that it is lowered before the default port is chosen. An address
    // goes to DstIP and leaves Host empty, and "ftp" fails only where no port is given.
    const Case cases[] = {
        {"http://example.test/generate", "", "example.test", "", 80},
        {"https://example.test/", "", "example.test", "", 443},
        {"HTTPS://example.test", "", "example.test", "", 443},
        {"https://example.test:8443/x?y=1", "", "example.test", "", 8443},
        {"http://[::1]/", "", "", "::1", 80},
        {"http://127.0.0.1:81", "", "", "127.0.0.1", 81},
        {"ftp://example.test/file", "ftp://example.test/file scheme not Support", "", "", 0},
        {"ftp://example.test:21/file", "", "example.test", "", 21},
        {"http://[::1/", "parse \"http://[::1/\": ", "", "", 0},
    };
    for (const auto& c : cases) {
        auto m = urlToMetadata(c.url);
        if (!c.err.empty()) {
            ASSERT_FALSE(m.Ok()) << c.url;
            // Compares just the beginning: what follows "parse ...: " is the URL library's own
            // message.
            EXPECT_EQ(m.Err().Message().substr(0, c.err.size()), c.err) << c.url;
            continue;
        }
        ASSERT_TRUE(m.Ok()) << c.url << ": " << m.Err().Message();
        EXPECT_EQ((*m)->Host, c.host) << c.url;
        EXPECT_EQ((*m)->DstIP.IsValid() ? (*m)->DstIP.String() : "", c.ip) << c.url;
        EXPECT_EQ((*m)->DstPort, c.port) << c.url;
    }
}

TEST_F(Health, DelayThroughTheAdapter) {
    std::vector<std::tuple<std::string, std::string, uint16_t>> hooked;
    std::mutex mu;
    SetDelayResultHook([&](const std::string& url, const std::string& name, uint16_t delay) {
        // Keeps the vector whole whichever thread the hook runs on.
        std::lock_guard lock(mu);
        hooked.emplace_back(url, name, delay);
    });
    const std::string url = nginx->Url("/page.html");
    Outcome o = Measure(*proxy, url);
    ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
    EXPECT_GE(*o.delay, 5);  // the adapter's pause is part of it
    EXPECT_LE(*o.delay, o.took.count());
    // Shows that the port of the URL reached the adapter through the metadata.
    EXPECT_EQ(direct->lastPort, nginx->Port());
    EXPECT_TRUE(proxy->Alive());
    EXPECT_TRUE(proxy->AliveForTestUrl(url));
    EXPECT_EQ(proxy->LastDelayForTestUrl(url), *o.delay);
    ASSERT_EQ(proxy->DelayHistory().size(), 1u);
    EXPECT_EQ(proxy->DelayHistory()[0].Delay, *o.delay);
    ASSERT_EQ(hooked.size(), 1u);
    // The hook gets the adapter's name and the same delay that the caller receives.
    EXPECT_EQ(hooked[0], std::make_tuple(url, std::string("direct-test"), *o.delay));

    auto j = proxy->MarshalJSON();
    ASSERT_TRUE(j.Ok());
    EXPECT_EQ((*j)["history"][0]["delay"], *o.delay);
    EXPECT_TRUE((*j)["extra"][url]["alive"].get<bool>());
    EXPECT_EQ((*j)["extra"][url]["history"].size(), 1u);
}

TEST_F(Health, UnreachableMarksDead) {
    // Starts at 1, so that a 0 later proves the hook was called with it.
    uint16_t delayHooked = 1;
    SetDelayResultHook([&](const std::string&, const std::string&, uint16_t d) { delayHooked = d; });
    const std::string good = nginx->Url("/page.html");
    // A success comes first, so that the failure below has another URL's state that it must leave
    // alone.
    ASSERT_TRUE(Measure(*proxy, good).delay.Ok());
    // A port nobody listens on.
    const std::string url = "http://127.0.0.1:" + std::to_string(tests::FreePort()) + "/";
    Outcome o = Measure(*proxy, url);
    ASSERT_FALSE(o.delay.Ok());
    // The dial error arrives as the adapter made it, without the "Head" prefix that failures after
    // the dial get.
    EXPECT_NE(o.delay.Err().Message().find("dial 127.0.0.1:"), std::string::npos) << o.delay.Err().Message();
    EXPECT_EQ(delayHooked, 0);
    EXPECT_FALSE(proxy->Alive());
    EXPECT_FALSE(proxy->AliveForTestUrl(url));
    // The other URL keeps its own state.
    EXPECT_TRUE(proxy->AliveForTestUrl(good));
    // The recorded 0 is not handed out as a delay; a dead URL reads as the highest value.
    EXPECT_EQ(proxy->LastDelayForTestUrl(url), 0xffff);
    auto h = proxy->DelayHistory();
    ASSERT_EQ(h.size(), 2u);
    // Histories run from oldest to newest, so the failure is second.
    EXPECT_EQ(h[1].Delay, 0);
    EXPECT_EQ(proxy->DelayHistoryForTestUrl(url).at(0).Delay, 0);

    // A scheme the test cannot speak is a failure too, recorded the same way.
    o = Measure(*proxy, "ftp://127.0.0.1/x");
    ASSERT_FALSE(o.delay.Ok());
    EXPECT_EQ(o.delay.Err().Message(), "ftp://127.0.0.1/x scheme not Support");
    EXPECT_EQ(proxy->DelayHistoryForTestUrl("ftp://127.0.0.1/x").size(), 1u);
    // Three tests but two dials: the unsupported scheme fails before the adapter is asked.
    EXPECT_EQ(direct->dials, 2);
}

TEST_F(Health, HistoriesKeepTheLastTen) {
    const std::string url = nginx->Url("/page.html");
    const std::string dead = "http://127.0.0.1:" + std::to_string(tests::FreePort()) + "/";
    // This failure is the first entry of the overall history, the one that has to be gone at the
    // end.
    ASSERT_FALSE(Measure(*proxy, dead).delay.Ok());
    // With the failure that makes 12 overall results, of which ten stay, and 11 for this URL, of
    // which ten stay as well.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(Measure(*proxy, url).delay.Ok());
    auto all = proxy->DelayHistory();
    ASSERT_EQ(all.size(), 10u);
    // The failure of the first test has been pushed out; the rest are in order.
    for (const auto& h : all) EXPECT_GT(h.Delay, 0);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].Time, all[i].Time);
    EXPECT_EQ(proxy->DelayHistoryForTestUrl(url).size(), 10u);
    // Each URL has its own queue, so the eleven successes elsewhere do not push this entry out.
    EXPECT_EQ(proxy->DelayHistoryForTestUrl(dead).size(), 1u);
    EXPECT_EQ(proxy->ExtraDelayHistories().size(), 2u);
}

TEST_F(Health, ExpectedStatusRanges) {
    struct Case {
        std::string path, expected;
        bool satisfied;
    };
    const Case cases[] = {
        {"/page.html", "", true},
        {"/page.html", "200-299", true},
        {"/page.html", "300-399", false},
        {"/missing", "404", true},
        {"/missing", "200/204", false},
        {"/missing", "", true},
        // nginx redirects a directory without its slash; the redirect is the answer.
        {"/dir", "", true},
        {"/dir", "301", true},
        {"/dir", "200", false},
        {"/dir/", "200,300-302", true},
    };
    for (const auto& c : cases) {
        // A new proxy for each row, as paths repeat and the checks read entry 0, which must belong
        // to this row.
        auto p = NewProxy(direct);
        const std::string url = nginx->Url(c.path);
        Outcome o = Measure(*p, url, c.expected);
        ASSERT_TRUE(o.delay.Ok()) << c.path << ": " << o.delay.Err().Message();
        // Overall the proxy answered, whatever the status.
        EXPECT_TRUE(p->Alive()) << c.path;
        EXPECT_EQ(p->DelayHistory().at(0).Delay, *o.delay);
        // The status decides only the state of the URL. "/missing" with "200/204" answers 404, so
        // the proxy is alive while the URL is dead.
        EXPECT_EQ(p->AliveForTestUrl(url), c.satisfied) << c.path << " " << c.expected;
        EXPECT_EQ(p->DelayHistoryForTestUrl(url).at(0).Delay, c.satisfied ? *o.delay : 0) << c.path;
        // An unexpected status is recorded as 0 and read back as 0xffff.
        EXPECT_EQ(p->LastDelayForTestUrl(url), c.satisfied ? *o.delay : 0xffff) << c.path;
    }
}

// A server that answers each connection the way the test says, for answers nginx never gives.
class ScriptedServer {
  public:
    using Script = std::function<Task<void>(tests::ConnPtr)>;
    // The script is a coroutine that serves one connection. The lambdas given to it capture
    // nothing, which matters: captures live in the closure and not in the coroutine's frame, so
    // they would be lost if the closure went first.
    explicit ScriptedServer(Script script)
        : server_(
              [script = std::move(script)](tests::ConnPtr c, tests::LoopbackServer&) { return script(c); }) {}
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
    }

  private:
    tests::LoopbackServer server_;
};

// Returns at the empty line or at the first error, with whatever had arrived. A script can
// therefore also use it to wait until the client goes.
Task<std::string> ReadHead(tests::ConnPtr c) {
    std::string head;
    uint8_t b[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        net::IoResult r = co_await c->Read(b);
        head.append(reinterpret_cast<const char*>(b), r.n);
        if (r.err) break;
    }
    co_return head;
}

// The text is taken by value, so it stays in the coroutine's frame for the whole write. The result
// is dropped, since a client may hang up before all of it is sent.
Task<void> Send(tests::ConnPtr c, std::string s) {
    (void)co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST_F(Health, BadServersFailClearly) {
    struct Case {
        std::string name;
        ScriptedServer::Script script;
        std::string err;  // what the error says after `Head "url": `
    };
    // Each row aims at another failure branch of the client: nothing received, a partial head, a
    // bad first line, a bad code, and a head over the limit.
    const Case cases[] = {
        {"closes at once", [](tests::ConnPtr c) -> Task<void> { co_await ReadHead(c); }, "EOF"},
        {"closes mid head",
         [](tests::ConnPtr c) -> Task<void> {
             co_await ReadHead(c);
             // No empty line follows, so the client goes on reading and meets the end with bytes
             // in its buffer.
             co_await Send(c, "HTTP/1.1 200 OK\r\nContent-");
         },
         "unexpected EOF"},
        {"garbage",
         [](tests::ConnPtr c) -> Task<void> {
             co_await ReadHead(c);
             // The empty line completes the head, so the parser refuses it, not the reader. The
             // line has no space at all, which is the parser's first check.
             co_await Send(c, "SSH-2.0-server\r\n\r\n");
         },
         "malformed HTTP response \"SSH-2.0-server\""},
        {"bad status",
         [](tests::ConnPtr c) -> Task<void> {
             co_await ReadHead(c);
             // Three characters but not three digits; the message quotes what follows the first
             // space.
             co_await Send(c, "HTTP/1.1 2x0 OK\r\n\r\n");
         },
         "malformed HTTP status code \"2x0 OK\""},
        {"a 1 MiB header",
         [](tests::ConnPtr c) -> Task<void> {
             co_await ReadHead(c);
             // 1 << 20 is 1048576 bytes, sixteen times the limit, so the client gives up long
             // before the empty line.
             co_await Send(c, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
         },
         "http: server response headers exceeded 65536 bytes; aborted"},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        auto p = NewProxy(direct);
        Outcome o = Measure(*p, server.Url());
        ASSERT_FALSE(o.delay.Ok()) << c.name;
        // Compares the whole message, so the URL in quotes and the wrapping done by Head are
        // checked too.
        EXPECT_EQ(o.delay.Err().Message(), "Head \"" + server.Url() + "\": " + c.err) << c.name;
        EXPECT_FALSE(p->Alive()) << c.name;
    }
}

TEST_F(Health, InterimAnswersAreSkipped) {
    ScriptedServer server([](tests::ConnPtr c) -> Task<void> {
        co_await ReadHead(c);
        // Both heads go out in one write and may arrive in one read, so the client must find the
        // second in its buffer.
        co_await Send(c, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
        // Holds the connection open until the client has gone, so the answer does not depend on a
        // close.
        co_await ReadHead(c);
    });
    // Expecting 204 shows that the final status is judged and not the 100 before it.
    Outcome o = Measure(*proxy, server.Url(), "204");
    ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
    EXPECT_TRUE(proxy->AliveForTestUrl(server.Url()));
}

TEST_F(Health, StalledServerEndsWithTheCallersContext) {
    ScriptedServer server([](tests::ConnPtr c) -> Task<void> {
        // Takes the request and answers nothing, so that the client is left waiting for a head.
        co_await ReadHead(c);
        co_await ReadHead(c);  // until the client goes
    });
    // The deadline has to end the wait for the answer. On a loaded machine the dial alone can
    // outlast a short one, which the error shows; that round is tried again with a longer deadline.
    Outcome o;
    // The limit doubles from 300 ms, and the loop gives up after a round of at least 10 s. The
    // longest round is 19.2 s, still under the client's own 30 s, so it is the caller's deadline
    // that ends the wait.
    for (std::chrono::milliseconds limit = 300ms;; limit *= 2) {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), limit);
        o = Measure(*proxy, server.Url(), "", ctx);
        cancel();
        ASSERT_FALSE(o.delay.Ok());
        // Any error not starting with "dial " came after the connection stood, which is the case
        // wanted here.
        if (!o.delay.Err().Message().starts_with("dial ") || limit >= 10s) break;
    }
    // Without the "Client.Timeout" ending, since Head asks the caller's context before its own
    // limit.
    EXPECT_EQ(o.delay.Err().Message(), "Head \"" + server.Url() + "\": context deadline exceeded");
    EXPECT_TRUE(errors::Is(o.delay.Err(), runtime::ErrDeadlineExceeded));
    EXPECT_FALSE(proxy->Alive());
}

TEST_F(Health, UnifiedDelayMeasuresTheSecondRequest) {
    UnifiedDelaySwitch.store(true);
    tests::support::LogLines logs;
    // nginx keeps the connection: the second request goes over it and needs no dial.
    auto slow = std::make_shared<DirectAdapter>(300ms);
    auto p = NewProxy(slow);
    Outcome o = Measure(*p, nginx->Url("/page.html"));
    ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
    // The dial pauses for 300 ms, so a smaller value proves that the clock was restarted for the
    // second request.
    EXPECT_LT(*o.delay, 300);
    EXPECT_EQ(slow->dials, 1);
    EXPECT_EQ(logs.Count("failed to get the second response"), 0);

    // This server closes after one answer: the first measurement stands, with the warning.
    tests::HttpOrigin origin("body");
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    // The switch is still on and p is the same proxy, so its dial pauses again.
    o = Measure(*p, url);
    ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
    // The failed second request leaves start before the dial, so the pause is part of this delay.
    EXPECT_GE(*o.delay, 300);
    EXPECT_TRUE(p->AliveForTestUrl(url));
    // The logged error carries the "Head" prefix, so it comes from the client's second request.
    EXPECT_EQ(logs.Count("direct-test failed to get the second response from " + url + ": Head "), 1);
    EXPECT_EQ(logs.Count("It is recommended to use HTTPS for provider.health-check.url and group.url"), 1);
}

// An answer within the first millisecond (the second request on nginx's kept connection needs no
// dial) is a delay of 1 ms: recorded and read as a delay, never as a failure's 0.
TEST_F(Health, AnAnswerWithinAMillisecondIsOneMillisecond) {
    UnifiedDelaySwitch.store(true);
    // Without a pause, and with only the second request timed, the elapsed time can round down to
    // 0 ms.
    auto p = NewProxy(std::make_shared<DirectAdapter>(0ms));
    const std::string url = nginx->Url("/page.html");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        Outcome o = Measure(*p, url);
        ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
        EXPECT_GE(*o.delay, 1);
        // A recorded 0 would be read back as 0xffff and fail here.
        EXPECT_EQ(p->LastDelayForTestUrl(url), *o.delay);
    }
    for (const auto& h : p->DelayHistory()) EXPECT_GE(h.Delay, 1);
}

TEST_F(Health, HttpsThroughTheAdapter) {
    auto pki = tests::support::MakeTestPki("ec", {"IP:127.0.0.1", "DNS:localhost"});
    if (!pki) GTEST_SKIP() << pki.Err().Message();
    auto tls = tests::support::NginxTLS::Start(root->Path(), *pki, "TLSv1.3");
    ASSERT_TRUE(tls.Ok()) << tls.Err().Message();
    const std::string url = "https://localhost:" + std::to_string((*tls)->Port()) + "/page.html";
    // Not trusted yet.
    Outcome o = Measure(*proxy, url);
    // The server's certificate comes from an authority the client does not know yet, so the
    // handshake has to be refused. This shows that the chain is checked at all.
    EXPECT_FALSE(o.delay.Ok());
    ASSERT_TRUE(ca::AddCertificate(pki->caPem).IsNil());
    // The same URL works once the authority is added; the name checked is the URL's host,
    // "localhost".
    o = Measure(*proxy, url, "200");
    ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
    EXPECT_TRUE(proxy->AliveForTestUrl(url));
    // The second request goes over the same TLS session.
    UnifiedDelaySwitch.store(true);
    tests::support::LogLines logs;
    // Taken now because the two tests above have dialled as well.
    const int dials = direct->dials;
    o = Measure(*proxy, url, "200");
    // Comes before the ASSERT, which on failure would leave the test with the added authority
    // still in place.
    ca::ResetCertificate();
    ASSERT_TRUE(o.delay.Ok()) << o.delay.Err().Message();
    // One dial serves both requests.
    EXPECT_EQ(direct->dials, dials + 1);
    EXPECT_EQ(logs.Count("second response"), 0);
}

TEST_F(Health, ConcurrentTestsOnOneProxy) {
    const std::string url = nginx->Url("/page.html");
    // Split over four threads of six tests each, all on the same proxy and URL.
    constexpr int kTests = 24;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < kTests / 4; ++j) ok += Measure(*proxy, url).delay.Ok();
        });
    }
    // Readers copy while the tests write.
    for (int i = 0; i < 50; ++i) {
        // Ten kept entries plus one from each of the four threads that has done its Put but not
        // yet its trim.
        EXPECT_LE(proxy->DelayHistory().size(), 14u);
        (void)proxy->ExtraDelayHistories();
        (void)proxy->MarshalJSON();
    }
    // The exact counts below hold only when no test is running any more.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kTests);
    EXPECT_EQ(proxy->DelayHistory().size(), 10u);
    EXPECT_EQ(proxy->DelayHistoryForTestUrl(url).size(), 10u);
    // The four threads may all find the URL missing at first, yet they must end up sharing a
    // single entry.
    EXPECT_EQ(proxy->ExtraDelayHistories().size(), 1u);
}

}  // namespace
}  // namespace core::adapter
