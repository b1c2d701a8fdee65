#include "core/engine/transport/tuic/tuic.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <numeric>
#include <thread>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/tuic/types/client.h"
#include "core/engine/transport/tuic/v4/protocol.h"
#include "core/engine/transport/tuic/v5/protocol.h"
#include "tests/support/eventually.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

// A failed check inside a coroutine ends it (gtest's ASSERT_ returns, which a coroutine cannot).
#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::tuic {
namespace {

using runtime::RunSync;
using runtime::Task;

constexpr std::array<uint8_t, 16> kUuid{0x5b, 0x1e, 0x08, 0xf8, 0x4c, 0x0d, 0x4f, 0x39,
                                        0x9a, 0x2b, 0xd4, 0x6c, 0x8e, 0x1f, 0x02, 0xaa};
constexpr const char* kUuidText = "5b1e08f8-4c0d-4f39-9a2b-d46c8e1f02aa";
constexpr const char* kToken = "a v4 token";

net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// What the server handed to the inbound side, seen by the test's handling functions.
struct Seen {
    std::mutex mu;
    std::vector<std::string> tcpTargets, udpTargets, users, udpSources;
    // When set, UDP packets are kept here instead of echoed, and held fires for the first.
    bool hold = false;
    std::vector<constant::UDPPacketPtr> held;
    runtime::Signal heldOne;

    // Records a request's target and the inbound user its additions set.
    void Record(std::vector<std::string>& targets, const socks5::Addr& target,
                const std::vector<inbound::Addition>& additions, std::string source = "") {
        constant::Metadata m;
        inbound::ApplyAdditions(m, additions);
        std::lock_guard g(mu);
        targets.push_back(target.String());
        users.push_back(m.InUser);
        if (!source.empty()) udpSources.push_back(std::move(source));
    }
};

// A TUIC server of both versions (the version 4 token is the third it knows) whose TCP handler
// echoes the relayed connection and whose UDP handler sends every packet straight back from its
// target.
struct Fixture {
    tests::support::TestPki pki;
    ServerPtr server;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    quic::TlsConfig clientTls;
    quic::Config clientConfig;

    explicit Fixture(std::chrono::nanoseconds authTimeout = std::chrono::seconds(3), bool withAuth = true) {
        auto p = tests::support::MakeTestPki("ec", {"DNS:tuic.test"});
        if (!p) throw std::runtime_error(p.Err().Message());
        pki = std::move(*p);
        ServerOption o;
        o.TlsConfig.certificatePem = pki.certPem;
        o.TlsConfig.privateKeyPem = pki.keyPem;
        o.TlsConfig.alpn = {"h3"};
        o.QuicConfig.enableDatagrams = true;
        o.QuicConfig.allow0RTT = true;  // as the TUIC inbound serves
        if (withAuth) {
            o.Users[kUuid] = "secret";
            o.Tokens = {tuic_v4::GenTKN("first"), tuic_v4::GenTKN("second"), tuic_v4::GenTKN(kToken)};
        }
        o.CongestionController = "bbr";
        o.AuthenticationTimeout = authTimeout;
        auto seen = this->seen;
        // As an inbound does, the handler takes the stream over and returns once its target is
        // reached; closed.test is never reached.
        o.HandleTcpFn = [seen](net::ConnPtr c, socks5::Addr target,
                               std::vector<inbound::Addition> additions) -> Task<Error> {
            seen->Record(seen->tcpTargets, target, additions);
            if (target.String().starts_with("closed.test:")) co_return errors::New("connection refused");
            runtime::Spawn([](net::ConnPtr c, std::string target) -> Task<void> {
                // A target that speaks first, as a mail server greets: its bytes follow the Response.
                if (target.starts_with("banner.test:")) {
                    static constexpr std::string_view kBanner = "220 banner\r\n";
                    (void)co_await c->Write(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(kBanner.data()), kBanner.size()));
                }
                std::vector<uint8_t> b(32768);
                for (;;) {
                    auto r = co_await c->Read(b);
                    if (r.n > 0) (void)co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
                    if (r.err) break;
                }
                (void)c->CloseWrite();
            }(c, target.String()));
            co_return Error{};
        };
        o.HandleUdpFn = [seen](socks5::Addr target, constant::UDPPacketPtr p,
                               std::vector<inbound::Addition> additions) -> Task<Error> {
            seen->Record(seen->udpTargets, target, additions, p->LocalAddr()->String());
            {
                std::lock_guard g(seen->mu);
                if (seen->hold) {
                    seen->held.push_back(p);
                    seen->heldOne.Fire();
                    co_return Error{};
                }
            }
            auto r = co_await p->WriteBack(p->Data(), target.UDPAddr());
            p->Drop();
            co_return r.err;
        };
        auto s = RunSync([&]() -> Task<Result<ServerPtr>> { co_return Server::NewServer(o, Udp()); });
        if (!s) throw std::runtime_error(s.Err().Message());
        server = *s;
        runtime::SpawnOn(runtime::LoopAt(0),
                         [](ServerPtr s) -> Task<void> { (void)co_await s->Serve(); }(server));
        clientTls.serverName = "tuic.test";
        clientTls.caPem = pki.caPem;
        clientTls.alpn = {"h3"};
        clientConfig.enableDatagrams = true;
    }

    Task<Result<quic::ConnectionPtr>> Dial() {
        co_return co_await quic::Dial(nullptr, Udp(), server->Addr(), clientTls, clientConfig);
    }

    tuic_v5::DialFunc DialFn() {
        return
            [this](runtime::ContextPtr) -> Task<Result<quic::ConnectionPtr>> { co_return co_await Dial(); };
    }
};

