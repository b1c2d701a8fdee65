#include <gtest/gtest.h>

#include <bit>

#include <mutex>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/quic.h"
#include "core/engine/transport/shadowquic/client.h"
#include "core/engine/transport/shadowquic/extension.h"
#include "core/engine/transport/shadowquic/fallback.h"
#include "core/engine/transport/shadowquic/jls.h"
#include "core/engine/transport/shadowquic/protocol.h"
#include "core/engine/transport/shadowquic/server.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::shadowquic {
namespace {

using runtime::RunSync;

std::vector<uint8_t> Hex(std::string_view h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// What write puts on one end of a pipe.
std::vector<uint8_t> Wire(std::function<Task<Error>(net::Conn&)> write, Error* err = nullptr) {
    tests::ConnPair p = tests::ConnectPair();
    return RunSync([&]() -> Task<std::vector<uint8_t>> {
        Error e = co_await write(*p.client);
        if (err) *err = e;
        (void)p.client->CloseWrite();
        std::vector<uint8_t> all, b(70000);
        for (;;) {
            auto r = co_await p.server->Read(b);
            all.insert(all.end(), b.begin(), b.begin() + r.n);
            if (r.err) break;
        }
        co_return all;
    });
}

TEST(ShadowQuicWire, RequestsRecordsAndDatagrams) {
    auto target = AddrFromText("example.com:443");
    ASSERT_TRUE(target);
    auto connect = Wire([&](net::Conn& w) { return WriteRequest(w, CommandConnect, target->Bytes()); });
    EXPECT_EQ(connect.size(), 16u);
    EXPECT_EQ(connect, Hex("01030b6578616d706c652e636f6d01bb"));
    for (uint8_t cmd : {CommandUDPDatagram, CommandUDPStream}) {
        socks5::Addr zero = UnspecifiedAddr();
        auto udp = Wire([&](net::Conn& w) { return WriteRequest(w, cmd, zero.Bytes()); });
        EXPECT_EQ(udp, (std::vector<uint8_t>{cmd, 1, 0, 0, 0, 0, 0, 0}));
    }
    Error err;
    EXPECT_TRUE(Wire([&](net::Conn& w) { return WriteRequest(w, CommandConnect, {}); }, &err).empty());
    EXPECT_EQ(err, ErrInvalidAddress);

    auto v4 = AddrFromText("1.2.3.4:53");
    auto control = Wire([&](net::Conn& w) { return WriteUDPControl(w, v4->Bytes(), 0x0102); });
    EXPECT_EQ(control, Hex("01010203040035" "0102"));

    // Read back, and cut short at every byte.
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        (void)co_await p.client->Write(control);
        (void)p.client->CloseWrite();
        auto rec = co_await ReadUDPControl(*p.server);
        CO_ASSERT(rec, rec.Err().Message());
        EXPECT_EQ(rec->addr.String(), "1.2.3.4:53");
        EXPECT_EQ(rec->id, 0x0102);
    }());
    for (size_t cut = 0; cut < control.size(); cut++) {
        tests::ConnPair q = tests::ConnectPair();
        RunSync([&]() -> Task<void> {
            (void)co_await q.client->Write(std::span<const uint8_t>(control.data(), cut));
            (void)q.client->CloseWrite();
            auto rec = co_await ReadUDPControl(*q.server);
            EXPECT_FALSE(rec) << cut;
        }());
    }

