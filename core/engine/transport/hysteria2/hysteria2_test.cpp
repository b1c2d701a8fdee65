#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/hysteria2/client.h"
#include "core/engine/transport/hysteria2/hop.h"
#include "core/engine/transport/hysteria2/obfs.h"
#include "core/engine/transport/hysteria2/pace.h"
#include "core/engine/transport/hysteria2/protocol.h"
#include "core/engine/transport/hysteria2/realm.h"
#include "core/engine/transport/hysteria2/server.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::hysteria2 {
namespace {

using runtime::RunSync;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Hex(std::string_view h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Writes wire into one end of a pipe and runs read on the other.
template <class R>
R ReadFromWire(std::vector<uint8_t> wire, std::function<Task<R>(net::Conn&)> read) {
    tests::ConnPair p = tests::ConnectPair();
    return RunSync([&]() -> Task<R> {
        (void)co_await p.client->Write(wire);
        (void)p.client->CloseWrite();
        co_return co_await read(*p.server);
    });
}

TEST(Hysteria2Protocol, TCPRequestAndResponseLayouts) {
    std::vector<uint8_t> req = TCPRequest("a.b:443");
    // 0x401 as a two-byte varint, the address with its length, then padding of 64 to 511 bytes.
    ASSERT_GE(req.size(), 2 + 1 + 7 + 2 + 64u);
    EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 10), Hex("440107612e623a343433"));
    auto pad = http3::ParseVarint(std::span<const uint8_t>(req).subspan(10));
    ASSERT_TRUE(pad);
    EXPECT_EQ(req.size(), 10 + pad->second + pad->first);
    EXPECT_GE(pad->first, 64u);
    EXPECT_LT(pad->first, 512u);
    auto addr = ReadFromWire<Result<std::string>>(req, [](net::Conn& c) { return ReadTCPRequest(c); });
    ASSERT_TRUE(addr) << addr.Err().Message();
    EXPECT_EQ(*addr, "a.b:443");

    std::vector<uint8_t> resp = TCPResponse(false, "refused");
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 9), Hex("010772656675736564"));
    auto back = ReadFromWire<Result<TCPResponseResult>>(resp, [](net::Conn& c) { return ReadTCPResponse(c); });
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_FALSE(back->OK);
    EXPECT_EQ(back->Message, "refused");

    struct Bad {
        const char* name;
        std::vector<uint8_t> wire;
        Error want;
    };
    std::vector<uint8_t> longAddr = Hex("4401");
    http3::AppendVarint(longAddr, 2049);
    longAddr.resize(longAddr.size() + 2049, 'a');
    std::vector<uint8_t> longPad = Hex("440101" "61");
    http3::AppendVarint(longPad, 4097);
    longPad.resize(longPad.size() + 4097, 'p');
    const Bad bad[] = {
        {"wrong type", Hex("4402016100"), ErrInvalidFrameType},
        {"address over 2048", longAddr, ErrInvalidAddressLength},
        {"empty address", Hex("44010000"), ErrInvalidAddressLength},
        {"padding over 4096", longPad, ErrInvalidPaddingLength},
        {"cut in the address", Hex("4401056162"), errors::ErrUnexpectedEOF},
        {"cut in the type", Hex("44"), errors::ErrUnexpectedEOF},
    };
    for (const Bad& b : bad) {
        auto r = ReadFromWire<Result<std::string>>(b.wire, [](net::Conn& c) { return ReadTCPRequest(c); });
        ASSERT_FALSE(r) << b.name;
        EXPECT_TRUE(errors::Is(r.Err(), b.want)) << b.name << ": " << r.Err().Message();
    }
}

