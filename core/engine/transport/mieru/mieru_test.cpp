/*
 * Checks the protocol from its parts up to whole clients and servers on loopback: keys, cipher and
 * layouts first, then framing and requests over a connected pair, then sessions. The end-to-end
 * tests share one scheme: startServer runs a server whose sessions serveEcho answers, startClient
 * gives a started client, and what is written through DialContext is compared with its echo. Tests
 * on the MieruTransport fixture run once over TCP and once over UDP. Coroutine bodies run to their
 * end under RunSync, and Stop comes before Wait, since Wait covers the underlays Stop has closed.
 */
#include "core/engine/transport/mieru/mieru.h"

#include "core/engine/transport/mieru/udp_underlay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/lossy_packet_conn.h"
#include "tests/support/ports.h"

namespace core::mieru {
namespace {

using runtime::RunSync;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MieruKeys, SlotsAndDerivation) {
    const Key h = HashPassword("pass", "user");
    EXPECT_EQ(h, HashPassword("pass", "user"));
    // The two inputs are not interchangeable: swapping password and name has to give another hash.
    EXPECT_NE(h, HashPassword("user", "pass"));
    // Times round to the nearest two-minute slot.
    struct {
        int64_t a, b;
        bool same;
    } cases[] = {
        {0, 59, true}, {59, 60, false}, {60, 179, true}, {179, 180, false}, {1000000020, 1000000079, true}};
    // Slots are multiples of 120 seconds and the half rounds up: 59 goes to 0, 60 and 179 go to
    // 120, 180 goes to 240. The last pair starts exactly on a half, so 1000000020 and 1000000079
    // both go to 1000000080.
    for (const auto& c : cases) {
        EXPECT_EQ(TimeSalt(c.a) == TimeSalt(c.b), c.same) << c.a << " " << c.b;
    }
    const int64_t t = 1700000000;
    // The time 1700000000 falls in slot 1700000040, so the three keys belong to 1699999920,
    // 1700000040 and 1700000160. A peer whose clock is one slot off still finds its key among
    // them.
    const auto ks = KeysAround(h, t);
    EXPECT_EQ(ks[0], DeriveKey(h, TimeSalt(t - 120)));
    EXPECT_EQ(ks[1], DeriveKey(h, TimeSalt(t)));
    EXPECT_EQ(ks[2], DeriveKey(h, TimeSalt(t + 120)));
    EXPECT_NE(ks[0], ks[1]);
    EXPECT_NE(ks[1], ks[2]);
}

TEST(MieruCipher, ImplicitNonceAndTampering) {
    const Key k = DeriveKey(HashPassword("p", "u"), TimeSalt(0));
    Nonce n{};
    n[0] = 0xff;  // the step carries into the next byte
    // Both ends start from the same key and nonce and have to step alike, as the nonce is not sent
    // with each segment.
    BlockCipher enc(k, n), dec(k, n);
    std::vector<uint8_t> a = bytes("first"), b = bytes("second");
    std::vector<uint8_t> sa(a.size() + kTagSize), sb(b.size() + kTagSize);
    enc.Seal(a, sa.data());
    enc.Seal(b, sb.data());
    // The lowest byte steps first: ff 00 becomes 00 01 after the first seal and 01 01 after the
    // second.
    EXPECT_EQ(enc.CurrentNonce()[0], 0x01);
    EXPECT_EQ(enc.CurrentNonce()[1], 0x01);
    std::vector<uint8_t> out(16);
    // Out of order does not open; a flipped bit neither, and leaves the nonce where it was.
    EXPECT_FALSE(dec.Open(sb, out.data()));
    // Flipping the same bit twice restores the ciphertext. That it then opens shows that neither
    // failure before it moved the nonce.
    sa[2] ^= 1;
    EXPECT_FALSE(dec.Open(sa, out.data()));
    sa[2] ^= 1;
    ASSERT_TRUE(dec.Open(sa, out.data()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "first");
    ASSERT_TRUE(dec.Open(sb, out.data()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "second");
    // Ten bytes cannot even hold the 16-byte tag, so the length alone has to make Open answer
    // false.
    EXPECT_FALSE(dec.Open(std::span<const uint8_t>(sb.data(), 10), out.data()));
}

TEST(MieruCipher, UserHint) {
    Nonce n{};
    // Each byte holds its own index, so a write outside the last four is noticed.
    for (size_t i = 0; i < n.size(); i++) n[i] = uint8_t(i);
    PutUserHint("alice", n);
    EXPECT_TRUE(MatchesUserHint("alice", n));
    EXPECT_FALSE(MatchesUserHint("bob", n));
    // The hint takes the place of bytes 20 to 23 and has to leave the twenty before them as they
    // were, since matching hashes the first 16 again.
    for (size_t i = 0; i < 20; i++) EXPECT_EQ(n[i], i);
}

TEST(MieruMetadata, Layouts) {
    // Multi-byte fields get a different value in each byte, so a wrong byte order or a shifted
    // field cannot pass.
    Metadata s;
    s.Protocol = openSessionRequest;
    s.Timestamp = 0x01020304;
    s.SessionID = 0x0a0b0c0d;
    s.Seq = 7;
    s.StatusCode = 2;
    s.PayloadLen = 0x1234;
    s.SuffixLen = 9;
    auto b = EncodeMetadata(s);
    // Session layout by offset: type 0, timestamp 2 to 5, session 6 to 9, sequence 10 to 13,
    // status 14, payload length 15 and 16, suffix length 17.
    const uint8_t wantSession[18] = {2, 0, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 7, 2, 0x12, 0x34, 9};
    EXPECT_EQ(0, std::memcmp(b.data(), wantSession, sizeof wantSession));
    for (size_t i = sizeof wantSession; i < b.size(); i++) EXPECT_EQ(b[i], 0);
    EXPECT_EQ(*DecodeMetadata(b), s);

    // A data segment has the same first 14 bytes. After them come the unacknowledged sequence at
    // 14, the window at 18, fragment 20, prefix length 21, payload length 22 and suffix length 24.
    Metadata d;
    d.Protocol = dataServerToClient;
    d.Timestamp = 5;
    d.SessionID = 6;
    d.Seq = 7;
    d.UnAckSeq = 8;
    d.WindowSize = 0x0102;
    d.Fragment = 3;
    d.PrefixLen = 4;
    d.PayloadLen = 0xfffe;
    d.SuffixLen = 0xff;
    b = EncodeMetadata(d);
    const uint8_t wantData[25] = {7, 0, 0, 0, 0, 5, 0, 0, 0, 6,    0,    0,   0,
                                  7, 0, 0, 0, 8, 1, 2, 3, 4, 0xff, 0xfe, 0xff};
    EXPECT_EQ(0, std::memcmp(b.data(), wantData, sizeof wantData));
    EXPECT_EQ(*DecodeMetadata(b), d);

    // Types run from 0 to 9, so 10 is the first unknown one.
    b[0] = 10;
    Result<Metadata> bad = DecodeMetadata(b);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.Err().Message(), "unknown protocol type 10");
    // Data goes one way for each type, while a close request is accepted from either end.
    EXPECT_TRUE(AllowedFrom(dataClientToServer, true));
    EXPECT_FALSE(AllowedFrom(dataClientToServer, false));
    EXPECT_FALSE(AllowedFrom(openSessionResponse, true));
    EXPECT_TRUE(AllowedFrom(closeSessionRequest, true));
    EXPECT_TRUE(AllowedFrom(closeSessionRequest, false));
}

TEST(MieruPattern, TextFormAndValidation) {
    EXPECT_EQ(*DecodeTrafficPattern(""), TrafficPattern{});
    TrafficPattern p;
    // A negative seed checks that the sign survives the encoding.
    p.Seed = -5;
    p.UnlockAll = true;
    p.Fragment = TCPFragment{true, 20};
    // Two custom strings of different length, 6d69 for two bytes and 0a0b0c for three.
    p.NonceRule = NoncePattern{NonceType::Fixed, true, 2, 6, {"6d69", "0a0b0c"}};
    const std::string text = EncodeTrafficPattern(p);
    Result<TrafficPattern> back = DecodeTrafficPattern(text);
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_EQ(*back, p);
    // An Error converts to true when it holds a failure, so false here means the pattern is valid.
    EXPECT_FALSE(ValidateTrafficPattern(p));
    const Nonce n = NewNonce(p);
    // Either custom string may be chosen, so both outcomes are accepted. The bytes behind the
    // chosen string are not looked at.
    EXPECT_TRUE((n[0] == 0x6d && n[1] == 0x69) || (n[0] == 0x0a && n[1] == 0x0b && n[2] == 0x0c));

    EXPECT_FALSE(DecodeTrafficPattern("not base64!"));
    // A length that runs past the end, and a field of wire type 7.
    EXPECT_FALSE(UnmarshalTrafficPattern(std::vector<uint8_t>{0x1a, 0x05, 0x08}));
    // 0x0f splits into field 1 (0x0f >> 3) and wire type 7 (0x0f & 7), a type the wire format does
    // not define.
    EXPECT_FALSE(UnmarshalTrafficPattern(std::vector<uint8_t>{0x0f}));
    // Fields it does not know are skipped.
    EXPECT_TRUE(UnmarshalTrafficPattern(std::vector<uint8_t>{0x50, 0x01, 0x5a, 0x00}));

    // Each entry breaks a single rule, so the message shows which check refused it.
    struct {
        TrafficPattern p;
        const char* want;
    } bad[] = {
        {{std::nullopt, false, TCPFragment{true, 101}, std::nullopt},
         "TCP fragment max sleep 101 ms is out of range [0, 100]"},
        {{std::nullopt, false, std::nullopt, NoncePattern{NonceType(9), false, {}, {}, {}}},
         "unknown nonce type 9"},
        {{std::nullopt, false, std::nullopt, NoncePattern{NonceType::Printable, false, 13, {}, {}}},
         "nonce length 13 is out of range [0, 12]"},
        {{std::nullopt, false, std::nullopt, NoncePattern{NonceType::Printable, false, 6, 2, {}}},
         "nonce min length 6 is larger than max length 2"},
        {{std::nullopt, false, std::nullopt, NoncePattern{NonceType::Fixed, false, {}, {}, {}}},
         "fixed nonce type needs at least one custom hex string"},
        {{std::nullopt, false, std::nullopt, NoncePattern{NonceType::Fixed, false, {}, {}, {"xyz"}}},
         "invalid custom hex string \"xyz\""},
    };
    for (const auto& c : bad) {
        Error e = ValidateTrafficPattern(c.p);
        ASSERT_TRUE(e) << c.want;
        EXPECT_EQ(e.Message(), c.want);
    }
    TrafficPattern printable;
    // With minimum and maximum both 12, exactly the first twelve bytes have to be printable, from
    // 0x20 to 0x7e.
    printable.NonceRule = NoncePattern{NonceType::Printable, false, 12, 12, {}};
    const Nonce pn = NewNonce(printable);
    for (size_t i = 0; i < 12; i++) EXPECT_TRUE(pn[i] >= 0x20 && pn[i] < 0x7f) << i;
}

TEST(MieruConfig, NamesAndPortRanges) {
    EXPECT_EQ(ParseMultiplexingLevel("MULTIPLEXING_HIGH"), MultiplexingLevel::High);
    // Names match in upper case and with their full prefix alone.
    EXPECT_FALSE(ParseMultiplexingLevel("multiplexing_high"));
    EXPECT_EQ(ParseHandshakeMode("HANDSHAKE_NO_WAIT"), HandshakeMode::NoWait);
    EXPECT_FALSE(ParseHandshakeMode("NO_WAIT"));
    // One session for each underlay is the limit at which the client stops sharing and dials for
    // each session.
    EXPECT_EQ(MaxSessionsPerUnderlay(MultiplexingLevel::Off), 1u);
    EXPECT_LT(MaxSessionsPerUnderlay(MultiplexingLevel::Low),
              MaxSessionsPerUnderlay(MultiplexingLevel::Middle));
    EXPECT_EQ(*ParsePortRange("2000-2010"), std::make_pair(2000, 2010));
    EXPECT_EQ(*ParsePortRange("5-5"), std::make_pair(5, 5));
    // These cover a missing end, reversed ends, bounds outside 1 to 65535, letters, and a single
    // port without a dash.
    for (const char* bad : {"", "1000-", "-5", "3000-2000", "0-10", "1-65536", "a-b", "1000"}) {
        Result<std::pair<int, int>> r = ParsePortRange(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.Err().Message(), "invalid port range \"" + std::string(bad) + "\"");
    }
}

TEST(MieruPacket, FramingOnAStream) {
    ::tests::ConnPair p = ::tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        PacketOverStream a(p.client), b(p.server);
        // The largest datagram fills the 16-bit length field exactly. Its frame is 1 + 2 + 65535 +
        // 1 = 65539 bytes, which the pair has to hold, as the write ends before the read begins.
        std::vector<uint8_t> big(kMaxPacketSize, 7);
        // The empty datagram is a case of its own: it travels as a frame of length 0 and comes out
        // as a read of 0 bytes without an error.
        for (const std::vector<uint8_t>& d : {bytes("hello"), std::vector<uint8_t>{}, big}) {
            net::IoResult w = co_await a.WriteTo(d, nullptr);
            EXPECT_FALSE(w.err);
            std::vector<uint8_t> got(kMaxPacketSize);
            net::ReadFromResult r = co_await b.ReadFrom(got);
            EXPECT_FALSE(r.err);
            got.resize(r.n);
            EXPECT_EQ(got, d);
        }
        std::vector<uint8_t> tooBig(kMaxPacketSize + 1);
        // Nothing of the refused datagram may reach the stream, or the frames read below would be
        // out of step.
        net::IoResult w = co_await a.WriteTo(tooBig, nullptr);
        EXPECT_EQ(w.err.Message(), "packet length 65536 is larger than maximum length 65535");
        // A broken end marker fails that read; a datagram longer than the buffer is cut.
        const uint8_t broken[] = {0x00, 0x00, 0x02, 'h', 'i', 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0xff};
        (void)co_await p.client->Write(broken);
        // Two bytes hold all of the first datagram but cut the second, abc, down to ab.
        uint8_t small[2];
        net::ReadFromResult r = co_await b.ReadFrom(small);
        // The first frame ends in 00 where ff belongs, and the message names the byte found. The
        // bad frame is consumed whole, so the next read starts on the next frame's marker.
        EXPECT_EQ(r.err.Message(), "invalid packet suffix 0");
        r = co_await b.ReadFrom(small);
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.n, 2u);
        EXPECT_EQ(small[1], 'b');
        (void)p.client->Close();
        (void)p.server->Close();
    });
}

