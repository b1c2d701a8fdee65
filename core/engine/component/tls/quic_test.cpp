// The stack as the TLS of QUIC connections: between two of our ends, against GnuTLS on either
// side, a server that refuses a hello without a word and hands the client's datagrams on, and
// resumption with the tickets our server issues.

#include "core/engine/component/tls/quic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/handshake_internal.h"
#include "tests/support/tls_peers.h"

#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::tls {
namespace quic_tls_test {

using runtime::RunSync;

const tests::support::TestPki& Pki() {
    static const tests::support::TestPki pki = [] {
        auto p = tests::support::MakeTestPki("ec", {"DNS:quic.test"});
        if (!p) throw std::runtime_error(p.Err().Message());
        return std::move(*p);
    }();
    return pki;
}

net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// Counts what arrives for the client.
class countingPacketConn final : public net::PacketConn {
  public:
    explicit countingPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::ReadFromResult r = co_await pc_->ReadFrom(p);
        if (!r.err) ++received;
        co_return r;
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        co_return co_await pc_->WriteTo(p, addr);
    }
    Error Close() override { return pc_->Close(); }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
    std::atomic<size_t> received{0};

  private:
    net::PacketConnPtr pc_;
};

quic::TlsBackendFactory OwnClient() {
    return QuicClientBackend([]() -> Result<Config> {
        Config c;
        c.ServerName = "quic.test";
        c.NextProtos = {"zv-test"};
        Result<CertVerifierPtr> roots = NewRootsFromPEM(Pki().caPem);
        if (!roots) return roots.Err();
        c.RootCAs = *roots;
        return c;
    });
}

std::shared_ptr<ServerConfig> OwnServerConfig() {
    auto cfg = std::make_shared<ServerConfig>();
    cfg->Certificates = {*X509KeyPair(Pki().certPem, Pki().keyPem)};
    cfg->NextProtos = {"zv-test"};
    return cfg;
}

quic::TlsConfig ServerTls(bool own) {
    quic::TlsConfig t;
    t.alpn = {"zv-test"};
    if (own) {
        t.backend = QuicServerBackend([]() -> Result<std::shared_ptr<const ServerConfig>> { return OwnServerConfig(); });
    } else {
        t.certificatePem = Pki().certPem;
        t.privateKeyPem = Pki().keyPem;
    }
    return t;
}

quic::TlsConfig ClientTls(bool own) {
    quic::TlsConfig t;
    t.serverName = "quic.test";
    t.alpn = {"zv-test"};
    t.caPem = Pki().caPem;
    if (own) t.backend = OwnClient();
    return t;
}

// Every stream of every accepted connection is echoed; the server side's view of each connection
// is kept for the test.
struct EchoSide {
    quic::ListenerPtr listener;
    std::vector<quic::ConnectionPtr> conns;
};

Task<void> Echo(std::shared_ptr<EchoSide> side) {
    for (;;) {
        auto c = co_await side->listener->Accept(nullptr);
        if (!c) co_return;
        quic::ConnectionPtr conn = *c;
        side->conns.push_back(conn);
        runtime::Spawn([conn]() -> Task<void> {
            for (;;) {
                auto s = co_await conn->AcceptStream(nullptr);
                if (!s) co_return;
                runtime::Spawn([st = *s]() -> Task<void> {
                    std::vector<uint8_t> b(16384);
                    for (;;) {
                        auto r = co_await st->Read(b);
                        if (r.n) (void)co_await st->Write(std::span<const uint8_t>(b.data(), r.n));
                        if (r.err) break;
                    }
                    (void)st->CloseWrite();
                });
            }
        });
    }
}

Task<std::vector<uint8_t>> ReadToEnd(quic::StreamPtr st) {
    std::vector<uint8_t> got, b(32768);
    for (;;) {
        auto r = co_await st->Read(b);
        got.insert(got.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) co_return got;
    }
}

struct Pairing {
    bool ownClient, ownServer;
};

