#include "core/engine/transport/masque/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/dns/nameserver_list.h"
#include "tests/support/echo.h"
#include "tests/support/eventually.h"
#include "tests/support/masque/connect_ip_server.h"
#include "tests/support/replay_conn.h"
#include "tests/support/tls_peers.h"

// Stands in for ASSERT_TRUE inside coroutines, where gtest's plain return does not compile. It
// fits a Task<void> and ends just that coroutine: the code after RunSync, or the caller awaiting a
// helper such as CheckEcho, still goes on. msg is evaluated only when cond is false, so it may
// read the error of the very result being checked.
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

// Both texts are DER in Base64, written by OpenSSL's i2d calls, which allocate the buffer
// themselves when handed a null pointer. Any type other than "EC" gives an RSA key, which the
// tests use as a well-formed key of the wrong kind.
KeyTexts NewKey(const char* type = "EC") {
    EVP_PKEY* k = std::string(type) == "EC" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(k, &der);
    KeyTexts t;
    t.privateKey =
        base64::Encode(base64::Encoding::kStd, std::string_view(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    // Must be null again before the second i2d call: given a non-null pointer, OpenSSL writes into
    // that buffer, and this one has just been freed.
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
    // One row for each stage a key text can fail at: "%%%" is not Base64, "AAAA" decodes to three
    // zero bytes that are no DER key, and the RSA key parses but is of the wrong type. Just the
    // start of each message is compared, since what follows is the detail of the underlying
    // failure.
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
    // d2i_X509 advances the pointer it is given past what it parsed, so it gets a local copy and
    // not the vector's own data pointer.
    const unsigned char* p = (*a)[0].data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long((*a)[0].size())), X509_free);
    ASSERT_TRUE(cert);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
    // A chain with a second certificate of another key fails as a whole.
    Result<ECKey> other = ParsePrivateKey(NewKey().privateKey);
    ASSERT_TRUE(other);
    // The first certificate still matches the pin and the added one does not. A check that looked
    // at the first alone would pass here, so this holds VerifyPinned to the whole chain.
    std::vector<std::vector<uint8_t>> chain = *a;
    chain.push_back((*GenerateCert(*other))[0]);
    EXPECT_EQ(VerifyPinned(*pub, chain).Message(),
              "x509: no valid chains built: remote endpoint has a different public key than what we trust");
}

// Port 0 lets the system pick a free port, so servers and clients in one run do not collide. It
// throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value.
net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// A QUIC server presenting a certificate of its key (or the given PEM pair), asking every client for
// a certificate and recording the key of the last one; HTTP/3 CONNECT streams are echoed, except
// "deny.test:1", which gets 403.
// The authorities the server was asked to CONNECT to, in order.
struct Authorities {
    // Stream handlers append on the runtime's loops while a test reads from its own thread, so
    // both sides take this lock.
    std::mutex mu;  // guards seen
    std::vector<std::string> seen;
};

// The counters and records are behind shared pointers because the TLS callback, the stream handler
// and the accept task each keep their own copy. Server itself can then be returned by value and
// moved without leaving them pointing at a dead object.
struct Server {
    quic::ListenerPtr listener;
    std::shared_ptr<std::vector<std::vector<uint8_t>>> clientChain =
        std::make_shared<std::vector<std::vector<uint8_t>>>();
    std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Authorities> authorities = std::make_shared<Authorities>();
};

// A name server over TCP behind the proxy: every A question gets 192.0.2.7, any other none.
constexpr std::string_view kProxiedDns = "192.0.2.53:53";
// DNS over TCP puts a two-byte big-endian length before each message, so the loop reads the
// length, then exactly that many bytes, and answers in the same framing. Several queries may
// follow each other on one stream. A read error, a message that does not unpack or one without
// exactly one question ends the task with no reply.
Task<void> ServeProxiedDns(net::ConnPtr c) {
    for (;;) {
        uint8_t len[2];
        if ((co_await net::ReadFull(*c, len)).err) co_return;
        // High byte first: the bytes 1 and 44 give 1 * 256 + 44 = 300.
        std::vector<uint8_t> query(size_t(len[0]) << 8 | len[1]);
        if ((co_await net::ReadFull(*c, query)).err) co_return;
        dnsmsg::Msg q;
        if (q.Unpack(query) || q.Question.size() != 1) co_return;
        dnsmsg::Msg reply;
        reply.SetReply(q);
        // Other types still get a reply, with an empty answer section. A client that also asks for
        // AAAA thus learns at once that there is none instead of waiting for a timeout.
        if (q.Question[0].Qtype == dnsmsg::TypeA) {
            dnsmsg::RR rr;
            rr.Hdr.Name = q.Question[0].Name;
            rr.Hdr.Rrtype = dnsmsg::TypeA;
            rr.Hdr.Class = dnsmsg::ClassINET;
            rr.Hdr.Ttl = 60;
            rr.Data = {192, 0, 2, 7};
            reply.Answer.push_back(std::move(rr));
        }
        std::vector<uint8_t> out;
        if (reply.Pack(out)) co_return;
        std::vector<uint8_t> framed = {uint8_t(out.size() >> 8), uint8_t(out.size())};
        framed.insert(framed.end(), out.begin(), out.end());
        if ((co_await c->Write(framed)).err) co_return;
    }
}