// Sends d to 10.1.2.3:53 over pc and checks that it comes back whole from there.
Task<void> UdpEchoCheck(net::PacketConn& pc, const std::vector<uint8_t>& d) {
    auto w = co_await pc.WriteTo(d, net::UDPAddr(*netip::ParseAddrPort("10.1.2.3:53")));
    CO_ASSERT(!w.err, w.err.Message());
    std::vector<uint8_t> back(65536);
    auto r = co_await pc.ReadFrom(back);
    CO_ASSERT(!r.err, r.err.Message());
    back.resize(r.n);
    EXPECT_EQ(back, d);
    EXPECT_EQ(r.addr->String(), "10.1.2.3:53");
}

// A pool of either version's clients for the fixture's server.
PoolClientPtr NewPool(int version, Fixture& f, tuic_types::UdpRelayMode mode = tuic_types::NATIVE) {
    if (version == 4) {
        tuic_v4::ClientOption opt;
        opt.Token = tuic_v4::GenTKN(kToken);
        opt.UdpRelayMode = mode;
        return PoolClient::NewPoolClientV4(opt, f.DialFn());
    }
    tuic_v5::ClientOption opt;
    opt.Uuid = kUuid;
    opt.Password = "secret";
    opt.UdpRelayMode = mode;
    return PoolClient::NewPoolClientV5(opt, f.DialFn());
}

// The test user's client options with a stream budget.
tuic_v5::ClientOption UserOption(int64_t maxOpenStreams) {
    tuic_v5::ClientOption opt;
    opt.Uuid = kUuid;
    opt.Password = "secret";
    opt.MaxOpenStreams = maxOpenStreams;
    return opt;
}

constant::Metadata Target(std::string host, uint16_t port) {
    constant::Metadata m;
    m.Host = std::move(host);
    m.DstPort = port;
    return m;
}

Task<void> EchoCheck(net::Conn& c, size_t size) {
    std::vector<uint8_t> data(size);
    std::iota(data.begin(), data.end(), uint8_t{3});
    auto w = co_await c.Write(data);
    CO_ASSERT(!w.err, w.err.Message());
    std::vector<uint8_t> back(size);
    auto r = co_await net::ReadFull(c, back);
    CO_ASSERT(!r.err, r.err.Message());
    EXPECT_EQ(back, data);
}

// One server serves both versions on its socket. Version 4 tells its requests by no inbound user.
TEST(TuicServer, RelaysTcpAndUdpInEachRelayMode) {
    struct Case {
        int version;
        tuic_types::UdpRelayMode mode;
        size_t udpSize;  // past the relay size: fragmented in version 5's native mode
    };
    for (Case tc : {Case{5, tuic_types::NATIVE, 3000}, Case{5, tuic_types::NATIVE, 200},
                    Case{5, tuic_types::QUIC, 3000}, Case{4, tuic_types::NATIVE, 1000},
                    Case{4, tuic_types::QUIC, 3000}}) {
        SCOPED_TRACE(testing::Message()
                     << "version " << tc.version << " mode " << int(tc.mode) << " size " << tc.udpSize);
        Fixture f;
        auto pool = NewPool(tc.version, f, tc.mode);
        const size_t packets = tc.mode == tuic_types::QUIC ? 300 : 1;
        RunSync([&]() -> Task<void> {
            auto c = co_await pool->DialContext(nullptr, Target("example.test", 80));
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            co_await EchoCheck(**c, 1 << 20);
            (void)(*c)->Close();

            auto pc = co_await pool->ListenPacket(nullptr, Target("", 0));
            CO_ASSERT(static_cast<bool>(pc), pc.Err().Message());
            auto to = net::UDPAddr(*netip::ParseAddrPort("10.1.2.3:53"));
            std::vector<uint8_t> d(tc.udpSize);
            std::iota(d.begin(), d.end(), uint8_t{9});
            co_await UdpEchoCheck(**pc, d);
            // Over streams every packet takes a stream of its own each way: many more packets than
            // either side's stream limit keep coming back, as each ended stream gives its credit back.
            std::vector<uint8_t> back;
            for (size_t i = 1; i < packets; ++i) {
                d[0] = static_cast<uint8_t>(i);
                auto w = co_await (*pc)->WriteTo(d, to);
                CO_ASSERT(!w.err, w.err.Message() + " at " + std::to_string(i));
                back.resize(65536);
                auto r = co_await (*pc)->ReadFrom(back);
                CO_ASSERT(!r.err, r.err.Message());
                back.resize(r.n);
                CO_ASSERT(back == d, i);
            }
            (void)(*pc)->Close();
            for (auto& cl : pool->Clients(false)) cl->Close();
            for (auto& cl : pool->Clients(true)) cl->Close();
            co_await f.server->Shutdown();
        });
        std::lock_guard g(f.seen->mu);
        EXPECT_EQ(f.seen->tcpTargets, std::vector<std::string>{"example.test:80"});
        EXPECT_EQ(f.seen->udpTargets, std::vector<std::string>(packets, "10.1.2.3:53"));
        std::string user = tc.version == 5 ? kUuidText : "";
        EXPECT_EQ(f.seen->users, std::vector<std::string>(1 + packets, user));
        ASSERT_EQ(f.seen->udpSources.size(), packets);
        EXPECT_EQ(f.seen->udpSources[0].rfind("tuic-", 0), 0u) << f.seen->udpSources[0];
    }
}