TEST(MieruRequest, RoundTrip) {
    ::tests::ConnPair p = ::tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        // One request for each command, and with them the three address forms: a name, IPv4 and
        // IPv6.
        Request reqs[3];
        reqs[0] = {kCmdConnect, {"example.com", {}, 443, "tcp"}};
        reqs[1] = {kCmdUDPAssociate, {"", *netip::ParseAddr("10.1.2.3"), 53, "udp"}};
        reqs[2] = {kCmdBind, {"", *netip::ParseAddr("2001:db8::1"), 80, "tcp"}};
        for (const Request& q : reqs) {
            (void)co_await p.client->Write(EncodeRequest(q));
            Result<Request> r = co_await ReadRequest(*p.server);
            EXPECT_TRUE(r);
            // The ASSERT macros of gtest contain a plain return, which a coroutine does not allow,
            // so inside these bodies an EXPECT is followed by an explicit way out.
            if (!r) continue;
            EXPECT_EQ(r->Command, q.Command);
            EXPECT_EQ(r->Target.FQDN, q.Target.FQDN);
            EXPECT_EQ(r->Target.IP, q.Target.IP);
            EXPECT_EQ(r->Target.Port, q.Target.Port);
        }
        // Well formed apart from its first byte, so the refusal can come from nothing but the
        // version.
        const uint8_t v4[] = {4, 1, 0, 1, 1, 2, 3, 4, 0, 80};
        (void)co_await p.client->Write(v4);
        Result<Request> r = co_await ReadRequest(*p.server);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.Err().Message(), "invalid socks version 4");
        }
        (void)p.client->Close();
        (void)p.server->Close();
    });
}

