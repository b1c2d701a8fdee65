/*
 * Drives the outgoing HTTP client end to end over loopback sockets: against nginx, against a
 * scripted server, and against listeners that fall silent. Fetch runs FetchTask to its end and
 * folds the response, its body and both kinds of error into one Fetched, so a test can tell a
 * refused request from a body that broke off. ScriptedServer stores the raw request text, which
 * lets tests check the exact bytes sent. The User-Agent, the certificate pool and the inner tunnel
 * are process-wide, so a test that sets one puts it back for the tests after it.
 */
#include "core/engine/component/http/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/listener/inner/inner.h"
#include "tests/support/nginx.h"
#include "tests/support/tls_peers.h"

namespace core::http {
namespace {

using tests::support::MakeTestPki;
using tests::support::Nginx;
using tests::support::NginxTLS;
using tests::support::TempDir;
using tests::support::TestPki;

// When err is set the other members keep their defaults; bodyErr is filled only after a response
// came in.
struct Fetched {
    Error err;  // of the request
    int status = 0;
    http::Header header;
    std::string body;
    Error bodyErr;  // what ended the body: ErrEOF when it was whole
};

// The parameters are taken by value because the coroutine frame must own them across suspensions,
// when the caller's temporaries may be gone.
Task<Fetched> FetchTask(runtime::ContextPtr ctx, std::string url, std::string method, Header header,
                        std::optional<std::string> body, std::vector<Option> options) {
    Fetched f;
    auto resp = co_await HttpRequest(std::move(ctx), std::move(url), std::move(method), std::move(header),
                                     std::move(body), std::move(options));
    if (!resp) {
        f.err = resp.Err();
        co_return f;
    }
    f.status = (*resp)->StatusCode;
    f.header = (*resp)->Header;
    std::vector<uint8_t> chunk(8192);
    // Bytes are appended before the error is looked at, so data that arrives together with an
    // error is kept. Only an error ends the loop, and a normal end is one too: ErrEOF.
    for (;;) {
        net::IoResult r = co_await (*resp)->Body->Read(chunk);
        f.body.append(chunk.begin(), chunk.begin() + static_cast<long>(r.n));
        if (r.err) {
            f.bodyErr = r.err;
            break;
        }
    }
    (*resp)->Body->Close();
    co_return f;
}

// Blocks the calling thread until the body has ended. The background context sets no deadline, so
// a test that needs the request cut short runs FetchTask or HttpRequest with its own context.
Fetched Fetch(std::string url, std::string method = "GET", Header header = {},
              std::optional<std::string> body = std::nullopt, std::vector<Option> options = {}) {
    return runtime::RunSync(FetchTask(runtime::Context::Background(), std::move(url), std::move(method),
                                      std::move(header), std::move(body), std::move(options)));
}

// A server of our own that records each request and answers with the reply the test gives.
class ScriptedServer {
  public:
    using Reply = std::function<std::string(size_t index, const std::string& request)>;
    // Port 0 lets the system pick a free port, which is read back from the listener once it is
    // bound. A constructor has no Result to return, so a failed listen is thrown.
    explicit ScriptedServer(Reply reply) : state_(std::make_shared<State>()) {
        state_->reply = std::move(reply);
        auto ln = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        if (!ln) throw std::runtime_error(ln.Err().Message());
        listener_ = *ln;
        port_ = listener_->Addr()->AddrPort()->Port();
        // Serve gets its own references to the listener and the state and not to this object, so
        // the server can be destroyed while tasks still run.
        runtime::SpawnOn(runtime::LoopAt(0), Serve(listener_, state_));
    }
    // Closing the listener makes the waiting Accept fail, which is how Serve ends.
    ~ScriptedServer() { listener_->Close(); }
    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, since answer tasks may append from a loop thread while
    // the test reads.
    std::vector<std::string> Requests() const {
        std::lock_guard lock(state_->mu);
        return state_->requests;
    }
    runtime::Event& Accepted() { return state_->accepted; }

