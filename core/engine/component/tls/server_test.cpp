// The server side of the stack: the groups it agrees on (the hybrids too), and the
// HelloRetryRequest it sends when the client's shares miss all of its groups, to our client and to
// OpenSSL's.

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/tls.h"
#include "tests/support/echo.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::tls {
namespace {

using tests::support::MakeTestPki;
using tests::support::TestPki;

using tests::Loopback;

const TestPki& Pki() {
    static const TestPki pki = [] {
        auto p = MakeTestPki("ec", {"DNS:peer.test"});
        if (!p) throw std::runtime_error(p.Err().Message());
        return std::move(*p);
    }();
    return pki;
}

std::shared_ptr<ServerConfig> ServerWithGroups(std::vector<uint16_t> groups) {
    auto cfg = std::make_shared<ServerConfig>();
    cfg->Certificates = {*X509KeyPair(Pki().certPem, Pki().keyPem)};
    cfg->CurvePreferences = std::move(groups);
    return cfg;
}

struct HandshakeOutcome {
    Error client, server;
    ConnectionState clientState, serverState;
    std::string echo;
};

// One handshake of our server with our client imitating the identity; the server echoes a line.
HandshakeOutcome Handshake(std::shared_ptr<const ServerConfig> scfg, const ClientHelloID& id) {
    auto l = *net::ListenTCP(Loopback(0));
    const uint16_t port = l->Addr()->AddrPort()->Port();
    return runtime::RunSync([&]() -> Task<HandshakeOutcome> {
        struct ServerSide {
            runtime::Signal done;
            Error err;
            ConnectionState state;
        };
        auto side = std::make_shared<ServerSide>();
        runtime::Spawn([](net::ListenerPtr l, std::shared_ptr<const ServerConfig> cfg,
                          std::shared_ptr<ServerSide> side) -> Task<void> {
            auto c = co_await l->Accept();
            if (c) {
                auto s = Server(*c, cfg);
                side->err = co_await s->Handshake();
                side->state = s->State();
                if (!side->err) {
                    uint8_t buf[256];
                    auto r = co_await s->Read(buf);
                    if (r.n) (void)co_await s->Write({buf, r.n});
                }
                s->Close();
            }
            side->done.Fire();
        }(l, scfg, side));
        HandshakeOutcome run;
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(port));
        if (!raw) {
            run.client = raw.Err();
            co_return run;
        }
        Config cfg;
        cfg.ServerName = "peer.test";
        cfg.RootCAs = *NewRootsFromPEM(Pki().caPem);
        auto c = UClient(*raw, cfg, id);
        run.client = co_await c->Handshake();
        run.clientState = c->State();
        if (!run.client) run.echo = co_await tests::support::EchoOnce(*c, "over the agreed key");
        c->Close();
        l->Close();
        co_await side->done.Wait();
        run.server = side->err;
        run.serverState = side->state;
        co_return run;
    });
}

TEST(Server, AgreesOnAGroupOrAsksForOne) {
    struct Case {
        const char* preset;
        std::vector<uint16_t> groups;
        uint16_t want;
    };
    const Case cases[] = {
        // Hybrids: the Kyber draft of chrome_pq and the standard one of chrome.
        {"chrome_pq", {X25519Kyber768Draft00, X25519}, X25519Kyber768Draft00},
        {"chrome_pq_psk", {X25519Kyber768Draft00}, X25519Kyber768Draft00},
        {"chrome", {X25519MLKEM768, X25519Kyber768Draft00}, X25519MLKEM768},
        // A share of a later group of ours is taken rather than asking for the first; groups we
        // cannot agree on are passed over.
        {"chrome_pq", {CurveP384, X25519Kyber768Draft00}, X25519Kyber768Draft00},
        {"firefox", {FFDHE2048, CurveP384, CurveP256}, CurveP256},
        // No share fits: a HelloRetryRequest for the first group of ours the client supports.
        {"chrome", {CurveP256}, CurveP256},
        {"firefox", {CurveP521}, CurveP521},
        {"safari", {CurveP384}, CurveP384},
        {"chrome_pq", {X25519MLKEM768, CurveP384}, CurveP384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset + std::string(" ") + std::to_string(c.want));
        HandshakeOutcome run = Handshake(ServerWithGroups(c.groups), GetFingerprint(c.preset).first);
        ASSERT_FALSE(run.client) << run.client.Message();
        ASSERT_FALSE(run.server) << run.server.Message();
        EXPECT_EQ(run.clientState.CurveID, c.want);
        EXPECT_EQ(run.serverState.CurveID, c.want);
        EXPECT_EQ(run.echo, "over the agreed key");
    }
    // No group in common ends with an alert on both sides.
    HandshakeOutcome none = Handshake(ServerWithGroups({CurveP521}), GetFingerprint("chrome").first);
    EXPECT_EQ(none.server.Message(), "tls: no ECDHE curve supported by both client and server");
    EXPECT_EQ(none.client.Message(), "remote error: tls: handshake failure");
}

// OpenSSL's client sends one share (X25519) and supports P-384: our server asks for P-384 and
// OpenSSL completes the handshake on the transcript that the retry makes.
TEST(Server, RetryRequestToOpenSSLsClient) {
    const std::string openssl = tests::support::FindProgram("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    auto l = *net::ListenTCP(Loopback(0));
    const uint16_t port = l->Addr()->AddrPort()->Port();
    tests::support::TempDir dir;
    const std::string log = (dir.Path() / "s_client.log").string();
    int status = -1;
    std::thread client([&] {
        status = tests::support::Run(
            {"/bin/sh", "-c",
             openssl + " s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " -servername peer.test -tls1_3 -groups X25519:P-384 -verify_return_error -CAfile " +
                 Pki().caPath.string() + " </dev/null"},
            log);
    });
    auto cfg = ServerWithGroups({CurveP384});
    auto [err, state] = runtime::RunSync([&]() -> Task<std::pair<Error, ConnectionState>> {
        auto c = co_await l->Accept();
        if (!c) co_return std::pair{c.Err(), ConnectionState{}};
        auto s = Server(*c, cfg);
        Error e = co_await s->Handshake();
        ConnectionState st = s->State();
        uint8_t buf[64];
        if (!e) (void)co_await s->Read(buf);  // until the client's close_notify
        s->Close();
        co_return std::pair{e, st};
    });
    client.join();
    l->Close();
    const std::string out = tests::support::ReadFile(log);
    ASSERT_FALSE(err) << err.Message() << "\n" << out;
    EXPECT_EQ(state.CurveID, CurveP384);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
}

}  // namespace
}  // namespace core::tls