// ---- client and server

const NetAddrSpec kEcho{"echo.test", {}, 7, "tcp"};

// Listens on literal addresses: names are not looked up, which is why startServer sets ListenHost
// to 127.0.0.1.
class plainListen final : public constant::InboundListenConfig {
  public:
    Result<net::ListenerPtr> Listen(runtime::ContextPtr, const std::string&,
                                    const std::string& address) override {
        Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
        if (!ap) return ap.Err();
        return net::ListenTCP(*ap);
    }
    Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr, const std::string&,
                                            const std::string& address) override {
        Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
        if (!ap) return ap.Err();
        return net::ListenUDP(*ap);
    }
};

// Dials real loopback connections and counts them. As the client dials once for each underlay, the
// count tells how sessions were shared.
class plainDialer final : public constant::Dialer {
  public:
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string, std::string address) override {
        dials++;
        Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
        if (!ap) co_return ap.Err();
        co_return co_await net::DialTCP(ctx, *ap);
    }
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string,
                                                  netip::AddrPort) override {
        // UDP underlays do not come this way; the client gets their sockets from
        // ClientConfig::PacketDialer.
        co_return net::ErrUnsupported;
    }
    // Also raised by the packet dial function in startClient, so one counter serves both
    // transports.
    std::atomic<int> dials{0};
};

