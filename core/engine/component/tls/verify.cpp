// Certificates and signatures on libcrypto: chain checks through the standard stack's root pools,
// handshake signatures, server keys, and the decompression of compressed certificates.

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/engine/common/stdtls/internal.h"
#include "core/engine/component/tls/ech_internal.h"
#include "core/engine/component/tls/handshake_internal.h"

namespace core::tls {

namespace {

using stdtls::ParseDer;
using stdtls::X509Ptr;

// A root set of the standard stack: both stacks check chains the same way.
class PoolVerifier final : public CertVerifier {
  public:
    explicit PoolVerifier(stdtls::CertPoolPtr pool) : pool_(std::move(pool)) {}
    Error Verify(const std::vector<Bytes>& chain, const std::string& name, SystemTime now,
                 std::vector<std::vector<Bytes>>* verifiedChains) const override {
        return pool_->Verify(chain, name, now, stdtls::CertPool::Usage::kServerAuth, verifiedChains);
    }
    // The same check with the leaf already parsed (chain[0] is its DER).
    Error VerifyParsedLeaf(X509* leaf, const std::vector<Bytes>& chain, const std::string& name,
                           SystemTime now, std::vector<std::vector<Bytes>>* verifiedChains) const {
        stdtls::X509Stack inter(sk_X509_new_null());
        std::vector<X509Ptr> keep;
        for (size_t i = 1; i < chain.size(); ++i) {
            X509Ptr c = ParseDer(chain[i]);
            if (!c)
                return errors::New(
                    "tls: failed to parse certificate from server: x509: malformed certificate");
            sk_X509_push(inter.get(), c.get());
            keep.push_back(std::move(c));
        }
        return stdtls::VerifyChain(pool_->Current()->store, leaf, inter.get(), name, now,
                                   stdtls::CertPool::Usage::kServerAuth, verifiedChains, nullptr);
    }

  private:
    stdtls::CertPoolPtr pool_;
};

const EVP_MD* SchemeMd(uint16_t scheme) {
    switch (scheme & 0xFF00) {
        case 0x0200:
            return EVP_sha1();
        case 0x0400:
            return EVP_sha256();
        case 0x0500:
            return EVP_sha384();
        case 0x0600:
            return EVP_sha512();
    }
    switch (scheme) {
        case 0x0804:
        case 0x0809:
            return EVP_sha256();
        case 0x0805:
        case 0x080A:
            return EVP_sha384();
        case 0x0806:
        case 0x080B:
            return EVP_sha512();
    }
    return nullptr;
}

bool IsPss(uint16_t s) { return (s >= 0x0804 && s <= 0x0806) || (s >= 0x0809 && s <= 0x080B); }

// Checks that the key fits the scheme, then sets the context up for it.
bool SetupScheme(EVP_MD_CTX* md, EVP_PKEY* pk, uint16_t scheme, bool tls13, bool sign) {
    const int type = EVP_PKEY_get_base_id(pk);
    const bool ed = scheme == 0x0807;
    const bool ecdsa = (scheme & 0xFF) == 0x03;
    const bool pkcs1 = (scheme & 0xFF) == 0x01;
    if (ed                         ? type != EVP_PKEY_ED25519
        : ecdsa                    ? type != EVP_PKEY_EC
        : (IsPss(scheme) || pkcs1) ? (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS)
                                   : true)
        return false;
    if (tls13 && (pkcs1 || scheme == 0x0203)) return false;
    if (tls13 && ecdsa) {
        // TLS 1.3 ties the ECDSA curve to the hash.
        char group[32] = {};
        size_t len = 0;
        EVP_PKEY_get_utf8_string_param(pk, "group", group, sizeof group, &len);
        std::string_view g(group);
        if ((scheme == 0x0403 && g != "prime256v1") || (scheme == 0x0503 && g != "secp384r1") ||
            (scheme == 0x0603 && g != "secp521r1"))
            return false;
    }
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* mdType = ed ? nullptr : SchemeMd(scheme);
    if (!ed && !mdType) return false;
    int ok = sign ? EVP_DigestSignInit(md, &pctx, mdType, nullptr, pk)
                  : EVP_DigestVerifyInit(md, &pctx, mdType, nullptr, pk);
    if (ok != 1) return false;
    if (IsPss(scheme)) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
            return false;
    }
    return true;
}

const Error ErrBadSignature = errors::Sentinel("crypto: signature verification failed");

}  // namespace

