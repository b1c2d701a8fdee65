// The protocol's fixed values as tables, and the handshakes against each other over loopback: table
// kinds, downlink modes and ciphers, the fallback recording, time skew and replays.

#include "core/engine/transport/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "tests/support/loopback/loopback.h"

namespace core::sudoku {
namespace {

using net::testing::ScriptConn;
using runtime::RunSync;

std::string Hex(ByteView b) { return utils::EncodeHex(b); }
ByteView B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SudokuKIP, FramesAndHellos) {
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    ASSERT_FALSE(RunSync(WriteKIPMessage(sink.get(), KIPTypeStartMux, {})));
    EXPECT_EQ(Hex(B(sink->written)), "6b6970110000");
    Error big = RunSync(WriteKIPMessage(sink.get(), 16, Bytes(65536)));
    EXPECT_TRUE(errors::Is(big, errKIPProtocol));
    EXPECT_EQ(big.Message(), "kip protocol error: payload too large: 65536");
    EXPECT_EQ(sink->written.size(), 6u);

    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{std::string("kiq\x01\x00\x00", 6)});
    EXPECT_EQ(RunSync(ReadKIPMessage(src.get())).Err().Message(), "kip protocol error: bad magic");

    EXPECT_EQ(DecodeKIPServerHelloPayload(Bytes(53)).Err().Message(),
              "kip protocol error: server hello bad len: 53");
    EXPECT_EQ(DecodeKIPClientHelloPayload(Bytes(67)).Err().Message(),
              "kip protocol error: client hello too short");
    EXPECT_FALSE(DecodeKIPClientHelloPayload(Bytes(70))->HasTableHint);
    Bytes withHint(80);
    withHint[68] = 0xAB;
    withHint[71] = 0xCD;
    Result<KIPClientHello> h = DecodeKIPClientHelloPayload(withHint);
    EXPECT_TRUE(h->HasTableHint);
    EXPECT_EQ(h->TableHint, 0xAB0000CDu);
    KIPClientHello c;
    c.Timestamp = 1700000000;
    c.HasTableHint = true;
    c.TableHint = 7;
    EXPECT_EQ(c.EncodePayload().size(), 72u);
    EXPECT_EQ(DecodeKIPClientHelloPayload(c.EncodePayload())->Timestamp, 1700000000);
}

TEST(SudokuKIP, SeedsAndUserHashes) {
    EXPECT_EQ(ClientAEADSeed("  my secret \t"), "my secret");
    EXPECT_EQ(ClientAEADSeed("0123456789"), "0123456789");
    EXPECT_EQ(ClientAEADSeed(""), "");
    // A private scalar and its public point give one seed; upper case hex of the point too.
    Bytes scalar(32, 0);
    scalar[0] = 9;
    const std::string pub = ClientAEADSeed(Hex(scalar));
    ASSERT_EQ(pub.size(), 64u);
    std::string upper = pub;
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    EXPECT_EQ(ServerAEADSeed(upper), pub);
    Bytes r(32, 0), k(32, 0);
    r[0] = 4;
    k[0] = 5;
    EXPECT_EQ(ClientAEADSeed(Hex(r) + Hex(k)), pub);

    EXPECT_EQ(Hex(kipUserHashFromKey("  ")), "0000000000000000");
    const Bytes two = {0xAB, 0xCD};
    EXPECT_EQ(kipUserHashFromKey("abcd"),
              kipUserHashFromKey(std::string(two.begin(), two.end()) == "" ? "" : "abcd"));
    auto sha8 = [](ByteView b) {
        Bytes d = core::crypto::Digest(core::crypto::Hash::SHA256, b);
        return Hex(ByteView(d).first(8));
    };
    EXPECT_EQ(Hex(kipUserHashFromKey("abcd")), sha8(two));
    EXPECT_EQ(Hex(kipUserHashFromKey("abcx")), sha8(B("abcx")));
}