TEST(Hysteria2Protocol, UDPMessagesFragmentsAndReassembly) {
    UDPMessage m{.SessionID = 0x01020304, .PacketID = 0x0506, .FragID = 0, .FragCount = 1, .Addr = "1.2.3.4:53",
                 .Data = Bytes("xyz")};
    std::vector<uint8_t> wire;
    SerializeUDPMessage(m, wire);
    EXPECT_EQ(wire, Hex("010203040506" "0001" "0a" "312e322e332e343a3533" "78797a"));
    EXPECT_EQ(wire.size(), m.Size());
    auto parsed = ParseUDPMessage(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->SessionID, m.SessionID);
    EXPECT_EQ(parsed->PacketID, m.PacketID);
    EXPECT_EQ(parsed->Addr, m.Addr);
    EXPECT_EQ(parsed->Data, m.Data);
    EXPECT_FALSE(ParseUDPMessage(std::span<const uint8_t>(wire).first(8)));
    EXPECT_FALSE(ParseUDPMessage(Hex("000000010000000100")));          // no address
    EXPECT_FALSE(ParseUDPMessage(Hex("0000000100000001053132")));      // address cut short

    // 3000 bytes with a 12-byte address at 1200 a datagram: 1179, 1179 and 642 bytes of payload.
    UDPMessage big{.SessionID = 7, .PacketID = 99, .FragID = 0, .FragCount = 1, .Addr = "127.0.0.1:53", .Data = {}};
    for (int i = 0; i < 3000; i++) big.Data.push_back(uint8_t(i * 31));
    std::vector<UDPMessage> frags = FragUDPMessage(big, 1200);
    ASSERT_EQ(frags.size(), 3u);
    const size_t sizes[] = {1179, 1179, 642};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(frags[i].Data.size(), sizes[i]);
        EXPECT_EQ(frags[i].FragID, i);
        EXPECT_EQ(frags[i].FragCount, 3);
        EXPECT_EQ(frags[i].PacketID, 99);
        EXPECT_LE(frags[i].Size(), 1200u);
    }
    EXPECT_TRUE(FragUDPMessage(big, 21).empty());  // not even the header fits with a byte

    // Out of order, with a repeat and a stray fragment of an older packet in between.
    Defragger d;
    EXPECT_FALSE(d.Feed(frags[2]));
    EXPECT_FALSE(d.Feed(frags[2]));
    EXPECT_FALSE(d.Feed(frags[0]));
    auto whole = d.Feed(frags[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Data, big.Data);
    EXPECT_EQ(whole->FragCount, 1);
    UDPMessage other = frags[0];
    other.PacketID = 100;
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(other));   // a newer packet drops the one in progress
    EXPECT_FALSE(d.Feed(frags[1]));
    UDPMessage badID = frags[0];
    badID.FragID = 3;
    EXPECT_FALSE(d.Feed(badID));
    EXPECT_TRUE(d.Feed(m));  // not fragmented: through at once
}

// A granted rate on the wire: each packet's time at the rate, with a short saved-up burst.
TEST(Hysteria2Protocol, PacingSchedule) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    PaceState s{.bytesPerSecond = 1000000, .next = {}};
    // 5 ms of burst: five 1000-byte packets at once, then one every millisecond.
    for (int i = 0; i < 5; i++) EXPECT_EQ(s.Take(1000, t0), milliseconds(0)) << i;
    EXPECT_EQ(s.Take(1000, t0), milliseconds(0));
    EXPECT_EQ(s.Take(1000, t0), milliseconds(1));
    EXPECT_EQ(s.Take(500, t0), milliseconds(2));
    EXPECT_EQ(s.Take(1000, t0), microseconds(2500));
    // Idle for long: no more than the burst is saved.
    auto later = t0 + std::chrono::seconds(10);
    for (int i = 0; i < 5; i++) EXPECT_EQ(s.Take(1000, later), milliseconds(0)) << i;
    EXPECT_EQ(s.Take(1000, later), milliseconds(0));
    EXPECT_EQ(s.Take(1000, later), milliseconds(1));
    PaceState none;
    EXPECT_EQ(none.Take(65536, t0), milliseconds(0));

    Pacer p;
    auto a = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:1000"));
    auto b = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:1001"));
    p.SetRate(a, 1000);
    EXPECT_EQ(p.Rate(a), 1000u);
    EXPECT_EQ(p.Rate(b), 0u);
    EXPECT_EQ(p.Take(b, 100000), milliseconds(0));
    p.SetRate(a, 0);
    EXPECT_EQ(p.Rate(a), 0u);
}