  private:
    // Shared by the server object, the accept loop and the running answers. The reply is set
    // before Serve is spawned and not changed later, so only requests needs the lock.
    struct State {
        Reply reply;
        mutable std::mutex mu;  // guards requests
        std::vector<std::string> requests;
        runtime::Event accepted;
    };
    static Task<void> Serve(net::ListenerPtr ln, std::shared_ptr<State> state) {
        for (;;) {
            auto c = co_await ln->Accept();
            if (!c) co_return;
            runtime::Spawn(Answer(*c, state));
        }
    }
    // Records the request before answering it, so once a client holds its response, Requests()
    // already contains what it sent.
    static Task<void> Answer(net::ConnPtr c, std::shared_ptr<State> state) {
        std::string req;
        uint8_t buf[4096];
        state->accepted.Fire();
        // The header, then a body of the length it announces.
        size_t want = std::string::npos;
        // want is unknown until the blank line arrives and then is the full size of the request.
        // With the blank line found at offset 100 and a Content-Length of 7 it becomes 100 + 4 + 7
        // = 111, and reading stops there instead of waiting for a client that has nothing more to
        // send.
        while (want == std::string::npos || req.size() < want) {
            net::IoResult r = co_await c->Read(buf);
            req.append(buf, buf + r.n);
            if (r.err) break;
            size_t end = req.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                size_t len = 0;
                size_t cl = req.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". The match must lie before the end of the
                // header, or the same text inside a body would count; stoul stops at the line
                // break after the digits.
                if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
                want = end + 4 + len;
            }
        }
        size_t index;
        {
            // The index is taken under the same lock as the push, so it equals the request's
            // position in Requests() even when connections overlap. The reply function is called
            // after the lock is released.
            std::lock_guard lock(state->mu);
            index = state->requests.size();
            state->requests.push_back(req);
        }
        std::string reply = state->reply(index, req);
        // An empty reply sends nothing and goes straight to the close, which gives the case of a
        // server that hangs up before any answer.
        if (!reply.empty()) {
            net::IoResult w =
                co_await c->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
            (void)w;
        }
        // A connection carries one exchange only, so a followed redirect arrives as a new
        // connection with the next index.
        c->Close();
    }
    std::shared_ptr<State> state_;
    net::ListenerPtr listener_;
    uint16_t port_ = 0;
};

std::string Ok(const std::string& body = "ok") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HeaderLine(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += 4 + name.size();
    return request.substr(at, request.find("\r\n", at) - at);
}

struct Site {
    std::unique_ptr<TempDir> root = std::make_unique<TempDir>();
    std::string big;
};

// Built on the first call and shared by the tests that need files to serve; they only read it.
// FetchTask reads at most 8192 bytes at a time, so the 300000 bytes of big.txt take at least 37
// reads.
Site& SharedSite() {
    static Site s = [] {
        Site site;
        std::ofstream(site.root->Path() / "index.html") << "hello from nginx\n";
        // 8192 is not a multiple of 26, so each full chunk starts two letters further on, and
        // swapped neighbours show up in the comparison.
        for (uint32_t i = 0; i < 300000; ++i) site.big += static_cast<char>('a' + i % 26);
        std::ofstream(site.root->Path() / "big.txt", std::ios::binary) << site.big;
        return site;
    }();
    return s;
}

TEST(HttpRequest, DownloadsFromNginx) {
    Site& site = SharedSite();
    auto nginx = Nginx::Start(site.root->Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const struct {
        const char* path;
        const char* method;
        int status;
        std::string body;
    } cases[] = {
        {"/index.html", "get", 200, "hello from nginx\n"},
        {"/big.txt", "GET", 200, site.big},
        {"/big.txt", "head", 200, ""},
        {"/missing", "GET", 404, ""},
    };
    // The lower-case methods rely on the client's upper-casing. The HEAD case must end at once
    // with ErrEOF, although a HEAD answer may announce a length for a body that does not follow.
    // The body of the 404 is the server's own page and is not compared.
    for (const auto& c : cases) {
        Fetched f = Fetch((*nginx)->Url(c.path), c.method);
        ASSERT_FALSE(f.err) << c.path << ": " << f.err.Message();
        EXPECT_EQ(f.status, c.status) << c.path;
        EXPECT_TRUE(errors::Is(f.bodyErr, errors::ErrEOF)) << c.path << ": " << f.bodyErr.Message();
        if (c.status == 200) {
            EXPECT_EQ(f.body, c.body) << c.path << " " << c.method;
        }
    }
}

// The same URL is fetched under changing trust, and the order matters: the failing fetch and the
// pinned one have to come before the issuer enters the pool, or they would succeed without proving
// anything.
TEST(HttpRequest, DownloadsOverHTTPSWithTheTrustSettings) {
    Site& site = SharedSite();
    auto pki = MakeTestPki("ec", {"DNS:peer.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    auto nginx = NginxTLS::Start(site.root->Path(), *pki, "TLSv1.2 TLSv1.3");
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const std::string url = "https://127.0.0.1:" + std::to_string((*nginx)->Port()) + "/big.txt";
    ca::ResetCertificate();
    // Unknown issuer first; then pinned; then trusted through the pool.
    Fetched f = Fetch(url);
    ASSERT_TRUE(f.err);
    EXPECT_NE(f.err.Message().find("x509: certificate signed by unknown authority"), std::string::npos)
        << f.err.Message();
    const std::string pin = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(pki->certPem).at(0));
    ca::Option pinned;
    pinned.Fingerprint = pin;
    // The pool still lacks the issuer here, so this success rests on the fingerprint passed with
    // the request.
    f = Fetch(url, "GET", {}, std::nullopt, {WithCAOption(pinned)});
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.body, site.big);
    ASSERT_FALSE(ca::AddCertificate(pki->caPem));
    SetUA("zv-test-agent");
    // A caller's agent, even under a lower-case name, must win over the process-wide one; the next
    // fetch gives none and falls back to it. Both are then looked up in the server's access log.
    f = Fetch(url, "GET", {{"user-agent", {"caller-agent"}}});
    ASSERT_FALSE(f.err) << f.err.Message();
    f = Fetch(url);
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.body, site.big);
    SetUA("");
    ca::ResetCertificate();
    std::ifstream log((*nginx)->AccessLog());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ua=caller-agent"), std::string::npos) << text;
    EXPECT_NE(text.find("ua=zv-test-agent"), std::string::npos) << text;
}

TEST(HttpRequest, SendsHeadersAuthorizationAndUserAgentAsGiven) {
    ScriptedServer server([](size_t, const std::string&) { return Ok(); });
    SetUA("process-agent");
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    // A User-Agent with no values, or with an empty first value, counts as not given: the
    // process-wide agent goes out and the second value "y" is ignored. User information in the URL
    // becomes a Basic Authorization header.
    const struct {
        std::string url;
        Header header;
        std::string wantUA, wantAuth;
    } cases[] = {
        {"http://" + hostPort + "/a", {{"user-agent", {"x"}}}, "x", "<none>"},
        {"http://" + hostPort + "/b", {{"User-Agent", {}}}, "process-agent", "<none>"},
        {"http://" + hostPort + "/c", {{"User-Agent", {"", "y"}}}, "process-agent", "<none>"},
        // user:pass and a user alone (an empty password).
        {"http://alice:s%3Acret@" + hostPort + "/d", {}, "process-agent", "Basic YWxpY2U6czpjcmV0"},
        {"http://bob@" + hostPort + "/e", {}, "process-agent", "Basic Ym9iOg=="},
    };
    for (const auto& c : cases) {
        Fetched f = Fetch(c.url, "post", c.header, std::string("payload"));
        ASSERT_FALSE(f.err) << c.url << ": " << f.err.Message();
        EXPECT_EQ(f.body, "ok");
    }
    SetUA("");
    auto requests = server.Requests();
    // Asserted and not just expected, because the loop below uses the request's index to reach
    // into cases.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].substr(0, 5), "POST ") << requests[i];
        EXPECT_EQ(HeaderLine(requests[i], "User-Agent"), cases[i].wantUA) << requests[i];
        EXPECT_EQ(HeaderLine(requests[i], "Authorization"), cases[i].wantAuth) << requests[i];
        EXPECT_EQ(requests[i].substr(requests[i].size() - 7), "payload");
    }
    // With no process-wide agent and none given, no User-Agent goes out at all.
    Fetched f = Fetch(server.Url("/f"), "GET", {{"x-custom-thing", {"1", "2"}}});
    ASSERT_FALSE(f.err) << f.err.Message();
    std::string last = server.Requests().back();
    EXPECT_EQ(HeaderLine(last, "User-Agent"), "<none>");
    // Two values under one name go out as two lines, in the order given.
    EXPECT_NE(last.find("X-Custom-Thing: 1\r\nX-Custom-Thing: 2\r\n"), std::string::npos) << last;
}

