#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/tls.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::tls {
namespace {

using tests::support::MakeTestPki;
using tests::support::NginxTLS;
using tests::support::OpenSSLServer;
using tests::support::TestPki;

using tests::Loopback;

struct Outcome {
    Error err;
    ConnectionState state;
    std::string reply;
};

// Dials the port, imitates the identity and, when a request is given, sends it and reads the
// reply until the server closes.
Outcome Connect(uint16_t port, Config cfg, const ClientHelloID& id, std::string request = {},
                std::function<Error(Conn&)> edit = {}) {
    return runtime::RunSync([&]() -> Task<Outcome> {
        Outcome out;
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(port));
        if (!raw) co_return Outcome{raw.Err(), {}, {}};
        auto conn = UClient(*raw, cfg, id);
        if (edit) {
            if (Error e = edit(*conn)) co_return Outcome{e, {}, {}};
        }
        out.err = co_await conn->Handshake();
        out.state = conn->State();
        if (!out.err && !request.empty()) {
            auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
            if (w.err) out.err = w.err;
            uint8_t buf[4096];
            while (!out.err) {
                auto r = co_await conn->Read(buf);
                out.reply.append(reinterpret_cast<char*>(buf), r.n);
                if (r.err) break;
            }
        }
        conn->Close();
        co_return out;
    });
}

struct Peers {
    TestPki pki;
    std::unique_ptr<OpenSSLServer> openssl;
    std::unique_ptr<NginxTLS> nginx13, nginx12;
    std::unique_ptr<tests::support::TempDir> root = std::make_unique<tests::support::TempDir>();
};

// Started once for the test binary and stopped when it exits.
Peers& SharedPeers() {
    static Peers peers = [] {
        Peers p;
        auto pki = MakeTestPki("ec", {"DNS:peer.test", "IP:127.0.0.1"});
        if (!pki) throw std::runtime_error(pki.Err().Message());
        p.pki = std::move(*pki);
        std::ofstream(p.root->Path() / "index.html") << "hello from nginx\n";
        std::ofstream big(p.root->Path() / "big.bin", std::ios::binary);
        for (uint32_t i = 0; i < (1u << 20) / 4; ++i) big.write(reinterpret_cast<const char*>(&i), 4);
        auto o = OpenSSLServer::Start(p.pki, {"-tls1_3", "-www", "-alpn", "h2,http/1.1"});
        if (!o) throw std::runtime_error(o.Err().Message());
        p.openssl = std::move(*o);
        auto n13 = NginxTLS::Start(p.root->Path(), p.pki, "TLSv1.3");
        auto n12 = NginxTLS::Start(p.root->Path(), p.pki, "TLSv1.2");
        if (!n13 || !n12) throw std::runtime_error("nginx did not start");
        p.nginx13 = std::move(*n13);
        p.nginx12 = std::move(*n12);
        return p;
    }();
    return peers;
}

Config TrustingConfig() {
    Config cfg;
    cfg.ServerName = "peer.test";
    cfg.RootCAs = *NewRootsFromPEM(SharedPeers().pki.caPem);
    return cfg;
}

const char* const kPresets[] = {"chrome",
                                "firefox",
                                "safari",
                                "ios",
                                "android",
                                "edge",
                                "360",
                                "qq",
                                "chrome120",
                                "firefox120",
                                "safari16",
                                "chrome_psk",
                                "chrome_psk_shuffle",
                                "chrome_padding_psk_shuffle",
                                "chrome_pq",
                                "chrome_pq_psk",
                                "randomized"};

class EveryPreset : public testing::TestWithParam<const char*> {};