Server StartServer(const std::string& certPem, const std::string& keyPem) {
    Server s;
    quic::TlsConfig tls;
    tls.certificatePem = certPem;
    tls.privateKeyPem = keyPem;
    tls.alpn = {"h3"};
    // Without this the client would not be asked for a certificate, and there would be no chain to
    // check its identity with.
    tls.clientAuth = quic::TlsConfig::ClientAuth::Require;
    // Accepts whatever the client presents and keeps the last chain. The judgement is left to the
    // test, which runs VerifyPinned on it with the client's public key.
    tls.verifyPeer = [chain = s.clientChain](const std::vector<std::vector<uint8_t>>& got) {
        *chain = got;
        return Error();
    };
    auto l = RunSync([&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(Udp(), tls, {}); });
    if (!l) throw std::runtime_error(l.Err().Message());
    s.listener = *l;
    http3::ServerOptions options;
    // The handler captures the shared authority list and not s, which is a local about to be
    // returned. The authority is recorded before the decision, so refused requests are listed as
    // well.
    options.streamHandler = [seen = s.authorities](http3::ServerStreamPtr st) -> Task<void> {
        {
            std::lock_guard lock(seen->mu);
            seen->seen.push_back(st->Req().Authority);
        }
        // Two refused targets because the callers name theirs differently: the L4Client tests pass
        // a host name, while the outbound tests build the destination from an IP address through
        // Meta.
        if (st->Req().Authority == "deny.test:1" || st->Req().Authority == "127.0.0.9:1") {
            (void)st->Respond(403, {});
            co_return;
        }
        // Respond gives back an Error, which is true on failure, so this leaves when the response
        // could not be sent. The stream carries data only after the 200.
        if (st->Respond(200, {})) co_return;
        if (st->Req().Authority == kProxiedDns) co_return co_await ServeProxiedDns(st);
        co_await tests::support::EchoUntilEnd(st);
    };
    // Everything the accept loop needs comes in as a parameter, not a capture. Captures live in
    // the lambda object, a temporary that is gone after this statement, while parameters are kept
    // in the coroutine's own frame. The loop ends at the first failed Accept.
    runtime::SpawnOn(runtime::LoopAt(0),
                     [](quic::ListenerPtr l, http3::ServerOptions options,
                        std::shared_ptr<std::atomic<int>> n) -> Task<void> {
                         for (;;) {
                             auto c = co_await l->Accept(nullptr);
                             if (!c) co_return;
                             n->fetch_add(1);
                             // Served in a task of its own, so a connection that stays open does
                             // not hold up the next Accept.
                             runtime::Spawn(http3::ServeConn(*c, options));
                         }
                     }(s.listener, options, s.connections));
    return s;
}

// Dials the server with tls, counting the dials.
DialFunc Dialer(const Server& s, quic::TlsConfig tls, std::shared_ptr<std::atomic<int>> dials) {
    // Each call opens a new UDP socket. The count goes up before the dial, so failed attempts
    // count too. The captures are read while the coroutine runs, so the function object has to
    // outlive a dial it has started.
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

    // The same client key is used throughout, and what varies is the server's key and the pin. A
    // stranger's pin fails on the key itself. The RSA server fails on its key type while
    // verification is on, and the last row shows that turning it off lets that same server and pin
    // through.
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
        // A refusal may surface from the dial or from waiting for the handshake, so both errors
        // are handed out the same way. The connection is closed in either outcome of the wait.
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
    // Both rows that dial the EC server present the same client certificate key, so it does not
    // matter which of the two handshakes wrote the chain last.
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
    // The null second argument means this client has no run context to end it. The client made
    // near the end of the test has one.
    std::shared_ptr<L4Client> client = NewL4Client(Dialer(srv, *tls, dials), nullptr);
    RunSync([&]() -> Task<void> {
        // Each slot starts as an error, so a task that never stored its result shows up as "not
        // run". The vector has its final size before the tasks take pointers into it, and it
        // outlives them because the wait on the signal comes first.
        std::vector<Result<net::ConnPtr>> got(2, Result<net::ConnPtr>(errors::New("not run")));
        runtime::Signal both;
        auto count = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 2; i++) {
            runtime::Spawn([](std::shared_ptr<L4Client> c, Result<net::ConnPtr>* out, runtime::Signal both,
                              std::shared_ptr<std::atomic<int>> count, int i) -> Task<void> {
                *out = co_await c->DialContext(nullptr, "tcp", "echo.test:" + std::to_string(7 + i));
                // fetch_add returns the value before the addition: the task that finishes first
                // sees 0 and the second sees 1, so the signal fires once, when both slots are
                // filled.
                if (count->fetch_add(1) == 1) both.Fire();
            }(client, &got[i], both, count, i));
        }
        co_await both.Wait();
        for (auto& c : got) {
            CO_ASSERT(c, c.Err().Message());
            EXPECT_EQ(co_await tests::support::EchoOnce(**c, "hello"), "hello");
        }
        EXPECT_EQ(dials->load(), 1);
        // The refused request sits between working ones on purpose: the next dial has to succeed
        // while the dial count stays at 1, which shows that the 403 ended one stream and not the
        // connection.
        Result<net::ConnPtr> denied = co_await client->DialContext(nullptr, "tcp", "deny.test:1");
        EXPECT_EQ(denied.Err().Message(), "CONNECT rejected with status 403");
        (void)got[0].Value()->Close();
        Result<net::ConnPtr> third = co_await client->DialContext(nullptr, "tcp", "echo.test:9");
        CO_ASSERT(third, third.Err().Message());
        EXPECT_EQ(co_await tests::support::EchoOnce(**third, "again"), "again");
        EXPECT_EQ(dials->load(), 1);
        (void)(*third)->Close();
        (void)got[1].Value()->Close();
        // Close returns no error and is not final for this client. The following request succeeds
        // over a second dial, which takes the count to 2.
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
    // The run context is cancelled before this client's first request. The count staying at 2
    // shows that the failure comes before a dial and not from one.
    std::shared_ptr<L4Client> ended = NewL4Client(Dialer(srv, *tls, dials), run);
    cancel();
    Error err = RunSync(
        [&]() -> Task<Error> { co_return (co_await ended->DialContext(nullptr, "tcp", "a.test:1")).Err(); });
    EXPECT_TRUE(err);
    EXPECT_EQ(dials->load(), 2);
    srv.listener->CloseAll();
}

// The test server with a self-made certificate on the key the client pins.
Server StartServerWithKey(const KeyTexts& key) {
    Result<ECKey> priv = ParsePrivateKey(key.privateKey);
    if (!priv) throw std::runtime_error(priv.Err().Message());
    Result<quic::TlsConfig> side = PrepareTlsConfig(*priv, *priv, "", true);
    if (!side) throw std::runtime_error(side.Err().Message());
    return StartServer(side->certificatePem, side->privateKeyPem);
}

// A valid set of options for the TCP-only mode, which works without a local address. Tests that
// tunnel IP packets replace Network and add Ip.
adapter::outbound::MasqueOption Option(const KeyTexts& client, const KeyTexts& server, uint16_t port) {
    adapter::outbound::MasqueOption o;
    o.Name = "m";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.PrivateKey = client.privateKey;
    o.PublicKey = server.publicKey;
    o.Network = "h3-l4proxy";
    o.SNI = "masque.test";
    o.URI = "https://masque.test/ip";
    return o;
}

// Made for TCP; the UDP tests overwrite NetWork afterwards. The parsed address is dereferenced
// unchecked, so ip has to be a valid literal.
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
    // Each row spoils one thing in options that are otherwise valid. Rows that switch to "h2" and
    // test something else also supply an address, so that the missing address cannot be what
    // refuses them. The name in the row for the empty Network shows that this mode does need one.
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
             o.Network = "h2";
             o.Ip = "10.0.0.2";
             o.IPStack.emplace().Mode = "fast";
         },
         "invalid IP stack mode \"fast\""},
        {[&](auto& o) { o.PublicKey = rsa.publicKey; }, "failed to assert public key as ECDSA"},
        {[](auto& o) { o.PrivateKey = "AAAA"; }, "failed to parse private key: "},
        {[](auto& o) { o.SNI.clear(); }, "masque: sni is required (the server's TLS name)"},
        {[](auto& o) {
             o.Network = "h2";
             o.Ip = "10.0.0.2";
             o.URI.clear();
         },
         "masque: uri is required (the CONNECT-IP URI template)"},
    };
    for (const auto& c : refused) {
        // Port 1 has no server behind it. None is needed, since these options have to be refused
        // at construction.
        adapter::outbound::MasqueOption o = Option(clientKey, serverKey, 1);
        c.change(o);
        auto m = adapter::outbound::NewMasque(o);
        ASSERT_FALSE(m) << c.err;
        EXPECT_TRUE(m.Err().Message().starts_with(c.err)) << m.Err().Message();
    }

    Server srv = StartServerWithKey(serverKey);
    adapter::outbound::MasqueOption o =
        Option(clientKey, serverKey, srv.listener->Addr()->AddrPort()->Port());
    o.UDP = true;
    auto m = adapter::outbound::NewMasque(o);
    ASSERT_TRUE(m) << m.Err().Message();
    // UDP was asked for in the options, yet the mode cannot carry it, so the outbound reports no
    // support and the socket request below fails with a message of its own.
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
        // Counted on the server's side: two dials at once, a refused one and a later one all
        // travelled over a single QUIC connection.
        EXPECT_EQ(srv.connections->load(), 1);
        (void)(*m)->Close();
        // Unlike L4Client, which dials again after its Close, a closed outbound stays closed.
        Result<constant::ConnPtr> closed = co_await (*m)->DialContext(nullptr, Meta("192.0.2.1", 91));
        EXPECT_FALSE(closed);
    });
    srv.listener->CloseAll();
}