    std::vector<uint8_t> d;
    EncodeDatagram(7, Hex("aabb"), d);
    EXPECT_EQ(d, Hex("0007aabb"));
    EXPECT_EQ(DecodeDatagram(Hex("00")).Err(), ErrInvalidDatagram);
    auto empty = DecodeDatagram(Hex("0009"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, 9);
    EXPECT_TRUE(empty->payload.empty());

    std::vector<uint8_t> big(65535, 0x5a);
    auto framed = Wire([&](net::Conn& w) { return WritePacketStreamPayload(w, big); });
    ASSERT_EQ(framed.size(), 65537u);
    EXPECT_EQ(framed[0], 0xFF);
    EXPECT_EQ(framed[1], 0xFF);
    big.push_back(0);
    EXPECT_TRUE(Wire([&](net::Conn& w) { return WritePacketStreamPayload(w, big); }, &err).empty());
    EXPECT_EQ(err, ErrPacketTooLarge);

    // An IPv6 address round-trips through a network address.
    auto v6 = AddrFromText("[2001:db8::1]:8443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->Size(), 19u);
    auto back = AddrFromNetAddr(v6->UDPAddr());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Bytes().size(), 19u);
    EXPECT_TRUE(*back == *v6);
    EXPECT_EQ(AddrFromText("no-port").Err().Message(), "shadowquic: invalid address: no-port");
    EXPECT_TRUE(errors::Is(AddrFromText("no-port").Err(), ErrInvalidAddress));
    EXPECT_EQ(AddrFromNetAddr(nullptr).Err(), ErrInvalidAddress);
}

TEST(ShadowQuicWire, QUICVersionNames) {
    for (const char* one : {" V1 ", "RFC_9000", "1", "rfc-9000"}) {
        auto v = ParseQUICVersion(one);
        ASSERT_TRUE(v) << one;
        EXPECT_EQ(*v, QUICVersion1) << one;
    }
    auto list = ParseQUICVersions({"v2", "2", "v1"});
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<uint32_t>{0x6b3343cf, 1}));
    EXPECT_EQ(ParseQUICVersion("v3").Err().Message(), "unsupported QUIC version \"v3\" (supported: v1, v2)");
}

TEST(ShadowQuicWire, ExtensionResultsAndBrutalNegotiation) {
    EXPECT_EQ(ExtensionErrorResult(0), Hex("0100"));
    EXPECT_EQ(ExtensionErrorResult(0xFF, "no"), Hex("01ff000000026e6f"));
    auto stats = ExtensionConnStatsResult({3, 100, 1.5, 1350});
    ASSERT_EQ(stats.size(), 31u);
    EXPECT_EQ(std::vector<uint8_t>(stats.begin(), stats.begin() + 5), Hex("000000001a"));
    EXPECT_EQ(std::vector<uint8_t>(stats.begin() + 21, stats.end()), Hex("3ff8000000000000" "0546"));

    auto req = BrutalNegotiationRequest(5000000);
    EXPECT_EQ(req, Hex("ff6b6f7276616e0001" "01000008" "00000000004c4b40"));
    EXPECT_EQ(BrutalNegotiationResponse(0, true), Hex("01010008" "0000000000000000"));

    struct FrameCase {
        const char* wire;
        Error err;  // none: the rate below
        uint64_t rate;
    };
    const FrameCase frames[] = {
        {"01000008" "0000000000000007", {}, 7},
        {"01000009" "000000000000000801", {}, 8},
        {"02000008" "0000000000000007", ErrUnsupportedBrutal, 0},
        {"01000007" "00000000000007", ErrInvalidBrutal, 0},
        {"01000041", ErrInvalidBrutal, 0},
    };
    for (const FrameCase& f : frames) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> Task<void> {
            (void)co_await p.client->Write(Hex(f.wire));
            (void)p.client->CloseWrite();
            auto got = co_await ReadBrutalNegotiationFrame(*p.server);
            if (f.err) {
                EXPECT_EQ(got.Err(), f.err) << f.wire;
            } else {
                CO_ASSERT(got, got.Err().Message());
                EXPECT_EQ(got->Rate, f.rate) << f.wire;
            }
        }());
    }

    // The server: receive rate, send rate, ignore switch, client's rate; what it installs and answers.
    struct ServerCase {
        uint64_t R, S;
        bool ignore;
        uint64_t r;
        bool fails, brutal;
        uint64_t rate;
        bool fallback;
    };
    const ServerCase servers[] = {
        {5000000, 0, false, 10000000, false, true, 10000000, false},
        {0, 6000000, false, 8000000, false, true, 6000000, false},
        {0, 0, false, 0, false, false, 0, true},
        {0, 0, true, 8000000, false, false, 0, true},
        {5000000, 0, true, 0, true, false, 0, false},
    };
    for (const ServerCase& c : servers) {
        auto d = ConfigureBrutalCongestion(c.R, c.S, c.ignore, c.r);
        if (c.fails) {
            EXPECT_EQ(d.Err(), ErrBrutalFailed);
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Choice.Brutal, c.brutal);
        EXPECT_EQ(d->Choice.Rate, c.rate);
        EXPECT_EQ(d->Fallback, c.fallback);
    }
    // The client: its send rate against the server's answer.
    EXPECT_EQ(ClientBrutalChoice(10000000, {0, 5000000}).Rate, 5000000u);
    EXPECT_EQ(ClientBrutalChoice(10000000, {0, 0}).Rate, 10000000u);
    EXPECT_FALSE(ClientBrutalChoice(0, {0, 5000000}).Brutal);
    EXPECT_FALSE(ClientBrutalChoice(10000000, {1, 5000000}).Brutal);
}

