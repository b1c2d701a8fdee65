#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/descriptors.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/proxies/proxy_table.h"
#include "tests/support/proxy/proxy_peers.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using testing_support::Meta;
using tests::support::OpenDescriptors;
using tests::support::ProxyUser;

const tests::support::PageOrigin& Origin() { return tests::support::PageOrigin::Shared(); }

std::shared_ptr<Http> MakeHttp(uint16_t port, std::string user = "", std::string pass = "") {
    HttpOption o;
    o.Name = "http-out";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UserName = std::move(user);
    o.Password = std::move(pass);
    Result<std::shared_ptr<Http>> h = NewHttp(std::move(o));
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

struct Fetched {
    std::string body;
    Error err;
    constant::Chain chain;
};

// The origin's page through the adapter, within 10 s.
Fetched FetchPage(const ProxyAdapterPtr& adapter) {
    return RunSync([&]() -> runtime::Task<Fetched> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
        Fetched f;
        Result<constant::ConnPtr> c = co_await adapter->DialContext(ctx, Meta("", "127.0.0.1", Origin().nginx->Port()));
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
    EXPECT_TRUE(ok.body == Origin().page) << "got " << ok.body.size() << " bytes";
    EXPECT_EQ(ok.chain, constant::Chain{"http-out"});
    for (auto [user, pass] : {std::pair{"alice", "wrong"}, std::pair{"", ""}, std::pair{"alice", ""}}) {
        Fetched denied = FetchPage(MakeHttp((*squid)->Port(), user, pass));
        EXPECT_EQ(denied.err.Message(), "HTTP need auth") << user << ":" << pass;
    }
}

TEST_F(ProxyOutbound, HttpThroughOpenProxies) {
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
    tests::ProgramResult pin = tests::RunProgram({tests::support::FindProgram("openssl"), "x509", "-noout", "-fingerprint",
                                                  "-sha256", "-in", (*proxy)->Pki().certPath.string()},
                                                 10s);
    ASSERT_EQ(pin.exitCode, 0) << pin.err;
    const std::string fingerprint = pin.out.substr(pin.out.find('=') + 1, 95);
    struct Case {
        std::string fingerprint, sni, want;  // want empty: the page comes
    };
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
            EXPECT_EQ(f.err.Message().rfind(o.Server + ":" + std::to_string(o.Port) + " connect error: ", 0), 0u)
                << f.err.Message();
            EXPECT_NE(f.err.Message().find(c.want), std::string::npos) << f.err.Message();
        }
    }
}

TEST(ProxyOutboundOptions, TlsOptionErrorsFailConstruction) {
    struct Case {
        std::string fingerprint, certificate, want;
    };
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
    EXPECT_EQ(f.chain, constant::Chain{"socks-out"});
}

TEST_F(ProxyOutbound, Socks5ThroughDanteWithAUser) {
    if (std::string why = tests::support::Dante::Unsupported(true); !why.empty()) GTEST_SKIP() << why;
    auto dante = tests::support::Dante::Start(ProxyUser{"zvsocks", "pa55"});
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    Fetched f = FetchPage(MakeSocks5((*dante)->Port(), "zvsocks", "pa55"));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_TRUE(f.body == Origin().page) << "got " << f.body.size() << " bytes";
    EXPECT_EQ(FetchPage(MakeSocks5((*dante)->Port(), "zvsocks", "nope")).err.Message(),
              "rejected username/password");
    EXPECT_EQ(FetchPage(MakeSocks5((*dante)->Port())).err.Message(), "SOCKS need auth");
}

TEST_F(ProxyOutbound, DnsQueryThroughDantesUdpAssociation) {
    if (std::string why = tests::support::Dante::Unsupported() + tests::dns::Unsupported(); !why.empty())
        GTEST_SKIP() << why;
    auto dnsmasq = tests::dns::Dnsmasq::Start({"--address=/peer.test/10.9.8.7"});
    ASSERT_TRUE(dnsmasq);
    auto dante = tests::support::Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    auto socks = MakeSocks5((*dante)->Port());
    const size_t fds = OpenDescriptors();
    RunSync([&]() -> runtime::Task<void> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
        Result<constant::PacketConnPtr> pc =
            co_await socks->ListenPacketContext(ctx, Meta("", "127.0.0.1", dnsmasq->Port()));
        cancel();
        EXPECT_TRUE(pc.Ok()) << pc.Err().Message();
        if (!pc) co_return;
        EXPECT_EQ((*pc)->Chains(), constant::Chain{"socks-out"});
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
        static const char kQuery[] =
            "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04peer\x04test\x00\x00\x01\x00\x01";
        const std::string query(kQuery, sizeof kQuery - 1);
        const net::AddrPtr to = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(dnsmasq->Port())));
        tests::support::Exchanged got = co_await tests::support::Exchange(**pc, to, query);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.from, to->String());
        EXPECT_EQ(got.data.substr(0, 2), "\x12\x34");
        EXPECT_GE(got.data.size(), query.size() + 16);
        if (got.data.size() >= 4) {
            EXPECT_EQ(got.data.substr(got.data.size() - 4), std::string("\x0a\x09\x08\x07", 4));
        }
        (void)(*pc)->Close();
    }());
    // Both sockets of the association go with it.
    for (int i = 0; i < 100 && OpenDescriptors() > fds; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(ProxyOutbound, DialerProxyCarriesHttpOverSocks5OverDirect) {
    if (std::string why = tests::support::Squid::Unsupported() + tests::support::Dante::Unsupported();
        !why.empty())
        GTEST_SKIP() << why;
    auto squid = tests::support::Squid::Start();
    ASSERT_TRUE(squid.Ok()) << squid.Err().Message();
    auto dante = tests::support::Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    auto table = std::make_shared<tests::support::ProxyTable>();
    table->Put(NewDirect());
    Socks5Option so;
    so.Name = "hop-socks";
    so.Server = "127.0.0.1";
    so.Port = (*dante)->Port();
    so.DialerProxy = "DIRECT";
    so.TunnelForAPI = table;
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
        Result<constant::ConnPtr> c = co_await (*http)->DialContext(ctx, Meta("", "127.0.0.1", Origin().nginx->Port()));
        cancel();
        EXPECT_TRUE(c.Ok()) << c.Err().Message();
        if (!c) co_return;
        std::vector<std::string> hops;
        for (net::ConnPtr n = *c; n; n = n->Upstream()) {
            // A wrapper of a hop's connection (the loopback guard's) reports the same chain.
            if (auto* pc = dynamic_cast<constant::Conn*>(n.get()); pc && (hops.empty() || hops.back() != pc->Chains().front()))
                hops.push_back(pc->Chains().front());
        }
        EXPECT_EQ(hops, (std::vector<std::string>{"hop-http", "hop-socks", "DIRECT"}));
        std::string body = co_await tests::support::HttpGetBody(**c, "/page.bin");
        EXPECT_TRUE(body == Origin().page) << "got " << body.size() << " bytes";
        (void)(*c)->Close();
    }());
}

}  // namespace
}  // namespace core::adapter::outbound
