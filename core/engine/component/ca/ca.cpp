#include "core/engine/component/ca/ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/fswatch/fswatch.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/constant/path.h"

namespace core::ca {

namespace {

// CA certificates built into the program (PEM). The core ships none.
constexpr std::string_view kEmbeddedBundle = "";

bool EnvTrue(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    auto b = gofmt::ParseBool(v);
    return b && *b;
}

struct Switches {
    bool disableEmbedded = EnvTrue("DISABLE_EMBED_CA");
    bool disableSystem = EnvTrue("DISABLE_SYSTEM_CA");
};
const Switches& StartSwitches() {
    static const Switches s;
    return s;
}

std::mutex poolMu;  // guards trusted and trustedAdded
stdtls::CertPoolPtr trusted;
bool trustedAdded = false;
// The system roots the pool was built from, once it asked for them: a reset with neither these
// changed nor certificates added keeps the pool, as copying the system's roots costs milliseconds.
// Its own lock, as the pool asks for its roots under the pool's lock, which additions take under
// poolMu.
std::mutex fromMu;
std::shared_ptr<const stdtls::CertPool::Snapshot> trustedFrom;

std::shared_ptr<const stdtls::CertPool::Snapshot> SystemRoots() {
    if (StartSwitches().disableSystem) return nullptr;
    auto system = stdtls::SystemCertPool();
    return system ? (*system)->Current() : nullptr;
}

// The system's roots and the built-in bundle, read on the pool's first use rather than here: an
// apply does not wait for the system's roots, and a handshake that needs them waits for them.
stdtls::CertPoolPtr BuildTrusted() {
    trustedAdded = false;
    return stdtls::CertPool::Deferred([]() -> stdtls::CertPoolPtr {
        const Switches& sw = StartSwitches();
        stdtls::CertPoolPtr pool;
        auto from = SystemRoots();
        if (!sw.disableSystem) {
            auto system = stdtls::SystemCertPool();
            if (system) pool = (*system)->Clone();
        }
        if (!pool) pool = std::make_shared<stdtls::CertPool>();
        if (!sw.disableEmbedded) pool->AppendCertsFromPEM(kEmbeddedBundle);
        std::lock_guard lock(fromMu);
        trustedFrom = std::move(from);
        return pool;
    });
}

stdtls::CertPoolPtr TrustedLocked() {
    if (!trusted) trusted = BuildTrusted();
    return trusted;
}

// The built-in bundle alone; null when it holds no certificate.
stdtls::CertPoolPtr ZeroTrustPool() {
    static const stdtls::CertPoolPtr pool = []() -> stdtls::CertPoolPtr {
        auto p = std::make_shared<stdtls::CertPool>();
        if (!p->AppendCertsFromPEM(kEmbeddedBundle)) return nullptr;
        return p;
    }();
    return pool;
}


Result<stdtls::CertificatePtr> LoadPairFiles(const std::string& certPath, const std::string& keyPath) {
    auto cert = ReadFile(certPath);
    if (!cert) return cert.Err();
    auto key = ReadFile(keyPath);
    if (!key) return key.Err();
    auto pair = stdtls::X509KeyPair(*cert, *key);
    if (!pair) return pair.Err();
    return std::make_shared<const stdtls::Certificate>(std::move(*pair));
}

// The pair of a file-backed loader, replaced whole by the watcher's reload.
struct PairStore {
    std::shared_mutex mu;  // guards pair
    stdtls::CertificatePtr pair;
    std::unique_ptr<fswatch::Watcher> watcher;
};

std::string PemBlock(const char* type, const Bytes& der) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, type, "", der.data(), static_cast<long>(der.size()));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(bio);
    return out;
}

