// TLSMirror: keys and settings, the record cuts and protection between two mirrors over synthetic
// TLS records, the mirror's fall-backs, the enrolment codec and server, and client and server
// over real sockets with nginx as the real site.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/tlsmirror/internal.h"
#include "core/engine/transport/tlsmirror/traffic.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace core::tlsmirror {
namespace {

using runtime::RunSync;
using tests::support::TempDir;

const std::string kKey = base64::Encode(base64::Encoding::kStd, std::string(32, '\x07'));

Bytes recordBytes(uint8_t type, ByteView fragment) {
    Bytes out{type, 3, 3, static_cast<uint8_t>(fragment.size() >> 8), static_cast<uint8_t>(fragment.size())};
    out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

Bytes clientHello() {
    Bytes f(64, 0);
    f[0] = 1;
    f[3] = 60;
    f[4] = 3;
    f[5] = 3;
    for (int i = 0; i < 32; ++i) f[6 + i] = uint8_t(i + 1);
    return recordBytes(kHandshake, f);
}

Bytes serverHello(uint16_t suite) {
    Bytes f(4 + 2 + 32 + 1 + 32 + 3, 0);
    f[0] = 2;
    f[3] = uint8_t(f.size() - 4);
    f[4] = 3;
    f[5] = 3;
    for (int i = 0; i < 32; ++i) f[6 + i] = uint8_t(0x80 + i);
    f[38] = 32;
    f[39 + 32] = uint8_t(suite >> 8);
    f[40 + 32] = uint8_t(suite);
    return recordBytes(kHandshake, f);
}

Task<Bytes> readN(net::ConnPtr c, size_t n) {
    Bytes out(n);
    auto r = co_await net::ReadFull(*c, out);
    out.resize(r.n);
    co_return out;
}

Task<Bytes> readOneRecord(net::ConnPtr c) {
    Bytes h = co_await readN(c, 5);
    if (h.size() < 5) co_return h;
    Bytes body = co_await readN(c, size_t(h[3]) << 8 | h[4]);
    h.insert(h.end(), body.begin(), body.end());
    co_return h;
}

Task<void> writeAll(net::ConnPtr c, Bytes b) { (void)co_await c->Write(b); }

TEST(TLSMirrorSettings, KeysTimeSpecsAndSteps) {
    EXPECT_EQ(DecodePrimaryKey("").Err().Message(), "missing tlsmirror primary key");
    const std::string bad = "tlsmirror primary key must be standard base64 and decode to 32 bytes";
    for (std::string text :
         {base64::Encode(base64::Encoding::kStd, std::string(31, 'a')),
          base64::Encode(base64::Encoding::kStd, std::string(33, 'a')),
          std::string("-_") + base64::Encode(base64::Encoding::kStd, std::string(32, 'a')).substr(2)})
        EXPECT_EQ(DecodePrimaryKey(text).Err().Message(), bad) << text;
    EXPECT_EQ(DecodePrimaryKey(kKey)->size(), 32u);
    EXPECT_EQ(deriveSecondaryKey(Bytes(31), "x").Err().Message(), "tlsmirror: invalid primary key size");
    EXPECT_EQ(xorNonceAEAD::New(Bytes(16), Bytes(11)).Err().Message(), "tlsmirror: invalid nonce mask size");
    // A multiplier of 0 counts as 1: a 5 ms base waits 5 ms either way.
    for (uint64_t mult : {0, 1}) {
        TimeSpec wait{5000000, mult};
        EXPECT_EQ(*wait.Duration(), std::chrono::milliseconds(5));
    }

    auto host = ServerIdentifierHost(*DecodePrimaryKey(kKey));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->size(), 65u);
    for (size_t i = 0; i < 26; ++i)
        EXPECT_NE(std::string("0123456789abcdefghijklmnopqrstuv").find((*host)[i]), std::string::npos);
    EXPECT_EQ((*host)[26], '.');

    EXPECT_EQ(canonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
    EXPECT_EQ(canonicalHeaderKey("ACCEPT"), "Accept");
    TrafficStep none;
    EXPECT_EQ(*chooseNextTrafficStep(4, none), 5);
    TrafficStep zero;
    zero.NextStep = {{0, 1}, {0, 2}};
    EXPECT_EQ(chooseNextTrafficStep(0, zero).Err().Message(), "tlsmirror: invalid next-step weight total 0");
    TrafficStep split;
    split.NextStep = {{1, 7}, {3, 9}};
    int sevens = 0;
    for (int i = 0; i < 4000; ++i) sevens += *chooseNextTrafficStep(0, split) == 7;
    EXPECT_GT(sevens, 800);
    EXPECT_LT(sevens, 1200);
}

TEST(TLSMirrorSettings, DialsRefusedBeforeAnyByte) {
    auto id = deriveSecondaryKey(*DecodePrimaryKey(kKey), kServerIdentifierLabel);
    ASSERT_TRUE(id);
    const loopbackMarks self{{std::string(id->begin(), id->end()), true}};
    struct Case {
        bool enrol, mark, skipVerify;
        std::string want;
    } cases[] = {
        {true, true, true, "tlsmirror: loopback protection refused dialing to self"},
        {false, false, false, "tlsmirror: server-name is required when certificate verification is enabled"},
    };
    for (const Case& c : cases) {
        ClientConfig cc;
        cc.PrimaryKey = kKey;
        cc.SkipCertVerify = c.skipVerify;
        if (c.enrol) cc.ConnectionEnrolment = ConnectionEnrolment{};
        runtime::ContextPtr ctx = runtime::Context::Background();
        if (c.mark) ctx = runtime::WithValue(ctx, &kLoopbackKey, self);
        RunSync([&]() -> Task<void> {
            auto pipe = deadline::Pipe();
            auto r = co_await Dial(ctx, pipe.first, cc);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.Err().Message(), c.want);
            }
        });
    }
}