bool IsIPLiteral(const std::string& host) {
    unsigned char buf[16];
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::mutex testRootsMu;  // guards testRoots
CertVerifierPtr testRoots;

void SetSystemRootsForTesting(CertVerifierPtr roots) {
    std::lock_guard lock(testRootsMu);
    testRoots = std::move(roots);
}

CertVerifierPtr FromCertPool(stdtls::CertPoolPtr pool) {
    return pool ? std::make_shared<PoolVerifier>(std::move(pool)) : nullptr;
}

CertVerifierPtr SystemRoots() {
    {
        std::lock_guard lock(testRootsMu);
        if (testRoots) return testRoots;
    }
    static const CertVerifierPtr roots = [] {
        auto pool = stdtls::SystemCertPool();
        // Without a readable store nothing verifies, as with an empty one.
        return FromCertPool(pool ? *pool : std::make_shared<stdtls::CertPool>());
    }();
    return roots;
}

Result<CertVerifierPtr> NewRootsFromPEM(std::string_view pem) {
    auto pool = std::make_shared<stdtls::CertPool>();
    if (!pool->AppendCertsFromPEM(pem)) return errors::New("tls: no certificates in PEM text");
    return FromCertPool(std::move(pool));
}

std::shared_ptr<const PrivateKey> GenerateEd25519Key() {
    auto key = std::make_shared<PrivateKey>();
    key->key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    key->type = EVP_PKEY_ED25519;
    return key;
}

Bytes Ed25519PublicKey(const PrivateKey& key) {
    Bytes out(32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key.key.get(), out.data(), &len);
    return out;
}

// Parsing a certificate is most of what a handshake costs the client (libcrypto decodes the key
// through its provider machinery), so the leaf is parsed once per handshake.
static X509* PeerLeaf(Conn::Impl& s) {
    if (!s.peerLeaf && !s.state.PeerCertificates.empty()) {
        X509Ptr leaf = ParseDer(s.state.PeerCertificates[0]);
        if (leaf) s.peerLeaf.reset(leaf.release(), X509_free);
    }
    return s.peerLeaf.get();
}

Error VerifySignature(Conn::Impl& s, uint16_t scheme, ByteView message, ByteView signature, bool tls13) {
    X509* leaf = PeerLeaf(s);
    if (!leaf)
        return errors::New("tls: failed to parse certificate from server: x509: malformed certificate");
    EVP_PKEY* pk = X509_get0_pubkey(leaf);
    if (!pk) return errors::New("tls: unsupported certificate key");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = SetupScheme(md, pk, scheme, tls13, false) &&
              EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok ? Error() : ErrBadSignature;
}

uint16_t PickScheme(const PrivateKey& key, const std::vector<uint16_t>& offered) {
    std::vector<uint16_t> mine;
    switch (key.type) {
        case EVP_PKEY_ED25519:
            mine = {0x0807};
            break;
        case EVP_PKEY_EC:
            mine = {0x0403, 0x0503, 0x0603};
            break;
        case EVP_PKEY_RSA:
            mine = {0x0804, 0x0805, 0x0806};
            break;
        case EVP_PKEY_RSA_PSS:
            mine = {0x0809, 0x080A, 0x080B};
            break;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint16_t found = 0;
    for (uint16_t s : mine) {
        if (std::find(offered.begin(), offered.end(), s) == offered.end()) continue;
        if (SetupScheme(md, key.key.get(), s, true, true)) {
            found = s;
            break;
        }
        EVP_MD_CTX_reset(md);
    }
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return found;
}

Bytes CertificateVerifyContent(bool server, ByteView transcriptHash) {
    const std::string_view ctx =
        server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
    Bytes content(64 + ctx.size() + 1 + transcriptHash.size(), 0x20);
    auto at = std::copy(ctx.begin(), ctx.end(), content.begin() + 64);
    *at++ = 0;
    std::copy(transcriptHash.begin(), transcriptHash.end(), at);
    return content;
}

Bytes CertificateMsg13(ByteView context, const std::vector<Bytes>& chain) {
    Bytes body;
    wire::Writer w(body);
    w.Vec8(context);
    auto list = w.Open(3);
    for (const Bytes& der : chain) {
        w.Vec24(der);
        w.U16(0);
    }
    w.Close(list);
    return HandshakeMsg(kTypeCertificate, body);
}

Result<Bytes> CertificateVerifyMsg13(const PrivateKey& key, uint16_t scheme, bool server,
                                     ByteView transcriptHash) {
    auto sig = Sign(key, scheme, CertificateVerifyContent(server, transcriptHash));
    if (!sig) return sig.Err();
    Bytes body;
    wire::Writer w(body);
    w.U16(scheme);
    w.Vec16(*sig);
    return HandshakeMsg(kTypeCertificateVerify, body);
}

Result<Bytes> Sign(const PrivateKey& key, uint16_t scheme, ByteView message) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes sig;
    bool ok = SetupScheme(md, key.key.get(), scheme, true, true) &&
              EVP_DigestSign(md, nullptr, &len, message.data(), message.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(md, sig.data(), &len, message.data(), message.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    if (!ok) return errors::New("tls: failed to sign handshake");
    return sig;
}

Result<Bytes> DecompressCertificate(uint16_t algorithm, ByteView data, size_t uncompressedLength) {
    static const Error kBad = errors::New("tls: failed to decompress certificate");
    // A bound on what a peer can make us allocate.
    if (uncompressedLength == 0 || uncompressedLength > kMaxHandshakeMessage) return kBad;
    Bytes out(uncompressedLength);
    size_t got = 0;
    switch (algorithm) {
        case CertCompressionZlib: {
            uLongf n = static_cast<uLongf>(out.size());
            if (uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) != Z_OK) return kBad;
            got = n;
            break;
        }
        case CertCompressionBrotli: {
            size_t n = out.size();
            if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) !=
                BROTLI_DECODER_RESULT_SUCCESS)
                return kBad;
            got = n;
            break;
        }
        case CertCompressionZstd: {
            size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
            if (ZSTD_isError(n)) return kBad;
            got = n;
            break;
        }
        default:
            return kBad;
    }
    if (got != uncompressedLength) return kBad;
    return out;
}