TEST(Hysteria2Protocol, SalamanderMatchesItsDefinition) {
    // Made with BLAKE2b-256 of the password and the salt 01..08, XORed over the packet.
    std::vector<uint8_t> packet = Hex(
        "010203040506070894c8a53a324eec7808bbebd5921f32283448e12e74bb3ee69f7a1eefb2cef23f9bc8bb762906e56f5bbbe6ce89"
        "0a6b713750a22e77e23ae28f");
    auto s = Salamander::New("sala-pass");
    ASSERT_TRUE(s);
    std::vector<uint8_t> out(packet.size());
    size_t n = s->Deobfuscate(packet, out);
    out.resize(n);
    EXPECT_EQ(std::string(out.begin(), out.end()), "hello hysteria two, a packet longer than thirty-two bytes");

    std::vector<uint8_t> plain = Bytes("round trip");
    std::vector<uint8_t> wrapped(plain.size() + SalamanderSaltLen), back(plain.size());
    EXPECT_EQ(s->Obfuscate(plain, wrapped), wrapped.size());
    EXPECT_EQ(s->Deobfuscate(wrapped, back), plain.size());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(s->Deobfuscate(std::span<const uint8_t>(wrapped).first(8), back), 0u);
    auto shortPsk = Salamander::New("abc");
    ASSERT_FALSE(shortPsk);
    EXPECT_EQ(shortPsk.Err().Message(), "PSK must be at least 4 bytes");
}

net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// What the server saw, from its tasks.
struct Seen {
    std::mutex mu;
    std::vector<std::string> targets, users, logs;
    std::vector<CongestionInfo> congestion;
};

struct Rig {
    tests::support::TestPki pki;
    std::shared_ptr<Server> server;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::optional<Salamander> obfs;
};

// A server whose TCP handler echoes and whose UDP handler answers each packet with itself, as if
// from its target. tune adjusts the settings.
Rig StartServer(std::function<void(ServerConfig&)> tune, bool salamander) {
    Rig r;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy2.test", "IP:127.0.0.1"});
    if (!pki) throw std::runtime_error(pki.Err().Message());
    r.pki = std::move(*pki);
    if (salamander) r.obfs = *Salamander::New("obfs-secret");
    ServerConfig c;
    c.TLS.certificatePem = r.pki.certPem;
    c.TLS.privateKeyPem = r.pki.keyPem;
    c.Authenticate = [](const std::string& auth) -> std::optional<std::string> {
        if (auth == "right-pass") return "alice";
        return std::nullopt;
    };
    auto seen = r.seen;
    c.TCPHandler = [seen](net::ConnPtr s, std::string target, std::string user) {
        {
            std::lock_guard g(seen->mu);
            seen->targets.push_back(target);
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
    c.UDPHandler = [seen](constant::UDPPacketPtr p, std::string target, std::string) {
        {
            std::lock_guard g(seen->mu);
            seen->targets.push_back(target);
        }
        runtime::Spawn([p, target]() -> Task<void> {
            std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
            (void)co_await p->WriteBack(data, net::UDPAddr(*netip::ParseAddrPort(target)));
        });
    };
    c.Congestion = [seen](quic::Connection&, const CongestionInfo& cc) {
        std::lock_guard g(seen->mu);
        seen->congestion.push_back(cc);
    };
    c.Log = [seen](const std::string& line) {
        std::lock_guard g(seen->mu);
        seen->logs.push_back(line);
    };
    if (tune) tune(c);
    auto s = RunSync([&]() -> Task<Result<std::shared_ptr<Server>>> {
        net::PacketConnPtr pc = Udp();
        if (r.obfs) pc = NewSalamanderConn(pc, *r.obfs);
        co_return Server::New(c, pc);
    });
    if (!s) throw std::runtime_error(s.Err().Message());
    r.server = *s;
    runtime::SpawnOn(runtime::LoopAt(0), r.server->Serve());
    return r;
}

ClientPtr NewClient(const Rig& r, std::string auth, uint64_t maxRx = 0, uint64_t maxTx = 0) {
    ClientConfig c;
    c.Auth = std::move(auth);
    c.MaxRx = maxRx;
    c.MaxTx = maxTx;
    net::AddrPtr server = r.server->Addr();
    std::string ca = r.pki.caPem;
    std::optional<Salamander> obfs = r.obfs;
    c.Dial = [server, ca, obfs](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        net::PacketConnPtr pc = Udp();
        if (obfs) pc = NewSalamanderConn(pc, *obfs);
        quic::TlsConfig tls;
        tls.serverName = "hy2.test";
        tls.caPem = ca;
        tls.alpn = {"h3"};
        quic::Config config;
        config.enableDatagrams = true;
        co_return co_await quic::Dial(ctx, pc, server, tls, config);
    };
    return Client::New(std::move(c));
}
// coturn's answer to a binding request (XOR-MAPPED-ADDRESS, MAPPED-ADDRESS and RESPONSE-ORIGIN), and
// what is not an answer to ours.
TEST(Hysteria2Realm, StunAnswers) {
    std::vector<uint8_t> answer(56);
    ASSERT_FALSE(utils::DecodeHex(answer,
                                  "010100242112a442c703bbc9503e3be29bacf758002000080001f0f65e12a443000100080001d1e4"
                                  "7f000001802b0008000187dc7f000001"));
    StunTxID tx;
    ASSERT_FALSE(utils::DecodeHex(tx, "c703bbc9503e3be29bacf758"));
    auto mapped = ParseStunBindingResponse(answer, tx);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->String(), "127.0.0.1:53732");
    auto req = StunBindingRequest(tx);
    EXPECT_EQ(utils::EncodeHex(req), "000100002112a442c703bbc9503e3be29bacf758");
    StunTxID other = tx;
    other[0] ^= 1;
    EXPECT_FALSE(ParseStunBindingResponse(answer, other));
    EXPECT_FALSE(ParseStunBindingResponse(std::span(answer).first(19), tx));
    std::vector<uint8_t> cut(answer.begin(), answer.end() - 8);  // length says more than there is
    EXPECT_FALSE(ParseStunBindingResponse(cut, tx));
    EXPECT_FALSE(ParseStunBindingResponse(req, tx));  // a request, not an answer
}

// A punch datagram is only one when made with the realm's token, the connect's obfs key, its nonce
// and the expected side.
TEST(Hysteria2Realm, PunchDatagramsNeedTheRealmToken) {
    std::array<uint8_t, 32> obfs{};
    obfs[3] = 7;
    std::array<uint8_t, 16> nonce{};
    nonce[0] = 1;
    PunchKey key = PunchKeyOf("token", obfs);
    auto p = PunchPacket(key, nonce, 1);
    EXPECT_EQ(p.size(), PunchLen);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "ZVP1");
    EXPECT_TRUE(IsPunch(p, key, nonce, 1));
    EXPECT_FALSE(IsPunch(p, key, nonce, 2));
    EXPECT_FALSE(IsPunch(p, PunchKeyOf("other", obfs), nonce, 1));
    std::array<uint8_t, 32> obfs2 = obfs;
    obfs2[0] = 1;
    EXPECT_FALSE(IsPunch(p, PunchKeyOf("token", obfs2), nonce, 1));
    std::array<uint8_t, 16> nonce2 = nonce;
    nonce2[15] = 9;
    EXPECT_FALSE(IsPunch(p, key, nonce2, 1));
    auto flipped = p;
    flipped[PunchLen - 1] ^= 1;
    EXPECT_FALSE(IsPunch(flipped, key, nonce, 1));
    EXPECT_FALSE(IsPunch(std::span(p).first(PunchLen - 1), key, nonce, 1));
}