// A client mirror whose far side the test plays: it reads what the mirror sends towards the
// server and answers with its own records.
struct ClientMirror {
    net::ConnPtr app, far;  // the carrier's TLS client side and the network side
    std::shared_ptr<hiddenConn> hidden;
};

ClientMirror clientMirror(Config cfg) {
    cfg.PrimaryKey = kKey;
    auto [appOuter, appInner] = deadline::Pipe();
    auto [netNear, netFar] = deadline::Pipe();
    ClientMirror m{appOuter, netFar, nullptr};
    m.hidden = *newClientHidden(appInner, netNear, cfg, *DecodePrimaryKey(kKey));
    return m;
}

TEST(TLSMirrorRecords, WritesAreCutIntoHiddenRecords) {
    struct Case {
        bool padding;
        uint16_t suite;
        std::vector<size_t> data;
    } cases[] = {
        {false, 0x1301, {16368, 16368, 7264}},
        {true, 0x1301, {16364, 16364, 7272}},
        {false, 0xC02F, {16360, 16360, 7280}},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.TransportLayerPadding.Enabled = c.padding;
        cfg.ExplicitNonceCipherSuites = {0xC02F};
        ClientMirror m = clientMirror(cfg);
        RunSync([&]() -> Task<void> {
            runtime::Spawn(writeAll(m.app, clientHello()));
            Bytes hello = co_await readOneRecord(m.far);
            EXPECT_EQ(hello, clientHello());
            runtime::Spawn(writeAll(m.far, serverHello(c.suite)));
            Bytes sh = co_await readOneRecord(m.app);
            EXPECT_EQ(sh, serverHello(c.suite));
            // The carrier's first encrypted record makes the direction ready.
            Bytes appData = recordBytes(kApplicationData, Bytes(40, 0xAA));
            runtime::Spawn(writeAll(m.app, appData));
            EXPECT_EQ(co_await readOneRecord(m.far), appData);
            runtime::Spawn([](std::shared_ptr<hiddenConn> h) -> Task<void> {
                Bytes data(40000, 0x5A);
                auto r = co_await h->Write(data);
                EXPECT_EQ(r.n, 40000u);
            }(m.hidden));
            const size_t e = c.suite == 0xC02F ? 8 : 0;
            for (size_t i = 0; i < c.data.size(); ++i) {
                Bytes rec = co_await readOneRecord(m.far);
                EXPECT_GE(rec.size(), 13u);
                if (rec.size() < 13) break;
                EXPECT_EQ(rec[0], kApplicationData);
                EXPECT_EQ(rec.size() - 5, e + c.data[i] + (c.padding ? 4 : 0) + 16) << i;
                if (e) {
                    // Inserted records carry explicit nonces 1, 2, 3.
                    Bytes want(8, 0);
                    want[7] = uint8_t(i + 1);
                    EXPECT_EQ(Bytes(rec.begin() + 5, rec.begin() + 13), want);
                }
            }
            (void)m.hidden->Close();
        });
    }
}

