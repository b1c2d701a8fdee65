// The security wrapper's choice of layer and its failures: against openssl s_server for the
// standard and imitating clients, and against a silent peer for what must not be sent.

#include "core/engine/transport/vmess/tls.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::vmess {
namespace {

using runtime::RunSync;

// What a peer that never answers received once the client gave up.
std::string ReceivedBy(net::Conn& server) {
    std::string got;
    RunSync([&]() -> runtime::Task<void> {
        uint8_t b[4096];
        for (;;) {
            net::IoResult r = co_await server.Read(b);
            got.append(reinterpret_cast<char*>(b), r.n);
            if (r.err) co_return;
        }
    });
    return got;
}

// A record with only the given fields set.
TLSConfig With(const std::function<void(TLSConfig&)>& set) {
    TLSConfig c;
    set(c);
    return c;
}

runtime::Task<Result<std::vector<uint8_t>>> NoECH(runtime::ContextPtr, std::string) {
    co_return errors::New("no such record");
}

TEST(StreamTLSConn, RefusalsSendNothing) {
    auto ech = std::make_shared<ech::Config>();
    ech->GetEncryptedClientHelloConfigList = &NoECH;
    auto reality = std::make_shared<const tls::RealityConfig>();
    struct Case {
        const char* name;
        TLSConfig cfg;
        std::string want;
    };
    const Case cases[] = {
        {"ShadowTLS wins over REALITY", With([&](TLSConfig& c) {
             c.Host = "a.test";
             c.ClientFingerprint = "chrome";
             c.ShadowTLS = std::make_shared<const outbound::ShadowTLSConfig>(outbound::ShadowTLSConfig{"pw", 4});
             c.Reality = reality;
         }),
         "shadow-tls: unknown protocol version: 4"},
        {"Restls", With([](TLSConfig& c) { c.Restls = std::make_shared<const outbound::RestlsConfig>(); }),
         "restls: the Restls protocol is not available in this build"},
        {"Restls with a bad pin", With([](TLSConfig& c) {
             c.Restls = std::make_shared<const outbound::RestlsConfig>();
             c.FingerPrint = std::string(62, 'a');
         }),
         "fingerprint string length error,need sha256 fingerprint"},
        {"REALITY without a fingerprint", With([&](TLSConfig& c) { c.Reality = reality; }),
         ErrRealityNeedsFingerprint.Message()},
        {"REALITY with none", With([&](TLSConfig& c) {
             c.ClientFingerprint = "none";
             c.Reality = reality;
         }),
         ErrRealityNeedsFingerprint.Message()},
        {"REALITY with an unknown name", With([&](TLSConfig& c) {
             c.ClientFingerprint = "netscape";
             c.Reality = reality;
         }),
         ErrRealityNeedsFingerprint.Message()},
        {"ECH source failing", With([&](TLSConfig& c) {
             c.Host = "a.test";
             c.ECH = ech;
         }),
         "resolve ECH config error: no such record"},
        {"bad pin", With([](TLSConfig& c) { c.FingerPrint = "zz"; }), ""},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        Error err;
        RunSync([&]() -> runtime::Task<void> {
            Result<net::ConnPtr> r = co_await StreamTLSConn(runtime::Context::Background(), p.client, c.cfg);
            EXPECT_FALSE(r) << c.name;
            if (!r) err = r.Err();
        });
        if (c.want.empty()) {
            EXPECT_NE(err.Message().find("fingerprint string decode error"), std::string::npos)
                << err.Message();
        } else {
            EXPECT_EQ(err.Message(), c.want) << c.name;
        }
        (void)p.client->Close();
        EXPECT_EQ(ReceivedBy(*p.server), "") << c.name;
    }
}

// The ALPN list ShadowTLS's hello offers: "h2" and "http/1.1" when the record has none, none
// when it has an empty one.
TEST(StreamTLSConn, ShadowTLSOffersDefaultProtocols) {
    for (bool empty : {false, true}) {
        tests::ConnPair p = tests::ConnectPair();
        TLSConfig cfg;
        cfg.Host = "a.test";
        cfg.SkipCertVerify = true;
        cfg.ShadowTLS = std::make_shared<const outbound::ShadowTLSConfig>(outbound::ShadowTLSConfig{"pw", 3});
        if (empty) cfg.NextProtos.emplace();
        std::vector<std::string> offered;
        RunSync([&]() -> runtime::Task<void> {
            auto peer = [](net::ConnPtr server, std::vector<std::string>* out) -> runtime::Task<void> {
                std::vector<uint8_t> h(5);
                (void)co_await net::ReadFull(*server, h);
                std::vector<uint8_t> body(size_t{h[3]} << 8 | h[4]);
                (void)co_await net::ReadFull(*server, body);
                auto hello = tls::ParseClientHello(body);
                if (hello) *out = hello->AlpnProtocols;
                (void)server->Close();
            };
            runtime::Spawn(peer(p.server, &offered));
            Result<net::ConnPtr> r = co_await StreamTLSConn(runtime::Context::Background(), p.client, cfg);
            EXPECT_FALSE(r);
        });
        const std::vector<std::string> want = empty ? std::vector<std::string>{} : std::vector<std::string>{"h2", "http/1.1"};
        EXPECT_EQ(offered, want);
        (void)p.client->Close();
    }
}

TEST(StreamTLSConn, PinDecidesAndContextEndsTheHandshake) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:a.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    tests::support::TempDir root;
    auto server = tests::support::NginxTLS::Start(root.Path(), *pki, "TLSv1.2 TLSv1.3");
    ASSERT_TRUE(server) << server.Err().Message();
    const std::string pin = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(pki->certPem).at(0));
    const std::string otherPin(64, 'a');
    struct Case {
        const char* name;
        TLSConfig cfg;
        bool ok;
    };
    // The name does not match the certificate and its CA is not trusted: only the pin can pass it.
    const Case cases[] = {
        {"standard, pinned", With([&](TLSConfig& c) {
             c.Host = "other.test";
             c.FingerPrint = pin;
         }),
         true},
        {"imitating, pinned", With([&](TLSConfig& c) {
             c.Host = "other.test";
             c.FingerPrint = pin;
             c.ClientFingerprint = "chrome";
         }),
         true},
        {"standard, wrong pin", With([&](TLSConfig& c) {
             c.Host = "other.test";
             c.FingerPrint = otherPin;
         }),
         false},
        {"standard, unpinned", With([](TLSConfig& c) { c.Host = "a.test"; }), false},
        {"skipped, no ALPN", With([](TLSConfig& c) {
             c.Host = "other.test";
             c.SkipCertVerify = true;
             c.NextProtos = std::vector<std::string>{};
         }),
         true},
    };
    for (const Case& c : cases) {
        RunSync([&]() -> runtime::Task<void> {
            auto raw =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback((*server)->Port()));
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            Result<net::ConnPtr> r = co_await StreamTLSConn(runtime::Context::Background(), *raw, c.cfg);
            EXPECT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.Err().Message());
            (void)(r ? *r : *raw)->Close();
        });
    }
    // A peer that takes the hello and never answers: ending the context ends the call.
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        runtime::Spawn([](net::ConnPtr server, runtime::CancelFunc cancel) -> runtime::Task<void> {
            uint8_t b[1];
            (void)co_await server->Read(b);
            cancel();
        }(p.server, cancel));
        Result<net::ConnPtr> r =
            co_await StreamTLSConn(ctx, p.client, With([](TLSConfig& c) { c.Host = "a.test"; }));
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_TRUE(errors::Is(r.Err(), runtime::ErrCanceled)) << r.Err().Message();
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
}

}  // namespace
}  // namespace core::vmess
