#include "core/engine/component/ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <mutex>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/path.h"
#include "tests/support/eventually.h"
#include "tests/support/tls_peers.h"

// The cases name only the option fields they set; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace core::ca {
namespace {

using runtime::Task;
using tests::support::OpenSSLServer;
using tests::support::TempDir;
using tests::support::TestPki;

void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A self-signed pair in files, for openssl s_server.
struct SelfSigned {
    TestPki files;
    KeyPair pair;
};

SelfSigned MakeSelfSigned() {
    SelfSigned s;
    auto kp = NewRandomTLSKeyPair("p256");
    if (!kp) throw std::runtime_error(kp.Err().Message());
    s.pair = *kp;
    s.files.dir = std::make_unique<TempDir>();
    s.files.certPath = s.files.dir->Path() / "cert.pem";
    s.files.keyPath = s.files.dir->Path() / "key.pem";
    s.files.certPem = kp->CertificatePEM;
    s.files.keyPem = kp->PrivateKeyPEM;
    WriteFile(s.files.certPath, kp->CertificatePEM);
    WriteFile(s.files.keyPath, kp->PrivateKeyPEM);
    return s;
}

const TestPki& ChainPki() {
    static const TestPki p = [] {
        auto made = tests::support::MakeTestPki("ec", {"DNS:peer.test"});
        if (!made) throw std::runtime_error(made.Err().Message());
        return std::move(*made);
    }();
    return p;
}

// Connects to the server with the completed configuration and asks s_server -www for its page:
// the error of the exchange, or none when the page came.
Error Fetch(uint16_t port, const std::shared_ptr<stdtls::Config>& cfg) {
    return runtime::RunSync([&]() -> Task<Error> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(),
                                         *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)));
        if (!raw) co_return raw.Err();
        auto c = stdtls::Client(*raw, cfg);
        Error err = co_await c->Handshake();
        if (err) {
            c->Close();
            co_return err;
        }
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        net::IoResult w = co_await c->Write({reinterpret_cast<const uint8_t*>(get.data()), get.size()});
        if (w.err) {
            c->Close();
            co_return w.err;
        }
        std::string reply;
        std::vector<uint8_t> chunk(16384);
        for (;;) {
            net::IoResult r = co_await c->Read(chunk);
            reply.append(chunk.begin(), chunk.begin() + static_cast<long>(r.n));
            if (r.err) {
                c->Close();
                if (!errors::Is(r.err, errors::ErrEOF)) co_return r.err;
                break;
            }
        }
        if (reply.rfind("HTTP/1.0 200 ok\r\n", 0) != 0) co_return errors::New("unexpected reply: " + reply);
        co_return Error();
    });
}

std::shared_ptr<stdtls::Config> Completed(Option opt, std::string serverName) {
    opt.TLSConfig = std::make_shared<stdtls::Config>();
    opt.TLSConfig->ServerName = std::move(serverName);
    auto cfg = GetTLSConfig(std::move(opt));
    if (!cfg) throw std::runtime_error(cfg.Err().Message());
    return *cfg;
}

std::string Spaced(const std::string& hex) {
    std::string out = "  ";
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        for (char c : hex.substr(i, 2)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out + " \t";
}

TEST(Pinning, SelfSignedServerAgainstItsFingerprint) {
    SelfSigned s = MakeSelfSigned();
    auto server = OpenSSLServer::Start(s.files, {"-www"});
    ASSERT_TRUE(server) << server.Err().Message();
    std::string other = s.pair.Fingerprint;
    other[0] = other[0] == '0' ? '1' : '0';
    const struct {
        std::string pin;
        std::string want;  // empty: connects
    } cases[] = {
        {s.pair.Fingerprint, ""},
        {Spaced(s.pair.Fingerprint), ""},  // colons, blanks around, upper case
        {other, "certificate fingerprints do not match"},
    };
    for (const auto& c : cases) {
        // The certificate names nothing and no root knows it: only the pin lets it through.
        Error err = Fetch((*server)->Port(), Completed({.Fingerprint = c.pin}, "any.test"));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << c.pin << ": " << err.Message();
        } else {
            EXPECT_TRUE(err) << c.pin;
            if (err) {
                EXPECT_EQ(err.Message(), c.want);
            }
        }
    }
    // Without a pin the chain check refuses the unknown issuer.
    EXPECT_TRUE(Fetch((*server)->Port(), Completed({}, "any.test")));
}