TEST(SudokuAddress, EncodeAndDecode) {
    struct Case {
        const char* in;
        const char* hex;    // nullptr: fails
        const char* error;  // when it fails
        const char* decoded;
    } cases[] = {
        {"[::ffff:1.2.3.4]:80",
         "0101020304"
         "0050",
         nullptr, "1.2.3.4:80"},
        {"[fe80::1%eth0]:443",
         "04fe800000000000000000000000000001"
         "01bb",
         nullptr, "[fe80::1]:443"},
        {"example.com:0",
         "030b6578616d706c652e636f6d"
         "0000",
         nullptr, "example.com:0"},
        {":53",
         "0300"
         "0035",
         nullptr, ":53"},
        {"a.b:65536", nullptr, "strconv.ParseUint: parsing \"65536\": value out of range", nullptr},
        {"nohost", nullptr, "address nohost: missing port in address", nullptr},
    };
    for (const Case& c : cases) {
        Result<Bytes> e = EncodeAddress(c.in);
        if (!c.hex) {
            ASSERT_FALSE(e.Ok()) << c.in;
            EXPECT_EQ(e.Err().Message(), c.error);
            continue;
        }
        ASSERT_TRUE(e.Ok()) << c.in << " " << e.Err().Message();
        EXPECT_EQ(Hex(*e), c.hex) << c.in;
        ByteView in(*e);
        EXPECT_EQ(DecodeAddress(in).Value(), c.decoded);
        EXPECT_TRUE(in.empty());
    }
    EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").Err().Message(), "domain too long");
    Bytes mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0x1F, 0x90};
    ByteView in(mapped);
    EXPECT_EQ(DecodeAddress(in).Value(), "10.0.0.1:8080");
    Bytes unknown = {9, 1, 2};
    in = ByteView(unknown);
    EXPECT_EQ(DecodeAddress(in).Err().Message(), "unknown address type: 9");
}

TEST(SudokuAddress, DatagramStream) {
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    ASSERT_FALSE(RunSync(WriteDatagram(*sink, "1.2.3.4:53", Bytes(200, 'a'))));
    ASSERT_FALSE(RunSync(WriteDatagram(*sink, "example.com:53", B("skip me"))));
    ASSERT_FALSE(RunSync(WriteDatagram(*sink, "[::1]:54", B("next"))));
    EXPECT_EQ(RunSync(WriteDatagram(*sink, "1.2.3.4:53", Bytes(65536))).Message(),
              "payload too large: 65536");
    const std::string wire = sink->written;

    UoTPacketConn pc(std::make_shared<ScriptConn>(std::vector<std::string>{wire}));
    uint8_t buf[100];
    net::ReadFromResult r = RunSync(pc.ReadFrom(buf));
    EXPECT_EQ(r.err.Message(), "short buffer");
    r = RunSync(pc.ReadFrom(buf));  // the domain datagram is skipped
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(buf, buf + r.n), "next");
    EXPECT_EQ(r.addr->String(), "[::1]:54");

    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{wire});
    RunSync(ReadDatagram(*src)).Value();
    Result<Datagram> d = RunSync(ReadDatagram(*src));
    EXPECT_EQ(d->addr, "example.com:53");
}