// Data both ways on a stream (more than one flight's worth), the protocol, the exporter on both
// ends, and the close code at the server.
TEST(TlsOverQuic, StreamEchoExporterAndCloseOnEveryPairing) {
    for (Pairing p : {Pairing{true, true}, Pairing{true, false}, Pairing{false, true}}) {
        SCOPED_TRACE(std::string(p.ownClient ? "own" : "GnuTLS") + " client, " + (p.ownServer ? "own" : "GnuTLS") +
                     " server");
        quic::Config config;
        auto side = std::make_shared<EchoSide>();
        auto l = RunSync([&]() -> Task<Result<quic::ListenerPtr>> {
            co_return quic::Listen(Udp(), ServerTls(p.ownServer), config);
        });
        ASSERT_TRUE(l) << l.Err().Message();
        side->listener = *l;
        runtime::SpawnOn(runtime::LoopAt(0), Echo(side));
        RunSync([&]() -> Task<void> {
            auto c = co_await quic::Dial(nullptr, Udp(), side->listener->Addr(), ClientTls(p.ownClient), config);
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            quic::ConnectionPtr conn = *c;
            EXPECT_FALSE(co_await conn->HandshakeComplete(nullptr));
            EXPECT_EQ(conn->NegotiatedProtocol(), "zv-test");
            auto s = co_await conn->OpenStreamSync(nullptr);
            CO_ASSERT(static_cast<bool>(s), s.Err().Message());
            std::vector<uint8_t> data(300 * 1024);
            std::iota(data.begin(), data.end(), uint8_t{7});
            runtime::Spawn([st = *s, &data]() -> Task<void> { (void)co_await st->WriteAndCloseWrite(data); });
            std::vector<uint8_t> back = co_await ReadToEnd(*s);
            EXPECT_TRUE(back == data) << back.size();

            auto mine = conn->ExportKeyingMaterial("EXPORTER-test", std::vector<uint8_t>{1, 2}, 32);
            CO_ASSERT(static_cast<bool>(mine), mine.Err().Message());
            CO_ASSERT(side->conns.size() == 1, side->conns.size());
            quic::ConnectionPtr peer = side->conns[0];
            auto theirs = peer->ExportKeyingMaterial("EXPORTER-test", std::vector<uint8_t>{1, 2}, 32);
            CO_ASSERT(static_cast<bool>(theirs), theirs.Err().Message());
            EXPECT_TRUE(*mine == *theirs);
            EXPECT_EQ(peer->NegotiatedProtocol(), "zv-test");
            if (p.ownServer) EXPECT_EQ(QuicConnectionState(*peer).NegotiatedProtocol, "zv-test");

            EXPECT_FALSE(conn->CloseWithError(0x77, "bye"));
            Error end = co_await peer->Done();
            auto* app = errors::As<quic::ApplicationError>(end);
            CO_ASSERT(app != nullptr, end.Message());
            EXPECT_EQ(app->ErrorCode, 0x77u);
            EXPECT_TRUE(app->Remote);
            co_await side->listener->Shutdown();
        }());
    }
}

// A hello the server's hook refuses gets no answer at all, not even an acknowledgement (the client
// runs out of time rather than being closed), and its datagrams go to the listener's handler: the
// ones read until the verdict and the client's later ones.
TEST(TlsOverQuic, RefusedHelloIsHandedOnUnanswered) {
    struct Seen {
        std::mutex mu;
        size_t datagrams = 0;
        bool allInitial = true;
        runtime::Event two;
    };
    auto seen = std::make_shared<Seen>();
    quic::TlsConfig server;
    server.backend = QuicServerBackend([]() -> Result<std::shared_ptr<const ServerConfig>> {
        auto cfg = OwnServerConfig();
        cfg->VerifyClientHello = [](const ClientHelloMsg&, ConnectionState&) -> Error {
            return errors::New("not one of ours");
        };
        return std::shared_ptr<const ServerConfig>(cfg);
    });
    server.refusedClient = [seen](std::span<const uint8_t> d, const net::AddrPtr& from,
                                  const net::PacketConnPtr& socket, bool) {
        std::lock_guard lock(seen->mu);
        ++seen->datagrams;
        if (d.empty() || (d[0] & 0xF0) != 0xC0) seen->allInitial = false;  // long header, Initial
        EXPECT_TRUE(from && socket);
        if (seen->datagrams == 2) seen->two.Fire();
        return true;
    };
    quic::Config config;
    config.handshakeIdleTimeout = std::chrono::seconds(3);
    auto l = RunSync([&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(Udp(), server, config); });
    ASSERT_TRUE(l) << l.Err().Message();
    quic::ListenerPtr listener = *l;
    auto pc = std::make_shared<countingPacketConn>(Udp());
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, pc, listener->Addr(), ClientTls(true), config);
        CO_ASSERT(!c, "a refused client got an answer");
        EXPECT_EQ(pc->received.load(), 0u);
        EXPECT_TRUE(errors::Is(c.Err(), quic::ErrHandshakeTimeout)) << c.Err().Message();
        EXPECT_FALSE(co_await seen->two.Wait());
        std::lock_guard lock(seen->mu);
        EXPECT_GE(seen->datagrams, 2u);
        EXPECT_TRUE(seen->allInitial);
        co_await listener->Shutdown();
    }());
}

