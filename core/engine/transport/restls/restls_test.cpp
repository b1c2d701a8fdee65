// The Restls layer over a stand-in handshake: the configuration's rules, the Chrome default, pins,
// and a copy per connection; without a stand-in a dial fails naming Restls.

#include "core/engine/transport/restls/restls.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::restls {
namespace {

using runtime::RunSync;

TEST(Restls, ConfigurationRules) {
    auto c = NewRestlsConfig("a.test", "pw", "TLS13", "", "");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->VersionHint, "tls13");
    EXPECT_FALSE(c->ClientHelloID);
    EXPECT_TRUE(c->RootCAs);
    EXPECT_EQ(NewRestlsConfig("a.test", "pw", "tls14", "", "").Err().Message(),
              "invalid version hint: should be either tls12 or tls13");
    auto f = NewRestlsConfig("a.test", "pw", "tls12", "", "firefox");
    ASSERT_TRUE(f && f->ClientHelloID);
    EXPECT_EQ(*f->ClientHelloID, tls::GetFingerprint("firefox").first);

    Config pinned = *c;
    EXPECT_EQ(SetFingerprint(pinned, std::string(62, 'a'), "").Message(),
              "fingerprint string length error,need sha256 fingerprint");
    EXPECT_FALSE(pinned.VerifyConnection);  // unchanged
    auto pki = tests::support::MakeTestPki("ec", {"DNS:a.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    const stdtls::Bytes leaf = stdtls::ParseCertificatesPEM(pki->certPem).at(0);
    std::string pin = ca::CalculateFingerprint(leaf);
    std::string colons;
    for (size_t i = 0; i < pin.size(); i += 2) colons += (i ? ":" : "") + pin.substr(i, 2);
    ASSERT_FALSE(SetFingerprint(pinned, colons, "other.test"));
    EXPECT_TRUE(pinned.InsecureSkipVerify);
    EXPECT_FALSE(pinned.VerifyConnection({leaf}, "a.test"));
    ASSERT_FALSE(SetFingerprint(pinned, std::string(64, 'b'), ""));
    EXPECT_EQ(pinned.VerifyConnection({leaf}, "a.test").Message(), "certificate fingerprints do not match");

    // A name check against the roots: the test's leaf is not from a trusted root.
    Config named = *c;
    SetNameCertVerify(named, "a.test");
    EXPECT_TRUE(named.InsecureSkipVerify);
    EXPECT_TRUE(named.VerifyConnection({leaf}, "a.test"));
}

TEST(Restls, HandshakeOnACopyWithChromeByDefault) {
    std::vector<std::shared_ptr<const Config>> seen;
    SetHandshakeForTesting([&seen](runtime::ContextPtr, net::ConnPtr conn,
                                   std::shared_ptr<const Config> cfg) -> Task<Result<net::ConnPtr>> {
        seen.push_back(cfg);
        co_return conn;
    });
    auto base = std::make_shared<Config>(*NewRestlsConfig("a.test", "pw", "tls13", "", ""));
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        auto a = co_await NewRestls(runtime::Context::Background(), p.client, base);
        auto b = co_await NewRestls(runtime::Context::Background(), p.client, nullptr);
        EXPECT_TRUE(a && b);
        if (a) EXPECT_EQ((*a)->Upstream(), p.client);
    });
    SetHandshakeForTesting(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]->ClientHelloID, tls::HelloChrome_133);
    EXPECT_EQ(seen[1]->ClientHelloID, tls::HelloChrome_133);
    EXPECT_NE(seen[0].get(), base.get());
    EXPECT_FALSE(base->ClientHelloID);  // the shared one is left as it was
    EXPECT_EQ(seen[0]->ServerName, "a.test");

    // This build's handshake: one clear error, the stream left open for the caller.
    RunSync([&]() -> Task<void> {
        auto r = co_await NewRestls(runtime::Context::Background(), p.client, base);
        EXPECT_EQ(r.Err().Message(), "restls: the Restls protocol is not available in this build");
        const std::vector<uint8_t> one(1, 1);
        auto w = co_await p.client->Write(one);
        EXPECT_FALSE(w.err);
    });
    (void)p.client->Close();
    (void)p.server->Close();
}

}  // namespace
}  // namespace core::restls