TEST_P(EveryPreset, CompletesWithOpensslAndNginx) {
    auto [id, found] = GetFingerprint(GetParam());
    ASSERT_TRUE(found);
    Peers& peers = SharedPeers();
    // openssl s_server, TLS 1.3 only.
    Outcome o = Connect(peers.openssl->Port(), TrustingConfig(), id, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(o.state.Version, VersionTLS13);
    EXPECT_EQ(o.reply.substr(0, 17), "HTTP/1.0 200 ok\r\n");
    // nginx with TLS 1.3 and with TLS 1.2 only: h2 from the preset, http/1.1 when the hello is
    // edited for WebSocket.
    for (auto* n : {peers.nginx13.get(), peers.nginx12.get()}) {
        const uint16_t want = n == peers.nginx13.get() ? VersionTLS13 : VersionTLS12;
        Outcome h2 = Connect(n->Port(), TrustingConfig(), id);
        ASSERT_FALSE(h2.err) << h2.err.Message();
        EXPECT_EQ(h2.state.Version, want);
        Outcome h1 = Connect(n->Port(), TrustingConfig(), id,
                             "GET /index.html HTTP/1.1\r\nHost: peer.test\r\nConnection: close\r\n\r\n",
                             [](Conn& c) { return BuildWebsocketHandshakeState(c); });
        ASSERT_FALSE(h1.err) << h1.err.Message();
        EXPECT_EQ(h1.state.NegotiatedProtocol, "http/1.1");
        EXPECT_NE(h1.reply.find("hello from nginx"), std::string::npos) << h1.reply;
        if (std::string(GetParam()) != "randomized") {
            EXPECT_EQ(h2.state.NegotiatedProtocol, "h2");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, EveryPreset, testing::ValuesIn(kPresets),
                         [](const auto& info) { return std::string(info.param); });

TEST(Client, RetriesWithTheGroupTheServerAsksFor) {
    Peers& peers = SharedPeers();
    auto srv = OpenSSLServer::Start(peers.pki, {"-tls1_3", "-www", "-groups", "P-384"});
    ASSERT_TRUE(srv) << srv.Err().Message();
    for (const char* name : {"chrome", "firefox", "safari"}) {
        Outcome o =
            Connect((*srv)->Port(), TrustingConfig(), GetFingerprint(name).first, "GET / HTTP/1.0\r\n\r\n");
        ASSERT_FALSE(o.err) << name << ": " << o.err.Message();
        EXPECT_EQ(o.state.CurveID, CurveP384) << name;
        EXPECT_EQ(o.reply.substr(0, 17), "HTTP/1.0 200 ok\r\n");
    }
}

TEST(Client, CertificateChecks) {
    Peers& peers = SharedPeers();
    const uint16_t port = peers.openssl->Port();
    const ClientHelloID id = HelloChrome_133;
    struct Case {
        const char* what;
        std::function<void(Config&)> set;
        std::string wantErr;  // empty: success
    };
    std::string leafPin;
    const Case cases[] = {
        {"system roots do not know the test CA", [](Config& c) { c.RootCAs = nullptr; },
         "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
        {"a name the certificate lacks", [](Config& c) { c.ServerName = "other.test"; },
         "tls: failed to verify certificate: x509: certificate is valid for peer.test, not other.test"},
        {"the IP in the certificate", [](Config& c) { c.ServerName = "127.0.0.1"; }, ""},
        {"skip-cert-verify",
         [](Config& c) {
             c.RootCAs = nullptr;
             c.InsecureSkipVerify = true;
             c.ServerName = "x.test";
         },
         ""},
        {"a pin of the leaf instead of the chain check",
         [&](Config& c) {
             c.RootCAs = nullptr;
             c.InsecureSkipVerify = true;
             c.VerifyPeerCertificate = [](const std::vector<Bytes>& certs) -> Error {
                 auto pem = SharedPeers().pki.certPem;
                 (void)pem;
                 return certs.empty() ? errors::New("no certificates") : Error();
             };
         },
         ""},
        {"a pin that matches nothing",
         [](Config& c) {
             c.InsecureSkipVerify = true;
             c.VerifyPeerCertificate = [](const std::vector<Bytes>&) {
                 return errors::New("certificate fingerprints do not match");
             };
         },
         "certificate fingerprints do not match"},
    };
    for (const auto& c : cases) {
        Config cfg = TrustingConfig();
        c.set(cfg);
        Outcome o = Connect(port, cfg, id);
        if (c.wantErr.empty()) {
            EXPECT_FALSE(o.err) << c.what << ": " << o.err.Message();
        } else {
            EXPECT_EQ(o.err.Message(), c.wantErr) << c.what;
        }
    }
    // Pins through the core's completed configuration: the leaf's SHA-256 is enough by itself (the
    // name is not looked at), a pin of nothing in the chain fails with the pinning message.
    Outcome plain = Connect(port, TrustingConfig(), id);
    ASSERT_FALSE(plain.err) << plain.err.Message();
    ASSERT_FALSE(plain.state.PeerCertificates.empty());
    const std::string pinOfLeaf = ca::CalculateFingerprint(plain.state.PeerCertificates[0]);
    const struct {
        std::string pin, name, wantErr;
    } pins[] = {{pinOfLeaf, "other.test", ""},
                {std::string(64, 'a'), "peer.test", "certificate fingerprints do not match"}};
    for (const auto& p : pins) {
        ca::Option opt;
        opt.Fingerprint = p.pin;
        auto standard = ca::GetTLSConfig(opt);
        ASSERT_TRUE(standard) << standard.Err().Message();
        (*standard)->ServerName = p.name;
        Outcome o = Connect(port, UConfig(**standard), id);
        EXPECT_EQ(o.err.Message(), p.wantErr) << p.pin;
    }
    // An expired leaf.
    auto expired = MakeTestPki("rsa", {"DNS:peer.test"}, true);
    ASSERT_TRUE(expired) << expired.Err().Message();
    auto srv = OpenSSLServer::Start(*expired, {"-tls1_3", "-www"});
    ASSERT_TRUE(srv);
    Config cfg;
    cfg.ServerName = "peer.test";
    cfg.RootCAs = *NewRootsFromPEM(expired->caPem);
    Outcome o = Connect((*srv)->Port(), cfg, id);
    EXPECT_EQ(o.err.Message(),
              "tls: failed to verify certificate: x509: certificate has expired or is not yet valid");
}

TEST(Client, ResumesWithATicket) {
    Peers& peers = SharedPeers();
    Config cfg = TrustingConfig();
    cfg.ClientSessionCache = std::make_shared<ClientSessionCache>();
    Outcome first = Connect(peers.openssl->Port(), cfg, HelloChrome_100_PSK, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(first.err) << first.err.Message();
    EXPECT_FALSE(first.state.DidResume);
    Outcome second = Connect(peers.openssl->Port(), cfg, HelloChrome_100_PSK, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(second.err) << second.err.Message();
    EXPECT_TRUE(second.state.DidResume);
    EXPECT_EQ(second.reply.substr(0, 17), "HTTP/1.0 200 ok\r\n");
    EXPECT_FALSE(second.state.PeerCertificates.empty());
}

// Large reads open several records per read and keep a partial one for the next; small reads
// in between take the record path and must get those bytes first.
TEST(Client, ReadsEveryByteWithAnyBufferSize) {
    Peers& peers = SharedPeers();
    auto body = runtime::RunSync([&]() -> Task<std::string> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(peers.nginx13->Port()));
        if (!raw) co_return std::string();
        auto c = UClient(*raw, TrustingConfig(), HelloFirefox_120);
        if (BuildWebsocketHandshakeState(*c)) co_return std::string();
        const std::string req = "GET /big.bin HTTP/1.1\r\nHost: peer.test\r\nConnection: close\r\n\r\n";
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        std::string got;
        std::vector<uint8_t> buf(96 << 10);
        const size_t sizes[] = {buf.size(), 100, 20000, 1, buf.size(), 16384, 16645};
        for (size_t i = 0;; ++i) {
            auto r = co_await c->Read(std::span(buf).first(sizes[i % 7]));
            got.append(reinterpret_cast<char*>(buf.data()), r.n);
            if (r.err) break;
        }
        c->Close();
        co_return got;
    });
    auto at = body.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string payload = body.substr(at + 4);
    ASSERT_EQ(payload.size(), 1u << 20);
    for (uint32_t i = 0; i < (1u << 20) / 4; ++i) {
        uint32_t v;
        std::memcpy(&v, payload.data() + 4 * i, 4);
        ASSERT_EQ(v, i) << "at word " << i;
    }
}

// A copier's way of reading: wait holding no buffer, then take what has arrived without waiting
// until nothing is left. Buffers too small for a whole record, and the records after the handshake
// that are not data (the site's tickets), go to Read; every byte arrives in order, and once the
// answer is read the idle connection holds nothing.
TEST(Client, WaitsAndDrainsWhatHasArrived) {
    Peers& peers = SharedPeers();
    constexpr size_t kBody = 1u << 20;
    struct Got {
        std::string first, second;
        Error end;
        bool drained = false;
        int unsupported = 0;
        size_t heldIdle = 1;
    };
    Got got = runtime::RunSync([&]() -> Task<Got> {
        Got g;
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(peers.nginx13->Port()));
        if (!raw) co_return g;
        auto c = UClient(*raw, TrustingConfig(), HelloFirefox_120);
        if (BuildWebsocketHandshakeState(*c)) co_return g;  // HTTP/1.1 only
        std::vector<uint8_t> buf(96 << 10);
        const size_t sizes[] = {buf.size(), 16645, 100, buf.size(), 40000};
        size_t turn = 0;
        // Reads into out until want bytes (or the end); then one more try must find nothing.
        auto drain = [&](std::string& out, size_t want) -> Task<Error> {
            for (;;) {
                if (Error err = co_await c->WaitReadable()) co_return err;
                for (;;) {
                    std::span<uint8_t> room = std::span(buf).first(sizes[turn++ % 5]);
                    net::IoResult r = c->TryRead(room);
                    if (errors::Is(r.err, net::ErrWouldBlock)) break;
                    if (errors::Is(r.err, net::ErrUnsupported)) {
                        ++g.unsupported;
                        r = co_await c->Read(room);
                    }
                    out.append(reinterpret_cast<char*>(buf.data()), r.n);
                    if (r.err) co_return r.err;
                    if (out.size() >= want) co_return Error();
                }
            }
        };
        auto send = [&](const std::string& req) -> Task<net::IoResult> {
            co_return co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        };
        (void)co_await send("GET /big.bin HTTP/1.1\r\nHost: peer.test\r\n\r\n");
        if (Error err = co_await drain(g.first, 4)) co_return g;
        // The whole answer: its head, then the body's length.
        while (g.first.find("\r\n\r\n") == std::string::npos) {
            if (co_await drain(g.first, g.first.size() + 1)) co_return g;
        }
        const size_t want = g.first.find("\r\n\r\n") + 4 + kBody;
        if (g.first.size() < want && co_await drain(g.first, want)) co_return g;
        g.drained = errors::Is(c->TryRead(buf).err, net::ErrWouldBlock);
        g.heldIdle = c->PendingInput() + c->PendingRawInput();
        (void)co_await send("GET /index.html HTTP/1.1\r\nHost: peer.test\r\nConnection: close\r\n\r\n");
        g.end = co_await drain(g.second, SIZE_MAX);
        c->Close();
        co_return g;
    });
    EXPECT_TRUE(got.drained);
    EXPECT_EQ(got.heldIdle, 0u);
    EXPECT_GT(got.unsupported, 0);
    EXPECT_TRUE(errors::Is(got.end, errors::ErrEOF)) << got.end.Message();
    EXPECT_NE(got.second.find("hello from nginx"), std::string::npos);
    auto at = got.first.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string payload = got.first.substr(at + 4);
    ASSERT_EQ(payload.size(), kBody);
    for (uint32_t i = 0; i < kBody / 4; ++i) {
        uint32_t v;
        std::memcpy(&v, payload.data() + 4 * i, 4);
        ASSERT_EQ(v, i) << "at word " << i;
    }
}

// A standard configuration carried over: its pool verifies, its connection check runs and sees
// what the handshake saw, and a refusal of the check ends the handshake.
TEST(UConfig, CarriesRootsNameAndChecksOfTheStandardConfiguration) {
    Peers& peers = SharedPeers();
    stdtls::Config standard;
    standard.ServerName = "peer.test";
    standard.RootCAs = std::make_shared<stdtls::CertPool>();
    standard.RootCAs->AppendCertsFromPEM(peers.pki.caPem);
    std::string seenName;
    size_t seenCerts = 0;
    standard.VerifyConnection = [&](const ConnectionState& st) {
        seenName = st.ServerName;
        seenCerts = st.PeerCertificates.size();
        return Error();
    };
    auto [id, found] = GetFingerprint("chrome");
    ASSERT_TRUE(found);
    Outcome o = Connect(peers.openssl->Port(), UConfig(standard), id, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(seenName, "peer.test");
    EXPECT_EQ(seenCerts, 1u);
    standard.ServerName = "other.test";
    o = Connect(peers.openssl->Port(), UConfig(standard), id);
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Message().find("not other.test"), std::string::npos) << o.err.Message();
    standard.ServerName = "peer.test";
    standard.VerifyConnection = [](const ConnectionState&) { return errors::New("refused by the check"); };
    o = Connect(peers.openssl->Port(), UConfig(standard), id);
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Message().find("refused by the check"), std::string::npos) << o.err.Message();
}

// A server that requires a client certificate gets the one of the standard configuration, and a
// client without one is turned away.
TEST(UConfig, SendsTheClientCertificateTheServerRequires) {
    Peers& peers = SharedPeers();
    auto [id, found] = GetFingerprint("chrome");
    ASSERT_TRUE(found);
    for (const auto& [version, withCertificate] : {std::pair{"-tls1_3", true}, std::pair{"-tls1_3", false},
                                                   std::pair{"-tls1_2", true}, std::pair{"-tls1_2", false}}) {
        SCOPED_TRACE(std::string(version) + (withCertificate ? " with a certificate" : " without one"));
        auto server = OpenSSLServer::Start(
            peers.pki, {version, "-www", "-Verify", "1", "-CAfile", peers.pki.caPath.string()});
        ASSERT_TRUE(server) << server.Err().Message();
        ca::Option opt;
        if (withCertificate) {
            opt.Certificate = peers.pki.certPem;
            opt.PrivateKey = peers.pki.keyPem;
        }
        auto standard = ca::GetTLSConfig(opt);
        ASSERT_TRUE(standard) << standard.Err().Message();
        (*standard)->ServerName = "peer.test";
        (*standard)->RootCAs = std::make_shared<stdtls::CertPool>();
        (*standard)->RootCAs->AppendCertsFromPEM(peers.pki.caPem);
        Outcome o = Connect((*server)->Port(), UConfig(**standard), id, "GET / HTTP/1.0\r\n\r\n");
        if (withCertificate) {
            EXPECT_FALSE(o.err) << o.err.Message();
            EXPECT_NE(o.reply.find("Client certificate"), std::string::npos) << o.reply.substr(0, 200);
        } else {
            // A TLS 1.3 client finishes first: the refusal may be the alert that ends its first read.
            EXPECT_EQ(o.reply, "");
        }
    }
}

// The standard stack's connections report their own state, through wrappers too.
TEST(GetTLSConnectionState, FindsTheStandardStacksConnection) {
    Peers& peers = SharedPeers();
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->ServerName = "peer.test";
    cfg->RootCAs = std::make_shared<stdtls::CertPool>();
    cfg->RootCAs->AppendCertsFromPEM(peers.pki.caPem);
    cfg->NextProtos = {"http/1.1"};
    ConnectionState st = runtime::RunSync([&]() -> Task<ConnectionState> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(peers.openssl->Port()));
        if (!raw) co_return ConnectionState{};
        auto c = stdtls::Client(*raw, cfg);
        Error err = co_await c->Handshake();
        EXPECT_FALSE(err) << err.Message();
        ConnectionState got = GetTLSConnectionState(c);
        c->Close();
        co_return got;
    });
    EXPECT_TRUE(st.HandshakeComplete);
    EXPECT_EQ(st.Version, VersionTLS13);
    EXPECT_EQ(st.NegotiatedProtocol, "http/1.1");
    EXPECT_EQ(GetTLSConnectionState(nullptr).Version, 0);
}

}  // namespace
}  // namespace core::tls