// Listens with tls and serves the side's listener on the first loop.
template <class Side>
Error ServeOn(const quic::TlsConfig& tls, const quic::Config& config, std::shared_ptr<Side> side,
              Task<void> (*serve)(std::shared_ptr<Side>)) {
    auto l =
        RunSync([&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(Udp(), tls, config); });
    if (!l) return l.Err();
    side->listener = *l;
    runtime::SpawnOn(runtime::LoopAt(0), serve(side));
    return {};
}

// A resuming pair: the client's one-session cache, the server's ticket key and clock, and how
// often the server looked for its certificate (once per full handshake).
struct Resuming {
    ClientSessionCachePtr cache = std::make_shared<ClientSessionCache>(1);
    std::shared_ptr<Bytes> key = std::make_shared<Bytes>(NewSessionTicketKey());
    std::shared_ptr<std::atomic<int>> skew = std::make_shared<std::atomic<int>>(0);  // server clock, hours
    std::shared_ptr<std::atomic<int>> certificates = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> early =
        std::make_shared<std::atomic<bool>>(true);  // server takes 0-RTT
    std::shared_ptr<EarlyDataFilter> filter = std::make_shared<EarlyDataFilter>();

    quic::TlsConfig Client() const {
        quic::TlsConfig t = ClientTls(false);
        t.backend = QuicClientBackend([cache = cache]() -> Result<Config> {
            Config c;
            c.ServerName = "quic.test";
            c.NextProtos = {"zv-test"};
            Result<CertVerifierPtr> roots = NewRootsFromPEM(Pki().caPem);
            if (!roots) return roots.Err();
            c.RootCAs = *roots;
            c.ClientSessionCache = cache;
            return c;
        });
        return t;
    }
    quic::TlsConfig Server() const {
        quic::TlsConfig t;
        t.alpn = {"zv-test"};
        t.backend =
            QuicServerBackend([key = key, skew = skew, certificates = certificates, early = early,
                               filter = filter]() -> Result<std::shared_ptr<const ServerConfig>> {
                auto cfg = OwnServerConfig();
                Certificate cert = cfg->Certificates[0];
                cfg->Certificates.clear();
                cfg->GetCertificate = [cert, certificates](const ClientHelloInfo&) -> Result<Certificate> {
                    ++*certificates;
                    return cert;
                };
                cfg->SessionTicketKey = *key;
                if (early->load()) cfg->EarlyData = filter;
                int hours = skew->load();
                cfg->Time = [hours] { return std::chrono::system_clock::now() + std::chrono::hours(hours); };
                return std::shared_ptr<const ServerConfig>(cfg);
            });
        return t;
    }
};

// One connection to the listener with an echo on a stream; whether each side says it resumed. The
// server's ticket goes before the echo, so the client holds it when the echo is back.
struct Resumed {
    bool client = false, server = false;
};
Task<Resumed> ConnectOnce(std::shared_ptr<EchoSide> side, quic::TlsConfig tls) {
    Resumed out;
    const size_t before = side->conns.size();
    const quic::Config config;
    auto c = co_await quic::Dial(nullptr, Udp(), side->listener->Addr(), tls, config);
    if (!c) {
        ADD_FAILURE() << c.Err().Message();
        co_return out;
    }
    quic::ConnectionPtr conn = *c;
    auto s = co_await conn->OpenStreamSync(nullptr);
    if (!s) {
        ADD_FAILURE() << s.Err().Message();
        co_return out;
    }
    const std::vector<uint8_t> data(1000, 0x5a);
    (void)co_await (*s)->WriteAndCloseWrite(data);
    EXPECT_TRUE(co_await ReadToEnd(*s) == data);
    out.client = QuicConnectionState(*conn).DidResume;
    if (side->conns.size() == before + 1) out.server = QuicConnectionState(*side->conns.back()).DidResume;
    EXPECT_EQ(side->conns.size(), before + 1);
    (void)conn->CloseWithError(0, "");
    co_return out;
}