net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

struct Seen {
    std::mutex mu;
    std::vector<std::string> targets, users, sources;
    std::vector<BrutalChoice> congestion;
};

struct Rig {
    std::shared_ptr<Server> server;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// A server whose TCP handler echoes and whose UDP handler answers each packet with itself, as if
// from its target. refused: the fallback of clients that fail JLS; zeroRTT: the server's option.
Rig StartServer(quic::RefusedClientFunc refused = nullptr, bool zeroRTT = false) {
    Rig r;
    ServerOption o;
    o.QUIC.allow0RTT = zeroRTT;
    o.TLS.refusedClient = std::move(refused);
    auto pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) throw std::runtime_error(pair.Err().Message());
    o.TLS.certificatePem = pair->CertificatePEM;
    o.TLS.privateKeyPem = pair->PrivateKeyPEM;
    o.TLS.alpn = {"h3"};
    o.QUIC.enableDatagrams = true;
    o.Users = {{"bob", "other"}, {"alice", "right-pass"}};
    auto seen = r.seen;
    o.HandleTcpFn = [seen](net::ConnPtr s, socks5::Addr target, std::string user) {
        {
            std::lock_guard g(seen->mu);
            seen->targets.push_back(target.String());
            seen->users.push_back(user);
        }
        runtime::Spawn([s]() -> Task<void> {
            std::vector<uint8_t> b(16384);
            for (;;) {
                auto rr = co_await s->Read(b);
                if (rr.n) (void)co_await s->Write(std::span<const uint8_t>(b.data(), rr.n));
                if (rr.err) break;
            }
            (void)s->Close();
        });
    };
    o.HandleUdpFn = [seen](socks5::Addr target, constant::UDPPacketPtr p, std::string) {
        {
            std::lock_guard g(seen->mu);
            seen->targets.push_back(target.String());
            seen->sources.push_back(p->LocalAddr()->String());
        }
        runtime::Spawn([p, target]() -> Task<void> {
            std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
            (void)co_await p->WriteBack(data, target.UDPAddr());
        });
    };
    o.ReceiveBPS = 5000000;
    o.Congestion = [seen](quic::Connection&, const BrutalChoice& c) {
        std::lock_guard g(seen->mu);
        seen->congestion.push_back(c);
    };
    auto s = RunSync([&]() -> Task<Result<std::shared_ptr<Server>>> { co_return Server::New(o, Udp()); });
    if (!s) throw std::runtime_error(s.Err().Message());
    r.server = *s;
    runtime::SpawnOn(runtime::LoopAt(0), r.server->Serve());
    return r;
}

quic::TlsConfig JLSClient(std::string user, std::string password, tls::CertVerifierPtr roots = nullptr,
                          tls::ClientSessionCachePtr sessions = nullptr) {
    return ClientTLS({.ServerName = "sq.test",
                      .ALPN = {"h3"},
                      .User = {std::move(user), std::move(password)},
                      .Roots = std::move(roots),
                      .Sessions = std::move(sessions)});
}