// The settings' errors, in the order they are checked.
TEST(Hysteria2Realm, SettingsErrors) {
    auto config = [](std::string url, std::string id, std::string stun) {
        RealmConfig c;
        c.ServerURL = std::move(url);
        c.RealmID = std::move(id);
        if (!stun.empty()) c.STUNServers = {std::move(stun)};
        return c;
    };
    struct Case {
        RealmConfig config;
        std::string want;
    } cases[] = {
        {config("", "r", "s"), "control server URL is required"},
        {config("http://x", "", "s"), "realm ID is required"},
        {config("http://x", "r", ""), "at least one STUN server is required"},
        {config("", "", ""), "control server URL is required"},
    };
    for (const Case& c : cases) {
        Error err = CheckRealmConfig(c.config);
        ASSERT_TRUE(err) << c.want;
        EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_FALSE(CheckRealmConfig(config("http://x", "r", "s")));
}

TEST(Hysteria2, StreamsAndFragmentedUDPThroughSalamander) {
    Rig r = StartServer(nullptr, true);
    ClientPtr c = NewClient(r, "right-pass");
    RunSync([&]() -> Task<void> {
        std::string sent;
        for (int i = 0; i < 200000; i++) sent += char('a' + i % 26);
        for (int round = 0; round < 2; round++) {
            auto s = co_await c->DialConn(nullptr, "example.test:80");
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
        }

        auto pc = co_await c->ListenPacket(nullptr);
        CO_ASSERT(pc, pc.Err().Message());
        auto target = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:53"));
        for (size_t size : {100, 3000}) {
            std::vector<uint8_t> payload(size);
            for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 7 + size);
            auto w = co_await (*pc)->WriteTo(payload, target);
            CO_ASSERT(!w.err, w.err.Message());
            std::vector<uint8_t> b(8192);
            auto rf = co_await (*pc)->ReadFrom(b);
            CO_ASSERT(!rf.err, rf.err.Message());
            b.resize(rf.n);
            EXPECT_EQ(b, payload) << size;
            EXPECT_EQ(rf.addr->String(), "127.0.0.1:53");
        }
        (void)(*pc)->Close();
    }());
    {
        std::lock_guard g(r.seen->mu);
        EXPECT_EQ(r.seen->targets, (std::vector<std::string>{"example.test:80", "example.test:80", "127.0.0.1:53",
                                                             "127.0.0.1:53"}));
        EXPECT_EQ(r.seen->users, (std::vector<std::string>{"alice", "alice"}));
        ASSERT_EQ(r.seen->congestion.size(), 1u);  // one connection for all of it
        EXPECT_FALSE(r.seen->congestion[0].Brutal);
    }
    c->Close({});
    r.server->CloseAll();
}

