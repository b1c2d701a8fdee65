/*
 * Checks the HTTP, SOCKS5 and gost relay outbounds end to end. The first half fetches a page from
 * a shared nginx through real proxy programs and skips when one is missing; the second half mostly
 * talks to loopback servers that send scripted bytes, which reaches malformed answers and exact
 * wire contents. Helpers build an adapter from a port, dial through it inside RunSync and hand
 * back plain structs to check. Dial contexts with a timeout are cancelled as soon as the dial
 * returns, so a connection must outlive its context. Descriptor counts cover the whole process and
 * need a warm-up run first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/gost.h"
#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "tests/support/descriptors.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/eventually.h"
#include "tests/support/gost/gost_relay.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/proxies/proxy_table.h"
#include "tests/support/proxy/proxy_peers.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using testing_support::Meta;
using tests::support::OpenDescriptors;
using tests::support::ProxyUser;

// One origin serves every test here. Its nginx pointer is null when the program is not installed,
// so code that reads the port relies on the fixture's skip.
const tests::support::PageOrigin& Origin() { return tests::support::PageOrigin::Shared(); }

std::shared_ptr<Http> MakeHttp(uint16_t port, std::string user = "", std::string pass = "") {
    HttpOption o;
    o.Name = "http-out";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UserName = std::move(user);
    o.Password = std::move(pass);
    Result<std::shared_ptr<Http>> h = NewHttp(std::move(o));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has one to give. A failed construction is recorded and the caller gets null.
    EXPECT_TRUE(h.Ok()) << h.Err().Message();
    return h ? *h : nullptr;
}

std::shared_ptr<Socks5> MakeSocks5(uint16_t port, std::string user = "", std::string pass = "") {
    Socks5Option o;
    o.Name = "socks-out";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UDP = true;
    o.UserName = std::move(user);
    o.Password = std::move(pass);
    Result<std::shared_ptr<Socks5>> s = NewSocks5(std::move(o));
    EXPECT_TRUE(s.Ok()) << s.Err().Message();
    return s ? *s : nullptr;
}

// When err is set, body and chain stay empty: the dial failed and nothing was read.
struct Fetched {
    std::string body;
    Error err;
    constant::Chain chain;
};

// The origin's page through the adapter, within 10 s.
Fetched FetchPage(const ProxyAdapterPtr& adapter) {
    // The lambda is a temporary that lives until RunSync returns, which keeps the captured adapter
    // reference valid for as long as the coroutine runs.
    return RunSync([&]() -> runtime::Task<Fetched> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
        Fetched f;
        Result<constant::ConnPtr> c =
            co_await adapter->DialContext(ctx, Meta("", "127.0.0.1", Origin().nginx->Port()));
        // The 10 s bound the dial alone. Cancelling before the first read also proves that the
        // finished connection no longer depends on the dial's context.
        cancel();
        if (!c) {
            f.err = c.Err();
            co_return f;
        }
        f.chain = (*c)->Chains();
        f.body = co_await tests::support::HttpGetBody(**c, "/page.bin");
        (void)(*c)->Close();
        co_return f;
    }());
}

class ProxyOutbound : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the bodies can use Origin().nginx
    // without a check of their own.
    void SetUp() override {
        if (!Origin().nginx) GTEST_SKIP() << "nginx is not installed";
    }
};

TEST_F(ProxyOutbound, HttpThroughSquidWithBasicAuthentication) {
    if (std::string why = tests::support::Squid::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto squid = tests::support::Squid::Start(ProxyUser{"alice", "s3cret"});
    ASSERT_TRUE(squid.Ok()) << squid.Err().Message();
    Fetched ok = FetchPage(MakeHttp((*squid)->Port(), "alice", "s3cret"));
    ASSERT_FALSE(ok.err) << ok.err.Message();
    // The comparison sits inside EXPECT_TRUE so that a mismatch prints a byte count and not two
    // whole pages.
    EXPECT_TRUE(ok.body == Origin().page) << "got " << ok.body.size() << " bytes";
    EXPECT_EQ(ok.chain, constant::Chain{"http-out"});
    // A wrong password, no credentials and a user without a password must all end in the same
    // error. The last two look alike to squid, since credentials are sent only together with a
    // password.
    for (auto [user, pass] : {std::pair{"alice", "wrong"}, std::pair{"", ""}, std::pair{"alice", ""}}) {
        Fetched denied = FetchPage(MakeHttp((*squid)->Port(), user, pass));
        EXPECT_EQ(denied.err.Message(), "HTTP need auth") << user << ":" << pass;
    }
}

TEST_F(ProxyOutbound, HttpThroughOpenProxies) {
    // The two reasons are joined into one string, which is empty only when both programs can run;
    // otherwise it doubles as the skip message.
    if (std::string why = tests::support::Squid::Unsupported() + tests::support::Tinyproxy::Unsupported();
        !why.empty())
        GTEST_SKIP() << why;
    auto squid = tests::support::Squid::Start();
    ASSERT_TRUE(squid.Ok()) << squid.Err().Message();
    auto tinyproxy = tests::support::Tinyproxy::Start();
    ASSERT_TRUE(tinyproxy.Ok()) << tinyproxy.Err().Message();
    for (uint16_t port : {(*squid)->Port(), (*tinyproxy)->Port()}) {
        Fetched f = FetchPage(MakeHttp(port));
        ASSERT_FALSE(f.err) << port << ": " << f.err.Message();
        EXPECT_TRUE(f.body == Origin().page) << port << ": got " << f.body.size() << " bytes";
    }
}

TEST_F(ProxyOutbound, HttpsProxyWithAPinnedCertificate) {
    if (std::string why = tests::support::TlsSquid::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto proxy = tests::support::TlsSquid::Start(ProxyUser{"bob", "pw"});
    ASSERT_TRUE(proxy.Ok()) << proxy.Err().Message();
    tests::ProgramResult pin =
        tests::RunProgram({tests::support::FindProgram("openssl"), "x509", "-noout", "-fingerprint",
                           "-sha256", "-in", (*proxy)->Pki().certPath.string()},
                          10s);
    ASSERT_EQ(pin.exitCode, 0) << pin.err;
    // openssl prints a label, an equals sign and the digest as colon-separated hex. 32 bytes make
    // 64 digits and 31 colons, 95 characters in all, so the cut drops both the label and the
    // trailing newline.
    const std::string fingerprint = pin.out.substr(pin.out.find('=') + 1, 95);
    struct Case {
        std::string fingerprint, sni, want;  // want empty: the page comes
    };
    // The pin alone has to be enough, with or without an SNI, although the CA is unknown.
    // Sixty-four zeros have the length of a SHA-256 digest, so that row passes construction and
    // fails only when the certificate is compared; the last row has no pin and falls back to
    // ordinary verification.
    const Case cases[] = {
        {fingerprint, "", ""},
        {fingerprint, "proxy.test", ""},
        {std::string(64, '0'), "", "certificate fingerprints do not match"},
        {"", "", "certificate"},  // its CA is trusted nowhere
    };
    for (const Case& c : cases) {
        HttpOption o;
        o.Name = "https-out";
        o.Server = "127.0.0.1";
        o.Port = (*proxy)->Port();
        o.UserName = "bob";
        o.Password = "pw";
        o.TLS = true;
        o.SNI = c.sni;
        o.Fingerprint = c.fingerprint;
        Result<std::shared_ptr<Http>> h = NewHttp(o);
        ASSERT_TRUE(h.Ok()) << h.Err().Message();
        Fetched f = FetchPage(*h);
        if (c.want.empty()) {
            ASSERT_FALSE(f.err) << c.fingerprint << ": " << f.err.Message();
            EXPECT_TRUE(f.body == Origin().page);
        } else {
            ASSERT_TRUE(f.err) << c.fingerprint;
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // prefix is the address that proxyTLS puts before a handshake error; the reason behind
            // it is checked separately below.
            EXPECT_EQ(f.err.Message().rfind(o.Server + ":" + std::to_string(o.Port) + " connect error: ", 0),
                      0u)
                << f.err.Message();
            EXPECT_NE(f.err.Message().find(c.want), std::string::npos) << f.err.Message();
        }
    }
}

// Bad TLS keys must be reported when the adapter is built and not at its first dial. No proxy or
// origin is involved, so this test does without the fixture and its nginx check.
TEST(ProxyOutboundOptions, TlsOptionErrorsFailConstruction) {
    struct Case {
        std::string fingerprint, certificate, want;
    };
    // Each row breaks one key: a word that is no digest, text that is not hex, hex of 2 bytes
    // where 32 are needed, and a certificate path that does not exist. The last row's empty want
    // is found in any message, so for it only the failure and the equality of the two messages
    // count.
    const Case cases[] = {
        {"chrome", "", "`fingerprint` is used for TLS certificate pinning"},
        {"zz", "", "fingerprint string decode error"},
        {"abcd", "", "fingerprint string length error,need sha256 fingerprint"},
        {"", "/nonexistent/cert.pem", ""},
    };
    for (const Case& c : cases) {
        HttpOption h;
        h.Server = "127.0.0.1";
        h.TLS = true;
        h.Fingerprint = c.fingerprint;
        h.Certificate = c.certificate;
        h.PrivateKey = c.certificate;
        Socks5Option s;
        s.Server = "127.0.0.1";
        s.TLS = true;
        s.Fingerprint = c.fingerprint;
        s.Certificate = c.certificate;
        s.PrivateKey = c.certificate;
        Result<std::shared_ptr<Http>> hr = NewHttp(h);
        Result<std::shared_ptr<Socks5>> sr = NewSocks5(s);
        ASSERT_FALSE(hr.Ok()) << c.fingerprint << c.certificate;
        ASSERT_FALSE(sr.Ok()) << c.fingerprint << c.certificate;
        // Both outbounds take the same keys and must explain a bad one in the same words.
        EXPECT_EQ(hr.Err().Message(), sr.Err().Message());
        EXPECT_NE(hr.Err().Message().find(c.want), std::string::npos) << hr.Err().Message();
        // Without TLS the same keys are never looked at.
        h.TLS = false;
        EXPECT_TRUE(NewHttp(h).Ok());
    }
}

TEST_F(ProxyOutbound, Socks5ThroughDante) {
    if (std::string why = tests::support::Dante::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto dante = tests::support::Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    Fetched f = FetchPage(MakeSocks5((*dante)->Port()));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_TRUE(f.body == Origin().page) << "got " << f.body.size() << " bytes";
    // The chain names the adapter that made the connection, here the one name set in MakeSocks5.
    EXPECT_EQ(f.chain, constant::Chain{"socks-out"});
}

TEST_F(ProxyOutbound, Socks5ThroughDanteWithAUser) {
    if (std::string why = tests::support::Dante::Unsupported(true); !why.empty()) GTEST_SKIP() << why;
    auto dante = tests::support::Dante::Start(ProxyUser{"zvsocks", "pa55"});
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    Fetched f = FetchPage(MakeSocks5((*dante)->Port(), "zvsocks", "pa55"));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_TRUE(f.body == Origin().page) << "got " << f.body.size() << " bytes";
    // The two refusals must stay distinguishable: a password the proxy turned down is one error,
    // and a proxy that wants credentials when none are configured is another.
    EXPECT_EQ(FetchPage(MakeSocks5((*dante)->Port(), "zvsocks", "nope")).err.Message(),
              "rejected username/password");
    EXPECT_EQ(FetchPage(MakeSocks5((*dante)->Port())).err.Message(), "SOCKS need auth");
}

TEST_F(ProxyOutbound, Socks5OverTls) {
    if (std::string why = tests::support::TlsDante::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto proxy = tests::support::TlsDante::Start();
    ASSERT_TRUE(proxy.Ok()) << proxy.Err().Message();
    Socks5Option o;
    o.Name = "socks-tls";
    o.Server = "127.0.0.1";
    o.Port = (*proxy)->Port();
    o.TLS = true;
    // The fixture's CA is trusted nowhere.
    Fetched refused = FetchPage(*NewSocks5(o));
    // A certificate failure happens before any SOCKS bytes, so it carries the address prefix of
    // proxyTLS; the port is the one the fixture was given.
    EXPECT_EQ(refused.err.Message().rfind("127.0.0.1:" + std::to_string(o.Port) + " connect error: ", 0), 0u)
        << refused.err.Message();
    // Nothing else changes between the two dials, so the success that follows ties the first
    // refusal to certificate verification.
    o.SkipCertVerify = true;
    Fetched f = FetchPage(*NewSocks5(o));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_TRUE(f.body == Origin().page) << "got " << f.body.size() << " bytes";
}

TEST_F(ProxyOutbound, DnsQueryThroughDantesUdpAssociation) {
    if (std::string why = tests::support::Dante::Unsupported() + tests::dns::Unsupported(); !why.empty())
        GTEST_SKIP() << why;
    // dnsmasq answers this one name itself, so the test needs no outside resolver and knows the
    // address to expect.
    auto dnsmasq = tests::dns::Dnsmasq::Start({"--address=/peer.test/10.9.8.7"});
    ASSERT_TRUE(dnsmasq);
    auto dante = tests::support::Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    auto socks = MakeSocks5((*dante)->Port());
    // The lambda has a name because its captures live in the lambda object and not in the
    // coroutine frame; it has to stay alive through both runs.
    auto associate = [&]() -> runtime::Task<void> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
        Result<constant::PacketConnPtr> pc =
            co_await socks->ListenPacketContext(ctx, Meta("", "127.0.0.1", dnsmasq->Port()));
        cancel();
        // A fatal assertion contains a plain return, which a coroutine does not allow. Hence the
        // pattern used in the coroutines here: EXPECT records the failure and the co_return after
        // it stops the work.
        EXPECT_TRUE(pc.Ok()) << pc.Err().Message();
        if (!pc) co_return;
        EXPECT_EQ((*pc)->Chains(), constant::Chain{"socks-out"});
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
        static const char kQuery[] =
            "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04peer\x04test\x00\x00\x01\x00\x01";
        // The query holds zero bytes, so its length has to come from the array. sizeof also counts
        // the literal's terminator, and the 1 taken off removes it.
        const std::string query(kQuery, sizeof kQuery - 1);
        const net::AddrPtr to =
            net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(dnsmasq->Port())));
        tests::support::Exchanged got = co_await tests::support::Exchange(**pc, to, query);
        EXPECT_EQ(got.err, "");
        // The reply's source has to be the DNS server's address and not that of the proxy's relay
        // socket.
        EXPECT_EQ(got.from, to->String());
        EXPECT_EQ(got.data.substr(0, 2), "\x12\x34");
        EXPECT_GE(got.data.size(), query.size() + 16);
        if (got.data.size() >= 4) {
            EXPECT_EQ(got.data.substr(got.data.size() - 4), std::string("\x0a\x09\x08\x07", 4));
        }
        (void)(*pc)->Close();
    };
    // The first association also starts what the process keeps (the runtime's loops, the
    // resolver); the second must leave the count where it found it.
    RunSync(associate());
    // Taken between the two runs: the first has already paid for what stays open, so anything
    // above this count belongs to the second association.
    const size_t fds = OpenDescriptors();
    RunSync(associate());
    // Both sockets of the association go with it.
    // They close on their loops; a loaded machine can take a while.
    EXPECT_TRUE(tests::Eventually([&] { return OpenDescriptors() <= fds; }));
    // The wait above accepts a count at or below the baseline; this check also rejects one that
    // fell below it, which would mean the baseline included something short-lived.
    EXPECT_EQ(OpenDescriptors(), fds);
}

// Three adapters are stacked: the HTTP one reaches squid through the SOCKS5 one, which reaches
// dante through DIRECT. The bytes therefore run from here to dante, on to squid and then to nginx,
// and each dialer is found by name in the table given to the adapter above it.
TEST_F(ProxyOutbound, DialerProxyCarriesHttpOverSocks5OverDirect) {
    if (std::string why = tests::support::Squid::Unsupported() + tests::support::Dante::Unsupported();
        !why.empty())
        GTEST_SKIP() << why;
    auto squid = tests::support::Squid::Start();
    ASSERT_TRUE(squid.Ok()) << squid.Err().Message();
    auto dante = tests::support::Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    // A table per hop: an adapter in the table it looks itself up in would keep that table alive.
    auto inner = std::make_shared<tests::support::ProxyTable>();
    inner->Put(NewDirect());
    auto table = std::make_shared<tests::support::ProxyTable>();
    Socks5Option so;
    so.Name = "hop-socks";
    so.Server = "127.0.0.1";
    so.Port = (*dante)->Port();
    // DIRECT is looked up in inner, while hop-socks further down is looked up in table. The names
    // have to match the adapters put there.
    so.DialerProxy = "DIRECT";
    so.TunnelForAPI = inner;
    auto socks = NewSocks5(so);
    ASSERT_TRUE(socks.Ok());
    table->Put(*socks);
    HttpOption ho;
    ho.Name = "hop-http";
    ho.Server = "127.0.0.1";
    ho.Port = (*squid)->Port();
    ho.DialerProxy = "hop-socks";
    ho.TunnelForAPI = table;
    auto http = NewHttp(ho);
    ASSERT_TRUE(http.Ok());
    EXPECT_EQ((*http)->ProxyInfo().DialerProxy, "hop-socks");

    // Each hop's connection carries the next one; walking down from the outer one meets them all.
    RunSync([&]() -> runtime::Task<void> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
        Result<constant::ConnPtr> c =
            co_await (*http)->DialContext(ctx, Meta("", "127.0.0.1", Origin().nginx->Port()));
        cancel();
        EXPECT_TRUE(c.Ok()) << c.Err().Message();
        if (!c) co_return;
        std::vector<std::string> hops;
        // Upstream gives the connection beneath the current one and null at the bottom, which ends
        // the walk. Holding each step in a shared pointer keeps it alive while the next is
        // fetched.
        for (net::ConnPtr n = *c; n; n = n->Upstream()) {
            // A wrapper of a hop's connection (the loopback guard's) reports the same chain.
            if (auto* pc = dynamic_cast<constant::Conn*>(n.get());
                pc && (hops.empty() || hops.back() != pc->Chains().front()))
                hops.push_back(pc->Chains().front());
        }
        // Outermost first, the reverse of the order in which the connections were opened.
        EXPECT_EQ(hops, (std::vector<std::string>{"hop-http", "hop-socks", "DIRECT"}));
        std::string body = co_await tests::support::HttpGetBody(**c, "/page.bin");
        EXPECT_TRUE(body == Origin().page) << "got " << body.size() << " bytes";
        (void)(*c)->Close();
    }());
}

}  // namespace
}  // namespace core::adapter::outbound

namespace core::adapter::outbound {
namespace {

using testing_support::Bytes;

// Reads up to the end of a request head (or the end of the stream); what it read.
runtime::Task<std::string> ReadHead(net::Conn& conn) {
    std::string got;
    uint8_t b[1024];
    // The whole buffer is searched again after each read, so an end marker split between two reads
    // is still found.
    while (got.find("\r\n\r\n") == std::string::npos) {
        net::IoResult r = co_await conn.Read(b);
        // The bytes are appended before the error is looked at, because a read can deliver its
        // last data together with the end of the stream.
        got.append(reinterpret_cast<const char*>(b), r.n);
        if (r.err) break;
    }
    co_return got;
}

// Holds the connection until the other side ends it.
runtime::Task<void> Drain(net::Conn& conn) {
    uint8_t b[1024];
    // Reading on keeps the socket open without answering. The client then sees silence and not an
    // end of stream, which the stall cases depend on.
    for (;;) {
        if ((co_await conn.Read(b)).err) break;
    }
}

// A proxy that records the request head and sends a fixed answer, then waits for the end.
struct ScriptedProxy {
    explicit ScriptedProxy(std::string answer)
        : server([this, answer](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
              // The head is stored before the answer goes out. A dial that has seen the answer can
              // therefore call Request at once and find the head there, with no further waiting.
              std::string head = co_await ReadHead(*conn);
              {
                  std::lock_guard lock(mu);
                  request = head;
              }
              (void)co_await conn->Write(Bytes(answer));
              co_await Drain(*conn);
              (void)conn->Close();
          }) {}
    std::string Request() {
        // The handler writes request on a loop's thread while the test reads it from its own, so a
        // copy is returned and the lock does not outlive the call.
        std::lock_guard lock(mu);
        return request;
    }
    std::mutex mu;  // guards request
    std::string request;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the string exist before the server can run its handler and are still there while the
    // server is torn down.
    tests::LoopbackServer server;
};

struct Dialled {
    Error err;
    std::string firstRead;
    std::chrono::steady_clock::duration took{};
};

// A dial of 127.0.0.1:80 through the adapter under a timeout; the first bytes that come through.
Dialled DialThrough(const ProxyAdapterPtr& adapter, std::chrono::milliseconds timeout = 5000ms) {
    return RunSync([&]() -> runtime::Task<Dialled> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), timeout);
        const auto start = std::chrono::steady_clock::now();
        // The destination is a name with no address, and the scripted peers never connect to it.
        // That lets tests check that the name itself reaches the proxy.
        Result<constant::ConnPtr> c = co_await adapter->DialContext(ctx, Meta("origin.test", "", 80));
        cancel();
        Dialled d;
        d.took = std::chrono::steady_clock::now() - start;
        if (!c) {
            d.err = c.Err();
            co_return d;
        }
        uint8_t b[64];
        (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
        // One read with a 200 ms deadline. Its error is ignored: if nothing was sent, r.n is 0 and
        // firstRead stays empty, which is what most rows without tunnelled data expect.
        net::IoResult r = co_await (*c)->Read(b);
        d.firstRead.assign(reinterpret_cast<const char*>(b), r.n);
        (void)(*c)->Close();
        co_return d;
    }());
}

std::shared_ptr<Http> ScriptedHttp(ScriptedProxy& proxy, std::string user, std::string pass,
                                   std::map<std::string, std::string> headers) {
    // Only the port is taken from the proxy, so the adapter does not keep it alive; the caller has
    // to hold it for as long as it dials.
    HttpOption o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = proxy.server.Port();
    o.UserName = std::move(user);
    o.Password = std::move(pass);
    o.Headers = std::move(headers);
    return *NewHttp(std::move(o));
}

// Checks the CONNECT request as it appears on the wire. Parts that begin with a line break are
// tied to the start of a header line, so a match in the middle of a value does not count.
TEST(HttpOutbound, ConnectRequest) {
    struct Case {
        std::string user, pass;
        std::map<std::string, std::string> headers;
        std::vector<std::string> want, unwanted;  // parts of the request
    };
    // In the second row alice:s3cret becomes YWxpY2U6czNjcmV0 in Basic form and replaces the
    // header the user supplied, while Host and User-Agent are taken from the user. In the last row
    // the CR and the LF each turn into a space, so the value "a\r\nX-Injected: 1" leaves as "a
    // X-Injected: 1" on a single line.
    const Case cases[] = {
        {"",
         "",
         {},
         {"CONNECT origin.test:80 HTTP/1.1\r\n", "\r\nHost: origin.test:80\r\n",
          "\r\nProxy-Connection: Keep-Alive\r\n", "\r\nUser-Agent: "},
         {"Proxy-Authorization"}},
        {"alice",
         "s3cret",
         {{"Host", "front.test"}, {"User-Agent", "agent/2"}, {"Proxy-Authorization", "x"}},
         {"\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n", "\r\nHost: front.test\r\n",
          "\r\nUser-Agent: agent/2\r\n"},
         {"Proxy-Authorization: x", "origin.test:80\r\nHost"}},
        // Credentials go only with a password as well; a header of that name stays then.
        {"alice",
         "",
         {{"Proxy-Authorization", "Bearer t"}},
         {"\r\nProxy-Authorization: Bearer t\r\n"},
         {"Basic"}},
        // A value cannot start a line of its own.
        {"", "", {{"X-A", "a\r\nX-Injected: 1"}}, {"\r\nX-A: a  X-Injected: 1\r\n"}, {"\nX-Injected"}},
    };
    for (const Case& c : cases) {
        // A new proxy for each row, so that Request cannot return the head of an earlier one.
        ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
        Dialled d = DialThrough(ScriptedHttp(proxy, c.user, c.pass, c.headers));
        EXPECT_FALSE(d.err) << d.err.Message();
        const std::string request = proxy.Request();
        // ReadHead returns whatever arrived with the end marker, so a blank line at the very end
        // also shows that no bytes were sent ahead of the proxy's answer.
        EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
        for (const std::string& part : c.want) EXPECT_NE(request.find(part), std::string::npos) << request;
        for (const std::string& part : c.unwanted)
            EXPECT_EQ(request.find(part), std::string::npos) << request;
    }
}

TEST(HttpOutbound, ConnectAnswers) {
    struct Case {
        std::string answer, err, firstRead;
    };
    // Of these statuses only 200 opens the tunnel; 204 is refused although it is also a success
    // code. Lines that end in a bare LF and an HTTP/1.0 answer are accepted.
    const Case cases[] = {
        // Tunnelled bytes that come with the head are the stream's first.
        {"HTTP/1.1 200 Connection established\r\n\r\nearly bytes", "", "early bytes"},
        {"HTTP/1.0 200 OK\nVia: x\n\n", "", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth", ""},
        {"HTTP/1.1 502 Bad Gateway\r\nServer: p\r\n\r\n", "502 Bad Gateway", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204", ""},
        {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "can not connect remote err code: 302", ""},
        {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy", ""},
    };
    for (const Case& c : cases) {
        ScriptedProxy proxy(c.answer);
        Dialled d = DialThrough(ScriptedHttp(proxy, "", "", {}));
        EXPECT_EQ(d.err ? d.err.Message() : "", c.err) << c.answer;
        // For the first row this shows that bytes read along with the head are kept for the stream
        // and not dropped with the parser's buffer.
        EXPECT_EQ(d.firstRead, c.firstRead) << c.answer;
    }
}

// A host or a header name that would change the shape of the request is an error, unlike a header
// value, whose line breaks are replaced. A space in the host counts too, because it would end the
// target inside the request line.
TEST(HttpOutbound, RefusesRequestsThatWouldBreakTheirLines) {
    struct Case {
        std::string host;
        std::map<std::string, std::string> headers;
        std::string err;
    };
    const Case cases[] = {
        {"origin.test\r\nX-Injected: 1", {}, "http: invalid Host header"},
        {"origin.test HTTP/1.0", {}, "http: invalid Host header"},
        {"origin.test", {{"X-A\r\nX-Injected", "1"}}, "invalid header field name \"X-A\\r\\nX-Injected\""},
        {"origin.test", {{"X-A: b", "1"}}, "invalid header field name \"X-A: b\""},
        {"origin.test", {{"", "1"}}, "invalid header field name \"\""},
    };
    for (const Case& c : cases) {
        ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
        auto h = ScriptedHttp(proxy, "", "", c.headers);
        Error err = RunSync([&]() -> runtime::Task<Error> {
            Result<constant::ConnPtr> conn =
                co_await h->DialContext(runtime::Context::Background(), Meta(c.host, "", 80));
            if (conn) (void)(*conn)->Close();
            // A dial that unexpectedly succeeds gives an empty error, which then differs from the
            // row's text and fails the comparison below.
            co_return conn ? Error() : conn.Err();
        }());
        EXPECT_EQ(err ? err.Message() : "", c.err) << c.host;
        // The refusal must come before a single byte is written, so the proxy has no head to show.
        EXPECT_EQ(proxy.Request(), "") << c.host;
    }
}

// Misbehaving proxies: each dial ends with a clear error within its timeout, and every descriptor
// the dial took is closed again.
TEST(ProxyOutboundBadPeers, FailWithinTheTimeoutAndLeakNothing) {
    // 1 MiB is 1048576 bytes, sixteen times the 65536 allowed for a response head, and it contains
    // no line end. A client that kept reading until the line was complete would take in all of it.
    const std::string huge(1 << 20, 'a');
    struct Case {
        std::string name;
        bool socks;
        std::string answer;  // sent once the first bytes came
        bool hangUp;         // close right after the answer
        std::string err;
    };
    // The error texts are compared whole. A close after part of an answer is an unexpected EOF,
    // while a close before any byte is a plain EOF; for SOCKS the single byte 05 is half of the
    // two-byte method reply. The SOCKS garbage row fails on its first byte, since H is not version
    // 5.
    const Case cases[] = {
        {"http closes mid-handshake", false, "HTTP/1.1 200 OK\r\n", true, "unexpected EOF"},
        {"http closes at once", false, "", true, "EOF"},
        {"http garbage", false, "garbage\r\n", false, "malformed HTTP response \"garbage\""},
        {"http bad status code", false, "HTTP/1.1 2x0 OK\r\n\r\n", false,
         "malformed HTTP status code \"2x0\""},
        {"http bad header", false, "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false,
         "malformed MIME header line: no colon"},
        {"http 1 MiB status line", false, "HTTP/1.1 200 " + huge, false,
         "http: proxy response head exceeded 65536 bytes"},
        {"http 1 MiB header", false, "HTTP/1.1 200 OK\r\nX-Big: " + huge, false,
         "http: proxy response head exceeded 65536 bytes"},
        {"http stalls", false, "", false, "context deadline exceeded"},
        {"socks closes mid-handshake", true, "\x05", true, "unexpected EOF"},
        {"socks garbage", true, "HTTP/1.1 400 Bad Request\r\n\r\n", false, "SOCKS version error"},
        {"socks stalls", true, "", false, "context deadline exceeded"},
    };
    // One server for every case, so that only the dials come and go between the counts.
    std::atomic<const Case*> current{nullptr};
    tests::LoopbackServer server(
        [&current](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
            // The row is picked up when a connection arrives, so current has to be set before the
            // first dial. It is atomic because the test's thread stores it while a loop's thread
            // loads it.
            const Case& c = *current.load();
            // The client's first bytes are read before any close: closing a TCP socket with unread
            // input can reset the connection, and the client could then see a reset where the row
            // expects an EOF.
            uint8_t b[1024];
            (void)co_await conn->Read(b);
            if (!c.answer.empty()) (void)co_await conn->Write(Bytes(c.answer));
            // Without hangUp the server stays until the client leaves, so the dial's error has to
            // come from parsing the answer or from the deadline.
            if (!c.hangUp) co_await Drain(*conn);
            (void)conn->Close();
        });
    // A loop's first socket makes what lives as long as the process (its poller), and which loop
    // a connection lands on is not fixed: the first pass over the cases brings every loop up, the
    // second counts.
    current = &cases[0];
    // One dial more than there are loops: with 4 loops it makes 5. The results are dropped, since
    // these dials only create what stays open.
    for (size_t i = 0; i <= runtime::LoopCount(); ++i) (void)DialThrough(MakeHttp(server.Port()));
    for (int pass = 0; pass < 2; ++pass)
        for (const Case& c : cases) {
            current = &c;
            // Counted before the adapter exists and again after it is reset, so anything the
            // adapter itself holds open is part of the check.
            const size_t fds = OpenDescriptors();
            ProxyAdapterPtr adapter;
            if (c.socks) {
                adapter = MakeSocks5(server.Port());
            } else {
                adapter = MakeHttp(server.Port());
            }
            // Only a stall waits for the timeout; the others end with the answer, which a loaded
            // machine may take a while to deliver.
            const bool stalls = c.err == "context deadline exceeded";
            Dialled d = DialThrough(adapter, stalls ? 500ms : 30s);
            ASSERT_TRUE(d.err) << c.name;
            EXPECT_EQ(d.err.Message(), c.err) << c.name;
            adapter.reset();
            // The server's side ends on its own loop; a loaded sanitizer run can take a while.
            (void)tests::Eventually([&] { return OpenDescriptors() <= fds; });
            // Both passes check the errors, but a loop that first comes up during pass 0 may still
            // raise the count there, so only pass 1 demands equality.
            if (pass == 1) {
                EXPECT_EQ(OpenDescriptors(), fds) << c.name;
            }
        }
}

// A UDP relay the test drives by hand, on 127.0.0.1.
class HandRelay {
  public:
    HandRelay() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Recv blocks its thread for 5 s at most. If the expected datagram never comes, the relay
        // thread still finishes and the test's join returns.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the system picks a free one; getsockname then
        // reads it back for Port.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~HandRelay() { close(fd_); }
    uint16_t Port() const { return port_; }
    // The next datagram; the sender is remembered for Send.
    std::string Recv() {
        char b[2048];
        socklen_t len = sizeof peer_;
        // len is set anew for each call because recvfrom overwrites it. A timeout or an error
        // comes back as an empty string, which looks the same as an empty datagram.
        ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer_), &len);
        return n < 0 ? std::string() : std::string(b, static_cast<size_t>(n));
    }
    void Send(const std::string& d) {
        // Replies go to the sender of the last datagram received, so Recv has to succeed first;
        // before that the address is all zeros.
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in peer_{};
};

TEST(Socks5Outbound, UdpAssociationThroughARelayOnEveryAddress) {
    HandRelay relay;
    std::atomic<bool> endAssociation{false};
    // Answers UDP ASSOCIATE with 0.0.0.0 and the relay's port, then keeps the control connection
    // until told to end it.
    tests::LoopbackServer proxy([&](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        uint8_t b[64];
        // The greeting is 3 bytes because one method is offered, and the request is 10 because it
        // carries an IPv4 address: 4 bytes of header, 4 of address and 2 of port.
        if ((co_await net::ReadFull(*conn, std::span(b, 3))).err) co_return;
        (void)co_await conn->Write(Bytes(std::string("\x05\x00", 2)));
        if ((co_await net::ReadFull(*conn, std::span(b, 10))).err) co_return;
        // The string lengths are given explicitly, since these messages contain zero bytes that
        // would end a C string early. The client asks with an all-zero address and port.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 10),
                  std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10));
        std::string reply("\x05\x00\x00\x01\0\0\0\0", 8);
        // The port goes out high byte first: 40000 is 0x9c40 and becomes 9c, then 40.
        reply += static_cast<char>(relay.Port() >> 8);
        reply += static_cast<char>(relay.Port() & 0xff);
        (void)co_await conn->Write(Bytes(reply));
        while (!endAssociation) co_await runtime::Sleep(10ms);
        (void)conn->Close();
    });
    auto socks = MakeSocks5(proxy.Port());
    // The relay's calls block, so they run on a thread of their own while RunSync drives the
    // client. The thread uses relay by reference and is joined before the test ends.
    std::thread relayer([&] {
        std::string d = relay.Recv();
        EXPECT_EQ(d, std::string("\0\0\0\x01\x0a\x01\x02\x03\x00\x35query", 15));
        // 17 bytes, with a length byte and the 4 letters of name in place of the address. The
        // literal is split before answer because a is a hex digit and would otherwise be read as
        // part of the \x35 escape.
        relay.Send(
            std::string("\0\0\0\x03\x04name\x00\x35"
                        "answer",
                        17));  // a name is no source
        relay.Send(
            std::string("\0\0\0\x01\x0a\x01\x02\x03\x00\x35"
                        "answer",
                        16));
    });
    RunSync([&]() -> runtime::Task<void> {
        Result<constant::PacketConnPtr> pc =
            co_await socks->ListenPacketContext(runtime::Context::Background(), Meta("", "10.1.2.3", 53));
        EXPECT_TRUE(pc.Ok()) << pc.Err().Message();
        if (!pc) co_return;
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
        const net::AddrPtr to = net::UDPAddr(*netip::ParseAddrPort("10.1.2.3:53"));
        // The count returned is that of the payload, without the 10 bytes of header put in front
        // of it on the wire.
        EXPECT_EQ((co_await (*pc)->WriteTo(Bytes("query"), to)).n, 5u);
        uint8_t b[64];
        net::ReadFromResult r = co_await (*pc)->ReadFrom(b);
        // A datagram with an unusable source costs one failed read and does not end the
        // association: the next read gives the good one.
        EXPECT_EQ(r.err.Message(), "parse udp addr error");
        r = co_await (*pc)->ReadFrom(b);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "answer");
        // The source comes from the header inside the datagram, so the caller sees the destination
        // it wrote to and not the relay on 127.0.0.1.
        EXPECT_EQ(r.addr ? r.addr->String() : "", "10.1.2.3:53");
        // The proxy ending the control connection ends the association.
        endAssociation = true;
        r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r.err);
        // The read must fail because the control connection closed. A timeout would mean that the
        // close went unnoticed until the 5 s deadline; the proxy looks at the flag every 10 ms,
        // long before that.
        EXPECT_FALSE(errors::IsTimeout(r.err)) << r.err.Message();
        (void)(*pc)->Close();
    }());
    relayer.join();
}

// SOCKS5 differs here from the HTTP outbound, which leaves its credentials out when the password
// is empty: a user name alone makes the client offer password authentication and send a password
// of length 0.
TEST(Socks5Outbound, AUserWithoutPasswordStillAuthenticates) {
    std::mutex mu;
    std::string greeting, auth;  // guarded by mu
    tests::LoopbackServer proxy([&](net::ConnPtr conn, tests::LoopbackServer&) -> runtime::Task<void> {
        uint8_t b[64];
        if ((co_await net::ReadFull(*conn, std::span(b, 3))).err) co_return;
        std::string g(reinterpret_cast<char*>(b), 3);
        (void)co_await conn->Write(Bytes(std::string("\x05\x02", 2)));
        if ((co_await net::ReadFull(*conn, std::span(b, 6))).err) co_return;  // 1, 3, "bob", 0
        {
            std::lock_guard lock(mu);
            greeting = g;
            auth.assign(reinterpret_cast<char*>(b), 6);
        }
        (void)co_await conn->Write(Bytes(std::string("\x01\x00", 2)));
        // The CONNECT request is 18 bytes: 3 of header, the address type, the length byte, the 11
        // letters of origin.test and 2 of port. Reading exactly that many shows that the name is
        // sent unresolved.
        if ((co_await net::ReadFull(*conn, std::span(b, 3 + 1 + 1 + 11 + 2))).err) co_return;
        (void)co_await conn->Write(
            Bytes(std::string("\x05\x00\x00\x01\x7f\0\0\x01\x04\x38"
                              "ok",
                              12)));
        co_await Drain(*conn);
        (void)conn->Close();
    });
    Dialled d = DialThrough(MakeSocks5(proxy.Port(), "bob", ""));
    EXPECT_FALSE(d.err) << d.err.Message();
    // The reply and these two bytes leave in one write of 12, of which the reply takes 10. The
    // handshake may consume no more than that, or the stream would lose its beginning.
    EXPECT_EQ(d.firstRead, "ok");
    // The handler runs on another thread, so the captured bytes are read under the same lock it
    // wrote them with.
    std::lock_guard lock(mu);
    EXPECT_EQ(greeting, std::string("\x05\x01\x02", 3));
    EXPECT_EQ(auth, std::string("\x01\x03"
                                "bob"
                                "\x00",
                                6));
}

// What a gost-relay row sets on the client side.
struct GostClient {
    // The defaults describe a plain relay client, so a row states only what differs. Designated
    // initialisers have to follow the order of declaration, which moving a field would break.
    bool forward = false, mux = false, tls = false;
    std::string user, pass, sni;
    bool skipCertVerify = false;
};

std::shared_ptr<GostRelay> MakeGostRelay(uint16_t port, const GostClient& c) {
    GostRelayOption o;
    o.Name = "gost-out";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UDP = true;
    o.Forward = c.forward;
    o.Mux = c.mux;
    o.TLS = c.tls;
    o.SNI = c.sni;
    o.SkipCertVerify = c.skipCertVerify;
    o.Username = c.user;
    o.Password = c.pass;
    Result<std::shared_ptr<GostRelay>> g = NewGostRelay(std::move(o));
    EXPECT_TRUE(g.Ok()) << g.Err().Message();
    return g ? *g : nullptr;
}

// Our relay server, written from the wire format, in front of nginx: each row fetches the page
// byte for byte or fails with the relay's status (or the TLS check's error).
TEST_F(ProxyOutbound, GostRelayToNginx) {
    using Server = tests::support::GostRelayServer;
    // The certificate names relay.test and comes from a CA made for the test, so ordinary
    // verification fails even when the SNI is right.
    Result<tests::support::TestPki> pki = tests::support::MakeTestPki("ec", {"DNS:relay.test"});
    ASSERT_TRUE(pki.Ok()) << pki.Err().Message();
    auto tls = std::make_shared<stdtls::Config>();
    tls->Certificates.push_back(*stdtls::X509KeyPair(pki->certPem, pki->keyPem));
    // This address is the server's own target in the forward rows; in the others the client names
    // the same one in its request, so each successful row ends at the same page.
    const std::string origin = "127.0.0.1:" + std::to_string(Origin().nginx->Port());
    const std::pair<std::string, std::string> alice{"alice", "s3cret"};
    const std::string unauthorized = "gost relay connect failed with status 0x02 (unauthorized)";
    struct Case {
        const char* what;
        Server::Options server;
        GostClient client;
        std::string want;  // a part of the error; empty: the page
    };
    // Client and server options are paired by hand, and a mismatch is the point of the last rows.
    // The unknown CA row differs from the plain tls row only in leaving out skipCertVerify, and
    // both credential failures must give the same status text.
    const Case cases[] = {
        {"plain", {}, {}, ""},
        {"credentials", {.user = alice}, {.user = "alice", .pass = "s3cret"}, ""},
        {"mux with credentials",
         {.user = alice, .mux = true},
         {.mux = true, .user = "alice", .pass = "s3cret"},
         ""},
        {"forward", {.forward = origin}, {.forward = true}, ""},
        {"tls", {.tls = tls}, {.tls = true, .sni = "relay.test", .skipCertVerify = true}, ""},
        {"tls, mux and forward with credentials",
         {.user = alice, .forward = origin, .mux = true, .tls = tls},
         {.forward = true,
          .mux = true,
          .tls = true,
          .user = "alice",
          .pass = "s3cret",
          .skipCertVerify = true},
         ""},
        {"tls from an unknown CA", {.tls = tls}, {.tls = true, .sni = "relay.test"}, "certificate"},
        {"wrong password", {.user = alice}, {.user = "alice", .pass = "nope"}, unauthorized},
        {"no credentials", {.user = alice}, {}, unauthorized},
    };
    for (const Case& c : cases) {
        Server server(c.server);
        Fetched f = FetchPage(MakeGostRelay(server.Port(), c.client));
        if (c.want.empty()) {
            ASSERT_FALSE(f.err) << c.what << ": " << f.err.Message();
            EXPECT_TRUE(f.body == Origin().page) << c.what << ": got " << f.body.size() << " bytes";
            EXPECT_EQ(f.chain, constant::Chain{"gost-out"}) << c.what;
            // Forward mode sends no address; the server has its own target.
            EXPECT_EQ(server.sawAddress.load(), !c.client.forward) << c.what;
        } else {
            // TLS failures and refusals by the relay carry the same address prefix, so a log line
            // names the server in both cases.
            const std::string prefix = "127.0.0.1:" + std::to_string(server.Port()) + " connect error: ";
            EXPECT_EQ(f.err.Message().rfind(prefix, 0), 0u) << c.what << ": " << f.err.Message();
            EXPECT_NE(f.err.Message().find(c.want), std::string::npos) << c.what << ": " << f.err.Message();
        }
    }
    // Checked after the loop, when the adapters and servers of all rows are gone, so a multiplexed
    // session still counted here was left behind by one of them.
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// An association carries datagrams both ways, bound to the destination; an IPv4-mapped
// destination goes to the relay as plain IPv4.
TEST_F(ProxyOutbound, GostRelayUDP) {
    tests::support::UdpEcho echo;
    // The same exchange runs over a connection of its own and over a multiplexed one, with client
    // and server switched together.
    for (bool mux : {false, true}) {
        tests::support::GostRelayServer server({.mux = mux});
        auto relay = MakeGostRelay(server.Port(), {.mux = mux});
        for (const char* ip : {"127.0.0.1", "::ffff:127.0.0.1"}) {
            RunSync([&]() -> runtime::Task<void> {
                auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
                Result<constant::PacketConnPtr> pc =
                    co_await relay->ListenPacketContext(ctx, Meta("", ip, echo.Port()));
                cancel();
                EXPECT_TRUE(pc.Ok()) << ip << ": " << pc.Err().Message();
                if (!pc) co_return;
                EXPECT_EQ((*pc)->Chains(), constant::Chain{"gost-out"});
                (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
                // The address written to is plain IPv4 in both rounds, even when the association
                // was opened for ::ffff:127.0.0.1. The reply's source is compared with it, so the
                // mapped form must not show up there either.
                const net::AddrPtr to =
                    net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(echo.Port())));
                tests::support::Exchanged got = co_await tests::support::Exchange(**pc, to, "datagram one");
                EXPECT_EQ(got.err, "") << ip;
                EXPECT_EQ(got.data, "datagram one") << ip;
                EXPECT_EQ(got.from, to->String()) << ip;
                (void)(*pc)->Close();
            }());
        }
    }
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

}  // namespace
}  // namespace core::adapter::outbound