quic::Config ClientQUIC() {
    quic::Config config;
    config.enableDatagrams = true;
    // A refused client hears nothing: it gives up when its handshake runs out of time.
    config.handshakeIdleTimeout = std::chrono::seconds(2);
    return config;
}

std::shared_ptr<Client> NewClient(const Rig& r, std::string user, std::string password, bool overStream,
                                  tls::CertVerifierPtr roots = nullptr) {
    ClientOption o;
    o.UDPOverStream = overStream;
    net::AddrPtr server = r.server->Addr();
    quic::TlsConfig tls = JLSClient(std::move(user), std::move(password), std::move(roots));
    o.Dial = [server, tls](runtime::ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        co_return co_await quic::Dial(ctx, Udp(), server, tls, ClientQUIC());
    };
    return std::make_shared<Client>(std::move(o));
}

TEST(ShadowQuic, StreamsAndBothUDPModes) {
    Rig r = StartServer();
    for (bool overStream : {false, true}) {
        SCOPED_TRACE(overStream ? "stream mode" : "datagram mode");
        auto c = NewClient(r, "alice", "right-pass", overStream);
        RunSync([&]() -> Task<void> {
            std::string sent;
            for (int i = 0; i < 200000; i++) sent += char('a' + i % 26);
            constant::Metadata m;
            m.Host = "example.test";
            m.DstPort = 80;
            auto s = co_await c->DialContext(nullptr, m);
            CO_ASSERT(s, s.Err().Message());
            net::ConnPtr conn = *s;
            runtime::Spawn([conn, sent]() -> Task<void> {
                (void)co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
            });
            std::string got(sent.size(), '\0');
            auto rr = co_await net::ReadFull(*conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
            CO_ASSERT(!rr.err, rr.err.Message());
            EXPECT_TRUE(got == sent);
            (void)conn->Close();

            // Two associations, two targets each: each association is a source of its own.
            for (int assoc = 0; assoc < 2; assoc++) {
                auto pc = co_await c->ListenPacket(nullptr);
                CO_ASSERT(pc, pc.Err().Message());
                for (const char* to : {"127.0.0.1:53", "10.0.0.1:5353", "127.0.0.1:53"}) {
                    auto target = net::UDPAddr(*netip::ParseAddrPort(to));
                    std::vector<uint8_t> payload(900);
                    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7 + assoc);
                    auto w = co_await (*pc)->WriteTo(payload, target);
                    CO_ASSERT(!w.err, w.err.Message());
                    std::vector<uint8_t> b(2048);
                    auto rf = co_await (*pc)->ReadFrom(b);
                    CO_ASSERT(!rf.err, rf.err.Message());
                    b.resize(rf.n);
                    EXPECT_EQ(b, payload);
                    EXPECT_EQ(rf.addr->String(), to);
                }
                (void)(*pc)->Close();
            }
        }());
        (void)c->Close();
    }
    {
        std::lock_guard g(r.seen->mu);
        EXPECT_EQ(r.seen->users, (std::vector<std::string>{"alice", "alice"}));
        ASSERT_EQ(r.seen->sources.size(), 12u);
        EXPECT_EQ(r.seen->sources[0], r.seen->sources[2]);
        EXPECT_NE(r.seen->sources[0], r.seen->sources[3]);
    }
    r.server->CloseAll();
}

TEST(ShadowQuic, WrongCredentialsGetNothing) {
    Rig r = StartServer();
    for (auto [user, password] : {std::pair{"alice", "wrong"}, std::pair{"bob", "right-pass"}, std::pair{"", ""}}) {
        auto c = NewClient(r, user, password, false);
        RunSync([&]() -> Task<void> {
            constant::Metadata m;
            m.Host = "example.test";
            m.DstPort = 80;
            auto s = co_await c->DialContext(nullptr, m);
            CO_ASSERT(!s, user);
            // Not even a close: the server never answered.
            EXPECT_TRUE(errors::Is(s.Err(), quic::ErrHandshakeTimeout)) << user << ": " << s.Err().Message();
        }());
        (void)c->Close();
    }
    // After Close every call fails with the closed-connection error.
    auto c = NewClient(r, "alice", "right-pass", false);
    (void)c->Close();
    (void)c->Close();
    RunSync([&]() -> Task<void> {
        auto pc = co_await c->ListenPacket(nullptr);
        EXPECT_EQ(pc.Err(), net::ErrClosed);
    }());
    {
        std::lock_guard g(r.seen->mu);
        EXPECT_TRUE(r.seen->targets.empty());
    }
    r.server->CloseAll();
}