TEST(Pinning, PinOfTheIssuerVerifiesTheLeafAgainstIt) {
    const TestPki& pki = ChainPki();
    auto server = OpenSSLServer::Start(pki, {"-www", "-cert_chain", pki.caPath.string()});
    ASSERT_TRUE(server) << server.Err().Message();
    const std::string caPin = CalculateFingerprint(stdtls::ParseCertificatesPEM(pki.caPem).at(0));
    EXPECT_FALSE(Fetch((*server)->Port(), Completed({.Fingerprint = caPin}, "peer.test")));
    // The issuer is the only root, but the leaf must still be valid for the name.
    Error err = Fetch((*server)->Port(), Completed({.Fingerprint = caPin}, "wrong.test"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("x509: certificate is valid for peer.test, not wrong.test"),
              std::string::npos)
        << err.Message();
    EXPECT_FALSE(Fetch((*server)->Port(),
                       Completed({.Fingerprint = caPin, .NameCertVerify = "peer.test"}, "wrong.test")));
}

TEST(Pinning, RefusesTextThatIsNoSHA256) {
    const struct {
        std::string pin, want;
    } cases[] = {
        {"chrome",
         "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
         "use "
         "`client-fingerprint`"},
        {"randomized",
         "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
         "use "
         "`client-fingerprint`"},
        // Case matters for the browser names: this one goes on to the decoder.
        {"Chrome", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
        {"abc", "fingerprint string decode error: encoding/hex: odd length hex string"},
        {"ab:cd", "fingerprint string length error,need sha256 fingerprint"},
    };
    for (const auto& c : cases) {
        auto v = NewFingerprintVerifier(c.pin, nullptr);
        ASSERT_FALSE(v) << c.pin;
        EXPECT_EQ(v.Err().Message(), c.want);
        auto cfg = GetTLSConfig({.Fingerprint = c.pin});
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.Err().Message(), c.want);
    }
}

TEST(Pinning, LeafPinIgnoresDatesAndNames) {
    auto expired = tests::support::MakeTestPki("ec", {"DNS:peer.test"}, true);
    ASSERT_TRUE(expired) << expired.Err().Message();
    auto chain = stdtls::ParseCertificatesPEM(expired->certPem);
    auto v = NewFingerprintVerifier(CalculateFingerprint(chain.at(0)), nullptr);
    ASSERT_TRUE(v);
    EXPECT_FALSE((*v)(chain, "elsewhere.test"));
    EXPECT_EQ((*v)({}, "peer.test").Message(), "certificate fingerprints do not match");
}

TEST(NameCertVerify, AcceptsTheFixedNameOverTheServerName) {
    const TestPki& pki = ChainPki();
    auto server = OpenSSLServer::Start(pki, {"-www"});
    ASSERT_TRUE(server) << server.Err().Message();
    ResetCertificate();
    ASSERT_FALSE(AddCertificate(pki.caPem));
    EXPECT_FALSE(Fetch((*server)->Port(), Completed({.NameCertVerify = "peer.test"}, "cdn.example")));
    Error err = Fetch((*server)->Port(), Completed({.NameCertVerify = "other.test"}, "peer.test"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("not other.test"), std::string::npos) << err.Message();
    // The added root serves the plain check too, until the next reset.
    EXPECT_FALSE(Fetch((*server)->Port(), Completed({}, "peer.test")));
    ResetCertificate();
    EXPECT_TRUE(Fetch((*server)->Port(), Completed({}, "peer.test")));
    EXPECT_EQ(NewNameCertVerifier("peer.test", nullptr, nullptr)({}).Message(), "tls: no peer certificates");
}

TEST(ClientCertificate, PresentedToAServerThatRequiresOne) {
    const TestPki& pki = ChainPki();
    auto server = OpenSSLServer::Start(pki, {"-www", "-Verify", "1", "-CAfile", pki.caPath.string()});
    ASSERT_TRUE(server) << server.Err().Message();
    const std::string pin = CalculateFingerprint(stdtls::ParseCertificatesPEM(pki.certPem).at(0));
    EXPECT_TRUE(Fetch((*server)->Port(), Completed({.Fingerprint = pin}, "peer.test")));
    EXPECT_FALSE(Fetch(
        (*server)->Port(),
        Completed({.Fingerprint = pin, .Certificate = pki.certPem, .PrivateKey = pki.keyPem}, "peer.test")));
    auto bad = GetTLSConfig({.Certificate = "not a certificate", .PrivateKey = "nor a key"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.Err().Message().rfind("parse certificate failed, maybe format error:", 0), 0u)
        << bad.Err().Message();
}

TEST(TrustedPool, AddCertificateTakesPemOrDer) {
    const TestPki& pki = ChainPki();
    EXPECT_EQ(AddCertificate("").Message(), "certificate is empty");
    EXPECT_EQ(AddCertificate("garbage").Message(), "add certificate failed");
    ResetCertificate();
    const size_t base = GetCertPool()->Len();
    // Nothing was added: the pool stays the one configurations already hold.
    const stdtls::CertPoolPtr kept = GetCertPool();
    ResetCertificate();
    EXPECT_EQ(GetCertPool(), kept);
    auto der = stdtls::ParseCertificatesPEM(pki.caPem).at(0);
    EXPECT_FALSE(AddCertificate({reinterpret_cast<const char*>(der.data()), der.size()}));
    EXPECT_EQ(GetCertPool()->Len(), base + 1);
    ResetCertificate();
    EXPECT_EQ(GetCertPool()->Len(), base);
    EXPECT_EQ(kept->Len(), base + 1);
    // With the built-in bundle empty, zero trust leaves the system's roots to the stack.
    auto cfg = GetTLSConfig({.ZeroTrust = true});
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->RootCAs, nullptr);
    EXPECT_TRUE((*cfg)->Time);
}

// The pool a configuration gets is complete before it reads the system's roots: it reads them at
// its first verification, then holds them with the certificates added before.
TEST(TrustedPool, ReadsTheSystemRootsAtFirstUseAndKeepsEarlierAdditions) {
    const TestPki& pki = ChainPki();
    SelfSigned own = MakeSelfSigned();
    auto system = std::make_shared<stdtls::CertPool>();
    ASSERT_TRUE(system->AppendCertsFromPEM(pki.caPem));
    stdtls::SetSystemCertPoolForTesting(system);
    ASSERT_FALSE(AddCertificate(pki.caPem));
    ResetCertificate();  // added certificates: a new pool, not yet used
    ASSERT_FALSE(AddCertificate(own.pair.CertificatePEM));
    auto cfg = Completed({}, "peer.test");
    ASSERT_TRUE(cfg->RootCAs);
    EXPECT_FALSE(cfg->RootCAs->Resolved());
    const auto now = std::chrono::system_clock::now();
    const auto leaf = stdtls::ParseCertificatesPEM(pki.certPem);
    EXPECT_FALSE(cfg->RootCAs->Verify(leaf, "peer.test", now, stdtls::CertPool::Usage::kServerAuth, nullptr));
    EXPECT_TRUE(cfg->RootCAs->Resolved());
    EXPECT_FALSE(cfg->RootCAs->Verify(stdtls::ParseCertificatesPEM(own.pair.CertificatePEM), "", now,
                                      stdtls::CertPool::Usage::kServerAuth, nullptr));
    EXPECT_EQ(cfg->RootCAs->Len(), 2u);
    // Without additions a used pool is kept until the system's roots change; an unused one is kept.
    ResetCertificate();
    const stdtls::CertPoolPtr used = GetCertPool();
    EXPECT_EQ(used->Len(), 1u);
    ResetCertificate();
    EXPECT_EQ(GetCertPool(), used);
    stdtls::SetSystemCertPoolForTesting(std::make_shared<stdtls::CertPool>());
    ResetCertificate();
    const stdtls::CertPoolPtr fresh = GetCertPool();
    EXPECT_NE(fresh, used);
    ResetCertificate();
    EXPECT_EQ(GetCertPool(), fresh);
    EXPECT_EQ(fresh->Len(), 0u);
    EXPECT_TRUE(fresh->Verify(leaf, "peer.test", now, stdtls::CertPool::Usage::kServerAuth, nullptr));
    stdtls::SetSystemCertPoolForTesting(nullptr);
    ResetCertificate();
}

class HomeDir : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = constant::Path().HomeDir();
        constant::Path().SetHomeDir(home_.Path().string());
    }
    void TearDown() override { constant::Path().SetHomeDir(previous_); }
    TempDir home_;
    std::string previous_;
};