// With remote resolving, the TCP-only mode asks its own name servers (reached through the proxy
// too) and connects to what they answer.
TEST(MasqueOutbound, TheTCPOnlyModeResolvesThroughItsOwnServers) {
    const KeyTexts serverKey = NewKey(), clientKey = NewKey();
    Server srv = StartServerWithKey(serverKey);
    adapter::outbound::MasqueOption o =
        Option(clientKey, serverKey, srv.listener->Addr()->AddrPort()->Port());
    // The configuration's name-server grammar, reduced to the one server over TCP used here.
    dns::SetNameServerListHook(
        [](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
            std::vector<dns::NameServer> out;
            for (const auto& s : servers) out.push_back(dns::NameServer{.Net = "tcp", .Addr = s});
            return out;
        });
    // Its destructor resets the hook on every way out, including an ASSERT that returns early. It
    // is declared before the outbound, so the outbound is destroyed first and never outlives the
    // hook it was built with.
    struct ResetHook {
        ~ResetHook() { dns::SetNameServerListHook(nullptr); }
    } reset;
    o.RemoteDnsResolve = true;
    o.Dns = {std::string(kProxiedDns)};
    auto m = adapter::outbound::NewMasque(o);
    ASSERT_TRUE(m) << m.Err().Message();
    RunSync([&]() -> Task<void> {
        auto meta = std::make_shared<constant::Metadata>();
        // A host name with no DstIP, so an address has to be looked up before the outbound can
        // connect to one.
        meta->Host = "only-inside.test";
        meta->DstPort = 80;
        meta->NetWork = constant::NetWork::TCP;
        Result<constant::ConnPtr> c = co_await (*m)->DialContext(nullptr, meta);
        CO_ASSERT(c, c.Err().Message());
        EXPECT_EQ(co_await tests::support::EchoOnce(**c, "named"), "named");
        (void)(*c)->Close();
        (void)(*m)->Close();
    });
    std::lock_guard lock(srv.authorities->mu);
    EXPECT_NE(std::find(srv.authorities->seen.begin(), srv.authorities->seen.end(), "192.0.2.7:80"),
              srv.authorities->seen.end());
    srv.listener->CloseAll();
}

// ---- CONNECT-IP -----------------------------------------------------------------------------------