// A raw QUIC client of either version: a Connect sent before any authentication waits for the
// judgement; a wrong password or token ends the connection with "AuthenticationFailed" and the
// waiting stream with it; silence ends it with "AuthenticationTimeout" once the authentication time
// has passed, as does a server with no users or tokens at all, whatever the client sends.
TEST(TuicServer, ClosesConnectionsThatFailOrSkipAuthentication) {
    struct Case {
        int version;
        const char* secret;  // password or token; null: no Authenticate at all
        bool serverHasAuth;
        uint64_t code;
        const char* reason;
    };
    for (Case tc : {Case{5, "wrong", true, 0xfffffff1, "AuthenticationFailed"},
                    Case{5, nullptr, true, 0xfffffff2, "AuthenticationTimeout"},
                    Case{5, "secret", false, 0xfffffff2, "AuthenticationTimeout"},
                    Case{4, "wrong", true, 0xfffffff1, "AuthenticationFailed"},
                    Case{4, nullptr, true, 0xfffffff2, "AuthenticationTimeout"},
                    Case{4, kToken, false, 0xfffffff2, "AuthenticationTimeout"}}) {
        SCOPED_TRACE(testing::Message() << "version " << tc.version << " " << tc.reason);
        Fixture f(std::chrono::milliseconds(300), tc.serverHasAuth);
        RunSync([&]() -> Task<void> {
            auto c = co_await f.Dial();
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            quic::ConnectionPtr conn = *c;
            auto s = co_await conn->OpenStream();
            CO_ASSERT(static_cast<bool>(s), s.Err().Message());
            std::vector<uint8_t> buf;
            auto target = tuic_types::NewAddress(Target("example.test", 80));
            if (tc.version == 5) {
                tuic_v5::Connect{tuic_v5::CommandHead{tuic_v5::VER, tuic_v5::ConnectType}, *target}.WriteTo(
                    buf);
            } else {
                tuic_v4::Connect{tuic_v4::CommandHead{tuic_v4::VER, tuic_v4::ConnectType}, *target}.WriteTo(
                    buf);
            }
            CO_ASSERT(!(co_await (*s)->Write(buf)).err, "connect");
            if (tc.secret) {
                auto u = co_await conn->OpenUniStream();
                CO_ASSERT(static_cast<bool>(u), u.Err().Message());
                buf.clear();
                if (tc.version == 5) {
                    tuic_v5::Authenticate a;
                    a.UUID = kUuid;
                    a.TOKEN = *tuic_v5::GenToken(*conn, kUuid, tc.secret);
                    a.WriteTo(buf);
                } else {
                    tuic_v4::Authenticate a;
                    a.TKN = tuic_v4::GenTKN(tc.secret);
                    a.WriteTo(buf);
                }
                CO_ASSERT(!(co_await (*u)->Write(buf)).err, "authenticate");
                (void)(*u)->Close();
            }
            Error done = co_await conn->Done();
            auto* app = errors::As<quic::ApplicationError>(done);
            CO_ASSERT(app != nullptr, done.Message());
            EXPECT_EQ(app->ErrorCode, tc.code);
            EXPECT_EQ(app->ErrorMessage, tc.reason);
            EXPECT_TRUE(app->Remote);
            std::vector<uint8_t> b(16);
            EXPECT_TRUE((co_await (*s)->Read(b)).err);
            co_await f.server->Shutdown();
        });
        std::lock_guard g(f.seen->mu);
        EXPECT_TRUE(f.seen->tcpTargets.empty());
    }
}

// Before its Authenticate a connection may have only so many requests in progress: the Connects
// past the bound are closed at once while the connection stays, and once it authenticates the
// waiting ones are served.
TEST(TuicServer, HoldsOnlySoManyRequestsBeforeAuthentication) {
    const size_t bound = Server::MaxEarlyRequests;
    Server::MaxEarlyRequests = 4;
    Fixture f;
    RunSync([&]() -> Task<void> {
        auto c = co_await f.Dial();
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        quic::ConnectionPtr conn = *c;
        // Per stream: 0 waiting, 1 its bytes came back, 2 ended without them.
        auto outcome = std::make_shared<std::vector<std::atomic<int>>>(6);
        for (int i = 0; i < 6; i++) {
            auto s = co_await conn->OpenStream();
            CO_ASSERT(static_cast<bool>(s), s.Err().Message());
            std::vector<uint8_t> buf;
            auto target = tuic_types::NewAddress(Target("example.test", 80));
            tuic_v5::Connect{tuic_v5::CommandHead{tuic_v5::VER, tuic_v5::ConnectType}, *target}.WriteTo(buf);
            const std::string ping = "ping " + std::to_string(i);
            buf.insert(buf.end(), ping.begin(), ping.end());
            CO_ASSERT(!(co_await (*s)->Write(buf)).err, "connect");
            runtime::Spawn([](quic::StreamPtr st, std::string want,
                              std::shared_ptr<std::vector<std::atomic<int>>> out, int i) -> Task<void> {
                std::string got;
                std::vector<uint8_t> b(64);
                while (got.size() < want.size()) {
                    auto r = co_await st->Read(b);
                    got.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
                    if (r.err) break;
                }
                (*out)[size_t(i)] = got == want ? 1 : 2;
            }(*s, ping, outcome, i));
        }
        auto count = [&](int state) {
            int n = 0;
            for (auto& o : *outcome) n += o.load() == state;
            return n;
        };
        // Two are refused before any judgement.
        for (int i = 0; i < 30000 && count(2) < 2; i++) co_await runtime::Sleep(std::chrono::milliseconds(1));
        CO_ASSERT(count(2) == 2, count(2));
        EXPECT_EQ(count(1), 0);
        auto u = co_await conn->OpenUniStream();
        CO_ASSERT(static_cast<bool>(u), u.Err().Message());
        std::vector<uint8_t> buf;
        tuic_v5::Authenticate a;
        a.UUID = kUuid;
        a.TOKEN = *tuic_v5::GenToken(*conn, kUuid, "secret");
        a.WriteTo(buf);
        CO_ASSERT(!(co_await (*u)->Write(buf)).err, "authenticate");
        (void)(*u)->Close();
        for (int i = 0; i < 30000 && count(0) > 0; i++) co_await runtime::Sleep(std::chrono::milliseconds(1));
        EXPECT_EQ(count(1), 4);
        EXPECT_EQ(count(2), 2);
        EXPECT_FALSE(conn->CloseError());
        co_await f.server->Shutdown();
    });
    Server::MaxEarlyRequests = bound;
}