// The whole path between two mirrors: the test plays the carrier's TLS client and the real site.
struct Chain {
    net::ConnPtr app, site;
    std::shared_ptr<hiddenConn> client;
    net::ConnPtr server;
};

Task<Chain> chain(Config cfg, uint16_t suite) {
    cfg.PrimaryKey = kKey;
    auto [appOuter, appInner] = deadline::Pipe();
    auto [wireA, wireB] = deadline::Pipe();
    auto [siteNear, siteFar] = deadline::Pipe();
    Chain c{appOuter, siteFar, *newClientHidden(appInner, wireA, cfg, *DecodePrimaryKey(kKey)), nullptr};
    auto served = std::make_shared<Result<net::ConnPtr>>(errors::New("pending"));
    auto done = std::make_shared<runtime::Event>();
    runtime::Spawn([](net::ConnPtr from, net::ConnPtr to, Config cfg,
                      std::shared_ptr<Result<net::ConnPtr>> out,
                      std::shared_ptr<runtime::Event> done) -> Task<void> {
        *out = co_await ServeConnReady(runtime::Context::Background(), from, to, cfg);
        done->Fire();
    }(wireB, siteNear, cfg, served, done));
    runtime::Spawn(writeAll(c.app, clientHello()));
    EXPECT_EQ(co_await readOneRecord(c.site), clientHello());
    runtime::Spawn(writeAll(c.site, serverHello(suite)));
    EXPECT_EQ(co_await readOneRecord(c.app), serverHello(suite));
    Bytes a = recordBytes(kApplicationData, Bytes(64, 0x11)),
          b = recordBytes(kApplicationData, Bytes(64, 0x22));
    runtime::Spawn(writeAll(c.app, a));
    EXPECT_EQ(co_await readOneRecord(c.site), a);
    runtime::Spawn(writeAll(c.site, b));
    EXPECT_EQ(co_await readOneRecord(c.app), b);
    // The server hands the hidden connection out with the client's first hidden record.
    Bytes hi = {'h', 'i'};
    runtime::Spawn(writeAll(c.client, hi));
    co_await done->Wait();
    EXPECT_TRUE(*served) << served->Err().Message();
    if (*served) {
        c.server = **served;
        EXPECT_EQ(co_await readN(c.server, 2), hi);
    }
    co_return c;
}

TEST(TLSMirrorRecords, HiddenDataCrossesAndRealRecordsArriveUnchanged) {
    struct Case {
        bool padding, watermark;
        uint16_t suite;
    } cases[] = {{false, false, 0x1301}, {true, false, 0x1301}, {false, true, 0x1301}, {true, true, 0xC02F}};
    for (const Case& k : cases) {
        Config cfg;
        cfg.TransportLayerPadding.Enabled = k.padding;
        cfg.SequenceWatermarkingEnabled = k.watermark;
        cfg.ExplicitNonceCipherSuites = {0xC02F};
        RunSync([&]() -> Task<void> {
            Chain c = co_await chain(cfg, k.suite);
            if (!c.server) co_return;
            Bytes up(100000), down(70000);
            for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 7);
            for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 13);
            runtime::Spawn(writeAll(c.client, up));
            EXPECT_EQ(co_await readN(c.server, up.size()), up);
            runtime::Spawn(writeAll(c.server, down));
            EXPECT_EQ(co_await readN(c.client, down.size()), down);
            // Real records after hidden ones (and after the watermark switched on) are restored.
            for (int i = 0; i < 3; ++i) {
                Bytes a = recordBytes(kApplicationData, Bytes(100 + i, uint8_t(0x30 + i)));
                runtime::Spawn(writeAll(c.app, a));
                EXPECT_EQ(co_await readOneRecord(c.site), a);
                Bytes b = recordBytes(kApplicationData, Bytes(200 + i, uint8_t(0x40 + i)));
                runtime::Spawn(writeAll(c.site, b));
                EXPECT_EQ(co_await readOneRecord(c.app), b);
            }
            (void)c.client->Close();
            (void)c.server->Close();
        });
    }
}