std::vector<uint8_t> Capsule(uint64_t type, std::vector<uint8_t> value) {
    // A capsule is its type, the length of its value and the value, the first two as
    // variable-length numbers of at most 8 bytes, hence 16 bytes of room that are then cut to what
    // was used. Capsule(0, {4, 5}) gives the bytes 0, 2, 4, 5.
    std::vector<uint8_t> out(16);
    size_t n = PutVarint(out.data(), type);
    n += PutVarint(out.data() + n, value.size());
    out.resize(n);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A 20-byte IPv4 header (UDP, 10.0.0.2 to 10.0.0.1) with a valid checksum, and a payload.
std::vector<uint8_t> Ipv4(uint8_t ttl, size_t payload = 8) {
    // Bytes 2 and 3 hold the total length, so the payload can be at most 65515 bytes. Byte 8 is
    // the TTL, byte 9 the protocol, and bytes 10 and 11 stay zero until the checksum is known. The
    // payload is plain 0xab filling with no real UDP header, so these packets suit an echo but not
    // a network stack.
    std::vector<uint8_t> p = {0x45,
                              0,
                              uint8_t((20 + payload) >> 8),
                              uint8_t(20 + payload),
                              0x12,
                              0x34,
                              0,
                              0,
                              ttl,
                              17,
                              0,
                              0,
                              10,
                              0,
                              0,
                              2,
                              10,
                              0,
                              0,
                              1};
    p.resize(20 + payload, 0xab);
    uint32_t sum = 0;
    // Adds the header's ten 16-bit words; the loop after it folds the carries back into the low 16
    // bits. For a TTL of 64 and 8 payload bytes the sum is 0xab64, and its complement 0x549b is
    // stored as 0x54, 0x9b. The checksum field has to be zero while this runs.
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    return p;
}

bool ChecksumValid(std::span<const uint8_t> h) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(h[i]) << 8 | h[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The sum here includes the stored checksum, which is the complement of the rest, so an intact
    // header gives all ones: 0xab64 + 0x549b = 0xffff. Only the first 20 bytes are read, which
    // covers a header without options.
    return sum == 0xffff;
}

// What the capsule reader makes of a body: the DATAGRAM values in order, then the error that
// ended it.
std::pair<std::vector<std::vector<uint8_t>>, std::string> ReadAll(std::vector<uint8_t> body, size_t room) {
    return RunSync([&]() -> Task<std::pair<std::vector<std::vector<uint8_t>>, std::string>> {
        tests::support::ReplayConn conn(body);
        CapsuleReader reader(conn);
        std::vector<uint8_t> p(room);
        std::vector<std::vector<uint8_t>> got;
        for (;;) {
            Result<CapsuleReader::Datagram> d = co_await reader.ReadDatagram(p);
            if (!d) co_return std::pair(got, d.Err().Message());
            if (d->fits) {
                // Copied out, because the next read reuses the same buffer.
                got.emplace_back(p.begin(), p.begin() + ptrdiff_t(d->length));
            } else {
                // A marker for a value longer than the room given. It keeps such a value apart
                // from an empty one, which does fit.
                got.push_back({uint8_t('!')});
            }
        }
    });
}

TEST(MasqueConnectIp, CapsulesPacketsAndAuthorities) {
    // Number forms of each length.
    for (uint64_t v : {uint64_t(0), uint64_t(63), uint64_t(64), uint64_t(16383), uint64_t(16384),
                       uint64_t(1) << 30, (uint64_t(1) << 62) - 1}) {
        // With an empty value the capsule is nothing but its head, so the parsed size must equal
        // the whole length: 2 bytes for type 63, 3 for type 64, 5 for 16384 and 9 for 2^30. The
        // numbers sit on both sides of the points where the encoding grows.
        std::vector<uint8_t> c = Capsule(v, {});
        std::optional<CapsuleHead> h = ParseCapsuleHead(c);
        ASSERT_TRUE(h) << v;
        EXPECT_EQ(h->type, v);
        EXPECT_EQ(h->size, c.size());
        // One byte less cuts off the length field, so the head is incomplete and has to be
        // reported as such, not read past its end.
        EXPECT_FALSE(ParseCapsuleHead(std::span(c).first(c.size() - 1))) << v;
    }
    std::vector<uint8_t> two;
    for (auto part : {Capsule(0x1234, {1, 2, 3}), Capsule(0, {4, 5}),
                      Capsule(0x40, std::vector<uint8_t>(100, 7)), Capsule(0, {}), Capsule(0, {6})})
        two.insert(two.end(), part.begin(), part.end());
    // Keeps the type byte alone and then gives a length written in four bytes. No value follows,
    // so the expected error has to come from the announced length, before anything of the value is
    // read.
    std::vector<uint8_t> tooLong = Capsule(0, {});
    tooLong.resize(1);
    tooLong.insert(tooLong.end(), {0x80, 0x01, 0x00, 0x00});  // 65536
    // Announces four bytes and carries three.
    std::vector<uint8_t> cut = Capsule(0, {1, 2, 3, 4});
    cut.pop_back();
    // With a room of 1, the value {4, 5} is reported as not fitting, yet the empty value and {6}
    // after it are still read correctly, so the reader has to skip the rest of a long value. "EOF"
    // is the end between two capsules. An end inside a head or a value is "unexpected EOF"; the
    // lone 0x40 begins a two-byte number.
    struct {
        const char* name;
        std::vector<uint8_t> body;
        size_t room;
        std::vector<std::vector<uint8_t>> values;
        std::string end;
    } cases[] = {
        {"unknown types skipped", two, 64, {{4, 5}, {}, {6}}, "EOF"},
        {"through a small buffer", two, 1, {{'!'}, {}, {6}}, "EOF"},
        {"longer than any packet", tooLong, 64, {}, "connect-ip: capsule too long: 65536"},
        {"cut inside a value", cut, 64, {}, "unexpected EOF"},
        {"cut inside a head", {0x40}, 64, {}, "unexpected EOF"},
    };
    for (const auto& c : cases) {
        auto [values, end] = ReadAll(c.body, c.room);
        EXPECT_EQ(values, c.values) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }

    // Packets on their way to the server.
    std::vector<uint8_t> p = Ipv4(64);
    EXPECT_FALSE(PrepareForForwarding(p));
    EXPECT_EQ(p[8], 63);
    EXPECT_TRUE(ChecksumValid(p));
    // A bare 40-byte IPv6 header: the version is in the top four bits of byte 0 and the Hop Limit
    // is byte 7. IPv6 has no header checksum, so the limit is all there is to check. Having gone
    // from 2 to 1 here, the same packet serves below as one that is refused.
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    v6[7] = 2;
    EXPECT_FALSE(PrepareForForwarding(v6));
    EXPECT_EQ(v6[7], 1);
    std::vector<uint8_t> empty;
    // An empty packet passes on the way out, while CheckProxiedPacket refuses one that comes from
    // the server.
    EXPECT_FALSE(PrepareForForwarding(empty));
    // A TTL of 1 would reach 0 on forwarding, so 1 is already too small. The short packets are one
    // byte under the minimum headers of 20 and 40 bytes. The version is the top half of the first
    // byte, so 0x50 reads as 5, and it is reported although three bytes would be too short for
    // either known version.
    struct {
        std::vector<uint8_t> packet;
        const char* err;
    } refused[] = {
        {Ipv4(1), "connect-ip: datagram TTL too small: 1"},
        {Ipv4(0), "connect-ip: datagram TTL too small: 0"},
        {std::vector<uint8_t>(p.begin(), p.begin() + 19), "connect-ip: IPv4 packet too short"},
        {v6, "connect-ip: datagram Hop Limit too small: 1"},
        {std::vector<uint8_t>(39, 0x60), "connect-ip: IPv6 packet too short"},
        {{0x50, 0, 0}, "connect-ip: unknown IP versions: 5"},
    };
    for (auto& c : refused) EXPECT_EQ(PrepareForForwarding(c.packet).Message(), c.err);
    // And from it.
    EXPECT_EQ(CheckProxiedPacket({}).Message(), "connect-ip: empty packet");
    EXPECT_EQ(CheckProxiedPacket(std::vector<uint8_t>(19, 0x45)).Message(),
              "connect-ip: malformed datagram: too short");
    EXPECT_EQ(CheckProxiedPacket(std::vector<uint8_t>(39, 0x60)).Message(),
              "connect-ip: malformed datagram: too short");
    EXPECT_EQ(CheckProxiedPacket(std::vector<uint8_t>(40, 0x70)).Message(),
              "connect-ip: unknown IP versions: 7");
    EXPECT_FALSE(CheckProxiedPacket(Ipv4(9)));

    // The port of https is filled in when the URI names none, and an IPv6 host keeps its brackets
    // so that its colons cannot be taken for the port's.
    const std::pair<const char*, const char*> authorities[] = {
        {"https://masque.test/.well-known/masque/ip/*/*/", "masque.test:443"},
        {"https://masque.test:8443/ip", "masque.test:8443"},
        {"https://[2001:db8::1]/ip", "[2001:db8::1]:443"},
        {"https://[2001:db8::1]:8443/ip", "[2001:db8::1]:8443"},
        {"https://192.0.2.1/ip", "192.0.2.1:443"},
    };
    for (const auto& [uri, want] : authorities) {
        Result<std::string> a = authorityFromURL(uri);
        ASSERT_TRUE(a) << uri << ": " << a.Err().Message();
        EXPECT_EQ(*a, want) << uri;
    }
}

// Through a server that echoes: a TTL of 1 dropped while the write succeeds, then a packet of
// TTL 64 back with 63 and a valid checksum, lowered in the caller's buffer; then Close.
Task<void> CheckEcho(IpConn& ip, size_t payload, bool large = false) {
    // The packet with a TTL of 1 goes first on purpose. Were it sent, its echo of 28 bytes would
    // be the first thing read and the size check below would fail.
    std::vector<uint8_t> dropped = Ipv4(1), sent = Ipv4(64, payload);
    Result<std::vector<uint8_t>> w = co_await ip.WritePacket(dropped);
    CO_ASSERT(w, w.Err().Message());
    EXPECT_TRUE(w->empty());
    w = co_await ip.WritePacket(sent);
    CO_ASSERT(w, w.Err().Message());
    std::vector<uint8_t> p(kMaxCapsuleLength);
    Result<size_t> n = co_await ip.ReadPacket(p);
    CO_ASSERT(n, n.Err().Message());
    p.resize(*n);
    EXPECT_EQ(p.size(), 20 + payload);
    EXPECT_EQ(p[8], 63);
    EXPECT_TRUE(ChecksumValid(p));
    // WritePacket lowers the TTL in the caller's own buffer, so the echo has to equal sent as it
    // is now, not as it was built.
    EXPECT_EQ(p, sent);
    // A batch: the TTL 1 packet dropped, the others back in order; over HTTP/2 they are packed into
    // writes of at most a pooled buffer, the largest capsule in one of its own.
    std::vector<size_t> sizes = {8, 0, 600};
    if (large) sizes.insert(sizes.end(), {40000, 40000, kMaxCapsuleLength - 20});
    std::vector<std::vector<uint8_t>> batch;
    for (size_t n : sizes) batch.push_back(n == 0 ? Ipv4(1) : Ipv4(64, n));
    // The spans point into batch, so the packets are changed in place and the loop below compares
    // the echoes with the lowered headers.
    std::vector<std::span<uint8_t>> spans(batch.begin(), batch.end());
    Error err = co_await ip.WritePackets(spans);
    CO_ASSERT(!err, err.Message());
    for (const std::vector<uint8_t>& want : batch) {
        // The packets that were sent now have a TTL of 63, so a 1 still marks the dropped one. No
        // echo comes for it, and waiting for one would take the next packet's place.
        if (want[8] == 1) continue;
        // Back to full room before each read, since the previous round shrank the buffer to its
        // packet.
        p.resize(kMaxCapsuleLength);
        n = co_await ip.ReadPacket(p);
        CO_ASSERT(n, n.Err().Message());
        p.resize(*n);
        EXPECT_EQ(p.size(), want.size());
        EXPECT_EQ(p[8], 63);
        EXPECT_TRUE(p == want);
    }
    (void)ip.Close();
}

// A client certificate of the client key and a server presenting one of its own key.
struct H2Fixture {
    KeyTexts serverKey = NewKey(), clientKey = NewKey();
    quic::TlsConfig serverSide, clientSide;
    // Throws where a test would assert, because gtest's ASSERT macros cannot be used in a
    // constructor.
    H2Fixture() {
        Result<ECKey> serverPriv = ParsePrivateKey(serverKey.privateKey);
        Result<ECKey> clientPriv = ParsePrivateKey(clientKey.privateKey);
        Result<ECKey> pinned = ParsePublicKey(serverKey.publicKey);
        if (!serverPriv || !clientPriv || !pinned) throw std::runtime_error("keys");
        serverSide = *PrepareTlsConfig(*serverPriv, *serverPriv, "", true);
        clientSide = *PrepareTlsConfig(*clientPriv, *pinned, "masque.test", false);
    }
    tests::support::ConnectIpServerOptions Server(int status = 200) const {
        tests::support::ConnectIpServerOptions o;
        o.certPem = serverSide.certificatePem;
        o.keyPem = serverSide.privateKeyPem;
        o.status = status;
        o.junkFirst = true;
        return o;
    }
    // TLS with the client identity and the pin to the server's port, then HTTP/2.
    H2Transport Transport(uint16_t port) const {
        auto pair = stdtls::X509KeyPair(clientSide.certificatePem, clientSide.privateKeyPem);
        auto tls = std::make_shared<stdtls::Config>();
        tls->Certificates = {*pair};
        tls->ServerName = "masque.test";
        tls->NextProtos = {"h2"};
        // Turns off the usual chain and name checks, which a self-made certificate with an empty
        // subject could not pass. The callback below then decides by comparing the server's key
        // with the pin. ServerName is still needed for the name sent in the handshake.
        tls->InsecureSkipVerify = true;
        tls->VerifyPeerCertificate = [check = clientSide.verifyPeer](
                                         const std::vector<stdtls::Bytes>& raw,
                                         const std::vector<std::vector<stdtls::Bytes>>&) {
            return check(raw);
        };
        return [tls, port](ContextPtr ctx) -> Task<Result<std::shared_ptr<http2::ClientConn>>> {
            // The tests pass no context, so the dial and the handshake get one that never ends.
            if (!ctx) ctx = runtime::Context::Background();
            net::Dialer d;
            Result<net::ConnPtr> raw =
                co_await d.DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
            if (!raw) co_return raw.Err();
            stdtls::ConnPtr c = stdtls::Client(*raw, tls);
            if (Error err = co_await c->Handshake(ctx)) co_return err;
            co_return http2::NewClientConn(c);
        };
    }
};

// The tunnel against the tests' server, which echoes every packet: what the request carries, the
// TTL lowered with a valid checksum, a TTL of 1 dropped while the write succeeds, the server's
// unknown capsule and malformed packet skipped, and reads after Close.
TEST(MasqueConnectIp, TunnelOverHTTP2) {
    H2Fixture f;
    tests::support::ConnectIpServer srv(f.Server());
    RunSync([&]() -> Task<void> {
        Result<H2Tunnel> t =
            co_await ConnectTunnelH2(nullptr, f.Transport(srv.Port()), "https://masque.test/ip");
        CO_ASSERT(t, t.Err().Message());
        co_await CheckEcho(*t->ip, 100, true);
        std::vector<uint8_t> p(64), sent = Ipv4(64);
        // CheckEcho closed the tunnel as its last step, so both directions must now report the
        // closed error instead of waiting.
        Result<size_t> n = co_await t->ip->ReadPacket(p);
        EXPECT_TRUE(errors::Is(n.Err(), net::ErrClosed)) << n.Err().Message();
        Result<std::vector<uint8_t>> w = co_await t->ip->WritePacket(sent);
        EXPECT_TRUE(errors::Is(w.Err(), net::ErrClosed)) << w.Err().Message();
        t->conn->Close();
        // A URI template with a variable is refused before anything is dialled.
        Result<H2Tunnel> flow =
            co_await ConnectTunnelH2(nullptr, f.Transport(srv.Port()), "https://masque.test/ip/{target}/");
        EXPECT_EQ(flow.Err().Message(), "connect-ip: IP flow forwarding not supported");
    });
    std::vector<http2::Request> seen = srv.Requests();
    // The refused template above was given the same server, so a single request here shows that it
    // never got as far as sending one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].authority, "masque.test:443");
    EXPECT_EQ(http2::Get(seen[0].headers, "cf-connect-proto"), "cf-connect-ip");
    EXPECT_EQ(http2::Get(seen[0].headers, "pq-enabled"), "false");
    EXPECT_EQ(http2::Get(seen[0].headers, "user-agent"), "");
    Result<ECKey> clientPub = ParsePublicKey(f.clientKey.publicKey);
    ASSERT_TRUE(clientPub);
    EXPECT_FALSE(VerifyPinned(*clientPub, srv.ClientChain()));
    // The server's side of the tunnel has ended before the process does.
    EXPECT_TRUE(tests::Eventually([&] { return srv.Ended() == 1; }));
}

// Statuses: 202 is a tunnel for dialH2 and a failure for ConnectTunnelH2; 403 fails both.
TEST(MasqueConnectIp, StatusesOverHTTP2) {
    H2Fixture f;
    tests::support::ConnectIpServer accepted(f.Server(202)), denied(f.Server(403));
    RunSync([&]() -> Task<void> {
        Result<std::shared_ptr<http2::ClientConn>> conn = co_await f.Transport(accepted.Port())(nullptr);
        CO_ASSERT(conn, conn.Err().Message());
        std::vector<http2::Field> headers = {{"cf-connect-proto", "cf-connect-ip"}};
        // Calls the lower layer directly on a connection made by hand. It hands back the status
        // along with the tunnel, which is how a 202 can be accepted here and refused by
        // ConnectTunnelH2 below.
        Result<H2Dialed> d = co_await dialH2(nullptr, *conn, "https://masque.test:8443/ip", headers);
        CO_ASSERT(d, d.Err().Message());
        EXPECT_EQ(d->status, 202);
        (void)d->ip->Close();
        (*conn)->Close();
        Result<H2Tunnel> t =
            co_await ConnectTunnelH2(nullptr, f.Transport(accepted.Port()), "https://masque.test/ip");
        EXPECT_EQ(t.Err().Message(), "failed to dial connect-ip: 202 Accepted");
        t = co_await ConnectTunnelH2(nullptr, f.Transport(denied.Port()), "https://masque.test/ip");
        EXPECT_EQ(t.Err().Message(),
                  "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403");
    });
    std::vector<http2::Request> seen = accepted.Requests();
    // One request from dialH2 and one from ConnectTunnelH2: the 202 was refused only after the
    // server had answered. The first keeps the port its URI named.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].authority, "masque.test:8443");
}

// Field sections: ours read back, a static reference (":status 200") and a dynamic one refused.
TEST(MasqueConnectIp, FieldSections) {
    // The 300-byte value needs a length of more than one byte, and the last field has an empty
    // value.
    std::vector<http2::Field> fields = {{":method", "CONNECT"}, {"x-long", std::string(300, 'v')}, {"e", ""}};
    Result<std::vector<http2::Field>> back = DecodeFieldSection(EncodeFieldSection(fields));
    ASSERT_TRUE(back) << back.Err().Message();
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[1].value, fields[1].value);
    // Two zero prefix bytes say that no dynamic entries are needed. 0xd9 is an indexed field from
    // the static table: the top two bits are set and the lower six give 25, the entry for status
    // 200.
    const uint8_t status200[] = {0, 0, 0xd9};
    back = DecodeFieldSection(status200);
    ASSERT_TRUE(back) << back.Err().Message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].name, ":status");
    EXPECT_EQ((*back)[0].value, "200");
    // The non-zero first byte says that the section depends on dynamic table entries, and 0x80
    // refers to one of them.
    const uint8_t dynamic[] = {0x02, 0, 0x80};
    EXPECT_FALSE(DecodeFieldSection(dynamic));
}