TEST(SudokuConfig, ValidationTable) {
    Result<obfs::TablePtr> t = obfs::NewTableWithCustom("k", "prefer_ascii", "");
    struct Case {
        std::function<void(ProtocolConfig&)> edit;
        const char* error;
    } cases[] = {
        {[](ProtocolConfig& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
        {[&](ProtocolConfig& c) {
             c.Tables = {*t, nullptr};
         },
         "tables[1] cannot be nil"},
        {[](ProtocolConfig& c) { c.Key = ""; }, "key cannot be empty"},
        {[](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
         "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
        {[](ProtocolConfig& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
        {[](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
        {[](ProtocolConfig& c) { c.PaddingMin = 40; }, "padding-max (30) must be >= padding-min (40)"},
        {[](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
        {[](ProtocolConfig& c) { c.HTTPMaskMode = "h3"; },
         "invalid http-mask-mode: h3, must be one of: legacy, stream, poll, auto, ws"},
        {[](ProtocolConfig& c) { c.HTTPMaskMode = " WS "; }, nullptr},
        {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "///"; },
         "invalid http-mask-path-root: must be a single path segment"},
        {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; },
         "invalid http-mask-path-root: must be a single path segment"},
        {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/cdn/"; }, nullptr},
        {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
         "invalid http-mask-path-root: contains invalid character '.'"},
        {[](ProtocolConfig& c) { c.Multiplex = "maybe"; },
         "invalid multiplex: \"maybe\", must be one of: off, auto, on"},
        {[](ProtocolConfig& c) { c.HTTPMaskMultiplex = "x"; },
         "invalid http-mask-multiplex: \"x\", must be one of: off, auto, on"},
    };
    for (const Case& c : cases) {
        ProtocolConfig cfg;
        cfg.Table = *t;
        cfg.Key = "key";
        c.edit(cfg);
        Error e = cfg.Validate();
        EXPECT_EQ(e.Message(), c.error ? c.error : "");
    }
    ProtocolConfig cfg;
    cfg.HTTPMaskMultiplex = "  ON ";
    EXPECT_EQ(cfg.MultiplexMode(), "on");
    cfg.HTTPMaskMultiplex = "sometimes";
    EXPECT_EQ(cfg.MultiplexMode(), "off");
    EXPECT_EQ(
        NormalizeTableType("bogus").Err().Message(),
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
    EXPECT_EQ(NewTablesWithCustomPatterns("k", "prefer_entropy", "", {})->size(), 1u);
    Result<std::vector<TablePtr>> server =
        NewServerTablesWithCustomPatterns("k", "prefer_entropy", "", {"xxppvvvv", "vvvvppxx"});
    ASSERT_EQ(server->size(), 3u);
    EXPECT_EQ((*server)[0]->layout().name, "entropy");
    EXPECT_EQ((*server)[2]->layout().name, "custom(vvvvppxx)");
    EXPECT_EQ(NewServerTablesWithCustomPatterns("k", "prefer_ascii", "xxppvvvv", {})->size(), 1u);
}

struct Profile {
    const char* tableType;
    const char* pattern;
    bool pure;
    const char* aead;
    bool mask;
};

ProtocolConfig Config(const Profile& p, bool server) {
    ProtocolConfig cfg;
    cfg.Key = "shared key";
    cfg.AEADMethod = p.aead;
    cfg.EnablePureDownlink = p.pure;
    cfg.DisableHTTPMask = !p.mask;
    cfg.ServerAddress = "example.com:443";
    cfg.TargetAddress = "example.org:80";
    const std::string seed = server ? ServerAEADSeed(cfg.Key) : ClientAEADSeed(cfg.Key);
    auto tables = server ? NewServerTablesWithCustomPatterns(seed, p.tableType, p.pattern, {})
                         : NewTablesWithCustomPatterns(seed, p.tableType, p.pattern, {});
    EXPECT_TRUE(tables.Ok());
    if (tables->size() == 1) {
        cfg.Table = (*tables)[0];
    } else {
        cfg.Tables = *tables;
    }
    return cfg;
}

// Client and server on the two ends of a loopback connection; the client opens a TCP session and
// both sides exchange a payload.
TEST(SudokuHandshake, ClientAndServerAgreeOnEveryProfile) {
    resetHandshakeReplay();
    const Profile profiles[] = {
        {"prefer_ascii", "", true, "chacha20-poly1305", true},
        {"prefer_entropy", "", false, "aes-128-gcm", false},
        {"up_ascii_down_entropy", "", true, "none", true},
        {"up_entropy_down_ascii", "", false, "chacha20-poly1305", false},
        {"prefer_entropy", "xxppvvvv", true, "aes-128-gcm", true},
    };
    const std::string up = tests::PatternBody(100000), down = tests::PatternBody(70001);
    for (const Profile& p : profiles) {
        SCOPED_TRACE(std::string(p.tableType) + " " + p.pattern + " " + p.aead +
                     (p.pure ? " pure" : " packed"));
        const ProtocolConfig ccfg = Config(p, false), scfg = Config(p, true);
        tests::ConnPair pair = tests::ConnectPair();
        std::string serverGot, serverTarget;
        Error serverErr;
        std::thread server([&] {
            RunSync([&]() -> Task<void> {
                Result<ServerHandshakeResult> hs = co_await ServerHandshake(pair.server, &scfg);
                if (!hs) {
                    serverErr = hs.Err();
                    co_return;
                }
                Result<ServerSession> s = co_await ReadServerSession(hs->conn, &hs->meta);
                if (!s) {
                    serverErr = s.Err();
                    co_return;
                }
                serverTarget = s->Target;
                serverGot.resize(up.size());
                net::IoResult r = co_await net::ReadFull(
                    *s->Conn, {reinterpret_cast<uint8_t*>(serverGot.data()), up.size()});
                if (r.err) serverErr = r.err;
                (void)co_await s->Conn->Write(B(down));
            }());
        });
        std::string clientGot(down.size(), '\0');
        Error clientErr = RunSync([&]() -> Task<Error> {
            Result<net::ConnPtr> c = co_await ClientHandshake(pair.client, &ccfg);
            if (!c) co_return c.Err();
            Result<Bytes> addr = EncodeAddress(ccfg.TargetAddress);
            if (Error e = co_await WriteKIPMessage(c->get(), KIPTypeOpenTCP, *addr)) co_return e;
            if (net::IoResult r = co_await (*c)->Write(B(up)); r.err) co_return r.err;
            net::IoResult r =
                co_await net::ReadFull(**c, {reinterpret_cast<uint8_t*>(clientGot.data()), down.size()});
            co_return r.err;
        }());
        server.join();
        EXPECT_FALSE(clientErr) << clientErr.Message();
        EXPECT_FALSE(serverErr) << serverErr.Message();
        EXPECT_EQ(serverTarget, "example.org:80");
        EXPECT_TRUE(serverGot == up);
        EXPECT_TRUE(clientGot == down);
        (void)pair.client->Close();
        (void)pair.server->Close();
    }
}

// The client's first flight with a chosen hello time, made without a server.
std::string ClientFlight(const ProtocolConfig& cfg, int64_t timestamp, bool mask) {
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    if (mask) sink->written = httpmask::randomRequestHeader(cfg.ServerAddress, "");
    net::ConnPtr obfsConn = newClientObfsConn(sink, cfg, cfg.candidateTables()[0]);
    const DirectionalBases psk = derivePSKDirectionalBases(ClientAEADSeed(cfg.Key));
    auto rc = *crypto::RecordConn::NewRecordConn(obfsConn, cfg.AEADMethod, psk.c2s, psk.s2c);
    KIPClientHello hello;
    hello.Timestamp = timestamp;
    hello.UserHash = kipUserHashFromKey(cfg.Key);
    core::crypto::RandomBytes(hello.Nonce);
    auto key = core::crypto::EcdhKey::Generate(core::crypto::Curve::X25519);
    std::copy_n(key->PublicKey().begin(), 32, hello.ClientPub.begin());
    hello.Features = kFeatures;
    EXPECT_FALSE(RunSync(WriteKIPMessage(rc.get(), KIPTypeClientHello, hello.EncodePayload())));
    return sink->written;
}

struct ServerOutcome {
    Error err;
    std::string recorded;
};
ServerOutcome Serve(const ProtocolConfig& cfg, std::vector<std::string> chunks) {
    auto conn = std::make_shared<ScriptConn>(std::move(chunks));
    Result<ServerHandshakeResult> hs = RunSync(ServerHandshake(conn, &cfg));
    if (hs) return {};
    ServerOutcome out{hs.Err(), ""};
    if (const SuspiciousError* s = errors::As<SuspiciousError>(hs.Err())) {
        out.recorded.assign(s->GetBufferedAndRecorded().begin(), s->GetBufferedAndRecorded().end());
    }
    return out;
}

TEST(SudokuServer, TimeSkewReplayAndFallbackBytes) {
    resetHandshakeReplay();
    const Profile p{"prefer_entropy", "", true, "chacha20-poly1305", true};
    const ProtocolConfig ccfg = Config(p, false), scfg = Config(p, true);
    // The server's clock stands still: a second boundary crossed mid-test would age the hellos.
    const int64_t now = timeNow();
    struct Frozen {
        std::function<int64_t()> saved = timeNow;
        ~Frozen() { timeNow = saved; }
    } frozen;
    timeNow = [now] { return now; };
    EXPECT_FALSE(Serve(scfg, {ClientFlight(ccfg, now - 60, true)}).err);
    const std::string old = ClientFlight(ccfg, now - 61, true);
    ServerOutcome skew = Serve(scfg, {old});
    EXPECT_EQ(skew.err.Message(), "time skew/replay");
    EXPECT_EQ(skew.recorded, old);
    const std::string fresh = ClientFlight(ccfg, now, false);
    EXPECT_FALSE(Serve(scfg, {fresh}).err);
    ServerOutcome replay = Serve(scfg, {fresh.substr(0, 10), fresh.substr(10)});
    EXPECT_EQ(replay.err.Message(), "replay");
    EXPECT_EQ(replay.recorded, fresh);

    // Foreign clients: every byte they sent comes back for the fallback.
    const std::string browser =
        "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n\r\n";
    for (bool mask : {true, false}) {
        ProtocolConfig s = scfg;
        s.DisableHTTPMask = !mask;
        ServerOutcome o = Serve(s, {browser});
        EXPECT_NE(o.err, Error());
        EXPECT_NE(errors::As<SuspiciousError>(o.err), nullptr) << o.err.Message();
        EXPECT_EQ(o.recorded, browser) << mask;
    }
    const std::string truncated = "POST /x HTTP/1.1\r\nHost: a";
    ServerOutcome cut = Serve(scfg, {truncated});
    EXPECT_EQ(cut.err.Message(), "invalid http header: EOF") << cut.err.Message();
    EXPECT_EQ(cut.recorded, truncated);
    const std::string tlsHello =
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(300, 'r');
    ServerOutcome tls = Serve(scfg, {tlsHello});
    EXPECT_NE(errors::As<SuspiciousError>(tls.err), nullptr) << tls.err.Message();
    EXPECT_EQ(tls.recorded, tlsHello);
}

TEST(SudokuServer, SessionMessages) {
    Bytes skip = {'k', 'i', 'p', KIPTypeSkip, 0, 1, 'x'};
    Bytes open = {'k', 'i', 'p', KIPTypeOpenTCP, 0, 7, 1, 127, 0, 0, 1, 0, 80};
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(skip.begin(), skip.end()) +
                                                                      std::string(open.begin(), open.end())});
    Result<ServerSession> s = RunSync(ReadServerSession(conn, nullptr));
    ASSERT_TRUE(s.Ok());
    EXPECT_EQ(s->Target, "127.0.0.1:80");
    auto hello = std::make_shared<ScriptConn>(std::vector<std::string>{std::string("kip\x02\x00\x00", 6)});
    EXPECT_EQ(RunSync(ReadServerSession(hello, nullptr)).Err().Message(), "unknown kip message: 2");
}

TEST(SudokuServer, ReplaySetsPerUser) {
    resetHandshakeReplay();
    std::array<uint8_t, 16> n{};
    EXPECT_TRUE(allowHandshake("aa", 1000, n));
    EXPECT_FALSE(allowHandshake("aa", 1059, n));
    EXPECT_TRUE(allowHandshake("bb", 1000, n));
    EXPECT_TRUE(allowHandshake("aa", 1060, n));
    // A full set forgets the oldest-looking entries rather than growing.
    for (uint32_t i = 1; i <= 5000; ++i) {
        std::array<uint8_t, 16> k{};
        for (int b = 0; b < 4; ++b) k[b] = uint8_t(i >> (8 * b));
        EXPECT_TRUE(allowHandshake("cc", 2000, k));
    }
    std::array<uint8_t, 16> last{};
    last[0] = uint8_t(5000 & 0xFF);
    last[1] = uint8_t(5000 >> 8);
    EXPECT_FALSE(allowHandshake("cc", 2001, last));
}

TEST(SudokuServer, TableHintResolution) {
    const std::string seed = ServerAEADSeed("k");
    auto tables = *NewServerTablesWithCustomPatterns(seed, "prefer_entropy", "", {"xxppvvvv"});
    auto asciiA = *obfs::NewTableWithCustom(seed, "prefer_ascii", "");
    auto asciiB = *obfs::NewTableWithCustom("other", "prefer_ascii", "");
    KIPClientHello h;
    h.HasTableHint = true;
    h.TableHint = 12345;
    EXPECT_EQ(ResolveClientHelloTable(tables[0], tables, &h).Err().Message(), "unknown table hint: 12345");
    h.TableHint = tables[1]->Hint();
    EXPECT_EQ(ResolveClientHelloTable(tables[0], tables, &h).Err().Message(),
              "table hint " + std::to_string(tables[1]->Hint()) + " mismatches probed uplink table");
    h.TableHint = asciiB->Hint();
    EXPECT_EQ(ResolveClientHelloTable(asciiA, {asciiA, asciiB}, &h).Value(), asciiB);
    h.HasTableHint = false;
    EXPECT_EQ(ResolveClientHelloTable(tables[0], tables, &h).Value(), tables[0]);
}


// The Sudoku handshake through the HTTP-mask tunnel: the early handshake in the session request
// (or the upgrade), and the full handshake on the tunnel stream when no upgrade is given.
Task<void> serveTunnelSudoku(std::shared_ptr<HTTPMaskTunnelServer> ts, net::ConnPtr c,
                             std::shared_ptr<std::atomic<int>> sessions) {
    HTTPMaskTunnelServer::Wrapped w = co_await ts->WrapConn(c);
    if (w.err || w.handled) co_return;
    if (!w.cfg) co_return;
    EXPECT_TRUE(w.cfg->DisableHTTPMask);
    EXPECT_EQ(w.cfg->HandshakeTimeoutSeconds, 15);
    Result<ServerHandshakeResult> hs = co_await ServerHandshake(w.conn, w.cfg.get());
    if (!hs) co_return;
    Result<ServerSession> s = co_await ReadServerSession(hs->conn, &hs->meta);
    if (!s || s->Target != "example.org:80") co_return;
    ++*sessions;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        net::IoResult r = co_await s->Conn->Read(buf);
        if (r.n && (co_await s->Conn->Write(std::span<const uint8_t>(buf.data(), r.n))).err) break;
        if (r.err) break;
    }
    (void)s->Conn->Close();
}

TEST(SudokuHTTPMaskTunnel, EachModeWithTheEarlyHandshakeAndWithout) {
    resetHandshakeReplay();
    const Profile p{"prefer_entropy", "", false, "chacha20-poly1305", true};
    ProtocolConfig scfg = Config(p, true);
    scfg.HTTPMaskMode = "auto";
    scfg.HTTPMaskPathRoot = "cdn";
    std::shared_ptr<HTTPMaskTunnelServer> ts = newHTTPMaskTunnelServer(&scfg, false);
    ASSERT_TRUE(ts->Active());
    auto sessions = std::make_shared<std::atomic<int>>(0);
    net::ListenerPtr l = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    const std::string addr = "127.0.0.1:" + std::to_string(l->Addr()->AddrPort()->Port());
    net::ConnHandler h = [ts, sessions](net::ConnPtr c) { return serveTunnelSudoku(ts, c, sessions); };
    runtime::Spawn([](net::ListenerPtr l, net::ConnHandler h) -> Task<void> { (void)co_await net::Serve(l, h); }(l, h));
    httpmask::DialFunc dial = [](runtime::ContextPtr ctx, std::string, std::string a) {
        return net::DialTCP(ctx, *netip::ParseAddrPort(a));
    };
    const std::string payload = tests::PatternBody(200000);
    int want = 0;
    for (const char* mode : {"stream", "poll", "auto", "ws"}) {
        for (bool early : {true, false}) {
            SCOPED_TRACE(std::string(mode) + (early ? " early" : " full"));
            ProtocolConfig ccfg = Config(p, false);
            ccfg.HTTPMaskMode = mode;
            ccfg.HTTPMaskPathRoot = "/cdn/";
            auto inner = std::make_shared<ProtocolConfig>(ccfg);
            inner->DisableHTTPMask = true;
            httpmask::UpgradeFunc upgrade;
            if (early) upgrade = [inner](net::ConnPtr c) { return ClientHandshake(std::move(c), inner.get()); };
            Error err = RunSync([&]() -> Task<Error> {
                Result<net::ConnPtr> c =
                    co_await DialHTTPMaskTunnel(runtime::Context::Background(), addr, &ccfg, dial, upgrade);
                if (!c) co_return c.Err();
                net::ConnPtr conn = *c;
                if (!early) {
                    Result<net::ConnPtr> hs = co_await ClientHandshake(conn, inner.get());
                    if (!hs) co_return hs.Err();
                    conn = *hs;
                }
                Result<Bytes> target = EncodeAddress(ccfg.TargetAddress);
                Error we = co_await WriteKIPMessage(conn.get(), KIPTypeOpenTCP, *target);
                if (we) co_return we;
                net::IoResult w = co_await conn->Write(B(payload));
                if (w.err) co_return w.err;
                std::string got(payload.size(), '\0');
                net::IoResult r =
                    co_await net::ReadFull(*conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
                (void)conn->Close();
                if (r.err) co_return r.err;
                EXPECT_TRUE(got == payload);
                co_return Error();
            });
            EXPECT_FALSE(err) << err.Message();
            ++want;
            EXPECT_EQ(sessions->load(), want);
        }
    }
    ProtocolConfig legacy = Config(p, false);
    legacy.HTTPMaskMode = "LEGACY";
    EXPECT_FALSE(newHTTPMaskTunnelServer(&legacy, false)->Active());
    Result<net::ConnPtr> refused = RunSync(DialHTTPMaskTunnel(nullptr, addr, &legacy, dial, nullptr));
    EXPECT_EQ(refused.Err().Message(), "http-mask-mode=\"LEGACY\" does not use http tunnel");
    (void)l->Close();
}

// The early payloads on their own: replays, other nonces, and a second table.
TEST(SudokuHTTPMaskTunnel, EarlyPayloadsAreCheckedLikeHellos) {
    resetHandshakeReplay();
    const Profile p{"prefer_ascii", "", true, "aes-128-gcm", true};
    const ProtocolConfig ccfg = Config(p, false), scfg = Config(p, true);
    const EarlyCodecConfig cc{ClientAEADSeed(ccfg.Key), ccfg.AEADMethod, true, 10, 30};
    const EarlyCodecConfig sc{ServerAEADSeed(scfg.Key), scfg.AEADMethod, true, 10, 30};
    RunSync([&]() -> Task<void> {
        auto a = co_await NewEarlyClientState(cc, ccfg.Table, ccfg.Table->Hint(), false,
                                              kipUserHashFromKey(ccfg.Key), kFeatures);
        auto b = co_await NewEarlyClientState(cc, ccfg.Table, ccfg.Table->Hint(), false,
                                              kipUserHashFromKey(ccfg.Key), kFeatures);
        EXPECT_TRUE(a && b);
        if (!a || !b) co_return;
        EXPECT_EQ((*a)->WrapConn(nullptr).Err().Message(), "early handshake not completed");
        std::vector<TablePtr> one;
        one.push_back(scfg.Table);
        Bytes none;
        auto srv = co_await ProcessEarlyClientPayload(sc, allowHandshake, one, (*a)->RequestPayload);
        EXPECT_TRUE(srv) << srv.Err().Message();
        if (!srv) co_return;
        auto again = co_await ProcessEarlyClientPayload(sc, allowHandshake, one, (*a)->RequestPayload);
        EXPECT_EQ(again.Err().Message(), "replay detected");
        Error mismatch = co_await (*b)->ProcessResponse((*srv)->ResponsePayload);
        EXPECT_EQ(mismatch.Message(), "early handshake nonce mismatch");
        EXPECT_FALSE(co_await (*a)->ProcessResponse((*srv)->ResponsePayload));
        EXPECT_TRUE((*a)->Ready());
        auto empty = co_await ProcessEarlyClientPayload(sc, allowHandshake, one, none);
        EXPECT_EQ(empty.Err().Message(), "empty early payload");
    });
}


// The shared-session dialer: a session the server ends is made again in the background, and Close
// stops that and every later dial.
struct muxPeer {
    std::mutex mu;  // guards servers
    std::vector<std::shared_ptr<MultiplexServer>> servers;
    std::atomic<int> dials{0};
    runtime::Event secondDial, firstServer;
};

Task<void> muxServerSide(std::shared_ptr<muxPeer> peer, net::ConnPtr s) {
    Result<KIPMessage> start = co_await ReadKIPMessage(s.get());
    if (!start || start->Type != KIPTypeStartMux) co_return;
    Result<std::shared_ptr<MultiplexServer>> srv = AcceptMultiplexServer(s);
    if (!srv) co_return;
    {
        std::lock_guard lock(peer->mu);
        peer->servers.push_back(*srv);
    }
    peer->firstServer.Fire();
    std::vector<net::ConnPtr> held;
    for (;;) {
        Result<MultiplexServer::Stream> st = co_await (*srv)->AcceptTCP();
        if (!st) break;
        held.push_back(st->conn);
    }
}

Task<Result<net::ConnPtr>> muxBaseDial(std::shared_ptr<muxPeer> peer, runtime::ContextPtr ctx) {
    net::ListenerPtr l = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    Result<net::ConnPtr> c = co_await net::DialTCP(ctx, *l->Addr()->AddrPort());
    if (!c) co_return c.Err();
    Result<net::ConnPtr> s = co_await l->Accept();
    (void)l->Close();
    if (!s) co_return s.Err();
    runtime::Spawn(muxServerSide(peer, *s));
    if (++peer->dials == 2) peer->secondDial.Fire();
    co_return c;
}

TEST(SudokuMultiplexDialer, MaintenanceRebuildsAnEndedSessionAndCloseStopsIt) {
    auto peer = std::make_shared<muxPeer>();
    Result<std::shared_ptr<MultiplexDialer>> d =
        NewMultiplexDialer([peer](runtime::ContextPtr ctx) { return muxBaseDial(peer, ctx); });
    ASSERT_TRUE(d);
    std::shared_ptr<MultiplexDialer> dialer = *d;
    EXPECT_EQ(NewMultiplexDialer(nullptr).Err().Message(), "nil multiplex base dialer");
    RunSync([&]() -> Task<void> {
        runtime::ContextPtr bg = runtime::Context::Background();
        Result<net::ConnPtr> s1 = co_await dialer->Dial(bg, "example.org:80");
        EXPECT_TRUE(s1) << s1.Err().Message();
        EXPECT_EQ(dialer->Created(), 1);
        (void)co_await peer->firstServer.Wait();
        {
            std::lock_guard lock(peer->mu);
            if (!peer->servers.empty()) peer->servers[0]->Close();
        }
        // Nobody dials: the maintenance task makes the second session.
        auto [limit, cancel] = runtime::WithTimeout(bg, std::chrono::seconds(60));
        Error waited = co_await peer->secondDial.Wait(limit);
        cancel();
        EXPECT_FALSE(waited);
        Result<net::ConnPtr> s2 = co_await dialer->Dial(bg, "example.org:80");
        EXPECT_TRUE(s2) << s2.Err().Message();
        EXPECT_EQ(peer->dials.load(), 2);
        EXPECT_EQ(dialer->Created(), 2);
        (void)dialer->Close();
        Result<net::ConnPtr> s3 = co_await dialer->Dial(bg, "example.org:80");
        EXPECT_TRUE(!s3 && errors::Is(s3.Err(), net::ErrClosed));
        bool waitedRetry = co_await waitMultiplexRetry(bg, std::chrono::milliseconds(1));
        EXPECT_TRUE(waitedRetry);
    });
    std::lock_guard lock(peer->mu);
    for (auto& s : peer->servers) s->Close();
}

}  // namespace
}  // namespace core::sudoku