// A wrong password and a plain HTTP/3 client both get the masquerade; a TCP request before
// authentication is refused.
TEST(Hysteria2, MasqueradeAnswersWhatIsNotAuthenticated) {
    Rig r = StartServer(
        [](ServerConfig& c) {
            c.Masquerade = [](http3::Request req, http3::RequestInfo) -> Task<http3::Response> {
                co_return http3::Response{.StatusCode = 200, .Header = {{"content-type", "text/html"}},
                                          .Body = "<p>just a site at " + req.Path + "</p>"};
            };
        },
        false);
    ClientPtr wrong = NewClient(r, "wrong-pass");
    RunSync([&]() -> Task<void> {
        auto s = co_await wrong->DialConn(nullptr, "example.test:80");
        CO_ASSERT(!s, "a wrong password was taken");
        EXPECT_EQ(s.Err().Message(), "authentication error, HTTP status code: 200");

        quic::TlsConfig tls;
        tls.serverName = "hy2.test";
        tls.caPem = r.pki.caPem;
        tls.alpn = {"h3"};
        auto conn = co_await quic::Dial(nullptr, Udp(), r.server->Addr(), tls, {});
        CO_ASSERT(conn, conn.Err().Message());
        auto h3 = co_await http3::NewClientConn(*conn);
        CO_ASSERT(h3, h3.Err().Message());
        http3::Request get;
        get.Authority = "hy2.test";
        get.Path = "/index.html";
        auto page = co_await (*h3)->RoundTrip(nullptr, get);
        CO_ASSERT(page, page.Err().Message());
        EXPECT_EQ(page->StatusCode, 200);
        EXPECT_EQ(page->Body, "<p>just a site at /index.html</p>");

        // A TCP request on a connection that never authenticated: the stream is reset.
        auto raw = co_await (*conn)->OpenStream();
        CO_ASSERT(raw, raw.Err().Message());
        (void)co_await (*raw)->Write(TCPRequest("example.test:80"));
        std::vector<uint8_t> b(64);
        auto rr = co_await (*raw)->Read(b);
        EXPECT_TRUE(rr.err && !errors::Is(rr.err, errors::ErrEOF)) << rr.err.Message();
        (void)(*conn)->CloseWithError(0, "");
        (void)co_await (*conn)->Done();
    }());
    {
        std::lock_guard g(r.seen->mu);
        EXPECT_TRUE(r.seen->targets.empty());
    }
    r.server->CloseAll();
}