TEST(HttpRequest, RefusesLineBreaksAndNulInWhatItWrites) {
    ScriptedServer server([](size_t, const std::string&) { return Ok(); });
    const std::string base = server.Url("/a");
    using namespace std::string_literals;
    // want is only the start of the message, since a parse error goes on with its reason. Texts
    // with a zero byte need the s suffix: as plain C strings they would end at that byte.
    const struct {
        std::string url;
        Header header;
        std::string want;
    } cases[] = {
        {base + "\r\nX-Injected: 1", {}, "parse " + gofmt::Quote(base + "\r\nX-Injected: 1")},
        {base + "\nX-Injected: 1", {}, "parse " + gofmt::Quote(base + "\nX-Injected: 1")},
        {base + "\0b"s, {}, "parse " + gofmt::Quote(base + "\0b"s)},
        {"http://127.0.0.1\r\nX: 1/", {}, "parse " + gofmt::Quote("http://127.0.0.1\r\nX: 1/")},
        {base,
         {{"X-Value", {"ok", "a\r\nX-Injected: 1"}}},
         "net/http: invalid header field value for \"X-Value\""},
        {base, {{"X-Value", {"a\rb"}}}, "net/http: invalid header field value for \"X-Value\""},
        {base, {{"X-Value", {"a\0b"s}}}, "net/http: invalid header field value for \"X-Value\""},
        {base, {{"User-Agent", {"agent\n"}}}, "net/http: invalid header field value for \"User-Agent\""},
        {base,
         {{"X-Name\r\nX-Injected", {"1"}}},
         "net/http: invalid header field name \"X-Name\\r\\nX-Injected\""},
        {base, {{"X\0Name"s, {"1"}}}, "net/http: invalid header field name \"X\\x00Name\""},
    };
    for (const auto& c : cases) {
        Fetched f = Fetch(c.url, "GET", c.header);
        ASSERT_TRUE(f.err) << gofmt::Quote(c.url);
        EXPECT_TRUE(f.err.Message().starts_with(c.want)) << f.err.Message();
    }
    // None of them reached the server; a clean request does.
    ASSERT_FALSE(Fetch(base, "GET", {{"X-Value", {"a\tb"}}}).err);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(HeaderLine(requests[0], "X-Value"), "a\tb");
}