// Serves every accepted session: a CONNECT echoes what it reads behind the success reply, a UDP
// association echoes each datagram to its sender.
Task<void> serveEcho(std::shared_ptr<Server> s, std::shared_ptr<std::vector<std::string>> users) {
    for (;;) {
        Result<AcceptedConn> a = co_await s->Accept();
        // Accept fails once the server is stopped, which ends this loop.
        if (!a) co_return;
        // Written down before the session is served, so a test that has seen an echo can rely on
        // its entry.
        users->push_back(a->UserName + " " + a->Req.Target.String());
        // Each session gets its own task, so one that is stuck does not keep others from being
        // accepted. The connection is passed as a parameter because captures would live in the
        // lambda object, which is gone when the statement ends.
        runtime::Spawn([](AcceptedConn a) -> Task<void> {
            const uint8_t ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
            (void)co_await a.Conn->Write(ok);
            if (a.Req.Command == kCmdUDPAssociate) {
                PacketOverStream pc(a.Conn);
                std::vector<uint8_t> b(kMaxPacketSize);
                for (;;) {
                    net::ReadFromResult r = co_await pc.ReadFrom(b);
                    if (r.err) break;
                    (void)co_await pc.WriteTo(std::span(b.data(), r.n), nullptr);
                }
            } else {
                uint8_t b[4096];
                for (;;) {
                    net::IoResult r = co_await a.Conn->Read(b);
                    // A read may bring bytes together with its error, so the bytes are echoed
                    // before the error is looked at.
                    if (r.n) (void)co_await a.Conn->Write(std::span(b, r.n));
                    if (r.err) break;
                }
            }
            (void)a.Conn->Close();
        }(std::move(*a)));
    }
}

// serveEcho fills seen through its own shared reference, with one entry of user and target for
// each accepted session.
struct Running {
    std::shared_ptr<Server> server;
    uint16_t port = 0;
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
};

Running startServer(bool mandatoryHint, const TrafficPattern& pattern = {},
                    TransportProtocol transport = TransportProtocol::TCP) {
    Running r;
    r.server = NewServer();
    ServerConfig c;
    c.ListenHost = "127.0.0.1";
    c.Users = {{"alice", "secret-a"}, {"bob", "secret-b"}};
    c.UserHintIsMandatory = mandatoryHint;
    c.Pattern = pattern;
    c.StreamListenerFactory = c.PacketListenerFactory = std::make_shared<plainListen>();
    // A port found free can be taken by another process before the server binds it, so up to five
    // are tried; port stays 0 until a start succeeds.
    for (int attempt = 0; attempt < 5 && r.port == 0; attempt++) {
        const uint16_t port = transport == TransportProtocol::TCP ? ::tests::support::FreePort()
                                                                  : ::tests::support::FreeUDPPort();
        c.PortBindings = {{port, "", transport}};
        EXPECT_FALSE(r.server->Store(c));
        Error err = r.server->Start();
        if (!err) r.port = port;
        if (err) ADD_FAILURE() << err.Message();
    }
    EXPECT_NE(r.port, 0);
    // Runs beside the test on the home loop until the server is stopped.
    runtime::Spawn(runtime::LoopExecutor(runtime::HomeLoop()), serveEcho(r.server, r.seen));
    return r;
}

std::shared_ptr<Client> startClient(uint16_t port, std::string user, std::string password,
                                    std::optional<MultiplexingLevel> mux, std::optional<HandshakeMode> hs,
                                    std::shared_ptr<plainDialer> dialer, const TrafficPattern& pattern = {},
                                    TransportProtocol transport = TransportProtocol::TCP) {
    ClientConfig c;
    c.Profile.ProfileName = "test";
    c.Profile.Credential = {std::move(user), std::move(password)};
    c.Profile.Servers = {{"127.0.0.1", "", {{port, "", transport}}}};
    c.Profile.Multiplexing = mux;
    c.Profile.Handshake = hs;
    c.Profile.Pattern = pattern;
    // The function copies the shared pointer, so it has to be built before dialer is moved into
    // c.Dialer further down.
    c.PacketDialer = [dialer](ContextPtr, std::string, std::string,
                              std::string) -> Task<Result<net::PacketConnPtr>> {
        dialer->dials++;
        // The remote address is ignored: the client binds the socket to the server itself. Port 0
        // lets the system choose the local one.
        co_return net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    };
    c.Dialer = std::move(dialer);
    auto client = NewClient();
    EXPECT_FALSE(client->Store(c));
    EXPECT_FALSE(client->Start());
    return client;
}

