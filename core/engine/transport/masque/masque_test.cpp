#include "core/engine/transport/masque/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/echo.h"
#include "tests/support/tls_peers.h"

#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::masque {
namespace {

using runtime::RunSync;

struct KeyTexts {
    std::string privateKey, publicKey;  // the options' Base64 forms
};

KeyTexts NewKey(const char* type = "EC") {
    EVP_PKEY* k = std::string(type) == "EC" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(k, &der);
    KeyTexts t;
    t.privateKey =
        base64::Encode(base64::Encoding::kStd, std::string_view(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PUBKEY(k, &der);
    t.publicKey =
        base64::Encode(base64::Encoding::kStd, std::string_view(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return t;
}

TEST(MasqueTls, KeysCertificatesAndTheirErrors) {
    const KeyTexts client = NewKey();
    const KeyTexts rsa = NewKey("RSA");
    struct {
        std::string text;
        bool isPrivate;
        const char* prefix;
    } refused[] = {
        {"%%%", true, "failed to decode private key: "},
        {"AAAA", true, "failed to parse private key: "},
        {"%%%", false, "failed to decode public key: "},
        {"AAAA", false, "failed to parse public key: "},
        {rsa.publicKey, false, "failed to assert public key as ECDSA"},
    };
    for (const auto& c : refused) {
        Error err = c.isPrivate ? ParsePrivateKey(c.text).Err() : ParsePublicKey(c.text).Err();
        ASSERT_TRUE(err) << c.prefix;
        EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    }
    Result<ECKey> priv = ParsePrivateKey(client.privateKey);
    ASSERT_TRUE(priv) << priv.Err().Message();
    Result<ECKey> pub = ParsePublicKey(client.publicKey);
    ASSERT_TRUE(pub) << pub.Err().Message();
    // Two certificates of one key: different signatures, the same key, each pinned by it.
    auto a = GenerateCert(*priv), b = GenerateCert(*priv);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 1u);
    EXPECT_NE((*a)[0], (*b)[0]);
    EXPECT_FALSE(VerifyPinned(*pub, *a));
    EXPECT_FALSE(VerifyPinned(*pub, *b));
    const unsigned char* p = (*a)[0].data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long((*a)[0].size())), X509_free);
    ASSERT_TRUE(cert);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
    // A chain with a second certificate of another key fails as a whole.
    Result<ECKey> other = ParsePrivateKey(NewKey().privateKey);
    ASSERT_TRUE(other);
    std::vector<std::vector<uint8_t>> chain = *a;
    chain.push_back((*GenerateCert(*other))[0]);
    EXPECT_EQ(VerifyPinned(*pub, chain).Message(),
              "x509: no valid chains built: remote endpoint has a different public key than what we trust");
}

net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// A QUIC server presenting a certificate of its key (or the given PEM pair), asking every client for
// a certificate and recording the key of the last one; HTTP/3 CONNECT streams are echoed, except
// "deny.test:1", which gets 403.
struct Server {
    quic::ListenerPtr listener;
    std::shared_ptr<std::vector<std::vector<uint8_t>>> clientChain =
        std::make_shared<std::vector<std::vector<uint8_t>>>();
    std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
};

Server StartServer(const std::string& certPem, const std::string& keyPem) {
    Server s;
    quic::TlsConfig tls;
    tls.certificatePem = certPem;
    tls.privateKeyPem = keyPem;
    tls.alpn = {"h3"};
    tls.clientAuth = quic::TlsConfig::ClientAuth::Require;
    tls.verifyPeer = [chain = s.clientChain](const std::vector<std::vector<uint8_t>>& got) {
        *chain = got;
        return Error();
    };
    auto l = RunSync([&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(Udp(), tls, {}); });
    if (!l) throw std::runtime_error(l.Err().Message());
    s.listener = *l;
    http3::ServerOptions options;
    options.streamHandler = [](http3::ServerStreamPtr st) -> Task<void> {
        if (st->Req().Authority == "deny.test:1" || st->Req().Authority == "127.0.0.9:1") {
            (void)st->Respond(403, {});
            co_return;
        }
        if (st->Respond(200, {})) co_return;
        co_await tests::support::EchoUntilEnd(st);
    };
    runtime::SpawnOn(runtime::LoopAt(0),
                     [](quic::ListenerPtr l, http3::ServerOptions options,
                        std::shared_ptr<std::atomic<int>> n) -> Task<void> {
                         for (;;) {
                             auto c = co_await l->Accept(nullptr);
                             if (!c) co_return;
                             n->fetch_add(1);
                             runtime::Spawn(http3::ServeConn(*c, options));
                         }
                     }(s.listener, options, s.connections));
    return s;
}

// Dials the server with tls, counting the dials.
DialFunc Dialer(const Server& s, quic::TlsConfig tls, std::shared_ptr<std::atomic<int>> dials) {
    return [addr = s.listener->Addr(), tls, dials](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        dials->fetch_add(1);
        co_return co_await quic::Dial(ctx, Udp(), addr, tls, {});
    };
}

// Pinning over a real handshake: the pinned key passes and the server sees the client's enrolled
// key; another key or an RSA certificate fails unless verification is skipped.
TEST(MasqueTls, PinningAndClientIdentityOverQUIC) {
    const KeyTexts serverKey = NewKey(), clientKey = NewKey(), stranger = NewKey();
    Result<ECKey> serverPriv = ParsePrivateKey(serverKey.privateKey);
    Result<ECKey> clientPriv = ParsePrivateKey(clientKey.privateKey);
    ASSERT_TRUE(serverPriv && clientPriv);
    // The server's certificate: one of its key, made the same way.
    Result<quic::TlsConfig> serverSide = PrepareTlsConfig(*serverPriv, *serverPriv, "", true);
    ASSERT_TRUE(serverSide) << serverSide.Err().Message();
    Server ec = StartServer(serverSide->certificatePem, serverSide->privateKeyPem);
    auto rsaPki = tests::support::MakeTestPki("rsa", {"DNS:masque.test", "IP:127.0.0.1"});
    ASSERT_TRUE(rsaPki) << rsaPki.Err().Message();
    Server rsa = StartServer(rsaPki->certPem, rsaPki->keyPem);

    struct {
        const Server* server;
        std::string pinned;
        bool insecure;
        const char* err;  // a part of the handshake's error; null: it succeeds
    } cases[] = {
        {&ec, serverKey.publicKey, false, nullptr},
        {&ec, stranger.publicKey, false, "remote endpoint has a different public key than what we trust"},
        {&rsa, serverKey.publicKey, false, "algorithm unimplemented"},
        {&rsa, serverKey.publicKey, true, nullptr},
    };
    for (const auto& c : cases) {
        Result<ECKey> pinned = ParsePublicKey(c.pinned);
        ASSERT_TRUE(pinned);
        Result<quic::TlsConfig> tls = PrepareTlsConfig(*clientPriv, *pinned, "masque.test", c.insecure);
        ASSERT_TRUE(tls) << tls.Err().Message();
        EXPECT_EQ(tls->alpn, std::vector<std::string>{"h3"});
        Error err = RunSync([&]() -> Task<Error> {
            auto conn = co_await quic::Dial(nullptr, Udp(), c.server->listener->Addr(), *tls, {});
            if (!conn) co_return conn.Err();
            Error e = co_await (*conn)->HandshakeComplete(nullptr);
            (void)(*conn)->CloseWithError(0, "");
            co_return e;
        });
        if (c.err) {
            EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
        } else {
            EXPECT_FALSE(err) << err.Message();
        }
    }
    Result<ECKey> clientPub = ParsePublicKey(clientKey.publicKey);
    ASSERT_TRUE(clientPub);
    EXPECT_FALSE(VerifyPinned(*clientPub, *ec.clientChain));
    ec.listener->CloseAll();
    rsa.listener->CloseAll();
}

// Two first requests at once share one QUIC dial; a 403 fails its request and leaves the
// connection; after Close the next request dials again.
TEST(MasqueL4, StreamsShareOneConnection) {
    const KeyTexts serverKey = NewKey(), clientKey = NewKey();
    Result<ECKey> serverPriv = ParsePrivateKey(serverKey.privateKey);
    Result<ECKey> clientPriv = ParsePrivateKey(clientKey.privateKey);
    Result<ECKey> pinned = ParsePublicKey(serverKey.publicKey);
    ASSERT_TRUE(serverPriv && clientPriv && pinned);
    Result<quic::TlsConfig> serverSide = PrepareTlsConfig(*serverPriv, *serverPriv, "", true);
    ASSERT_TRUE(serverSide);
    Server srv = StartServer(serverSide->certificatePem, serverSide->privateKeyPem);
    Result<quic::TlsConfig> tls = PrepareTlsConfig(*clientPriv, *pinned, "masque.test", false);
    ASSERT_TRUE(tls);
    auto dials = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<L4Client> client = NewL4Client(Dialer(srv, *tls, dials), nullptr);
    RunSync([&]() -> Task<void> {
        std::vector<Result<net::ConnPtr>> got(2, Result<net::ConnPtr>(errors::New("not run")));
        runtime::Signal both;
        auto count = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 2; i++) {
            runtime::Spawn([](std::shared_ptr<L4Client> c, Result<net::ConnPtr>* out, runtime::Signal both,
                              std::shared_ptr<std::atomic<int>> count, int i) -> Task<void> {
                *out = co_await c->DialContext(nullptr, "tcp", "echo.test:" + std::to_string(7 + i));
                if (count->fetch_add(1) == 1) both.Fire();
            }(client, &got[i], both, count, i));
        }
        co_await both.Wait();
        for (auto& c : got) {
            CO_ASSERT(c, c.Err().Message());
            EXPECT_EQ(co_await tests::support::EchoOnce(**c, "hello"), "hello");
        }
        EXPECT_EQ(dials->load(), 1);
        Result<net::ConnPtr> denied = co_await client->DialContext(nullptr, "tcp", "deny.test:1");
        EXPECT_EQ(denied.Err().Message(), "CONNECT rejected with status 403");
        (void)got[0].Value()->Close();
        Result<net::ConnPtr> third = co_await client->DialContext(nullptr, "tcp", "echo.test:9");
        CO_ASSERT(third, third.Err().Message());
        EXPECT_EQ(co_await tests::support::EchoOnce(**third, "again"), "again");
        EXPECT_EQ(dials->load(), 1);
        (void)(*third)->Close();
        (void)got[1].Value()->Close();
        EXPECT_FALSE(client->Close());
        Result<net::ConnPtr> fresh = co_await client->DialContext(nullptr, "tcp", "echo.test:10");
        CO_ASSERT(fresh, fresh.Err().Message());
        EXPECT_EQ(co_await tests::support::EchoOnce(**fresh, "new"), "new");
        EXPECT_EQ(dials->load(), 2);
        (void)(*fresh)->Close();
        (void)client->Close();
    });
    // After the adapter's run context ends, no dial is made.
    auto [run, cancel] = runtime::WithCancel(runtime::Context::Background());
    std::shared_ptr<L4Client> ended = NewL4Client(Dialer(srv, *tls, dials), run);
    cancel();
    Error err = RunSync(
        [&]() -> Task<Error> { co_return (co_await ended->DialContext(nullptr, "tcp", "a.test:1")).Err(); });
    EXPECT_TRUE(err);
    EXPECT_EQ(dials->load(), 2);
    srv.listener->CloseAll();
}

adapter::outbound::MasqueOption Option(const KeyTexts& client, const KeyTexts& server, uint16_t port) {
    adapter::outbound::MasqueOption o;
    o.Name = "m";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.PrivateKey = client.privateKey;
    o.PublicKey = server.publicKey;
    o.Network = "h3-l4proxy";
    return o;
}

constant::MetadataPtr Meta(std::string_view ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr(ip);
    m->DstPort = port;
    m->NetWork = constant::NetWork::TCP;
    return m;
}

// The outbound's checks at construction, and its TCP-only mode against the test server: first dials
// at once share one QUIC connection, a 403 leaves it, UDP is refused.
TEST(MasqueOutbound, OptionsAndTheTCPOnlyMode) {
    const KeyTexts serverKey = NewKey(), clientKey = NewKey(), rsa = NewKey("RSA");
    struct {
        std::function<void(adapter::outbound::MasqueOption&)> change;
        const char* err;  // the start of the message
    } refused[] = {
        {[](auto& o) { o.HandshakeTimeout = -1; }, "masque handshake timeout must be non-negative"},
        {[](auto& o) { o.Network.clear(); }, "missing local address"},
        {[](auto& o) {
             o.Network = "h2";
             o.Ipv6 = "fd00::x";
         },
         "ipv6 address parse error: "},
        {[](auto& o) {
             o.Network.clear();
             o.Ip = "10.0.0.2";
         },
         "masque: CONNECT-IP is not available yet"},
        {[&](auto& o) { o.PublicKey = rsa.publicKey; }, "failed to assert public key as ECDSA"},
        {[](auto& o) { o.PrivateKey = "AAAA"; }, "failed to parse private key: "},
    };
    for (const auto& c : refused) {
        adapter::outbound::MasqueOption o = Option(clientKey, serverKey, 1);
        c.change(o);
        auto m = adapter::outbound::NewMasque(o);
        ASSERT_FALSE(m) << c.err;
        EXPECT_TRUE(m.Err().Message().starts_with(c.err)) << m.Err().Message();
    }

    Result<ECKey> serverPriv = ParsePrivateKey(serverKey.privateKey);
    ASSERT_TRUE(serverPriv);
    Result<quic::TlsConfig> serverSide = PrepareTlsConfig(*serverPriv, *serverPriv, "", true);
    ASSERT_TRUE(serverSide);
    Server srv = StartServer(serverSide->certificatePem, serverSide->privateKeyPem);
    adapter::outbound::MasqueOption o =
        Option(clientKey, serverKey, srv.listener->Addr()->AddrPort()->Port());
    o.UDP = true;
    auto m = adapter::outbound::NewMasque(o);
    ASSERT_TRUE(m) << m.Err().Message();
    EXPECT_FALSE((*m)->SupportUDP());
    RunSync([&]() -> Task<void> {
        Result<constant::PacketConnPtr> pc =
            co_await (*m)->ListenPacketContext(nullptr, Meta("127.0.0.1", 53));
        EXPECT_EQ(pc.Err().Message(), "masque L4 proxy mode is not supported for UDP");
        std::vector<Result<constant::ConnPtr>> got(2, Result<constant::ConnPtr>(errors::New("not run")));
        runtime::Signal both;
        auto count = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 2; i++) {
            runtime::Spawn([](std::shared_ptr<adapter::outbound::Masque> m, Result<constant::ConnPtr>* out,
                              runtime::Signal both, std::shared_ptr<std::atomic<int>> count,
                              int i) -> Task<void> {
                *out = co_await m->DialContext(nullptr, Meta("192.0.2.1", uint16_t(80 + i)));
                if (count->fetch_add(1) == 1) both.Fire();
            }(*m, &got[i], both, count, i));
        }
        co_await both.Wait();
        for (auto& c : got) {
            CO_ASSERT(c, c.Err().Message());
            EXPECT_EQ(co_await tests::support::EchoOnce(**c, "tcp"), "tcp");
            (void)(*c)->Close();
        }
        Result<constant::ConnPtr> denied = co_await (*m)->DialContext(nullptr, Meta("127.0.0.9", 1));
        EXPECT_EQ(denied.Err().Message(), "CONNECT rejected with status 403");
        Result<constant::ConnPtr> after = co_await (*m)->DialContext(nullptr, Meta("192.0.2.1", 90));
        CO_ASSERT(after, after.Err().Message());
        EXPECT_EQ(co_await tests::support::EchoOnce(**after, "still"), "still");
        (void)(*after)->Close();
        EXPECT_EQ(srv.connections->load(), 1);
        (void)(*m)->Close();
        Result<constant::ConnPtr> closed = co_await (*m)->DialContext(nullptr, Meta("192.0.2.1", 91));
        EXPECT_FALSE(closed);
    });
    srv.listener->CloseAll();
}

}  // namespace
}  // namespace core::masque