TEST(HttpRequest, FollowsRedirectsAndBoundsThem) {
    std::string target;
    ScriptedServer server([&](size_t index, const std::string&) -> std::string {
        // Requests 0, 1 and 2 are sent on to /hop0, /hop1 and /hop2, and request 3, for /hop2,
        // gets the 200: four requests for the first fetch. From index 4 on each answer redirects
        // to /again, a loop that only the client's limit can end.
        if (index < 3)
            return "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(index) +
                   "\r\nContent-Length: 0\r\n\r\n";
        if (index == 3) return Ok("arrived");
        return "HTTP/1.1 301 Moved\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
    });
    Fetched f = Fetch(server.Url("/start"), "POST", {}, std::string("body"));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.body, "arrived");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // A 302 turns the request into a GET without the body.
    EXPECT_EQ(requests[3].substr(0, 14), "GET /hop2 HTTP");
    f = Fetch(server.Url("/loop"));
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.err.Message(), "stopped after 10 redirects");
    // The second fetch adds its first request and the 10 redirects it follows, 11 in all; the
    // redirect in the eleventh answer is the one refused.
    EXPECT_EQ(server.Requests().size(), 4u + 11u);
}

TEST(HttpRequest, BadResponsesEndWithAnError) {
    const struct {
        const char* name;
        std::string reply;
        // The line runs at the end of the header: a fault before it fails HttpRequest itself, a
        // later one shows up in Body->Read.
        bool requestFails;  // else the body read fails
    } cases[] = {
        {"garbage", "\x16\x03\x01 this is no HTTP at all\r\n\r\n", true},
        {"closed before any answer", "", true},
        {"cut header", "HTTP/1.1 200 OK\r\nContent-Len", true},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", false},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
    };
    for (const auto& c : cases) {
        ScriptedServer server([&](size_t, const std::string&) { return c.reply; });
        Fetched f = Fetch(server.Url("/"));
        if (c.requestFails) {
            EXPECT_TRUE(f.err) << c.name;
        } else {
            ASSERT_FALSE(f.err) << c.name << ": " << f.err.Message();
            EXPECT_TRUE(f.bodyErr) << c.name;
            // "cut body" announces 100 bytes and delivers 10. If that ended in ErrEOF, a caller
            // would take a truncated download for a whole one.
            EXPECT_FALSE(errors::Is(f.bodyErr, errors::ErrEOF)) << c.name << ": " << f.bodyErr.Message();
        }
    }
    EXPECT_TRUE(Fetch("ftp://127.0.0.1/x").err);
    // Comparing the whole message makes sure the bad method itself is reported and not some error
    // from dialling.
    EXPECT_EQ(Fetch("http://127.0.0.1/", "GE T").err.Message(), "net/http: invalid method \"GE T\"");
    EXPECT_EQ(Fetch("no scheme").err.Message(), "parse \"no scheme\": missing protocol scheme");
}