Task<Result<H3Tunnel>> DialH3(const H2Fixture& f, uint16_t port, std::string uri,
                              quic::ConnectionPtr* quicConn = nullptr) {
    quic::Config config;
    // The tunnel's packets travel as QUIC datagrams, so the connection has to offer them from the
    // start.
    config.enableDatagrams = true;
    config.initialPacketSize = kInitialPacketSize;  // as the outbound dials
    config.maxPacketSize = kMaxPacketSize;
    auto addr = net::UDPAddr(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port));
    Result<quic::ConnectionPtr> c = co_await quic::Dial(nullptr, Udp(), addr, f.clientSide, config);
    if (!c) co_return c.Err();
    // Handed out before the tunnel is attempted, so the caller can look at the connection itself.
    // DialH3 keeps only a reference to the fixture, which has to live until the task is done.
    if (quicConn) *quicConn = *c;
    co_return co_await ConnectTunnel(nullptr, *c, std::move(uri));
}

// The same over HTTP/3: the extended CONNECT with its settings, datagrams of the request's stream
// with context 0 (another context and a malformed packet dropped), a 202 refused.
TEST(MasqueConnectIp, TunnelOverHTTP3) {
    H2Fixture f;
    tests::support::ConnectIpServerOptions so = f.Server();
    so.http3 = true;
    tests::support::ConnectIpServer srv(so);
    // Changed after the first server took its copy of the options, so that one still answers 200
    // and only the second gives 202.
    so.status = 202;
    tests::support::ConnectIpServer accepted(so);
    RunSync([&]() -> Task<void> {
        quic::ConnectionPtr conn;
        Result<H3Tunnel> t = co_await DialH3(f, srv.Port(), "https://masque.test/ip?x=1", &conn);
        CO_ASSERT(t, t.Err().Message());
        // Once the path is found to carry it, a packet of the outbound's default 1280 bytes
        // travels as one datagram.
        EXPECT_TRUE(tests::Eventually([conn] { return conn->MaxDatagramPayloadSize() >= 1280 + 2; }))
            << conn->MaxDatagramPayloadSize();
        // The payload leaves room for the 20-byte header, which makes a packet of exactly 1280
        // bytes. The large batch is left out here, since a packet has to fit in one datagram.
        co_await CheckEcho(*t->ip, 1280 - 20);
        std::vector<uint8_t> p(64);
        Result<size_t> n = co_await t->ip->ReadPacket(p);
        EXPECT_TRUE(errors::Is(n.Err(), net::ErrClosed)) << n.Err().Message();
        t->conn->Close();
        Result<H3Tunnel> refused = co_await DialH3(f, accepted.Port(), "https://masque.test/ip");
        EXPECT_EQ(refused.Err().Message(), "failed to dial connect-ip: 202 Accepted");
        Result<H3Tunnel> flow = co_await DialH3(f, srv.Port(), "https://masque.test/{a}");
        EXPECT_EQ(flow.Err().Message(),
                  "failed to dial connect-ip: connect-ip: IP flow forwarding not supported");
    });
    std::vector<http2::Request> seen = srv.Requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].scheme, "https");
    // Over HTTP/3 the authority is the host alone, while the HTTP/2 request for the same host
    // carries ":443". The query of the URI stays in the path.
    EXPECT_EQ(seen[0].authority, "masque.test");
    EXPECT_EQ(seen[0].path, "/ip?x=1");
    EXPECT_EQ(http2::Get(seen[0].headers, ":protocol"), "cf-connect-ip");
    EXPECT_EQ(http2::Get(seen[0].headers, "capsule-protocol"), "?1");
    EXPECT_EQ(http2::Get(seen[0].headers, "user-agent"), "");
}