// The second connection resumes with the first one's ticket: both ends say so and the server
// looked for no certificate; each resumed connection brings a new ticket.
TEST(TlsOverQuic, SecondConnectionResumesWithoutCertificate) {
    Resuming pair;
    auto side = std::make_shared<EchoSide>();
    Error listening = ServeOn(pair.Server(), {}, side, Echo);
    ASSERT_FALSE(listening) << listening.Message();
    RunSync([&]() -> Task<void> {
        Resumed first = co_await ConnectOnce(side, pair.Client());
        EXPECT_FALSE(first.client || first.server);
        EXPECT_EQ(pair.certificates->load(), 1);
        auto ticket = pair.cache->Get("quic.test");
        CO_ASSERT(ticket != nullptr, "no ticket kept");
        EXPECT_LE(ticket->lifetime, 7u * 24 * 3600);
        for (int i = 0; i < 2; ++i) {
            Resumed again = co_await ConnectOnce(side, pair.Client());
            EXPECT_TRUE(again.client && again.server) << i;
            EXPECT_EQ(pair.certificates->load(), 1);
            EXPECT_NE(pair.cache->Get("quic.test"), ticket) << "no fresh ticket";
            ticket = pair.cache->Get("quic.test");
        }
        co_await side->listener->Shutdown();
    }());
}