// With zero-rtt on both ends the next connection is an early dial that resumes with the server's
// ticket, has its 0-RTT taken and carries traffic; a resumed hello still has to prove its user: a
// wrong password with alice's valid ticket gets nothing.
TEST(ShadowQuic, ZeroRTTResumesAndStillProvesTheUser) {
    Rig r = StartServer(nullptr, true);
    auto sessions = std::make_shared<tls::ClientSessionCache>(1);
    net::AddrPtr server = r.server->Addr();
    auto dialled = std::make_shared<std::vector<quic::ConnectionPtr>>();
    auto client = [&](std::string password) {
        ClientOption o;
        quic::TlsConfig tls = JLSClient("alice", std::move(password), nullptr, sessions);
        o.Dial = [server, tls, dialled](runtime::ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
            auto c = co_await quic::Dial(ctx, Udp(), server, tls, ClientQUIC(), true);
            if (c) dialled->push_back(*c);
            co_return c;
        };
        return std::make_shared<Client>(std::move(o));
    };
    constant::Metadata m;
    m.Host = "example.test";
    m.DstPort = 80;
    for (int i = 0; i < 2; ++i) {
        auto c = client("right-pass");
        RunSync([&]() -> Task<void> {
            auto s = co_await c->DialContext(nullptr, m);
            CO_ASSERT(s, s.Err().Message());
            const std::string sent = "resumed " + std::to_string(i);
            (void)co_await (*s)->Write(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
            std::string got(sent.size(), '\0');
            auto rr = co_await net::ReadFull(
                **s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
            CO_ASSERT(!rr.err, rr.err.Message());
            EXPECT_EQ(got, sent);
            (void)(*s)->Close();
        }());
        (void)c->Close();
        ASSERT_EQ(dialled->size(), size_t(i + 1));
        EXPECT_EQ(tls::QuicConnectionState(*dialled->back()).DidResume, i == 1) << i;
        EXPECT_EQ(dialled->back()->Used0RTT(), i == 1) << i;
        EXPECT_TRUE(sessions->Get("sq.test") != nullptr) << "no ticket kept";
    }
    auto wrong = client("wrong");
    RunSync([&]() -> Task<void> {
        auto s = co_await wrong->DialContext(nullptr, m);
        CO_ASSERT(!s, "served with a wrong password");
        EXPECT_TRUE(errors::Is(s.Err(), quic::ErrHandshakeTimeout)) << s.Err().Message();
    }());
    (void)wrong->Close();
    {
        std::lock_guard g(r.seen->mu);
        EXPECT_EQ(r.seen->users, (std::vector<std::string>{"alice", "alice"}));
    }
    r.server->CloseAll();
}

// A client that does not prove a user through JLS is not served here: its datagrams go to the site
// behind the listener, which answers it as its own. A plain QUIC client gets the site's echo; our
// client with a wrong password meets the site and says so.
TEST(ShadowQuic, FailedJLSClientsAreRelayedToTheSite) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:sq.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    quic::TlsConfig siteTls;
    siteTls.certificatePem = pki->certPem;
    siteTls.privateKeyPem = pki->keyPem;
    siteTls.alpn = {"h3"};
    auto site = RunSync([&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(Udp(), siteTls, {}); });
    ASSERT_TRUE(site) << site.Err().Message();
    runtime::SpawnOn(runtime::LoopAt(0), [](quic::ListenerPtr l) -> Task<void> {
        for (;;) {
            auto c = co_await l->Accept(nullptr);
            if (!c) co_return;
            runtime::Spawn([conn = *c]() -> Task<void> {
                for (;;) {
                    auto st = co_await conn->AcceptStream(nullptr);
                    if (!st) co_return;
                    std::vector<uint8_t> b(4096);
                    auto r = co_await (*st)->Read(b);
                    std::string answer = "site:" + std::string(b.begin(), b.begin() + r.n);
                    (void)co_await (*st)->WriteAndCloseWrite(
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
                }
            });
        }
    }(*site));
    net::AddrPtr siteAddr = (*site)->Addr();
    auto relay = FallbackRelay::New(
        [siteAddr]() -> Result<std::pair<net::PacketConnPtr, net::AddrPtr>> { return std::pair{Udp(), siteAddr}; }, 0);
    Rig r = StartServer(relay->Handler());
    RunSync([&]() -> Task<void> {
        quic::TlsConfig plain;
        plain.serverName = "sq.test";
        plain.caPem = pki->caPem;
        plain.alpn = {"h3"};
        auto conn = co_await quic::Dial(nullptr, Udp(), r.server->Addr(), plain, ClientQUIC());
        CO_ASSERT(conn, conn.Err().Message());
        auto st = co_await (*conn)->OpenStreamSync(nullptr);
        CO_ASSERT(st, st.Err().Message());
        const std::string hello = "GET /";
        (void)co_await (*st)->WriteAndCloseWrite(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
        std::string got(64, '\0');
        auto rd = co_await net::ReadFull(**st, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 10));
        CO_ASSERT(!rd.err, rd.err.Message());
        got.resize(10);
        EXPECT_EQ(got, "site:GET /");
        EXPECT_EQ(relay->Clients(), 1u);
        (void)(*conn)->CloseWithError(0, "");
    }());
    auto roots = tls::NewRootsFromPEM(pki->caPem);
    ASSERT_TRUE(roots);
    auto c = NewClient(r, "alice", "wrong", false, *roots);
    RunSync([&]() -> Task<void> {
        constant::Metadata m;
        m.Host = "example.test";
        m.DstPort = 80;
        auto s = co_await c->DialContext(nullptr, m);
        CO_ASSERT(!s, "served with a wrong password");
        EXPECT_TRUE(errors::Is(s.Err(), jls::ErrAuthenticationFailed)) << s.Err().Message();
    }());
    (void)c->Close();
    {
        std::lock_guard g(r.seen->mu);
        EXPECT_TRUE(r.seen->targets.empty());
    }
    relay->Close();
    r.server->CloseAll();
    (*site)->CloseAll();
}

// Packets that come before their id is announced: the first 32 wait and follow in order, the 33rd is
// dropped; ids run on over associations and come back once released.
TEST(ShadowQuic, EarlyPacketsAndPacketIDs) {
    Rig r = StartServer();
    RunSync([&]() -> Task<void> {
        auto conn = co_await quic::Dial(nullptr, Udp(), r.server->Addr(), JLSClient("alice", "right-pass"), ClientQUIC());
        CO_ASSERT(conn, conn.Err().Message());
        Error auth = co_await VerifyJLSServer(nullptr, **conn);
        CO_ASSERT(!auth, auth.Message());
        connStatePtr state = connState::New(*conn);

        for (uint16_t want : {0, 1, 2}) {
            auto id = state->allocSendID();
            CO_ASSERT(id, id.Err().Message());
            EXPECT_EQ(*id, want);
        }
        state->releaseSendIDs({1});
        EXPECT_EQ(*state->allocSendID(), 3);

        for (uint8_t i = 0; i < 33; i++) state->feedDatagram(5, std::vector<uint8_t>{i, i});
        auto s = co_await (*conn)->OpenStreamSync(nullptr);
        CO_ASSERT(s, s.Err().Message());
        associationPtr a = association::New(state, *s, false);
        state->storeRecv(5, a, *AddrFromText("9.9.9.9:53"));
        std::vector<uint8_t> b(16);
        for (uint8_t i = 0; i < 32; i++) {
            auto rf = co_await a->ReadFrom(b);
            CO_ASSERT(!rf.err, rf.err.Message());
            EXPECT_EQ(rf.n, 2u);
            EXPECT_EQ(b[0], i);
            EXPECT_EQ(rf.addr->String(), "9.9.9.9:53");
        }
        (void)a->SetReadDeadline(std::chrono::steady_clock::now());
        auto none = co_await a->ReadFrom(b);
        EXPECT_TRUE(none.err);
        (void)a->Close();
        // Once the association is gone its id takes packets early again, within the connection's
        // bounds: a flood over every id holds at most MaxEarlyBytes.
        std::vector<uint8_t> kilo(1000, 0x11);
        for (uint32_t id = 0; id < 65536; id++) state->feedDatagram(uint16_t(id), kilo);
        EXPECT_LE(state->earlyBytes(), MaxEarlyBytes);
        EXPECT_GT(state->earlyBytes(), 0u);
        (void)state->closeWithError(0, "");
    }());
    r.server->CloseAll();
}

// A client with rates negotiates beside its traffic: both ends agree on Brutal at the smaller rate.
// Statistics (opcode 1, subcommand 0) are answered with the connection's 31-byte result; another
// subcommand, and opcode 2, with the error result.
TEST(ShadowQuic, NegotiatesBrutalAndAnswersStatistics) {
    Rig r = StartServer();
    RunSync([&]() -> Task<void> {
        auto conn = co_await quic::Dial(nullptr, Udp(), r.server->Addr(), JLSClient("alice", "right-pass"), ClientQUIC());
        CO_ASSERT(conn, conn.Err().Message());
        Error auth = co_await VerifyJLSServer(nullptr, **conn);
        CO_ASSERT(!auth, auth.Message());
        auto choice = co_await NegotiateBrutal(*conn, 10000000, 8000000);
        CO_ASSERT(choice, "no answer");
        EXPECT_TRUE(choice->Brutal);
        EXPECT_EQ(choice->Rate, 5000000u);

        struct Ask {
            const char* request;
            size_t answerSize;
        };
        for (Ask ask : {Ask{"ff000000000000000100", 31}, Ask{"ff000000000000000101", 2},
                        Ask{"ff000000000000000200", 2}}) {
            SCOPED_TRACE(ask.request);
            auto s = co_await (*conn)->OpenStreamSync(nullptr);
            CO_ASSERT(s, s.Err().Message());
            std::vector<uint8_t> request = Hex(ask.request);
            (void)co_await (*s)->Write(request);
            std::vector<uint8_t> answer(ask.answerSize), more(1);
            auto got = co_await net::ReadFull(**s, answer);
            CO_ASSERT(!got.err, got.err.Message());
            EXPECT_TRUE((co_await (*s)->Read(more)).err);
            if (ask.answerSize == 2) {
                EXPECT_EQ(answer, Hex("0100"));
                continue;
            }
            EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 5), Hex("000000001a"));
            auto field = [&](size_t at, size_t n) {
                uint64_t v = 0;
                for (size_t i = 0; i < n; ++i) v = v << 8 | answer[at + i];
                return v;
            };
            EXPECT_LT(field(5, 8), field(13, 8));  // lost, sent: the server sent its handshake at least
            EXPECT_GT(field(13, 8), 2u);
            const double rttMillis = std::bit_cast<double>(field(21, 8));
            EXPECT_GT(rttMillis, 0.0);
            EXPECT_LT(rttMillis, 10000.0);
            EXPECT_GE(field(29, 2), 1200u);  // the path's MTU
        }
        (void)(*conn)->CloseWithError(0, "");
    }());
    {
        std::lock_guard g(r.seen->mu);
        ASSERT_GE(r.seen->congestion.size(), 1u);  // then the clearing when the connection ended
        EXPECT_TRUE(r.seen->congestion[0].Brutal);
        EXPECT_EQ(r.seen->congestion[0].Rate, 8000000u);
    }
    r.server->CloseAll();
}

}  // namespace
}  // namespace core::shadowquic