// The outbound over HTTP/2 and HTTP/3 against the tests' server, which answers every datagram from the
// address it was sent to: two first sockets at once start one tunnel, datagrams pass both ways
// through the stack, a tunnel the server ends is started again by the next socket, and after
// Close the next one fails.
TEST(MasqueOutbound, ConnectIpIntoTheStack) {
    H2Fixture f;
    for (bool h3 : {false, true}) {
        SCOPED_TRACE(h3 ? "HTTP/3" : "HTTP/2");
        tests::support::ConnectIpServerOptions so = f.Server();
        so.port = [] { return tests::support::NewReflectPort(); };
        so.http3 = h3;
        tests::support::ConnectIpServer srv(std::move(so));
        adapter::outbound::MasqueOption o = Option(f.clientKey, f.serverKey, srv.Port());
        // An empty Network selects HTTP/3 with IP tunnelling, which needs the local address set
        // below.
        o.Network = h3 ? "" : "h2";
        o.Ip = "10.0.0.2";
        o.SNI = "masque.test";
        o.URI = "https://masque.test/ip";
        o.UDP = true;
        o.HandshakeTimeout = 5;  // the start runs in a task of its own
        // Made on the test's loop, the stack closes there at once with the adapter: nothing of it is
        // still waiting when the process ends.
        auto m = RunSync([&]() -> Task<Result<std::shared_ptr<adapter::outbound::Masque>>> {
            co_return adapter::outbound::NewMasque(o);
        });
        ASSERT_TRUE(m) << m.Err().Message();
        EXPECT_TRUE((*m)->SupportUDP());
        EXPECT_EQ((*m)->MTU(), 1280);  // mtu 0, over either
        auto udpMeta = [] {
            constant::MetadataPtr meta = Meta("10.0.0.1", 53);
            meta->NetWork = constant::NetWork::UDP;
            return meta;
        };
        // Errors come back as text, so the one comparison in the caller also tells whether the
        // write or the read failed. text is taken by value because the coroutine's frame then owns
        // the bytes that WriteTo is given.
        auto roundTrip = [](constant::PacketConnPtr pc, std::string text) -> Task<std::string> {
            const net::AddrPtr to = net::UDPAddr(netip::AddrPort(*netip::ParseAddr("10.0.0.1"), 53));
            net::IoResult w =
                co_await pc->WriteTo({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, to);
            if (w.err) co_return "write: " + w.err.Message();
            std::vector<uint8_t> b(2048);
            net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err) co_return "read: " + r.err.Message();
            co_return std::string(reinterpret_cast<const char*>(b.data()), r.n) + " from " + r.addr->String();
        };
        RunSync([&]() -> Task<void> {
            std::vector<Result<constant::PacketConnPtr>> got(
                2, Result<constant::PacketConnPtr>(errors::New("not run")));
            runtime::Signal both;
            auto count = std::make_shared<std::atomic<int>>(0);
            for (int i = 0; i < 2; i++) {
                runtime::Spawn([](std::shared_ptr<adapter::outbound::Masque> m,
                                  Result<constant::PacketConnPtr>* out, constant::MetadataPtr meta,
                                  runtime::Signal both,
                                  std::shared_ptr<std::atomic<int>> count) -> Task<void> {
                    *out = co_await m->ListenPacketContext(nullptr, meta);
                    if (count->fetch_add(1) == 1) both.Fire();
                }(*m, &got[i], udpMeta(), both, count));
            }
            co_await both.Wait();
            for (auto& pc : got) {
                CO_ASSERT(pc, pc.Err().Message());
                EXPECT_EQ(co_await roundTrip(*pc, "ping"), "ping from 10.0.0.1:53");
                (void)(*pc)->Close();
            }
        });
        // Two sockets opened at once and one request on the server: the second waited for the
        // first one's tunnel instead of starting its own.
        EXPECT_EQ(srv.Requests().size(), 1u);
        srv.EndTunnels();
        // Waits until the client has noticed the end. A socket opened sooner could still be given
        // the tunnel that is going away.
        EXPECT_TRUE(tests::Eventually([&] { return !(*m)->Running(); }));
        RunSync([&]() -> Task<void> {
            Result<constant::PacketConnPtr> pc = co_await (*m)->ListenPacketContext(nullptr, udpMeta());
            CO_ASSERT(pc, pc.Err().Message());
            EXPECT_EQ(co_await roundTrip(*pc, "again"), "again from 10.0.0.1:53");
            (void)(*pc)->Close();
            (void)(*m)->Close();
            Result<constant::PacketConnPtr> closed = co_await (*m)->ListenPacketContext(nullptr, udpMeta());
            EXPECT_TRUE(errors::Is(closed.Err(), runtime::ErrCanceled)) << closed.Err().Message();
        });
        // The first tunnel and its restart. The attempt after Close has added no third request.
        EXPECT_EQ(srv.Requests().size(), 2u);
    }
}