EVP_PKEY* GenerateKey(std::string_view keyType) {
    if (keyType == "p256") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (keyType == "p384") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    if (keyType == "ed25519") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return gofmt::Errorf("open %s: no such file or directory", path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return gofmt::Errorf("read %s: input/output error", path);
    return ss.str();
}

Error AddCertificate(std::string_view certificate) {
    std::lock_guard lock(poolMu);
    if (certificate.empty()) return errors::New("certificate is empty");
    auto pool = TrustedLocked();
    ByteView der{reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size()};
    if (!pool->AppendCertsFromPEM(certificate) && !pool->AddCert(der)) {
        return errors::New("add certificate failed");
    }
    trustedAdded = true;
    return Error();
}

void ResetCertificate() {
    std::lock_guard lock(poolMu);
    // Never built, or not yet used: it reads the system's roots current at its first use.
    if (!trusted || (!trustedAdded && !trusted->Resolved())) return;
    if (!trustedAdded) {
        std::shared_ptr<const stdtls::CertPool::Snapshot> from;
        {
            std::lock_guard fromLock(fromMu);
            from = trustedFrom;
        }
        if (from == SystemRoots()) return;
    }
    trusted = BuildTrusted();
}

void PreloadSystemRoots() {
    if (!StartSwitches().disableSystem) stdtls::PreloadSystemCertPool();
}

stdtls::CertPoolPtr GetCertPool() {
    std::lock_guard lock(poolMu);
    return TrustedLocked();
}

Result<std::shared_ptr<stdtls::Config>> GetTLSConfig(Option opt) {
    auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<stdtls::Config>();
    ClockFunc clock = [] { return stdtls::Now(); };
    cfg->Time = clock;
    cfg->RootCAs = opt.ZeroTrust ? ZeroTrustPool() : GetCertPool();
    if (!opt.Fingerprint.empty()) {
        auto verifier = NewFingerprintVerifier(opt.Fingerprint, clock);
        if (!verifier) return verifier.Err();
        cfg->VerifyConnection = [v = std::move(*verifier),
                                 name = opt.NameCertVerify](const stdtls::ConnectionState& st) {
            return v(st.PeerCertificates, name.empty() ? st.ServerName : name);
        };
        cfg->InsecureSkipVerify = true;
    } else if (!opt.NameCertVerify.empty()) {
        auto verifier = NewNameCertVerifier(opt.NameCertVerify, cfg->RootCAs, clock);
        cfg->VerifyConnection = [v = std::move(verifier)](const stdtls::ConnectionState& st) {
            return v(st.PeerCertificates);
        };
        cfg->InsecureSkipVerify = true;
    }
    if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
        auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
        if (!loader) return loader.Err();
        cfg->GetClientCertificate = [l = std::move(*loader)](const stdtls::CertificateRequestInfo&) {
            return l();
        };
    }
    return cfg;
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, ClockFunc clock) {
    static constexpr std::array<std::string_view, 10> kBrowsers = {
        "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
    if (std::find(kBrowsers.begin(), kBrowsers.end(), fingerprint) != kBrowsers.end())
        return errors::New(
            "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
            "fingerprint, "
            "use `client-fingerprint`");
    std::string text;
    for (char c : fingerprint)
        if (c != ':') text.push_back(c);
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    text.erase(0, start);
    Bytes pin(text.size() / 2);
    if (Error err = utils::DecodeHex(pin, text))
        return gofmt::Errorf("fingerprint string decode error: %w", err);
    if (pin.size() != 32) return errors::New("fingerprint string length error,need sha256 fingerprint");
    return FingerprintVerifier([pin = std::move(pin), clock = std::move(clock)](
                                   const std::vector<Bytes>& chain, std::string_view serverName) -> Error {
        for (size_t i = 0; i < chain.size(); ++i) {
            if (crypto::Digest(crypto::Hash::SHA256, chain[i]) != pin) continue;
            // The leaf itself: pinned, so neither its dates nor its names matter.
            if (i == 0) return Error();
            auto root = std::make_shared<stdtls::CertPool>();
            root->AddCert(chain[i]);
            std::vector<Bytes> path(chain.begin(), chain.begin() + static_cast<long>(i) + 1);
            return root->Verify(path, serverName, clock ? clock() : std::chrono::system_clock::now(),
                                stdtls::CertPool::Usage::kServerAuth, nullptr);
        }
        return errors::New("certificate fingerprints do not match");
    });
}

NameCertVerifier NewNameCertVerifier(std::string name, stdtls::CertPoolPtr roots, ClockFunc clock) {
    return [name = std::move(name), roots = std::move(roots),
            clock = std::move(clock)](const std::vector<Bytes>& chain) -> Error {
        if (chain.empty()) return errors::New("tls: no peer certificates");
        stdtls::CertPoolPtr pool = roots;
        if (!pool) {
            auto system = stdtls::SystemCertPool();
            if (!system) return system.Err();
            pool = *system;
        }
        return pool->Verify(chain, name, clock ? clock() : std::chrono::system_clock::now(),
                            stdtls::CertPool::Usage::kServerAuth, nullptr);
    };
}

std::string CalculateFingerprint(ByteView der) {
    return utils::EncodeHex(crypto::Digest(crypto::Hash::SHA256, der));
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey) {
    std::string certText(certificate), keyText(privateKey);
    if (certText.empty() && keyText.empty()) {
        auto random = NewRandomTLSKeyPair("rsa");
        if (!random) return random.Err();
        certText = std::move(random->CertificatePEM);
        keyText = std::move(random->PrivateKeyPEM);
    }
    auto parsed = stdtls::X509KeyPair(certText, keyText);
    if (parsed) {
        auto pair = std::make_shared<const stdtls::Certificate>(std::move(*parsed));
        return KeyPairLoader([pair]() -> Result<stdtls::CertificatePtr> { return pair; });
    }
    const auto& p = constant::Path();
    const std::string certPath = p.Resolve(certText), keyPath = p.Resolve(keyText);
    Result<stdtls::CertificatePtr> loaded = [&]() -> Result<stdtls::CertificatePtr> {
        if (!p.IsSafePath(certPath)) return p.ErrNotSafePath(certPath);
        if (!p.IsSafePath(keyPath)) return p.ErrNotSafePath(keyPath);
        return LoadPairFiles(certPath, keyPath);
    }();
    if (!loaded)
        return gofmt::Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                             parsed.Err().Message(), loaded.Err().Message());
    auto store = std::make_shared<PairStore>();
    store->pair = std::move(*loaded);
    std::weak_ptr<PairStore> weak = store;
    auto watcher =
        fswatch::Watcher::Start({certPath, keyPath}, [weak, certPath, keyPath](const std::string&) {
            auto s = weak.lock();
            if (!s) return;
            // Read before the lock: handshakes on the loops take it and must not wait for the disk.
            auto fresh = LoadPairFiles(certPath, keyPath);
            if (!fresh) return;  // a broken file keeps the old pair in service
            std::unique_lock lock(s->mu);
            s->pair = std::move(*fresh);
        });
    // Without a watcher the pair is simply not reloaded.
    if (watcher) store->watcher = std::move(*watcher);
    return KeyPairLoader([store]() -> Result<stdtls::CertificatePtr> {
        std::shared_lock lock(store->mu);
        return store->pair;
    });
}