// Debian's ngtcp2 example client completes the handshake with the TUIC server, sends no TUIC
// command, and its frame log shows the server's close at the authentication time-out.
TEST(TuicServer, GtlsclientIsClosedAtTheAuthenticationTimeout) {
    std::string client = tests::support::FindProgram("gtlsclient");
    if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    Fixture f(std::chrono::milliseconds(300));
    tests::support::TempDir dir;
    auto port = f.server->Addr()->AddrPort()->Port();
    std::string log = (dir.Path() / "gtlsclient.log").string();
    int status = tests::support::Run({client, "--timeout=10s", "127.0.0.1", std::to_string(port)}, log);
    std::string frames = tests::support::ReadFile(log);
    EXPECT_NE(status, -1);
    // The client logs each received frame; the server's close carries the code and the reason.
    size_t at = frames.find("frm rx");
    at = at == std::string::npos ? std::string::npos : frames.find("CONNECTION_CLOSE", at);
    ASSERT_NE(at, std::string::npos) << frames.substr(0, 4000);
    std::string line = frames.substr(at, frames.find('\n', at) - at);
    EXPECT_NE(line.find("0xfffffff2"), std::string::npos) << line;
    EXPECT_NE(frames.find("AuthenticationTimeout"), std::string::npos) << line;
    RunSync([&]() -> Task<void> { co_await f.server->Shutdown(); });
}

// A target that writes before it reads: each version's client sees its bytes whole and first.
TEST(TuicServer, TargetThatSpeaksFirst) {
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        Fixture f;
        auto pool = NewPool(version, f);
        RunSync([&]() -> Task<void> {
            auto c = co_await pool->DialContext(nullptr, Target("banner.test", 25));
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            std::vector<uint8_t> banner(12);
            auto r = co_await net::ReadFull(**c, banner);
            CO_ASSERT(!r.err, r.err.Message());
            EXPECT_EQ(std::string(banner.begin(), banner.end()), "220 banner\r\n");
            co_await EchoCheck(**c, 1000);
            (void)(*c)->Close();
            for (auto& cl : pool->Clients(false)) cl->Close();
            co_await f.server->Shutdown();
        });
    }
}

// A target the handler cannot reach is answered with the failed Response: the version 4 client
// gets "connect failed" from the dial, or with fast open from its first read; the server's next
// request on the same connection still works.
TEST(TuicV4, UnreachedTargetIsAnsweredWithTheFailedResponse) {
    for (bool fastOpen : {false, true}) {
        SCOPED_TRACE(fastOpen);
        Fixture f;
        tuic_v4::ClientOption opt;
        opt.Token = tuic_v4::GenTKN(kToken);
        opt.FastOpen = fastOpen;
        auto pool = PoolClient::NewPoolClientV4(opt, f.DialFn());
        RunSync([&]() -> Task<void> {
            auto c = co_await pool->DialContext(nullptr, Target("closed.test", 9));
            Error err = c.Err();
            if (c) {
                std::vector<uint8_t> b(16);
                err = (co_await (*c)->Read(b)).err;
                (void)(*c)->Close();
            }
            EXPECT_TRUE(errors::Is(err, tuic_v4::ErrConnectFailed)) << err.Message();
            auto ok = co_await pool->DialContext(nullptr, Target("example.test", 80));
            CO_ASSERT(static_cast<bool>(ok), ok.Err().Message());
            co_await EchoCheck(**ok, 1000);
            (void)(*ok)->Close();
            for (auto& cl : pool->Clients(false)) cl->Close();
            co_await f.server->Shutdown();
        });
    }
}