// Gives the echo, or the error behind the name of the step that failed, so a caller can tell a
// refused dial from a later failure.
Task<std::string> echoOnce(std::shared_ptr<Client> c, std::string payload) {
    Result<net::ConnPtr> s = co_await c->DialContext(nullptr, kEcho);
    if (!s) co_return "dial: " + s.Err().Message();
    net::IoResult w = co_await (*s)->Write(bytes(payload));
    if (w.err) co_return "write: " + w.err.Message();
    std::string got(payload.size(), '\0');
    // An echo may come back in several pieces, so the read goes on until the whole length is
    // there.
    net::IoResult r = co_await net::ReadFull(**s, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    (void)(*s)->Close();
    if (r.err) co_return "read: " + r.err.Message();
    co_return got;
}

class MieruTransport : public ::testing::TestWithParam<TransportProtocol> {};

TEST_P(MieruTransport, EachLevelAndHandshakeMode) {
    Running srv = startServer(false, {}, GetParam());
    struct {
        std::optional<MultiplexingLevel> mux;
        std::optional<HandshakeMode> hs;
        int wantDials;  // for four sessions open at once
    } cases[] = {
        {std::nullopt, std::nullopt, 1},
        {MultiplexingLevel::Off, HandshakeMode::Standard, 4},
        {MultiplexingLevel::Low, HandshakeMode::NoWait, 1},
        {MultiplexingLevel::Middle, HandshakeMode::Default, 1},
        {MultiplexingLevel::High, HandshakeMode::NoWait, 1},
    };
    std::string big(300000, 'x');
    // The letters make order visible. Over TCP a full segment holds 32768 bytes and 32768 % 26 =
    // 8, so each starts 8 letters further on, and a lost or swapped one changes the text.
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    for (const auto& c : cases) {
        auto dialer = std::make_shared<plainDialer>();
        auto client = startClient(srv.port, "bob", "secret-b", c.mux, c.hs, dialer, {}, GetParam());
        RunSync([&]() -> Task<void> {
            // Four sessions at once, the first carrying more than one segment's worth.
            std::vector<Result<net::ConnPtr>> open;
            // All four stay open until the end of the case. With multiplexing off that takes four
            // underlays; a single dial for the other levels means that even Low has room for at
            // least four.
            for (int i = 0; i < 4; i++) open.push_back(co_await client->DialContext(nullptr, kEcho));
            for (auto& s : open) {
                EXPECT_TRUE(s);
                if (!s) co_return;
            }
            for (size_t i = 0; i < open.size(); i++) {
                const std::string payload = i == 0 ? big : "session " + std::to_string(i);
                // Writing runs beside the reading. Were 300000 bytes written first, the unread
                // echo could fill the buffers on the way and hold the writer.
                runtime::Spawn([](net::ConnPtr s, std::string p) -> Task<void> {
                    (void)co_await s->Write(bytes(p));
                }(*open[i], payload));
                std::string got(payload.size(), '\0');
                net::IoResult r =
                    co_await net::ReadFull(**open[i], {reinterpret_cast<uint8_t*>(got.data()), got.size()});
                EXPECT_FALSE(r.err);
                EXPECT_EQ(got, payload);
            }
            for (auto& s : open) (void)(*s)->Close();
        });
        EXPECT_EQ(dialer->dials.load(), c.wantDials);
        EXPECT_FALSE(client->Stop());
        // The case's underlays have ended before the next case dials its own.
        RunSync(client->Wait());
    }
    ASSERT_FALSE(srv.seen->empty());
    // Entries are added as sessions are accepted, so the first belongs to the first case.
    EXPECT_EQ(srv.seen->front(), "bob echo.test:7");
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
}

TEST_P(MieruTransport, EndOfOneSessionLeavesTheOthers) {
    Running srv = startServer(false, {}, GetParam());
    // Level Low puts all the sessions of this test on a single underlay, which is what makes the
    // check mean something.
    auto client = startClient(srv.port, "bob", "secret-b", MultiplexingLevel::Low, std::nullopt,
                              std::make_shared<plainDialer>(), {}, GetParam());
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> control = co_await client->DialContext(nullptr, kEcho);
        Result<net::ConnPtr> bulk = co_await client->DialContext(nullptr, kEcho);
        EXPECT_TRUE(control && bulk);
        if (!control || !bulk) co_return;
        // Within what the windows and queues hold, so that writing ends without a reader.
        std::vector<uint8_t> block(50000, 'b');
        // 200000 bytes in all, whose echo nobody reads.
        for (int i = 0; i < 4; i++) {
            net::IoResult w = co_await (*bulk)->Write(block);
            EXPECT_FALSE(w.err);
        }
        // Closed with its echo unread: the session is reset, the other one goes on.
        (void)(*bulk)->Close();
        // One the server ends first (its close comes after the client's half-close) leaves it too.
        Result<net::ConnPtr> ended = co_await client->DialContext(nullptr, kEcho);
        EXPECT_TRUE(ended);
        if (!ended) co_return;
        (void)co_await (*ended)->Write(bytes("last"));
        (void)(*ended)->CloseWrite();
        // Larger than the four bytes of the echo on purpose. ReadFull then runs into the end of
        // the stream, and an unexpected EOF after 4 bytes tells an orderly end from a reset.
        uint8_t rest[16];
        net::IoResult e = co_await net::ReadFull(**ended, rest);
        EXPECT_EQ(e.n, 4u);
        EXPECT_TRUE(errors::Is(e.err, errors::ErrUnexpectedEOF)) << e.err.Message();
        (void)(*ended)->Close();
        // Two exchanges, so that the session is shown to go on and not merely to deliver something
        // already queued.
        for (const std::string m : {"after", "again"}) {
            (void)co_await (*control)->Write(bytes(m));
            std::string got(m.size(), '\0');
            net::IoResult r =
                co_await net::ReadFull(**control, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
            EXPECT_FALSE(r.err) << r.err.Message();
            EXPECT_EQ(got, m);
        }
        (void)(*control)->Close();
    });
    (void)client->Stop();
    RunSync(client->Wait());
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
}