TEST(TLSMirrorRecords, ClosedAndUnreadyConnectionsFail) {
    Config cfg;
    ClientMirror m = clientMirror(cfg);
    RunSync([&]() -> Task<void> {
        // Nothing has made the carrier ready: a write waits for its deadline.
        (void)m.hidden->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        Bytes b(10);
        auto w = co_await m.hidden->Write(b);
        EXPECT_EQ(w.err.Message(), "i/o timeout");
        (void)m.hidden->Close();
        auto r = co_await m.hidden->Read(b);
        EXPECT_EQ(r.err.Message(), "context canceled");
    });
}

TEST(TLSMirrorMirror, NonTLSIsRelayedByteForByte) {
    Config cfg;
    cfg.PrimaryKey = kKey;
    RunSync([&]() -> Task<void> {
        auto [clientFar, clientNear] = deadline::Pipe();
        auto [siteNear, siteFar] = deadline::Pipe();
        auto result = std::make_shared<std::optional<Result<net::ConnPtr>>>();
        auto done = std::make_shared<runtime::Event>();
        runtime::Spawn([](net::ConnPtr a, net::ConnPtr b, Config cfg, decltype(result) out,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            *out = co_await ServeConnReady(runtime::Context::Background(), a, b, cfg);
            done->Fire();
        }(clientNear, siteNear, cfg, result, done));
        const std::string request = "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n";
        for (size_t off = 0; off < request.size(); off += 3) {
            std::string piece = request.substr(off, 3);
            runtime::Spawn(writeAll(clientFar, Bytes(piece.begin(), piece.end())));
            Bytes got = co_await readN(siteFar, piece.size());
            EXPECT_EQ(std::string(got.begin(), got.end()), piece);
        }
        (void)clientFar->Close();
        co_await done->Wait();
        EXPECT_FALSE(**result);
    });
}

// Full records as TLS allows them (16,401 bytes as sites send them, the TLS 1.3 and TLS 1.2
// ciphertext limits) pass in each direction with hidden data after them. A record past the limit
// turns the direction into a byte relay, and the hidden connection that reads from it fails with
// the reason instead of waiting.
TEST(TLSMirrorMirror, FullSizeRecordsPassAndOversizedOnesEndTheHiddenConnection) {
    for (bool c2s : {false, true}) {
        SCOPED_TRACE(c2s ? "client to server" : "server to client");
        Config cfg;
        RunSync([&]() -> Task<void> {
            Chain c = co_await chain(cfg, 0x1301);
            if (!c.server) co_return;
            net::ConnPtr from = c2s ? c.app : c.site, to = c2s ? c.site : c.app;
            net::ConnPtr writer = c2s ? c.client : c.server, reader = c2s ? c.server : c.client;
            // A stalled direction fails the test rather than hanging it.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            (void)reader->SetReadDeadline(bound);
            (void)to->SetReadDeadline(bound);
            for (size_t n : {size_t(16401), size_t(16384 + 256), size_t(16384 + 2048)}) {
                Bytes full = recordBytes(kApplicationData, Bytes(n, uint8_t(n)));
                runtime::Spawn(writeAll(from, full));
                EXPECT_EQ(co_await readOneRecord(to), full) << n;
                Bytes hidden(5000, uint8_t(n + 1));
                runtime::Spawn(writeAll(writer, hidden));
                EXPECT_EQ(co_await readN(reader, hidden.size()), hidden) << "after " << n;
            }
            Bytes big{kApplicationData, 3, 3, 0x48, 0x01};  // 18,433 bytes
            Bytes all = big;
            all.insert(all.end(), 300, 0x99);
            runtime::Spawn(writeAll(from, all));
            EXPECT_EQ(co_await readN(to, all.size()), all);
            uint8_t b[16];
            net::IoResult r = co_await reader->Read(b);
            EXPECT_EQ(r.err.Message(), "tlsmirror: tls record is too large");
            (void)c.client->Close();
            (void)c.server->Close();
        });
    }
}

