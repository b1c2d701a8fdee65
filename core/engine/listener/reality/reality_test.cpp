#include "core/engine/listener/reality/reality.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/fingerprint.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::reality {
namespace {

using tests::support::MakeTestPki;
using tests::support::NginxTLS;

using tests::Loopback;

std::string Raw(const std::string& s) { return base64::Encode(base64::Encoding::kRawURL, s); }

TEST(Build, SettingsAndTheirErrors) {
    std::string key(32, '\x01');
    struct Case {
        std::function<void(Config&)> set;
        std::string err;  // empty: builds
    };
    const Case cases[] = {
        {[](Config&) {}, ""},
        {[&](Config& c) { c.PrivateKey = base64::Encode(base64::Encoding::kURL, key); },
         "decode private key: illegal base64 data at input byte 43"},
        {[](Config& c) { c.PrivateKey = Raw(std::string(31, 'k')); }, "invalid private key"},
        {[](Config& c) {
             c.ShortID = {"ab", ""};
         },
         ""},
        {[](Config& c) { c.ShortID = {"0123456789abcdef0"}; },
         "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length hex string"},
        {[](Config& c) {
             c.ShortID = {"", "0123456789abcdef01"};
         },
         "invalid short_id[1]: 0123456789abcdef01"},
        {[](Config& c) { c.ShortID = {"zz"}; },
         "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.PrivateKey = Raw(key);
        cfg.MaxTimeDifference = 5000000;
        c.set(cfg);
        auto b = Build(cfg, nullptr);
        if (c.err.empty()) {
            ASSERT_TRUE(b) << b.Err().Message();
            EXPECT_EQ(b->RealityConfig()->MaxTimeDiff, std::chrono::seconds(5));
        } else {
            EXPECT_EQ(b.Err().Message(), c.err);
        }
    }
    Config cfg;
    cfg.PrivateKey = Raw(key);
    cfg.ShortID = {"ab", ""};
    auto b = Build(cfg, nullptr);
    ASSERT_TRUE(b);
    const auto& ids = b->RealityConfig()->ShortIds;
    EXPECT_TRUE(ids.count({0xab, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(ids.count({}));
}

TEST(SessionId, PlaintextLayout) {
    auto p = tls::RealitySessionPlaintext(256, {1, 2, 3, 4, 0, 0, 0, 0});
    const std::array<uint8_t, 16> want = {1, 8, 2, 0, 0, 0, 1, 0, 1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(p, want);
    EXPECT_EQ(tls::RealitySessionPlaintext(uint64_t{1} << 32, {})[3], 1);
}

// A REALITY inbound on a free port in front of an echo service, with a local nginx as Dest.
struct Fixture {
    tests::support::TestPki pki;
    tests::support::TempDir root;
    std::unique_ptr<NginxTLS> dest;
    crypto::EcdhKey serverKey;
    net::ListenerPtr listener;
    uint16_t port = 0;

    void Start(std::vector<std::string> shortIds = {"0102"}) {
        auto p = MakeTestPki("ec", {"DNS:dest.test"});
        ASSERT_TRUE(p) << p.Err().Message();
        pki = std::move(*p);
        std::ofstream(root.Path() / "index.html") << "the real dest site\n";
        auto n = NginxTLS::Start(root.Path(), pki, "TLSv1.2 TLSv1.3");
        ASSERT_TRUE(n) << n.Err().Message();
        dest = std::move(*n);
        serverKey = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
        Config cfg;
        cfg.Dest = "127.0.0.1:" + std::to_string(dest->Port());
        crypto::Bytes priv = serverKey.PrivateKey();
        cfg.PrivateKey = Raw(std::string(priv.begin(), priv.end()));
        cfg.ShortID = std::move(shortIds);
        cfg.ServerNames = {"dest.test"};
        cfg.MaxTimeDifference = 60'000'000;
        auto b = Build(cfg, [](std::string address, std::string) -> Task<Result<net::ConnPtr>> {
            co_return co_await net::DialTCP(runtime::Context::Background(), *netip::ParseAddrPort(address));
        });
        ASSERT_TRUE(b) << b.Err().Message();
        auto l = net::ListenTCP(Loopback(0));
        ASSERT_TRUE(l);
        port = (*l)->Addr()->AddrPort()->Port();
        listener = b->NewListener(*l);
        // Authenticated connections get an echo.
        runtime::Spawn([](net::ListenerPtr l) -> Task<void> {
            for (;;) {
                auto c = co_await l->Accept();
                if (!c) co_return;
                runtime::Spawn([](net::ConnPtr c) -> Task<void> {
                    uint8_t buf[4096];
                    for (;;) {
                        auto r = co_await c->Read(buf);
                        if (r.n) (void)co_await c->Write({buf, r.n});
                        if (r.err) break;
                    }
                    c->Close();
                }(*c));
            }
        }(listener));
    }
    ~Fixture() {
        if (listener) listener->Close();
    }
};

struct RealityOutcome {
    Result<tls::TLSConnPtr> conn;
    std::string echo;
};

RealityOutcome Dial(uint16_t port, tls::RealityConfig rc, const tls::ClientHelloID& id, bool echo) {
    return runtime::RunSync([&]() -> Task<RealityOutcome> {
        RealityOutcome out;
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(port));
        if (!raw) co_return RealityOutcome{raw.Err(), {}};
        out.conn = co_await tls::GetRealityConn(runtime::Context::Background(), *raw, "dest.test", rc, id);
        if (out.conn && echo) {
            const std::string msg = "proxied stream";
            (void)co_await (*out.conn)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
            uint8_t buf[64];
            while (out.echo.size() < msg.size()) {
                auto r = co_await (*out.conn)->Read(buf);
                out.echo.append(reinterpret_cast<char*>(buf), r.n);
                if (r.err) break;
            }
            (*out.conn)->Close();
        }
        co_return out;
    });
}

tls::RealityConfig ClientConfig(const crypto::EcdhKey& key, std::array<uint8_t, 8> sid = {1, 2}) {
    tls::RealityConfig rc;
    std::copy(key.PublicKey().begin(), key.PublicKey().end(), rc.PublicKey.begin());
    rc.ShortID = sid;
    return rc;
}

TEST(Reality, OurClientThroughOurServer) {
    Fixture f;
    f.Start();
    for (const char* fp : {"chrome", "firefox", "safari", "edge", "chrome_pq"}) {
        for (bool pq : {false, true}) {
            tls::RealityConfig rc = ClientConfig(f.serverKey);
            rc.SupportX25519MLKEM768 = pq;
            auto o = Dial(f.port, rc, tls::GetFingerprint(fp).first, true);
            ASSERT_TRUE(o.conn) << fp << ": " << o.conn.Err().Message();
            EXPECT_EQ(o.echo, "proxied stream") << fp;
            // chrome_pq offers the Kyber draft, which the server does not prefer by default.
            const bool offersPq = std::string(fp) == "chrome";
            EXPECT_EQ((*o.conn)->State().CurveID, pq && offersPq ? tls::X25519MLKEM768 : tls::X25519) << fp;
        }
    }
}

TEST(Reality, StrangersAreRelayedToDest) {
    Fixture f;
    f.Start();
    // A wrong key and a wrong short id: the server hands both to Dest, whose certificate is not one
    // of the system's roots, so the check after the relayed handshake fails.
    auto other = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
    for (auto rc : {ClientConfig(other), ClientConfig(f.serverKey, {9, 9})}) {
        auto o = Dial(f.port, rc, tls::HelloChrome_133, false);
        ASSERT_FALSE(o.conn);
        EXPECT_EQ(o.conn.Err().Message(), "x509: certificate signed by unknown authority");
    }
    // A plain TLS client sees the real site's page.
    auto page = runtime::RunSync([&]() -> Task<std::string> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(f.port));
        if (!raw) co_return raw.Err().Message();
        tls::Config cfg;
        cfg.ServerName = "dest.test";
        cfg.RootCAs = *tls::NewRootsFromPEM(f.pki.caPem);
        auto c = tls::UClient(*raw, cfg, tls::HelloFirefox_120);
        if (Error e = tls::BuildWebsocketHandshakeState(*c)) co_return e.Message();
        const std::string req = "GET / HTTP/1.1\r\nHost: dest.test\r\nConnection: close\r\n\r\n";
        auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        if (w.err) co_return w.err.Message();
        std::string body;
        uint8_t buf[4096];
        for (;;) {
            auto r = co_await c->Read(buf);
            body.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) break;
        }
        co_return body;
    });
    EXPECT_NE(page.find("the real dest site"), std::string::npos) << page;
}

TEST(Reality, FallbackVisitOfAnOrdinarySite) {
    Fixture f;
    f.Start();
    // With Dest's CA among the roots, the relayed site looks like an ordinary valid site.
    tls::SetSystemRootsForTesting(*tls::NewRootsFromPEM(f.pki.caPem));
    auto o = Dial(f.port, ClientConfig(f.serverKey, {7}), tls::HelloChrome_133, false);
    tls::SetSystemRootsForTesting(nullptr);
    ASSERT_FALSE(o.conn);
    EXPECT_EQ(o.conn.Err().Message(), "REALITY authentication failed");
    std::string line;
    EXPECT_TRUE(tests::Eventually([&] {
        std::ifstream in(f.dest->AccessLog());
        std::getline(in, line);
        return !line.empty();
    }));
    EXPECT_EQ(line.substr(0, line.find(" cookie=")), "GET / HTTP/2.0 ua=Chrome");
    const std::string cookie = line.substr(line.find(" cookie=") + 8);
    ASSERT_EQ(cookie.substr(0, 8), "padding=");
    EXPECT_GE(cookie.size() - 8, 30u);
    EXPECT_LE(cookie.size() - 8, 61u);
    EXPECT_EQ(cookie.find_first_not_of('0', 8), std::string::npos);
}

}  // namespace
}  // namespace core::reality