// A version 4 association on datagrams: a payload of exactly the relay size goes and comes back
// (cut to the reader's buffer), one byte more fails without sending; once the client dissociates,
// the server's answers on the association fail as closed.
TEST(TuicV4, AssociationSizesAndDissociation) {
    Fixture f;
    tuic_v4::ClientOption opt;
    opt.Token = tuic_v4::GenTKN(kToken);
    opt.MaxUdpRelayPacketSize = 1000;
    auto pool = PoolClient::NewPoolClientV4(opt, f.DialFn());
    RunSync([&]() -> Task<void> {
        auto pc = co_await pool->ListenPacket(nullptr, Target("", 0));
        CO_ASSERT(static_cast<bool>(pc), pc.Err().Message());
        auto to = net::UDPAddr(*netip::ParseAddrPort("10.1.2.3:53"));
        std::vector<uint8_t> d(1000, 0x42);
        auto w = co_await (*pc)->WriteTo(d, to);
        CO_ASSERT(!w.err, w.err.Message());
        std::vector<uint8_t> small(10);
        auto r = co_await (*pc)->ReadFrom(small);
        CO_ASSERT(!r.err, r.err.Message());
        EXPECT_EQ(r.n, 10u);
        d.push_back(0x42);
        w = co_await (*pc)->WriteTo(d, to);
        EXPECT_EQ(w.err.Message(), "DATAGRAM frame too large (maximum: 1000 bytes)");
        {
            std::lock_guard g(f.seen->mu);
            f.seen->hold = true;
        }
        w = co_await (*pc)->WriteTo(std::span<const uint8_t>(d.data(), 5), to);
        CO_ASSERT(!w.err, w.err.Message());
        co_await f.seen->heldOne.Wait();
        constant::UDPPacketPtr held;
        {
            std::lock_guard g(f.seen->mu);
            held = f.seen->held.at(0);
        }
        EXPECT_FALSE((co_await held->WriteBack(held->Data(), to)).err);
        (void)(*pc)->Close();
        // The Dissociate travels on a stream of its own: answers fail from when it has arrived.
        net::IoResult back;
        for (;;) {
            back = co_await held->WriteBack(held->Data(), to);
            if (back.err) break;
            co_await runtime::Sleep(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(errors::Is(back.err, net::ErrClosed)) << back.err.Message();
        for (auto& cl : pool->Clients(true)) cl->Close();
        co_await f.server->Shutdown();
    });
    std::lock_guard g(f.seen->mu);
    EXPECT_EQ(f.seen->udpTargets.size(), 2u);
}

// A raw version 4 client sends a Packet on association 7 before its Authenticate: the server
// holds it until the token is accepted, hands it on with the source "tuic-<connection id>-7", and
// the answer comes back as a Packet of the same association.
TEST(TuicV4, PacketBeforeAuthenticateIsHeldAndAnswered) {
    Fixture f;
    RunSync([&]() -> Task<void> {
        auto c = co_await f.Dial();
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        quic::ConnectionPtr conn = *c;
        tuic_v4::Packet p;
        p.ASSOC_ID = 7;
        p.LEN = 4;
        p.ADDR = tuic_types::NewAddressAddrPort(*netip::ParseAddrPort("10.1.2.3:53"), true);
        p.DATA = {1, 2, 3, 4};
        std::vector<uint8_t> buf;
        p.WriteTo(buf);
        CO_ASSERT(!(co_await conn->SendDatagram(buf)), "packet");
        buf.clear();
        tuic_v4::Authenticate a;
        a.TKN = tuic_v4::GenTKN(kToken);
        a.WriteTo(buf);
        auto u = co_await conn->OpenUniStream();
        CO_ASSERT(static_cast<bool>(u), u.Err().Message());
        CO_ASSERT(!(co_await (*u)->Write(buf)).err, "authenticate");
        (void)(*u)->Close();
        std::vector<uint8_t> in(2048);
        auto n = co_await conn->ReceiveDatagram(nullptr, in);
        CO_ASSERT(static_cast<bool>(n), n.Err().Message());
        tuic_types::ByteReader r(std::span<const uint8_t>(in.data(), *n));
        auto back = tuic_v4::ReadPacket(r);
        CO_ASSERT(static_cast<bool>(back), back.Err().Message());
        EXPECT_EQ(back->ASSOC_ID, 7u);
        EXPECT_EQ(back->DATA, p.DATA);
        EXPECT_EQ(back->ADDR.String(), "10.1.2.3:53");
        (void)conn->CloseWithError(0, "");
        co_await f.server->Shutdown();
    });
    std::lock_guard g(f.seen->mu);
    ASSERT_EQ(f.seen->udpSources.size(), 1u);
    const std::string& source = f.seen->udpSources[0];
    ASSERT_EQ(source.size(), 5 + 36 + 2) << source;
    EXPECT_EQ(source.substr(0, 5), "tuic-");
    EXPECT_EQ(source.substr(41), "-7");
}

// With fast open a Connect returns before its Response: a wrong token then shows at the first read.
TEST(TuicV4, FastOpenFailsAtTheFirstReadWhenRefused) {
    Fixture f;
    tuic_v4::ClientOption opt;
    opt.Token = tuic_v4::GenTKN("not the token");
    opt.FastOpen = true;
    auto pool = PoolClient::NewPoolClientV4(opt, f.DialFn());
    RunSync([&]() -> Task<void> {
        auto c = co_await pool->DialContext(nullptr, Target("example.test", 80));
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        std::vector<uint8_t> b(16);
        auto r = co_await (*c)->Read(b);
        auto* app = errors::As<quic::ApplicationError>(r.err);
        CO_ASSERT(app != nullptr, r.err.Message());
        EXPECT_EQ(app->ErrorMessage, "AuthenticationFailed");
        (void)(*c)->Close();
        for (auto& cl : pool->Clients(false)) cl->Close();
        co_await f.server->Shutdown();
    });
    std::lock_guard g(f.seen->mu);
    EXPECT_TRUE(f.seen->tcpTargets.empty());
}

// A UDP relay on 127.0.0.1 between one client and a server, on a thread of its own: datagrams pass
// both ways, except that the server's are kept back while Hold is on, until Release.
class HoldingRelay {
  public:
    explicit HoldingRelay(uint16_t serverPort) {
        front_ = bound();
        back_ = bound();
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(serverPort);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~HoldingRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    net::AddrPtr Addr() const {
        return net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_)));
    }
    void Hold() { hold_ = true; }
    void Release() { hold_ = false; }
    size_t Held() {
        std::lock_guard g(mu_);
        return held_.size();
    }

  private:
    static int bound() {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    void toClient(const std::vector<char>& d) {
        if (client_.sin_port == 0) return;
        ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }
    void run() {
        std::vector<char> buf(65536);
        while (!stop_) {
            if (!hold_) {
                std::lock_guard g(mu_);
                for (const auto& d : held_) toClient(d);
                held_.clear();
            }
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t fl = sizeof client_;
                ssize_t n =
                    ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &fl);
                if (n > 0)
                    ::sendto(back_, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&server_),
                             sizeof server_);
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n <= 0) continue;
                std::vector<char> d(buf.data(), buf.data() + n);
                std::lock_guard g(mu_);
                if (hold_) {
                    held_.push_back(std::move(d));
                } else {
                    toClient(d);
                }
            }
        }
    }

    int front_ = -1, back_ = -1;
    uint16_t port_ = 0;
    sockaddr_in server_{}, client_{};
    std::atomic<bool> stop_{false}, hold_{false};
    std::mutex mu_;  // guards held_
    std::deque<std::vector<char>> held_;
    std::thread thread_;
};