TEST(TLSMirrorEnrollment, Codec) {
    enrollmentRequest req;
    req.fields[0] = Bytes(16, 1);
    req.fields[1] = Bytes(32, 2);
    req.fields[2] = Bytes(32, 3);
    Bytes wire = marshalEnrollmentConfirmationReq(req);
    EXPECT_EQ(wire[0], 10);
    EXPECT_EQ(wire[18], 18);
    auto back = unmarshalEnrollmentConfirmationReq(wire);
    ASSERT_TRUE(back);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back->fields[i], req.fields[i]);
    // Field 7 and a varint field 9 are skipped.
    Bytes extra = wire;
    for (uint8_t b : {uint8_t(58), uint8_t(2), uint8_t(0xAB), uint8_t(0xCD), uint8_t(72), uint8_t(5)})
        extra.push_back(b);
    EXPECT_TRUE(unmarshalEnrollmentConfirmationReq(extra));

    struct Case {
        Bytes body;
        std::string err;
    } cases[] = {
        {Bytes(9, 0x80), "unexpected EOF"},
        {[] {
             Bytes b(10, 0x80);
             b.push_back(1);
             return b;
         }(),
         "tlsmirror: invalid protobuf varint"},
        {{0x02}, "tlsmirror: invalid protobuf field number"},
        {{(1 << 3) | 6}, "tlsmirror: unsupported enrollment protobuf wire type 6"},
        {{(1 << 3) | 7}, "tlsmirror: unsupported enrollment protobuf wire type 7"},
        {{(1 << 3) | 4}, "tlsmirror: unexpected protobuf end group"},
        {{(1 << 3) | 3, (2 << 3) | 4}, "tlsmirror: mismatched protobuf end group"},
        {{(1 << 3) | 2, 5, 1}, "unexpected EOF"},
        {{(6 << 3) | 1, 1, 2}, "unexpected EOF"},
    };
    for (const Case& c : cases) {
        auto r = unmarshalEnrollmentConfirmationReq(c.body);
        ASSERT_FALSE(r) << c.err;
        EXPECT_EQ(r.Err().Message(), c.err);
    }
    EXPECT_TRUE(*unmarshalEnrollmentConfirmationResp(Bytes{8, 1}));
    EXPECT_FALSE(*unmarshalEnrollmentConfirmationResp(Bytes{}));
    EXPECT_FALSE(*unmarshalEnrollmentConfirmationResp(Bytes{8, 1, 8, 0}));

    enrollmentProcessor p(*DecodePrimaryKey(kKey));
    enrollmentRequest shortRandom;
    shortRandom.fields[1] = Bytes(31, 2);
    shortRandom.fields[2] = Bytes(32, 3);
    EXPECT_EQ(p.verify(shortRandom).Err().Message(),
              "tlsmirror: enrollment request is missing handshake random");
}

// The control server over a pipe, asked through an HTTP/2 client.
Task<std::pair<int, std::string>> askControl(Bytes body) {
    auto [a, b] = deadline::Pipe();
    runtime::Spawn([](net::ConnPtr conn) -> Task<void> {
        (void)co_await ServeEnrollmentControlConnection(runtime::Context::Background(), conn, kKey);
    }(b));
    auto t = newTrafficHTTPTransport(a, "h2");
    trafficRequest req{"POST", "x.test", "/", {}, std::move(body), "http"};
    auto r = co_await (*t)->RoundTrip(std::move(req), true, false);
    t->reset();
    (void)a->Close();
    if (!r) co_return std::pair{0, r.Err().Message()};
    co_return std::pair{r->status, std::string(r->body.begin(), r->body.end())};
}

