// The client certificate made around the enrolled key, and the pinning of the server's key.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/masque/masque.h"

namespace core::masque {

namespace {

std::string lastOpenSSLError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "invalid key";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

std::shared_ptr<evp_pkey_st> own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

std::string pemOf(const char* type, const std::vector<uint8_t>& der) {
    std::string b64 = base64::Encode(base64::Encoding::kStd,
                                     std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    std::string out = std::string("-----BEGIN ") + type + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += std::string("-----END ") + type + "-----\n";
    return out;
}

}  // namespace

Result<ECKey> ParsePrivateKey(std::string_view text) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, text);
    if (d.err) return gofmt::Errorf("failed to decode private key: %v", d.err);
    const auto* p = reinterpret_cast<const unsigned char*>(d.bytes.data());
    // SEC 1 form: an EC key alone.
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(d.bytes.size()));
    if (!k) return gofmt::Errorf("failed to parse private key: %s", lastOpenSSLError());
    return ECKey{own(k)};
}

Result<ECKey> ParsePublicKey(std::string_view text) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, text);
    if (d.err) return gofmt::Errorf("failed to decode public key: %v", d.err);
    const auto* p = reinterpret_cast<const unsigned char*>(d.bytes.data());
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(d.bytes.size()));
    if (!k) return gofmt::Errorf("failed to parse public key: %s", lastOpenSSLError());
    ECKey key{own(k)};
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return errors::New("failed to assert public key as ECDSA");
    return key;
}

Result<std::vector<std::vector<uint8_t>>> GenerateCert(const ECKey& privateKey) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), privateKey.key.get());
    // The hash that matches the curve's size.
    const int bits = EVP_PKEY_get_bits(privateKey.key.get());
    const EVP_MD* md = bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
    if (X509_sign(x.get(), privateKey.key.get(), md) <= 0) return errors::New(lastOpenSSLError());
    const int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) return errors::New(lastOpenSSLError());
    std::vector<uint8_t> der(static_cast<size_t>(n));
    unsigned char* out = der.data();
    i2d_X509(x.get(), &out);
    return std::vector<std::vector<uint8_t>>{std::move(der)};
}

Error VerifyPinned(const ECKey& pinned, const std::vector<std::vector<uint8_t>>& chain) {
    std::vector<Error> errs;
    for (const std::vector<uint8_t>& der : chain) {
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(der.size())), X509_free);
        EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
        if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
            errs.push_back(errors::New("x509: cannot verify signature: algorithm unimplemented"));
        } else if (EVP_PKEY_eq(key, pinned.key.get()) != 1) {
            errs.push_back(
                errors::New("x509: no valid chains built: remote endpoint has a different public key than "
                            "what we trust"));
        }
    }
    ERR_clear_error();
    if (chain.empty()) errs.push_back(errors::New("x509: no valid chains built: no certificate"));
    return errors::Join(std::move(errs));
}

Result<quic::TlsConfig> PrepareTlsConfig(const ECKey& privateKey, const ECKey& peerPublicKey, std::string sni,
                                         bool insecure) {
    Result<std::vector<std::vector<uint8_t>>> cert = GenerateCert(privateKey);
    if (!cert) return gofmt::Errorf("failed to generate cert: %v", cert.Err());
    quic::TlsConfig tls;
    tls.serverName = std::move(sni);
    tls.alpn = {"h3"};
    tls.insecureSkipVerify = true;
    tls.certificatePem = pemOf("CERTIFICATE", (*cert)[0]);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, privateKey.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    tls.privateKeyPem.assign(data, size_t(len));
    BIO_free(bio);
    if (!insecure) {
        tls.verifyPeer = [pinned = peerPublicKey](const std::vector<std::vector<uint8_t>>& chain) {
            return VerifyPinned(pinned, chain);
        };
    }
    return tls;
}

}  // namespace core::masque