// A ticket the server cannot take gives a full handshake that works: one altered on the way, one
// whose secret the client does not hold (its binder fails), another server's, an expired one.
TEST(TlsOverQuic, UnusableTicketGivesFullHandshake) {
    struct Case {
        const char* name;
        std::function<void(Resuming&, ClientSessionState&)> spoil;
    };
    const Case cases[] = {
        {"tampered ticket", [](Resuming&, ClientSessionState& s) { s.ticket[s.ticket.size() / 2] ^= 1; }},
        {"wrong secret", [](Resuming&, ClientSessionState& s) { s.psk[0] ^= 1; }},
        {"another server's", [](Resuming& p, ClientSessionState&) { *p.key = NewSessionTicketKey(); }},
        {"expired", [](Resuming& p, ClientSessionState&) { *p.skew = 7 * 24 + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resuming pair;
        auto side = std::make_shared<EchoSide>();
        Error listening = ServeOn(pair.Server(), {}, side, Echo);
        ASSERT_FALSE(listening) << listening.Message();
        RunSync([&]() -> Task<void> {
            (void)co_await ConnectOnce(side, pair.Client());
            auto kept = pair.cache->Get("quic.test");
            CO_ASSERT(kept != nullptr, "no ticket kept");
            auto spoilt = std::make_shared<ClientSessionState>(*kept);
            c.spoil(pair, *spoilt);
            pair.cache->Put("quic.test", spoilt);
            Resumed again = co_await ConnectOnce(side, pair.Client());
            EXPECT_FALSE(again.client || again.server);
            EXPECT_EQ(pair.certificates->load(), 2);
            co_await side->listener->Shutdown();
        }());
    }
}

// The client's socket reads nothing until the gate opens: it cannot finish its handshake, while
// what it sends goes out.
class gatedPacketConn final : public net::PacketConn {
  public:
    explicit gatedPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        (void)co_await gate.Wait();
        co_return co_await pc_->ReadFrom(p);
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        co_return co_await pc_->WriteTo(p, addr);
    }
    Error Close() override {
        gate.Fire();
        return pc_->Close();
    }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
    runtime::Event gate;

  private:
    net::PacketConnPtr pc_;
};

// What the server read on the first stream it took, and whether its handshake had ended by then;
// every stream is echoed.
struct EarlySide {
    quic::ListenerPtr listener;
    std::vector<quic::ConnectionPtr> conns;
    std::string got;
    bool handshakeDoneAtRead = true;
    runtime::Event read;
};

Task<void> EchoNoting(std::shared_ptr<EarlySide> side) {
    for (;;) {
        auto c = co_await side->listener->Accept(nullptr);
        if (!c) co_return;
        quic::ConnectionPtr conn = *c;
        side->conns.push_back(conn);
        runtime::Spawn([conn, side]() -> Task<void> {
            for (;;) {
                auto s = co_await conn->AcceptStream(nullptr);
                if (!s) co_return;
                std::vector<uint8_t> b(4096);
                auto r = co_await (*s)->Read(b);
                if (side->conns.size() > 1 && !side->read.Fired()) {
                    side->got.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
                    side->handshakeDoneAtRead = QuicConnectionState(*conn).HandshakeComplete;
                    side->read.Fire();
                }
                if (r.n) (void)co_await (*s)->Write(std::span<const uint8_t>(b.data(), r.n));
                (void)(*s)->CloseWrite();
            }
        });
    }
}

// A ticket's first, full connection, a stream echoed, after which the client holds the ticket.
Task<void> FirstConnection(std::shared_ptr<EarlySide> side, const quic::TlsConfig& tls) {
    const quic::Config config;
    auto c = co_await quic::Dial(nullptr, Udp(), side->listener->Addr(), tls, config, true);
    if (!c) {
        ADD_FAILURE() << c.Err().Message();
        co_return;
    }
    EXPECT_FALSE((*c)->Used0RTT());
    auto s = co_await (*c)->OpenStreamSync(nullptr);
    if (!s) co_return;
    const std::vector<uint8_t> one(1, 'x');
    (void)co_await (*s)->WriteAndCloseWrite(one);
    (void)co_await ReadToEnd(*s);
    (void)(*c)->CloseWithError(0, "");
}

// With the ticket a dial returns at once, and a request written then reaches the server while
// the client cannot have finished its handshake (it reads nothing until the server has the
// request); then the handshake ends with the early data taken and the answer comes back. Our
// client and our server each also meet GnuTLS.
TEST(TlsOverQuic, EarlyDataReachesServerBeforeHandshakeEnds) {
    for (Pairing p : {Pairing{true, true}, Pairing{true, false}, Pairing{false, true}}) {
        SCOPED_TRACE(std::string(p.ownClient ? "own" : "GnuTLS") + " client, " +
                     (p.ownServer ? "own" : "GnuTLS") + " server");
        Resuming pair;
        quic::TlsConfig client = p.ownClient ? pair.Client() : ClientTls(false);
        if (!p.ownClient) client.sessionCache = std::make_shared<quic::SessionCache>();
        quic::Config config;
        config.allow0RTT = true;  // GnuTLS's server
        auto side = std::make_shared<EarlySide>();
        Error listening = ServeOn(p.ownServer ? pair.Server() : ServerTls(false), config, side, EchoNoting);
        ASSERT_FALSE(listening) << listening.Message();
        RunSync([&]() -> Task<void> {
            co_await FirstConnection(side, client);
            if (p.ownClient) {
                auto first = pair.cache->Get("quic.test");
                CO_ASSERT(first && first->maxEarlyData == 0xffffffff && !first->quicParams.empty(),
                          "no 0-RTT ticket");
            }
            auto pc = std::make_shared<gatedPacketConn>(Udp());
            const quic::Config config;
            auto c = co_await quic::Dial(nullptr, pc, side->listener->Addr(), client, config, true);
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            quic::ConnectionPtr conn = *c;
            auto s = co_await conn->OpenStream();
            CO_ASSERT(static_cast<bool>(s), s.Err().Message());
            const std::string request = "early request";
            (void)co_await (*s)->WriteAndCloseWrite(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
            EXPECT_FALSE(co_await side->read.Wait());
            EXPECT_EQ(side->got, request);
            if (p.ownServer) EXPECT_FALSE(side->handshakeDoneAtRead);
            pc->gate.Fire();
            EXPECT_FALSE(co_await conn->HandshakeComplete(nullptr));
            std::vector<uint8_t> back = co_await ReadToEnd(*s);
            EXPECT_EQ(std::string(back.begin(), back.end()), request);
            EXPECT_TRUE(conn->Used0RTT());
            if (p.ownClient) EXPECT_TRUE(QuicConnectionState(*conn).DidResume);
            CO_ASSERT(side->conns.size() == 2, side->conns.size());
            EXPECT_FALSE(co_await side->conns[1]->HandshakeComplete(nullptr));
            EXPECT_TRUE(side->conns[1]->Used0RTT());
            if (p.ownServer) EXPECT_TRUE(QuicConnectionState(*side->conns[1]).DidResume);
            (void)conn->CloseWithError(0, "");
            co_await side->listener->Shutdown();
        }());
    }
}

// Early data the server does not take fails its streams with "0-RTT rejected" once the client
// learns it, and the connection goes on in 1-RTT: resumed when only the early data is refused, a
// full handshake when the ticket is not the server's.
TEST(TlsOverQuic, RefusedEarlyDataFailsItsStreamsAndTheConnectionGoesOn) {
    struct Case {
        const char* name;
        std::function<void(Resuming&)> refuse;
        bool resumes;
    };
    const Case cases[] = {
        {"server takes no early data now", [](Resuming& p) { *p.early = false; }, true},
        {"another server's ticket", [](Resuming& p) { *p.key = NewSessionTicketKey(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resuming pair;
        auto side = std::make_shared<EarlySide>();
        Error listening = ServeOn(pair.Server(), {}, side, EchoNoting);
        ASSERT_FALSE(listening) << listening.Message();
        RunSync([&]() -> Task<void> {
            co_await FirstConnection(side, pair.Client());
            c.refuse(pair);
            const quic::Config config;
            auto d = co_await quic::Dial(nullptr, Udp(), side->listener->Addr(), pair.Client(), config, true);
            CO_ASSERT(static_cast<bool>(d), d.Err().Message());
            quic::ConnectionPtr conn = *d;
            auto s = co_await conn->OpenStream();
            CO_ASSERT(static_cast<bool>(s), s.Err().Message());
            const std::vector<uint8_t> early(1, 'e'), late(2, 'r');
            (void)co_await (*s)->Write(early);
            std::vector<uint8_t> b(16);
            auto r = co_await (*s)->Read(b);
            EXPECT_TRUE(errors::Is(r.err, quic::ErrEarlyDataRejected)) << r.err.Message();
            EXPECT_FALSE(co_await conn->HandshakeComplete(nullptr));
            EXPECT_FALSE(conn->Used0RTT());
            EXPECT_EQ(QuicConnectionState(*conn).DidResume, c.resumes);
            auto again = co_await conn->OpenStreamSync(nullptr);
            CO_ASSERT(static_cast<bool>(again), again.Err().Message());
            (void)co_await (*again)->WriteAndCloseWrite(late);
            EXPECT_EQ(co_await ReadToEnd(*again), late);
            (void)conn->CloseWithError(0, "");
            co_await side->listener->Shutdown();
        }());
    }
}

// The replay bound: a binder is taken once while remembered, a ticket age the server does not
// share is refused, a full filter takes nothing new, and a binder is forgotten after twice the
// tolerance.
TEST(TlsOverQuic, EarlyDataFilterBoundsReplays) {
    using std::chrono::milliseconds;
    const SystemTime t0 = std::chrono::system_clock::now();
    const Bytes a(32, 1), b(32, 2), c(32, 3);
    EarlyDataFilter f(std::chrono::seconds(10), 2);
    struct Step {
        const Bytes* binder;
        milliseconds clientAge, serverAge;
        int atSeconds;
        bool admitted;
    };
    const Step steps[] = {
        {&a, milliseconds(5000), milliseconds(5100), 0, true},
        {&a, milliseconds(5000), milliseconds(5200), 1, false},   // replayed
        {&b, milliseconds(5000), milliseconds(16000), 1, false},  // age too far off
        {&b, milliseconds(5000), milliseconds(5000), 1, true},
        {&c, milliseconds(5000), milliseconds(5000), 2, false},  // full
        {&a, milliseconds(5000), milliseconds(5000), 21, true},  // forgotten
    };
    for (const Step& st : steps)
        EXPECT_EQ(f.Admit(*st.binder, st.clientAge, st.serverAge, t0 + std::chrono::seconds(st.atSeconds)),
                  st.admitted)
            << int((*st.binder)[0]) << " at " << st.atSeconds;
}

}  // namespace quic_tls_test
}  // namespace core::tls