// A session whose echo is left unread never holds the others of its underlay. Over UDP its
// acknowledgements stop, so its writer is held and goes on, byte for byte, once it is read; over
// TCP, which has no windows, it is reset alone once 4 MiB lie unread.
TEST_P(MieruTransport, AnUnreadSessionNeverHoldsTheOthers) {
    const bool udp = GetParam() == TransportProtocol::UDP;
    Running srv = startServer(false, {}, GetParam());
    auto client = startClient(srv.port, "bob", "secret-b", MultiplexingLevel::Low, std::nullopt,
                              std::make_shared<plainDialer>(), {}, GetParam());
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> control = co_await client->DialContext(nullptr, kEcho);
        Result<net::ConnPtr> bulk = co_await client->DialContext(nullptr, kEcho);
        EXPECT_TRUE(control && bulk);
        if (!control || !bulk) co_return;
        // Turns a session that hangs into an error after a minute instead of a test that never
        // ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        (void)(*bulk)->SetWriteDeadline(deadline);
        std::vector<uint8_t> block(65536);
        // Multiples of 7 alone would repeat every 256 bytes. The slow second term shifts them, so
        // data moved by 256 bytes does not match either.
        for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 7 + i / 255);
        // Far past what the windows and queues on the way hold, and over TCP past 4 MiB.
        const int blocks = udp ? 32 : 160;
        // Blocks are 64 KiB, so the writer sends 2 MiB over UDP and 10 MiB over TCP.
        runtime::Signal wrote;
        Error writeErr;
        // The task refers to block and writeErr in this coroutine's frame. Both branches below
        // wait for the signal before that frame ends, and the references rest on it.
        runtime::Spawn([](net::ConnPtr c, const std::vector<uint8_t>& b, int n, runtime::Signal done,
                          Error& err) -> Task<void> {
            for (int i = 0; i < n && !err; i++) err = (co_await c->Write(b)).err;
            done.Fire();
        }(*bulk, block, blocks, wrote, writeErr));
        if (!udp) {
            // What it writes, or the echo of it, piles up unread at one end until that end resets
            // the session: the writer learns it.
            co_await wrote.Wait();
            // Which message appears depends on the end whose queue fills first: this one, or the
            // server's, which then resets the session from its side.
            EXPECT_TRUE(writeErr.Message() == "mux receive queue full" ||
                        writeErr.Message() == "mieru session reset by peer")
                << writeErr.Message();
        }
        for (const std::string m : {"beside", "it"}) {
            (void)co_await (*control)->Write(bytes(m));
            std::string got(m.size(), '\0');
            (void)(*control)->SetReadDeadline(deadline);
            net::IoResult r =
                co_await net::ReadFull(**control, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
            EXPECT_FALSE(r.err) << r.err.Message();
            EXPECT_EQ(got, m);
        }
        if (udp) {
            // The echo on the other session worked while this writer was still held, so neither
            // was waiting for the other.
            EXPECT_FALSE(wrote.Fired()) << "the writer went past the unread session's window";
            std::vector<uint8_t> echoed(block.size() * size_t(blocks));
            (void)(*bulk)->SetReadDeadline(deadline);
            // Reading opens the window again and lets the held writer finish. The echo has to be
            // complete, with nothing dropped while it was stalled.
            net::IoResult r = co_await net::ReadFull(**bulk, echoed);
            EXPECT_FALSE(r.err) << r.err.Message();
            // Compared block by block, so that a failure names the place.
            for (int i = 0; i < blocks; i++) {
                EXPECT_TRUE(
                    std::equal(block.begin(), block.end(), echoed.begin() + long(size_t(i) * block.size())))
                    << "block " << i;
            }
            co_await wrote.Wait();
            EXPECT_FALSE(writeErr) << writeErr.Message();
        }
        (void)(*bulk)->Close();
        (void)(*control)->Close();
    });
    (void)client->Stop();
    RunSync(client->Wait());
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
}

TEST_P(MieruTransport, UDPAssociation) {
    // With the hint mandatory, the exchange works only if the client has put its user's mark in
    // the nonce.
    Running srv = startServer(true, {}, GetParam());
    auto client = startClient(srv.port, "alice", "secret-a", MultiplexingLevel::Low, std::nullopt,
                              std::make_shared<plainDialer>(), {}, GetParam());
    RunSync([&]() -> Task<void> {
        // The target of the association, which the server merely records here. The peer of a
        // datagram is named in the datagram's own header.
        const NetAddrSpec to9{"", *netip::ParseAddr("127.0.0.1"), 9, "udp"};
        Result<net::ConnPtr> s = co_await client->DialContext(nullptr, to9);
        EXPECT_TRUE(s);
        if (!s) co_return;
        // Two layers: the outer one adds the SOCKS5 header with the peer's address, the inner one
        // frames the result on the session's stream.
        UDPAssociation pc(std::make_shared<PacketOverStream>(*s));
        auto to = net::UDPAddr(*netip::ParseAddrPort("10.0.0.1:53"));
        for (const std::string d : {"ping", "pong"}) {
            net::IoResult w = co_await pc.WriteTo(bytes(d), to);
            EXPECT_FALSE(w.err);
            uint8_t b[64];
            net::ReadFromResult r = co_await pc.ReadFrom(b);
            EXPECT_FALSE(r.err);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), d);
            // The server returns each payload as it came, header included, so the address read
            // back is the one written. Nothing is sent to 10.0.0.1.
            EXPECT_EQ(r.addr ? r.addr->String() : "", "10.0.0.1:53");
        }
        (void)pc.Close();
    });
    EXPECT_EQ(srv.seen->front(), "alice 127.0.0.1:9");
    (void)client->Stop();
    RunSync(client->Wait());
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
}