TEST(TLSMirrorEnrollment, ControlServerAnswersWhileTheCarrierLives) {
    Config cfg;
    cfg.ConnectionEnrolment = ConnectionEnrolment{};
    RunSync([&]() -> Task<void> {
        Chain c = co_await chain(cfg, 0x1301);
        if (!c.server) co_return;
        auto randoms = c.client->mirror()->handshakeRandom();
        enrollmentRequest req;
        req.fields[1] = randoms->client;
        req.fields[2] = randoms->server;
        Bytes body = marshalEnrollmentConfirmationReq(req);
        auto live = co_await askControl(body);
        EXPECT_EQ(live.first, 200);
        EXPECT_EQ(live.second, std::string("\x08\x01"));
        (void)c.server->Close();
        (void)c.client->Close();
        auto gone = co_await askControl(body);
        EXPECT_EQ(gone.first, 200);
        EXPECT_EQ(gone.second, "");
        Bytes cut{0x12, 0x80};
        auto bad = co_await askControl(cut);
        EXPECT_EQ(bad.first, 400);
        EXPECT_EQ(bad.second, "failed to unmarshal request: unexpected EOF");
        req.fields[1].pop_back();
        auto shortRandom = co_await askControl(marshalEnrollmentConfirmationReq(req));
        EXPECT_EQ(shortRandom.first, 500);
        EXPECT_EQ(shortRandom.second,
                  "failed to verify connection enrollment: tlsmirror: enrollment request is missing "
                  "handshake random");
    });
}

// Over real sockets: our client through our server to nginx.
struct Site {
    TempDir web;
    tests::support::TestPki pki;
    std::unique_ptr<tests::support::NginxTLS> nginx;
};