TEST(HttpRequest, TheCallersContextEndsAStalledRequest) {
    // A server that accepts and never answers.
    auto ln = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln);
    const uint16_t port = (*ln)->Addr()->AddrPort()->Port();
    Fetched f = runtime::RunSync([&]() -> Task<Fetched> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        // The listener and the cancel function are parameters and not captures: the lambda object
        // is a temporary that is gone after this statement, while the spawned coroutine still runs
        // and keeps its parameters in its frame.
        runtime::Spawn([](net::ListenerPtr l, runtime::CancelFunc stop) -> Task<void> {
            auto c = co_await l->Accept();
            // Cancelling only after the accept makes sure the connection exists, so the
            // cancellation meets a request in progress and not one that never started.
            stop();  // the request is on its way; the server keeps quiet
            (void)c;
        }((*ln), cancel));
        co_return co_await FetchTask(ctx, "http://127.0.0.1:" + std::to_string(port) + "/", "GET", {},
                                     std::nullopt, {});
    });
    (*ln)->Close();
    ASSERT_TRUE(f.err);
    EXPECT_TRUE(errors::Is(f.err, runtime::ErrCanceled)) << f.err.Message();
}

TEST(HttpRequest, TheCallersContextEndsABodyInFlight) {
    auto ln = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln);
    const uint16_t port = (*ln)->Addr()->AddrPort()->Port();
    // Half of the announced body, then silence until the client goes.
    runtime::SpawnOn(runtime::LoopAt(0), [](net::ListenerPtr l) -> Task<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        uint8_t buf[4096];
        (void)co_await (*c)->Read(buf);
        // 12 bytes follow a header that announces 100, so a client that has read them must wait
        // for 88 more, and only its context can end that wait.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfifty bytes?";
        (void)co_await (*c)->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
        // Keeps the connection open until the client goes. Returning early would release it, and
        // the client could then see a closed connection instead of the cancellation.
        for (;;) {
            const net::IoResult r = co_await (*c)->Read(buf);
            if (r.err) break;
        }
    }(*ln));
    Error end = runtime::RunSync([&]() -> Task<Error> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        auto resp = co_await HttpRequest(ctx, "http://127.0.0.1:" + std::to_string(port) + "/", "GET", {},
                                         std::nullopt);
        // The ASSERT macros use a plain return, which a coroutine may not contain, so the check is
        // an EXPECT followed by co_return. The empty Error returned then fails the ErrCanceled
        // check at the end.
        EXPECT_TRUE(resp) << resp.Err().Message();
        if (!resp) co_return Error();
        uint8_t buf[64];
        net::IoResult first = co_await (*resp)->Body->Read(buf);
        EXPECT_GT(first.n, 0u);
        // The response is already in the caller's hands, yet its context must still govern the
        // body: the next read has to report the cancellation.
        cancel();
        net::IoResult r = co_await (*resp)->Body->Read(buf);
        (*resp)->Body->Close();
        co_return r.err;
    });
    (*ln)->Close();
    EXPECT_TRUE(errors::Is(end, runtime::ErrCanceled)) << end.Message();
}