// The UDP underlay's window: slow start, growth by a datagram a window after a cut, one cut a
// round trip, the floor, and a timeout that follows the measured round trip.
TEST(MieruCongestion, WindowGrowsAndIsCutOnceARoundTrip) {
    using detail::congestionWindow;
    using std::chrono::milliseconds;
    constexpr size_t mss = detail::kMaxUDPPayload;
    congestionWindow w;
    EXPECT_EQ(w.Window(), congestionWindow::kInitial);
    EXPECT_EQ(w.RTO(), congestionWindow::kMinRTO);
    // Fills the window exactly, so not even one byte more may go.
    w.Sent(w.Window());
    EXPECT_FALSE(w.CanSend(1));
    // Frees the window and gives the first round trip sample, 10 ms, on which the spacing of the
    // cuts below depends.
    w.Acked(w.Window(), milliseconds(10));
    EXPECT_EQ(w.InFlight(), 0u);
    EXPECT_TRUE(w.CanSend(100 * w.Window()));  // nothing in flight: one datagram always goes
    EXPECT_EQ(w.Window(), 2 * congestionWindow::kInitial);  // slow start doubles a round trip
    const auto t0 = congestionWindow::Clock::now();
    // The cut halves the window, from twice the initial size back to it. True means that the loss
    // counted.
    EXPECT_TRUE(w.Lost(t0));
    EXPECT_EQ(w.Window(), congestionWindow::kInitial);
    EXPECT_FALSE(w.Lost(t0 + milliseconds(5)));  // the same round trip (10 ms)
    EXPECT_EQ(w.Window(), congestionWindow::kInitial);
    // After the cut: one datagram more for each window acknowledged.
    w.Acked(w.Window() - 1, std::nullopt);
    // One byte short of a full window acknowledged, so there is no growth yet; the next byte
    // completes it.
    EXPECT_EQ(w.Window(), congestionWindow::kInitial);
    w.Acked(1, std::nullopt);
    EXPECT_EQ(w.Window(), congestionWindow::kInitial + mss);
    auto t = t0;
    // Steps of 11 ms lie just beyond the 10 ms round trip, so each loss counts. The first one
    // comes 6 ms after the loss that was ignored above, which shows that an ignored loss does not
    // start a new round trip.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(w.Lost(t += milliseconds(11)));
    EXPECT_EQ(w.Window(), congestionWindow::kMin);
    // The timeout: the smoothed round trip plus four deviations, between 200 ms and 2 s.
    congestionWindow r;
    r.Acked(0, milliseconds(600));
    // The first sample sets the mean to 600 and the deviation to half of it: 600 + 4 * 300 = 1800.
    EXPECT_EQ(r.RTO(), milliseconds(1800));
    r.Acked(0, milliseconds(600));
    // An equal sample leaves the mean and takes a quarter off the deviation: 600 + 4 * 225 = 1500.
    EXPECT_EQ(r.RTO(), milliseconds(1500));
    r.Acked(0, milliseconds(5000));
    // The outlier raises the mean to 1150 and the deviation to 1268.75, which would make 6225 ms,
    // so the upper bound applies.
    EXPECT_EQ(r.RTO(), congestionWindow::kMaxRTO);
}

using tests::support::LossyPacketConn;

// Through 3 % loss each way, two sessions at once carry every byte both ways, in order.
TEST(MieruCongestion, LossyPathCarriesEveryByte) {
    Running srv = startServer(false, {}, TransportProtocol::UDP);
    ClientConfig c;
    c.Profile.ProfileName = "lossy";
    c.Profile.Credential = {"bob", "secret-b"};
    c.Profile.Servers = {{"127.0.0.1", "", {{srv.port, "", TransportProtocol::UDP}}}};
    c.PacketDialer = [](ContextPtr, std::string, std::string, std::string) -> Task<Result<net::PacketConnPtr>> {
        // Each underlay gets a fresh local socket, and the wrapper that loses datagrams lies
        // between it and the client.
        Result<net::PacketConnPtr> pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        if (!pc) co_return pc.Err();
        co_return net::PacketConnPtr(std::make_shared<LossyPacketConn>(*pc, 0.03));
    };
    // Not needed to start: for a UDP binding the client asks for the packet dialer alone.
    c.Dialer = std::make_shared<plainDialer>();
    auto client = NewClient();
    ASSERT_FALSE(client->Store(c));
    ASSERT_FALSE(client->Start());
    std::string big(400000, 'x');
    // As 7 and 26 have no common factor, the text runs through all 26 letters before it repeats.
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 7) % 26);
    RunSync([&]() -> Task<void> {
        std::vector<Result<net::ConnPtr>> open;
        for (int i = 0; i < 2; i++) open.push_back(co_await client->DialContext(nullptr, kEcho));
        for (auto& s : open) {
            EXPECT_TRUE(s);
            if (!s) co_return;
        }
        // Both writers start before anything is read, so the two sessions compete for the path
        // from the beginning.
        for (auto& s : open) {
            runtime::Spawn([](net::ConnPtr s, std::string p) -> Task<void> { (void)co_await s->Write(bytes(p)); }(
                *s, big));
        }
        // The first echo is read to its end before the second is touched, so the second has to
        // wait without holding up the first.
        for (auto& s : open) {
            std::string got(big.size(), '\0');
            net::IoResult r = co_await net::ReadFull(**s, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
            EXPECT_FALSE(r.err) << r.err.Message() << " after " << r.n;
            // A plain comparison, because EXPECT_EQ would print both texts of 400000 letters on a
            // failure.
            EXPECT_TRUE(got == big);
            (void)(*s)->Close();
        }
    });
    EXPECT_FALSE(client->Stop());
    RunSync(client->Wait());
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
}