// A first request to first.test through the pool, echoed on a connection without early data; once
// the server's ticket is in the fixture's session cache, the pool's clients close with that
// connection, so that the next request dials anew with the ticket. False when no ticket came.
Task<bool> FirstConnectionLeavesATicket(Fixture& f, PoolClient& pool,
                                        const std::shared_ptr<quic::ConnectionPtr>& last) {
    auto a = co_await pool.DialContext(nullptr, Target("first.test", 80));
    if (!a) co_return false;
    co_await EchoCheck(**a, 1000);
    quic::SessionCache::Entry ticket;
    for (int i = 0; i < 6000 && !f.clientTls.sessionCache->Get("tuic.test", ticket); i++)
        co_await runtime::Sleep(std::chrono::milliseconds(10));
    (void)(*a)->Close();
    for (auto& cl : pool.Clients(false)) cl->Close();
    (void)co_await (*last)->Done();
    co_return f.clientTls.sessionCache->Get("tuic.test", ticket);
}

// With early data and fast open, a version 4 Connect is taken by the server while none of the
// server's packets has reached the client: the dial returns, the Authenticate and the Connect go out
// as 0-RTT data, and the connection carries data once the server's answer is let through.
TEST(TuicV4, FastOpenWithEarlyDataConnectsBeforeTheServerAnswers) {
    Fixture f;
    auto serverPort = f.server->Addr()->AddrPort()->Port();
    HoldingRelay relay(serverPort);
    f.clientTls.sessionCache = std::make_shared<quic::SessionCache>();
    tuic_v4::ClientOption opt;
    opt.Token = tuic_v4::GenTKN(kToken);
    opt.FastOpen = true;
    auto last = std::make_shared<quic::ConnectionPtr>();
    tuic_types::DialFunc dial = [&f, &relay, last](runtime::ContextPtr) -> Task<Result<quic::ConnectionPtr>> {
        auto c = co_await quic::Dial(nullptr, Udp(), relay.Addr(), f.clientTls, f.clientConfig, true);
        if (c) *last = *c;
        co_return c;
    };
    auto pool = PoolClient::NewPoolClientV4(opt, dial);
    RunSync([&]() -> Task<void> {
        bool ticket = co_await FirstConnectionLeavesATicket(f, *pool, last);
        CO_ASSERT(ticket, "no ticket came");
        EXPECT_FALSE((*last)->Used0RTT());

        relay.Hold();
        auto b = co_await pool->DialContext(nullptr, Target("second.test", 80));
        CO_ASSERT(static_cast<bool>(b), b.Err().Message());
        bool taken = false;
        for (int i = 0; i < 6000 && !taken; i++) {
            {
                std::lock_guard g(f.seen->mu);
                taken = std::find(f.seen->tcpTargets.begin(), f.seen->tcpTargets.end(), "second.test:80") !=
                        f.seen->tcpTargets.end();
            }
            if (!taken) co_await runtime::Sleep(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(taken);
        // The server's answer may still be on its way out when the target shows.
        for (int i = 0; i < 6000 && relay.Held() == 0; i++)
            co_await runtime::Sleep(std::chrono::milliseconds(10));
        EXPECT_GT(relay.Held(), 0u);
        relay.Release();
        co_await EchoCheck(**b, 1000);
        EXPECT_TRUE((*last)->Used0RTT());
        (void)(*b)->Close();
        for (auto& cl : pool->Clients(false)) cl->Close();
        co_await f.server->Shutdown();
    });
}

// A version 5 client on a 0-RTT connection: its requests go as early data and the server holds
// them, while the Authenticate, whose token needs the finished handshake's exporter, follows the
// handshake; TCP and UDP are then served (the token failed before the handshake, and every early
// connection was dropped unauthenticated).
TEST(TuicV5, EarlyDataConnectionAuthenticatesAfterItsHandshake) {
    Fixture f;
    f.clientTls.sessionCache = std::make_shared<quic::SessionCache>();
    auto last = std::make_shared<quic::ConnectionPtr>();
    tuic_types::DialFunc dial = [&f, last](runtime::ContextPtr) -> Task<Result<quic::ConnectionPtr>> {
        auto c = co_await quic::Dial(nullptr, Udp(), f.server->Addr(), f.clientTls, f.clientConfig, true);
        if (c) *last = *c;
        co_return c;
    };
    auto pool = PoolClient::NewPoolClientV5(UserOption(90), dial);
    RunSync([&]() -> Task<void> {
        bool ticket = co_await FirstConnectionLeavesATicket(f, *pool, last);
        CO_ASSERT(ticket, "no ticket came");

        auto b = co_await pool->DialContext(nullptr, Target("second.test", 80));
        CO_ASSERT(static_cast<bool>(b), b.Err().Message());
        quic::ConnectionPtr early = *last;
        co_await EchoCheck(**b, 1000);
        EXPECT_TRUE(early->Used0RTT());
        auto pc = co_await pool->ListenPacket(nullptr, Target("", 0));
        CO_ASSERT(static_cast<bool>(pc), pc.Err().Message());
        std::vector<uint8_t> d(3000);
        std::iota(d.begin(), d.end(), uint8_t{5});
        co_await UdpEchoCheck(**pc, d);
        EXPECT_FALSE(early->CloseError());
        (void)(*b)->Close();
        (void)(*pc)->Close();
        for (auto& cl : pool->Clients(false)) cl->Close();
        for (auto& cl : pool->Clients(true)) cl->Close();
        co_await f.server->Shutdown();
    });
    std::lock_guard g(f.seen->mu);
    EXPECT_EQ(f.seen->tcpTargets, (std::vector<std::string>{"first.test:80", "second.test:80"}));
    EXPECT_EQ(f.seen->udpTargets, std::vector<std::string>{"10.1.2.3:53"});
}

// A budget past version 5's 65535 association ids: the association after the last free id is
// refused as over budget instead of searching for an id forever.
TEST(TuicPool, AssociationsStopWhenTheIdsRunOut) {
    Fixture f;
    auto opt = UserOption(70000);
    auto client = tuic_v5::Client::NewClient(opt, true, f.DialFn());
    RunSync([&]() -> Task<void> {
        std::vector<net::PacketConnPtr> held;
        held.reserve(65535);
        for (int i = 0; i < 65535; i++) {
            auto pc = co_await client->ListenPacket(nullptr, Target("", 0));
            CO_ASSERT(static_cast<bool>(pc), pc.Err().Message());
            held.push_back(*pc);
        }
        auto more = co_await client->ListenPacket(nullptr, Target("", 0));
        EXPECT_EQ(more ? Error{} : more.Err(), tuic_types::TooManyOpenStreams);
        EXPECT_EQ(client->OpenStreams(), 65535);
        client->Close();
        held.clear();
        co_await f.server->Shutdown();
    });
}

// A budget of two streams lets each client carry one connection at a time: the second request makes
// a second client at the front of the pool, and a client's unit comes back only after its delay.
TEST(TuicPool, NewClientWhenTheBudgetIsSpent) {
    Fixture f;
    auto pool = PoolClient::NewPoolClientV5(UserOption(2), f.DialFn());
    RunSync([&]() -> Task<void> {
        auto a = co_await pool->DialContext(nullptr, Target("a.test", 1));
        CO_ASSERT(static_cast<bool>(a), a.Err().Message());
        auto first = pool->Clients(false);
        CO_ASSERT(first.size() == 1, first.size());
        auto b = co_await pool->DialContext(nullptr, Target("b.test", 2));
        CO_ASSERT(static_cast<bool>(b), b.Err().Message());
        auto both = pool->Clients(false);
        CO_ASSERT(both.size() == 2, both.size());
        EXPECT_EQ(both[1], first[0]);
        EXPECT_EQ(both[0]->OpenStreams(), 1);
        EXPECT_EQ(both[1]->OpenStreams(), 1);
        co_await EchoCheck(**a, 1000);
        co_await EchoCheck(**b, 1000);
        EXPECT_TRUE(pool->Clients(true).empty());
        (void)(*a)->Close();
        (void)(*b)->Close();
        for (auto& cl : pool->Clients(false)) cl->Close();
        co_await f.server->Shutdown();
    });
}

// A stream's unit of the budget comes back 5 s after it closes (shortened here); a request then
// retires a client that has no open stream and was last used more than 1800 s before on the pool's
// clock (a fake one), unless it is the one chosen; at exactly 1800 s it stays.
TEST(TuicPool, BudgetReturnsAndIdleClientsRetire) {
    EXPECT_EQ(tuic_v5::Client::ReleaseDelay, std::chrono::seconds(5));
    EXPECT_EQ(std::chrono::seconds(PoolClient::kIdleRetire).count(), 1800);
    auto delay = tuic_v5::Client::ReleaseDelay;
    tuic_v5::Client::ReleaseDelay = std::chrono::milliseconds(20);
    auto realNow = PoolClient::Now;
    auto fakeNow = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
    PoolClient::Now = [fakeNow] { return fakeNow->load(); };
    Fixture f;
    auto pool = PoolClient::NewPoolClientV5(UserOption(2), f.DialFn());
    // Two connections open at once: each client carries one.
    RunSync([&]() -> Task<void> {
        std::vector<net::ConnPtr> open;
        for (const char* host : {"a.test", "b.test"}) {
            auto c = co_await pool->DialContext(nullptr, Target(host, 1));
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            co_await EchoCheck(**c, 100);
            open.push_back(*c);
        }
        for (auto& c : open) (void)c->Close();
    });
    auto clients = pool->Clients(false);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(
        tests::Eventually([&] { return clients[0]->OpenStreams() == 0 && clients[1]->OpenStreams() == 0; }));
    auto request = [&](const char* host) {
        RunSync([&]() -> Task<void> {
            auto c = co_await pool->DialContext(nullptr, Target(host, 1));
            CO_ASSERT(static_cast<bool>(c), c.Err().Message());
            co_await EchoCheck(**c, 100);
            (void)(*c)->Close();
        });
        EXPECT_TRUE(tests::Eventually([&] { return clients[0]->OpenStreams() == 0; }));
    };
    // Both were last used at the same fake instant: 1800 s later neither is past the limit.
    *fakeNow = fakeNow->load() + std::chrono::seconds(1800);
    request("c.test");
    EXPECT_EQ(pool->Clients(false), clients);
    // The front client was used just now; one more second puts only the one behind past 1800 s.
    *fakeNow = fakeNow->load() + std::chrono::seconds(1);
    request("d.test");
    // The front client served the request; the idle one behind it is gone.
    EXPECT_EQ(pool->Clients(false), std::vector<tuic_types::ClientPtr>{clients[0]});
    clients[0]->Close();
    RunSync([&]() -> Task<void> { co_await f.server->Shutdown(); });
    PoolClient::Now = realNow;
    tuic_v5::Client::ReleaseDelay = delay;
}

}  // namespace
}  // namespace core::tuic