// Dials the destination the metadata names and relays: the shortest tunnel there is.
class DirectTunnel final : public constant::Tunnel {
  public:
    // Runs on a runtime loop while the test thread reads seen later, hence the lock. When the dial
    // fails, conn is closed so that the client's side ends instead of waiting for an answer.
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override {
        {
            std::lock_guard lock(mu);
            seen.push_back(metadata);
        }
        auto up = co_await net::DialTCP(runtime::Context::Background(), metadata->AddrPort());
        if (!up) {
            conn->Close();
            co_return;
        }
        co_await net::Relay(conn, *up);
    }
    void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
    constant::NatTable& NatTable() override { std::abort(); }
    std::mutex mu;  // guards seen
    std::vector<constant::MetadataPtr> seen;
};

TEST(HttpRequest, GoesThroughTheTunnelOnceItRuns) {
    Site& site = SharedSite();
    auto nginx = Nginx::Start(site.root->Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto tunnel = std::make_shared<DirectTunnel>();
    inner::SetTunnel(tunnel);
    Fetched f = Fetch((*nginx)->Url("/index.html"), "GET", {}, std::nullopt, {WithSpecialProxy("chosen")});
    // The tunnel is taken out before the first assertion, since a failed ASSERT leaves the test at
    // once and later tests would still go through it.
    inner::SetTunnel(nullptr);
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.body, "hello from nginx\n");
    std::lock_guard lock(tunnel->mu);
    // One entry shows that the request took the tunnel and was not dialled directly by the client.
    // DirectTunnel ignores the proxy name; the test only checks that the option reached the
    // metadata.
    ASSERT_EQ(tunnel->seen.size(), 1u);
    EXPECT_EQ(tunnel->seen[0]->Type, constant::Type::Inner);
    EXPECT_EQ(tunnel->seen[0]->SpecialProxy, "chosen");
    EXPECT_EQ(tunnel->seen[0]->DstPort, (*nginx)->Port());
}

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
    // "bad key" contains a space, which no token may have, so it comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"user-agent", "User-Agent"}, {"CONTENT-TYPE", "Content-Type"},
        {"x-a-b", "X-A-B"},           {"etag", "Etag"},
        {"bad key", "bad key"},       {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace core::http