Result<stdtls::CertPoolPtr> LoadCertificates(std::string_view certificate) {
    auto pool = std::make_shared<stdtls::CertPool>();
    if (pool->AppendCertsFromPEM(certificate)) return pool;
    const auto& p = constant::Path();
    const std::string path = p.Resolve(certificate);
    Error pathErr;
    if (!p.IsSafePath(path)) {
        pathErr = p.ErrNotSafePath(path);
    } else if (auto text = ReadFile(path); !text) {
        pathErr = text.Err();
    } else {
        // A file without certificates gives an empty set: the server then accepts no client.
        pool->AppendCertsFromPEM(*text);
        return pool;
    }
    return gofmt::Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                         gofmt::Sprintf("invalid certificate: %s", certificate), pathErr.Message());
}

Result<KeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
    EVP_PKEY* raw = GenerateKey(keyType);
    if (!raw) {
        ERR_clear_error();
        return errors::New("ca: key generation failed");
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    // The local clock, not the corrected one: the pair is for this machine's own peers.
    constexpr long kYear = 8760L * 3600;
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -kYear);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), kYear);
    X509_set_pubkey(x.get(), key.get());
    const EVP_MD* md = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), key.get(), md) <= 0) {
        ERR_clear_error();
        return errors::New("ca: certificate signing failed");
    }
    int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) {
        ERR_clear_error();
        return errors::New("ca: certificate encoding failed");
    }
    Bytes der(static_cast<size_t>(n));
    unsigned char* out = der.data();
    i2d_X509(x.get(), &out);
    auto pkcs8 =
        stdtls::MarshalPKCS8PrivateKey(stdtls::PrivateKey{std::shared_ptr<EVP_PKEY>(std::move(key))});
    if (!pkcs8) return pkcs8.Err();
    KeyPair kp;
    kp.CertificatePEM = PemBlock("CERTIFICATE", der);
    kp.PrivateKeyPEM = PemBlock("PRIVATE KEY", *pkcs8);
    kp.Fingerprint = CalculateFingerprint(der);
    return kp;
}

stdtls::ClientAuthType ClientAuthTypeOf(std::string_view type, std::string_view clientAuthCert) {
    using stdtls::ClientAuthType;
    if (type == "request") return ClientAuthType::RequestClientCert;
    if (type == "require-any") return ClientAuthType::RequireAnyClientCert;
    if (type == "verify-if-given") return ClientAuthType::VerifyClientCertIfGiven;
    if (type == "require-and-verify") return ClientAuthType::RequireAndVerifyClientCert;
    return clientAuthCert.empty() ? ClientAuthType::NoClientCert : ClientAuthType::RequireAndVerifyClientCert;
}

Result<std::shared_ptr<stdtls::Config>> NewServerTLSConfig(const ServerTLSOptions& o) {
    std::shared_ptr<stdtls::Config> config;
    if (!o.Certificate.empty() && !o.PrivateKey.empty()) {
        Result<KeyPairLoader> loader = NewTLSKeyPairLoader(o.Certificate, o.PrivateKey);
        if (!loader) return loader.Err();
        config = std::make_shared<stdtls::Config>();
        config->GetCertificate = [loader = *loader](const stdtls::ClientHelloInfo&) { return loader(); };
    }
    using stdtls::ClientAuthType;
    const ClientAuthType auth = ClientAuthTypeOf(o.ClientAuthType, o.ClientAuthCert);
    if (auth == ClientAuthType::NoClientCert) return config;
    if (!config) return errors::New("client-auth requires certificate");
    config->ClientAuth = auth;
    if (auth == ClientAuthType::VerifyClientCertIfGiven ||
        auth == ClientAuthType::RequireAndVerifyClientCert) {
        Result<stdtls::CertPoolPtr> pool = LoadCertificates(o.ClientAuthCert);
        if (!pool) return pool.Err();
        config->ClientCAs = *pool;
    }
    return config;
}

Result<std::string> PEMOf(const std::string& text) {
    if (text.find("-----BEGIN") != std::string::npos) return text;
    std::ifstream in(constant::Path().Resolve(text), std::ios::binary);
    if (!in) return gofmt::Errorf("open %s: no such file", text);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace core::ca