// With an MTU above the usual, a datagram the stack sends in one packet that large arrives whole
// (the stack's packets were read into 16 KiB each and cut there).
TEST(MasqueOutbound, PacketsAsLargeAsTheMtuPassWhole) {
    H2Fixture f;
    tests::support::ConnectIpServerOptions so = f.Server();
    so.port = [] { return tests::support::NewReflectPort(); };
    tests::support::ConnectIpServer srv(std::move(so));
    adapter::outbound::MasqueOption o = Option(f.clientKey, f.serverKey, srv.Port());
    o.Network = "h2";
    o.Ip = "10.0.0.2";
    o.SNI = "masque.test";
    o.URI = "https://masque.test/ip";
    o.UDP = true;
    // HTTP/2 carries the packets inside a byte stream, so no datagram size limits them and the MTU
    // can be set this high.
    o.MTU = 30000;
    auto m = RunSync([&]() -> Task<Result<std::shared_ptr<adapter::outbound::Masque>>> {
        co_return adapter::outbound::NewMasque(o);
    });
    ASSERT_TRUE(m) << m.Err().Message();
    RunSync([&]() -> Task<void> {
        constant::MetadataPtr meta = Meta("10.0.0.1", 53);
        meta->NetWork = constant::NetWork::UDP;
        Result<constant::PacketConnPtr> pc = co_await (*m)->ListenPacketContext(nullptr, meta);
        CO_ASSERT(pc, pc.Err().Message());
        // With 28 bytes of IPv4 and UDP headers this makes a packet of 25028 bytes: below the MTU,
        // so it is not split, and above 16 KiB, where it would have been cut.
        std::vector<uint8_t> sent(25000);
        // 7 is odd, so the pattern repeats only every 256 bytes, and data that is shifted or
        // repeated by a smaller amount does not compare equal.
        for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 7);
        const net::AddrPtr to = net::UDPAddr(netip::AddrPort(*netip::ParseAddr("10.0.0.1"), 53));
        net::IoResult w = co_await (*pc)->WriteTo(sent, to);
        CO_ASSERT(!w.err, w.err.Message());
        // A cut packet never comes back: the read ends at its deadline instead of waiting for good.
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        // Larger than a UDP payload can be, so a short result cannot be blamed on this buffer.
        std::vector<uint8_t> b(65536);
        net::ReadFromResult r = co_await (*pc)->ReadFrom(b);
        CO_ASSERT(!r.err, r.err.Message());
        b.resize(r.n);
        EXPECT_TRUE(b == sent) << r.n << " bytes";
        (void)(*pc)->Close();
        (void)(*m)->Close();
    });
    EXPECT_TRUE(tests::Eventually([&] { return srv.Ended() == 1; }));
}

}  // namespace
}  // namespace core::masque