Error VerifyServerCertificate(Conn::Impl& s, bool publicName) {
    const std::vector<Bytes>& certs = s.state.PeerCertificates;
    if (s.conn) s.state.LocalAddr = s.conn->LocalAddr();
    // The server proved the shared secret in its hello; its certificate is a throwaway one.
    if (s.state.JLS == JLSStatus::Authenticated) return Error();
    if (!s.config.InsecureSkipVerify) {
        const std::string& name = publicName ? s.ech->publicName : s.config.ServerName;
        CertVerifierPtr v = s.config.RootCAs ? s.config.RootCAs : SystemRoots();
        const auto* pool = dynamic_cast<const PoolVerifier*>(v.get());
        X509* leaf = pool ? PeerLeaf(s) : nullptr;
        if (Error err = leaf ? pool->VerifyParsedLeaf(leaf, certs, name, s.Now(), &s.state.VerifiedChains)
                             : v->Verify(certs, name, s.Now(), &s.state.VerifiedChains))
            return errors::Wrap("tls: failed to verify certificate: " + err.Message(), err);
    }
    if (s.config.VerifyPeerCertificate) {
        if (Error err = s.config.VerifyPeerCertificate(certs)) return err;
    }
    if (s.config.VerifyConnection) {
        ConnectionState st = s.state;
        if (Error err = s.config.VerifyConnection(st)) return err;
    }
    return Error();
}

}  // namespace core::tls