namespace core::tuic {
namespace {

// A 3000-byte packet with a relay size of 1168, as it leaves the client: datagrams of one PKT_ID,
// the address only in the first (type 0xFF, none, in the others). Where the path takes 1197-byte
// datagrams (path-MTU discovery has raised it past 1200) they are SIZE 1168, 1168 and 664; where it
// does not (discovery off, 1200-byte UDP payloads) the packet is cut again from the limit the
// connection reports.
TEST(TuicV5Relay, ThreeThousandBytesLeaveAsFragmentsAtTheDatagramBoundary) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:tuic.test"});
    ASSERT_TRUE(pki);
    for (bool discovery : {true, false}) {
        SCOPED_TRACE(discovery ? "path raised past 1200" : "path of 1200");
        quic::TlsConfig serverTls;
        serverTls.certificatePem = pki->certPem;
        serverTls.privateKeyPem = pki->keyPem;
        serverTls.alpn = {"h3"};
        quic::Config config;
        config.enableDatagrams = true;
        config.initialPacketSize = 1400;  // the ceiling discovery may raise the path to
        config.disablePathMTUDiscovery = !discovery;
        auto l = RunSync(
            [&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(Udp(), serverTls, config); });
        ASSERT_TRUE(l) << l.Err().Message();
        quic::ListenerPtr listener = *l;
        quic::TlsConfig clientTls;
        clientTls.serverName = "tuic.test";
        clientTls.caPem = pki->caPem;
        clientTls.alpn = {"h3"};
        tuic_v5::ClientOption opt;
        opt.Uuid = kUuid;
        opt.MaxUdpRelayPacketSize = 1168;
        quic::ConnectionPtr dialed;
        auto client = tuic_v5::Client::NewClient(
            opt, true, [&](runtime::ContextPtr) -> Task<Result<quic::ConnectionPtr>> {
                auto c = co_await quic::Dial(nullptr, Udp(), listener->Addr(), clientTls, config);
                if (c) dialed = *c;
                co_return c;
            });
        RunSync([&]() -> Task<void> {
            auto pc = co_await client->ListenPacket(nullptr, Target("", 0));
            CO_ASSERT(static_cast<bool>(pc), pc.Err().Message());
            auto accepted = co_await listener->Accept(nullptr);
            CO_ASSERT(static_cast<bool>(accepted), accepted.Err().Message());
            quic::ConnectionPtr server = *accepted;
            CO_ASSERT(dialed != nullptr, "no connection");
            // Discovery probes once the handshake is confirmed: wait for the raised path itself.
            for (int i = 0; discovery && dialed->MaxDatagramPayloadSize() < 1197 && i < 30000; i++)
                co_await runtime::Sleep(std::chrono::milliseconds(1));
            const int64_t limit = dialed->MaxDatagramPayloadSize();
            CO_ASSERT(discovery == (limit >= 1197), limit);
            std::vector<uint8_t> data(3000, 0x5a);
            auto w = co_await (*pc)->WriteTo(data, net::UDPAddr(*netip::ParseAddrPort("10.1.2.3:53")));
            CO_ASSERT(!w.err, w.err.Message());
            std::vector<tuic_v5::Packet> frags;
            std::vector<uint8_t> buf(65536);
            size_t total = 0;
            while (total < data.size()) {
                auto n = co_await server->ReceiveDatagram(nullptr, buf);
                CO_ASSERT(static_cast<bool>(n), n.Err().Message());
                CO_ASSERT(int64_t(*n) <= limit, *n);
                tuic_types::ByteReader r(std::span<const uint8_t>(buf.data(), *n));
                auto p = tuic_v5::ReadPacket(r);
                CO_ASSERT(static_cast<bool>(p), p.Err().Message());
                total += p->DATA.size();
                frags.push_back(std::move(*p));
            }
            std::vector<size_t> sizes;
            for (const auto& f : frags) {
                sizes.push_back(f.SIZE);
                EXPECT_EQ(f.PKT_ID, frags[0].PKT_ID);
                EXPECT_EQ(f.FRAG_TOTAL, frags.size());
                EXPECT_EQ(f.ADDR.TYPE, &f == &frags[0] ? tuic_types::AtypIPv4 : tuic_types::AtypNone);
            }
            if (discovery) {
                EXPECT_EQ(sizes, (std::vector<size_t>{1168, 1168, 664}));
            } else {
                // Every fragment but the last fills the reported limit exactly.
                const size_t cut = size_t(limit) - tuic_v5::PacketOverHead;
                EXPECT_LT(cut, 1168u);
                std::vector<size_t> want;
                for (size_t left = data.size(); left > 0; left -= std::min(left, cut))
                    want.push_back(std::min(left, cut));
                EXPECT_EQ(sizes, want) << "limit " << limit;
            }
            (*pc)->Close();
            client->Close();
            co_await listener->Shutdown();
        });
    }
}

}  // namespace
}  // namespace core::tuic