std::unique_ptr<Site> startSite(const std::string& protocols, const std::string& ciphers) {
    auto s = std::make_unique<Site>();
    std::ofstream(s->web.Path() / "index.html") << "hello from the real site\n";
    std::ofstream(s->web.Path() / "step") << "step\n";
    std::ofstream(s->web.Path() / "big.html") << std::string(100 * 1024, 'b');
    auto pki = tests::support::MakeTestPki("rsa", {"DNS:site.test"});
    if (!pki) return nullptr;
    s->pki = std::move(*pki);
    auto n = tests::support::NginxTLS::Start(s->web.Path(), s->pki, protocols, ciphers);
    if (!n) return nullptr;
    s->nginx = std::move(*n);
    return s;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Task<void> echo(net::ConnPtr c) {
    Bytes b(32768);
    for (;;) {
        auto n = co_await c->Read(b);
        if (n.n && (co_await c->Write(std::span(b).first(n.n))).err) break;
        if (n.err) break;
    }
    (void)c->Close();
}

// ServeConnReady in front of the site, its hidden connections served by serve (an echo).
class MirrorServer {
  public:
    MirrorServer(Config cfg, uint16_t sitePort, std::function<Task<void>(net::ConnPtr)> serve = echo)
        : server_([cfg, sitePort, serve](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
              net::Dialer d;
              auto site = co_await d.DialContext(runtime::Context::Background(), "tcp",
                                                 "127.0.0.1:" + std::to_string(sitePort));
              if (!site) co_return;
              auto r = co_await ServeConnReady(runtime::Context::Background(), conn, *site, cfg);
              if (!r) co_return;
              co_await serve(*r);
          }) {}
    uint16_t Port() const { return server_.Port(); }

  private:
    tests::LoopbackServer server_;
};

// Our client of site.test, and the generator's first step, which makes the carrier ready.
ClientConfig siteClient(const Config& cfg, std::vector<std::string> alpn = {}) {
    ClientConfig cc;
    static_cast<Config&>(cc) = cfg;
    cc.ServerName = "site.test";
    cc.SkipCertVerify = true;
    cc.ALPN = std::move(alpn);
    return cc;
}

TrafficStep readyStep() {
    TrafficStep a;
    a.Name = "a";
    a.Host = "site.test";
    a.Path = "/index.html";
    a.NextStep = {{1, 1}};
    a.ConnectionReady = true;
    return a;
}

// TCP to the server on port, then the carrier and the hidden stream.
Task<Result<net::ConnPtr>> dialMirror(uint16_t port, ClientConfig cc) {
    net::Dialer d;
    auto tcp =
        co_await d.DialContext(runtime::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    if (!tcp) co_return tcp.Err();
    co_return co_await Dial(runtime::Context::Background(), *tcp, std::move(cc));
}

TEST(TLSMirrorOverNginx, EchoThroughTheCarrierInBothModes) {
    struct Case {
        std::string protocols, ciphers;
        bool padding, watermark;
        std::vector<std::string> alpn;
    } cases[] = {
        {"TLSv1.3", "", false, false, {"http/1.1"}},
        {"TLSv1.3", "", true, true, {"h2"}},
        {"TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", false, false, {"http/1.1"}},
        {"TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", true, true, {"h2"}},
    };
    for (const Case& k : cases) {
        auto site = startSite(k.protocols, k.ciphers);
        if (!site) GTEST_SKIP() << "nginx or openssl is missing";
        Config cfg;
        cfg.PrimaryKey = kKey;
        cfg.ExplicitNonceCipherSuites = {0xC02F};
        cfg.TransportLayerPadding.Enabled = k.padding;
        cfg.SequenceWatermarkingEnabled = k.watermark;
        MirrorServer server(cfg, site->nginx->Port());
        ClientConfig cc = siteClient(cfg, k.alpn);
        TrafficStep a = readyStep(), b;
        b.Name = "b";
        b.Host = "site.test";
        b.Path = "/step";
        b.Headers = {{"x-step", "b", {"c"}}};
        b.NextStep = {{1, 1}};
        b.ConnectionRecallExit = true;
        b.WaitTime = {200000000, 0};
        cc.EmbeddedTrafficGenerator = TrafficGenerator{{a, b}};
        RunSync([&]() -> Task<void> {
            auto conn = co_await dialMirror(server.Port(), cc);
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            Bytes up(200000);
            for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 31 + 7);
            runtime::Spawn(writeAll(*conn, up));
            EXPECT_EQ(co_await readN(*conn, up.size()), up);
            // The generator keeps visiting the second step while the hidden connection lives.
            for (int i = 0; i < 100; ++i) {
                std::string log = readFile(site->nginx->AccessLog());
                size_t steps = 0;
                for (size_t p = log.find("GET /step"); p != std::string::npos;
                     p = log.find("GET /step", p + 1))
                    ++steps;
                if (steps >= 3) break;
                co_await runtime::Sleep(std::chrono::milliseconds(100));
            }
            (void)(*conn)->Close();
        });
        std::string log = readFile(site->nginx->AccessLog());
        EXPECT_NE(log.find("GET /index.html"), std::string::npos) << log;
        EXPECT_NE(log.find("GET /step"), std::string::npos) << k.protocols << " " << k.alpn[0] << "\n" << log;
    }
}

Task<void> serveControl(net::ConnPtr conn) {
    (void)co_await ServeEnrollmentControlConnection(runtime::Context::Background(), conn, kKey);
}

TEST(TLSMirrorOverNginx, EnrolmentConfirmsTheCarrierOrFails) {
    auto site = startSite("TLSv1.3", "");
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    for (bool serverEnrols : {true, false}) {
        Config cfg;
        cfg.PrimaryKey = kKey;
        if (serverEnrols) cfg.ConnectionEnrolment = ConnectionEnrolment{};
        MirrorServer server(cfg, site->nginx->Port());
        ClientConfig cc;
        static_cast<Config&>(cc) = cfg;
        cc.ConnectionEnrolment = ConnectionEnrolment{};
        cc.ServerName = "site.test";
        cc.SkipCertVerify = true;
        auto dialed = std::make_shared<std::string>();
        // The control connection reaches the control server directly.
        cc.EnrollmentDialer = [dialed](runtime::ContextPtr, std::string, std::string address) {
            *dialed = address;
            auto pipe = deadline::Pipe();
            runtime::Spawn(serveControl(pipe.second));
            return [](net::ConnPtr c) -> Task<Result<net::ConnPtr>> { co_return c; }(pipe.first);
        };
        RunSync([&]() -> Task<void> {
            auto conn = co_await dialMirror(server.Port(), cc);
            if (serverEnrols) {
                EXPECT_TRUE(conn) << conn.Err().Message();
                if (conn) (void)(*conn)->Close();
            } else {
                EXPECT_FALSE(conn);
                if (!conn) {
                    EXPECT_EQ(conn.Err().Message(), "tlsmirror: connection enrollment failed");
                }
            }
        });
        EXPECT_EQ(*dialed, *ServerIdentifierHost(*DecodePrimaryKey(kKey)) + ":80");
    }
}

// nginx over TLS 1.3 sends a 100 KB carrier page in full-size records (16,401 bytes each): the
// hidden connection keeps carrying data while the generator fetches it again and again.
TEST(TLSMirrorOverNginx, ALargeCarrierPageKeepsTheHiddenConnection) {
    auto site = startSite("TLSv1.3", "");
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    Config cfg;
    cfg.PrimaryKey = kKey;
    MirrorServer server(cfg, site->nginx->Port());
    ClientConfig cc = siteClient(cfg, {"http/1.1"});
    TrafficStep a = readyStep(), b;
    b.Name = "big";
    b.Host = "site.test";
    b.Path = "/big.html";
    b.NextStep = {{1, 1}};
    b.WaitTime = {50000000, 0};
    cc.EmbeddedTrafficGenerator = TrafficGenerator{{a, b}};
    auto bigPages = [&] {
        const std::string log = readFile(site->nginx->AccessLog());
        size_t n = 0;
        for (size_t p = log.find("GET /big.html"); p != std::string::npos;
             p = log.find("GET /big.html", p + 1))
            ++n;
        return n;
    };
    RunSync([&]() -> Task<void> {
        auto conn = co_await dialMirror(server.Port(), cc);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        for (int round = 0; round < 2; ++round) {
            Bytes up(60000);
            for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 31 + round);
            runtime::Spawn(writeAll(*conn, up));
            EXPECT_EQ(co_await readN(*conn, up.size()), up) << "round " << round;
            // The next round goes after the carrier has delivered whole big pages.
            const size_t seen = bigPages();
            for (int i = 0; i < 600 && bigPages() < seen + 2; ++i)
                co_await runtime::Sleep(std::chrono::milliseconds(50));
            EXPECT_GE(bigPages(), seen + 2);
        }
        (void)(*conn)->Close();
    });
}