INSTANTIATE_TEST_SUITE_P(Both, MieruTransport,
                         ::testing::Values(TransportProtocol::TCP, TransportProtocol::UDP),
                         [](const auto& info) {
                             // Puts the transport's name into the test names, where an index would
                             // stand otherwise.
                             return info.param == TransportProtocol::TCP ? "TCP" : "UDP";
                         });

TEST(MieruSession, PatternAndRefusals) {
    TrafficPattern pattern;
    // Fragments are enabled with a longest sleep of 0, so writes are split without making the test
    // slower.
    pattern.Fragment = TCPFragment{true, 0};
    pattern.NonceRule = NoncePattern{NonceType::PrintableSubset, false, 4, 8, {}};
    Running srv = startServer(false, pattern);
    auto good = startClient(srv.port, "alice", "secret-a", std::nullopt, std::nullopt,
                            std::make_shared<plainDialer>(), pattern);
    EXPECT_EQ(RunSync(echoOnce(good, "fragmented")), "fragmented");
    // A wrong password or an unknown user opens nothing: the server just ends the connection.
    for (auto [u, p] : {std::pair{"alice", "secret-b"}, std::pair{"carol", "secret-a"}}) {
        auto bad = startClient(srv.port, u, p, std::nullopt, std::nullopt, std::make_shared<plainDialer>());
        const std::string got = RunSync(echoOnce(bad, "nothing"));
        // The search from position 0 tests for a prefix. The failure belongs to the dial because
        // the default handshake waits for the server's answer, which does not come.
        EXPECT_EQ(got.rfind("dial: ", 0), 0u) << got;
        (void)bad->Stop();
        RunSync(bad->Wait());
    }
    (void)good->Stop();
    RunSync(good->Wait());
    // The one entry is the good client's session; the refused clients never got as far as Accept.
    EXPECT_EQ(srv.seen->size(), 1u);
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
    EXPECT_FALSE(srv.server->IsRunning());
    // The config is still stored after Stop, so the refusal comes from the running state alone.
    Result<net::ConnPtr> after = RunSync(good->DialContext(nullptr, kEcho));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.Err().Message(), "client is not running");
}

TEST(MieruSession, ASilentServerEndsWithTheDialContext) {
    // A listener that takes the connection and never says a word.
    Result<net::ListenerPtr> l = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(l);
    // The listener was opened on port 0, so the port the system chose is read back here.
    const uint16_t port = (*l)->Addr()->AddrPort()->Port();
    auto client =
        startClient(port, "alice", "secret-a", std::nullopt, std::nullopt, std::make_shared<plainDialer>());
    RunSync([&]() -> Task<void> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        // Cancelling after the client's first bytes have arrived makes sure the dial is past its
        // connection and waiting for the answer.
        runtime::Spawn([](net::ListenerPtr l, runtime::CancelFunc cancel) -> Task<void> {
            Result<net::ConnPtr> in = co_await l->Accept();
            uint8_t b[64];
            // Once the client's first segment is here, the dial is given up.
            if (in) (void)co_await (*in)->Read(b);
            cancel();
            // Keeps the accepted connection open until the client closes its end. Dropping it
            // sooner could end the dial with an EOF instead of the cancellation.
            if (in) co_await (*in)->WaitReadable();
        }(*l, cancel));
        Result<net::ConnPtr> s = co_await client->DialContext(ctx, kEcho);
        EXPECT_FALSE(s);
        if (!s) {
            // The aborted read has an error of its own; the caller has to see the context's error
            // in its place.
            EXPECT_TRUE(errors::Is(s.Err(), runtime::ErrCanceled)) << s.Err().Message();
        }
    });
    (void)client->Stop();
    RunSync(client->Wait());
    (void)(*l)->Close();
}

TEST(MieruSession, ReplayedFirstSegmentIsRefused) {
    Running srv = startServer(false);
    RunSync([&]() -> Task<void> {
        // Our own client's first bytes, captured on a listener of ours.
        Result<net::ListenerPtr> l = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        const uint16_t port = (*l)->Addr()->AddrPort()->Port();
        auto client = startClient(port, "alice", "secret-a", std::nullopt, std::nullopt,
                                  std::make_shared<plainDialer>());
        // This dial gets no answer from the plain listener, so it runs beside the test and ends
        // when the client is stopped below.
        runtime::Spawn([](std::shared_ptr<Client> c) -> Task<void> {
            (void)co_await c->DialContext(nullptr, kEcho);
        }(client));
        Result<net::ConnPtr> in = co_await (*l)->Accept();
        std::vector<uint8_t> first(4096);
        net::IoResult r = co_await (*in)->Read(first);
        first.resize(r.n);
        // The capture has to hold at least the 24-byte nonce and the 48 bytes of sealed metadata,
        // or the server could not open it at all.
        EXPECT_GE(first.size(), kNonceSize + kSealedMetadataSize);
        // The same bytes go out twice on separate connections. The first round proves that they
        // are valid, so the refusal in the second can only come from their having been seen
        // before.
        for (int round = 0; round < 2; round++) {
            Result<net::ConnPtr> c =
                co_await net::DialTCP(runtime::Context::Background(),
                                      *netip::ParseAddrPort("127.0.0.1:" + std::to_string(srv.port)));
            (void)co_await (*c)->Write(first);
            uint8_t b[64];
            net::IoResult a = co_await (*c)->Read(b);
            if (round == 0) {
                EXPECT_FALSE(a.err);  // the server's open answer
            } else {
                EXPECT_TRUE(a.err);  // a replay: the connection just ends
                EXPECT_EQ(a.n, 0u);
            }
            (void)(*c)->Close();
        }
        (void)client->Stop();
        co_await client->Wait();
        (void)(*in)->Close();
        (void)(*l)->Close();
    });
    (void)srv.server->Stop();
    RunSync(srv.server->Wait());
}

}  // namespace
}  // namespace core::mieru