// What authentication decides about the sending rates of both ends.
TEST(Hysteria2, BandwidthNegotiation) {
    struct Case {
        const char* name;
        uint64_t serverUp, serverDown;
        bool ignore;
        uint64_t clientUp, clientDown;
        bool refused;
        CongestionInfo server, client;
    };
    const Case cases[] = {
        {"client rate capped by up", 500000, 0, false, 0, 1000000, false, {true, 500000}, {false, 0}},
        {"client rate below up", 2000000, 0, false, 0, 1000000, false, {true, 1000000}, {false, 0}},
        {"no client rate: BBR", 500000, 0, false, 0, 0, false, {false, 0}, {false, 0}},
        {"client sends at the server's down", 0, 300000, false, 900000, 0, false, {false, 0}, {true, 300000}},
        {"client up below the server's down", 0, 300000, false, 100000, 0, false, {false, 0}, {true, 100000}},
        {"ignored without down: BBR both ways", 0, 0, true, 900000, 1000000, false, {false, 0}, {false, 0}},
        {"ignore with down and no client rate: refused", 0, 300000, true, 900000, 0, true, {}, {}},
    };
    for (const Case& k : cases) {
        Rig r = StartServer(
            [&](ServerConfig& c) {
                c.MaxTx = k.serverUp;
                c.MaxRx = k.serverDown;
                c.IgnoreClientBandwidth = k.ignore;
            },
            false);
        ClientPtr c = NewClient(r, "right-pass", k.clientDown, k.clientUp);
        auto s = RunSync([&]() -> Task<Result<net::ConnPtr>> { co_return co_await c->DialConn(nullptr, "x.test:1"); });
        std::lock_guard g(r.seen->mu);
        if (k.refused) {
            ASSERT_FALSE(s) << k.name;
            EXPECT_EQ(s.Err().Message(), "authentication error, HTTP status code: 404") << k.name;
            ASSERT_EQ(r.seen->logs.size(), 1u) << k.name;
            EXPECT_TRUE(r.seen->logs[0].starts_with("process connection from 127.0.0.1:")) << r.seen->logs[0];
            EXPECT_TRUE(r.seen->logs[0].ends_with(": BBR disabled by server")) << r.seen->logs[0];
        } else {
            ASSERT_TRUE(s) << k.name << ": " << s.Err().Message();
            (void)(*s)->Close();
            ASSERT_EQ(r.seen->congestion.size(), 1u) << k.name;
            EXPECT_EQ(r.seen->congestion[0].Brutal, k.server.Brutal) << k.name;
            EXPECT_EQ(r.seen->congestion[0].Tx, k.server.Tx) << k.name;
            EXPECT_EQ(c->LastCongestion().Brutal, k.client.Brutal) << k.name;
            EXPECT_EQ(c->LastCongestion().Tx, k.client.Tx) << k.name;
        }
        c->Close({});
        r.server->CloseAll();
    }
}

// With no time between hops every datagram may take another port; answers from any port read as
// coming from the dialled address.
TEST(Hysteria2, HoppingSpreadsOverThePortsAndHidesThem) {
    net::PacketConnPtr a = Udp(), b = Udp();
    auto portOf = [](const net::PacketConnPtr& pc) { return pc->LocalAddr()->AddrPort()->Port(); };
    auto dialled = *netip::ParseAddrPort("127.0.0.1:9");
    net::PacketConnPtr hop = NewHopPacketConn(Udp(), dialled, HopConfig{{portOf(a), portOf(b)}, {}, {}});
    RunSync([&]() -> Task<void> {
        std::vector<uint8_t> msg = Bytes("knock");
        for (int i = 0; i < 64; i++) (void)co_await hop->WriteTo(msg, net::UDPAddr(dialled));
        // Both sides read at once; the wait ends when all 64 have come.
        auto got = std::make_shared<std::array<size_t, 2>>();
        auto from = std::make_shared<net::AddrPtr>();
        runtime::Signal all;
        for (int k = 0; k < 2; k++) {
            net::PacketConnPtr side = k == 0 ? a : b;
            runtime::Spawn([side, k, got, from, all]() -> Task<void> {
                std::vector<uint8_t> b(64);
                for (;;) {
                    auto r = co_await side->ReadFrom(b);
                    if (r.err) co_return;
                    (*got)[k]++;
                    *from = r.addr;
                    if ((*got)[0] + (*got)[1] == 64) all.Fire();
                }
            });
        }
        co_await all.Wait();
        EXPECT_GT((*got)[0], 0u);
        EXPECT_GT((*got)[1], 0u);
        std::vector<uint8_t> buf(64);
        (void)co_await a->WriteTo(msg, *from);
        auto back = co_await hop->ReadFrom(buf);
        CO_ASSERT(!back.err, back.err.Message());
        EXPECT_EQ(back.addr->String(), "127.0.0.1:9");
    }());
    (void)a->Close();
    (void)b->Close();
    (void)hop->Close();
}

}  // namespace
}  // namespace core::hysteria2