using KeyPairFiles = HomeDir;

TEST_F(KeyPairFiles, ReloadsOnChangeAndKeepsTheOldPairOnABrokenOne) {
    auto a = NewRandomTLSKeyPair("p256"), b = NewRandomTLSKeyPair("ed25519");
    ASSERT_TRUE(a && b);
    WriteFile(home_.Path() / "cert.pem", a->CertificatePEM);
    WriteFile(home_.Path() / "key.pem", a->PrivateKeyPEM);
    auto loader = NewTLSKeyPairLoader("cert.pem", "key.pem");
    ASSERT_TRUE(loader) << loader.Err().Message();
    auto fingerprint = [&] {
        auto pair = (*loader)();
        EXPECT_TRUE(pair);
        return pair ? CalculateFingerprint((*pair)->Chain.at(0)) : "";
    };
    EXPECT_EQ(fingerprint(), a->Fingerprint);
    WriteFile(home_.Path() / "key.pem", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(fingerprint(), a->Fingerprint);
    WriteFile(home_.Path() / "key.pem", b->PrivateKeyPEM);
    WriteFile(home_.Path() / "cert.pem", b->CertificatePEM);
    std::string seen;
    EXPECT_TRUE(tests::Eventually([&] {
        seen = fingerprint();
        EXPECT_TRUE(seen == a->Fingerprint || seen == b->Fingerprint);
        return seen == b->Fingerprint;
    }));
}

TEST_F(KeyPairFiles, RefusesPathsOutsideTheSafeOnes) {
    auto loader = NewTLSKeyPairLoader("/nonexistent-dir/cert.pem", "key.pem");
    ASSERT_FALSE(loader);
    EXPECT_NE(loader.Err().Message().find("/nonexistent-dir/cert.pem"), std::string::npos)
        << loader.Err().Message();
    auto roots = LoadCertificates("/nonexistent-dir/ca.pem");
    ASSERT_FALSE(roots);
    EXPECT_EQ(roots.Err().Message().rfind("parse certificate failed, maybe format error:invalid certificate: "
                                          "/nonexistent-dir/ca.pem, or path error: ",
                                          0),
              0u)
        << roots.Err().Message();
    WriteFile(home_.Path() / "ca.pem", ChainPki().caPem);
    auto fromFile = LoadCertificates("ca.pem");
    ASSERT_TRUE(fromFile) << fromFile.Err().Message();
    EXPECT_EQ((*fromFile)->Len(), 1u);
    auto fromText = LoadCertificates(ChainPki().caPem);
    ASSERT_TRUE(fromText);
    EXPECT_EQ((*fromText)->Len(), 1u);
    auto missing = LoadCertificates("missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.Err().Message().find("or path error: open "), std::string::npos);
}

TEST(RandomKeyPair, MakesTheKeyTypeAskedFor) {
    const struct {
        const char* type;
        int want;
        const char* group;
    } cases[] = {
        {"rsa", EVP_PKEY_RSA, nullptr},     {"p256", EVP_PKEY_EC, "prime256v1"},
        {"p384", EVP_PKEY_EC, "secp384r1"}, {"ed25519", EVP_PKEY_ED25519, nullptr},
        {"P256", EVP_PKEY_RSA, nullptr},    {"", EVP_PKEY_RSA, nullptr},
    };
    for (const auto& c : cases) {
        auto kp = NewRandomTLSKeyPair(c.type);
        ASSERT_TRUE(kp) << c.type;
        auto pair = stdtls::X509KeyPair(kp->CertificatePEM, kp->PrivateKeyPEM);
        ASSERT_TRUE(pair) << c.type << ": " << pair.Err().Message();
        EXPECT_EQ(pair->Key->type, c.want) << c.type;
        if (c.group) {
            EXPECT_EQ(pair->Key->curveNid, OBJ_sn2nid(c.group)) << c.type;
        }
        EXPECT_EQ(kp->Fingerprint, CalculateFingerprint(pair->Chain.at(0)));
        EXPECT_NE(kp->PrivateKeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    }
    // Two empty texts: a self-signed RSA pair with serial 1, valid a year either side of now.
    auto loader = NewTLSKeyPairLoader("", "");
    ASSERT_TRUE(loader);
    auto pair = (*loader)();
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)->Key->type, EVP_PKEY_RSA);
    const auto& der = (*pair)->Chain.at(0);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 730);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x)), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(x)), 1);
    X509_free(x);
}

}  // namespace
}  // namespace core::ca