// The client's control connection of an enrolment runs over a hidden connection of its own;
// when the client hangs up after the answer, the control server ends without an error.
TEST(TLSMirrorOverNginx, EnrolmentControlConnectionEndsCleanly) {
    auto site = startSite("TLSv1.3", "");
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    Config plain;
    plain.PrimaryKey = kKey;
    struct Ended {
        std::mutex mu;
        std::vector<std::string> errors;  // guarded by mu
        runtime::Event done;
    };
    auto ended = std::make_shared<Ended>();
    MirrorServer control(plain, site->nginx->Port(), [ended](net::ConnPtr c) -> Task<void> {
        Error err = co_await ServeEnrollmentControlConnection(runtime::Context::Background(), c, kKey);
        {
            std::lock_guard g(ended->mu);
            ended->errors.push_back(err ? err.Message() : "");
        }
        ended->done.Fire();
    });
    Config cfg = plain;
    cfg.ConnectionEnrolment = ConnectionEnrolment{};
    MirrorServer server(cfg, site->nginx->Port());
    const ClientConfig controlDial = siteClient(plain);
    ClientConfig cc = siteClient(cfg);
    const uint16_t controlPort = control.Port();
    cc.EnrollmentDialer = [controlPort, controlDial](runtime::ContextPtr, std::string, std::string) {
        return dialMirror(controlPort, controlDial);
    };
    RunSync([&]() -> Task<void> {
        auto conn = co_await dialMirror(server.Port(), cc);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (conn) (void)(*conn)->Close();
        (void)co_await ended->done.Wait();
    });
    std::lock_guard g(ended->mu);
    EXPECT_EQ(ended->errors, std::vector<std::string>{""});
}

}  // namespace
}  // namespace core::tlsmirror
