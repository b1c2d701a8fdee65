#pragma once

// What the .cpp files of the package share: libcrypto handles, the pool's snapshot and the
// chain check.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/engine/common/stdtls/stdtls.h"

namespace core::stdtls {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

X509Ptr ParseDer(ByteView der);
// Whether the text is an IP address, bracketed or not (no SNI for those).
bool IsIPLiteral(std::string_view host);
Bytes ToDer(X509* x);
PrivateKeyPtr WrapKey(EVP_PKEY* pk);

// Certificates kept as read (DER) and indexed by subject, decoded the first time a verification
// looks for that subject: decoding the system's roots all at once costs a core's worth of a start.
struct LazyCerts {
    struct Cert {
        Bytes der;
        X509_NAME* subject = nullptr;
        mutable std::once_flag once;  // guards x's one decode
        mutable X509* x = nullptr;    // null when the DER does not parse
        Cert() = default;
        Cert(const Cert&) = delete;
        Cert& operator=(const Cert&) = delete;
        ~Cert();
        // The decoded certificate, shared by every store that holds it; null when malformed.
        X509* Decoded() const;
    };
    std::vector<std::unique_ptr<Cert>> certs;  // in the order read; fixed once shared
    // Where certs of a subject stand, by the subject's hash, in the order read: a look-up compares
    // only those.
    std::unordered_map<unsigned long, std::vector<size_t>> bySubject;
    void Add(std::unique_ptr<Cert> c);
};

struct CertPool::Snapshot {
    // Read-only once published, but for the lazy certificates a verification adds (under the
    // store's own lock); verification may run on many threads.
    X509_STORE* store = nullptr;
    std::shared_ptr<const LazyCerts> lazy;  // ahead of certs, as if added first
    std::vector<X509Ptr> certs;
    ~Snapshot() { X509_STORE_free(store); }
};

// A store holding lazy's certificates as the verifications ask for them, then certs; empty without
// either.
X509_STORE* NewStore(const std::shared_ptr<const LazyCerts>& lazy, const std::vector<X509Ptr>& certs);
// The certificates of the PEM file in the order read, each structurally checked but not decoded;
// a block that is no certificate ends the file, as it ends PEM_read_bio_X509's reading.
void ReadLazyCerts(BIO* bio, LazyCerts& out);
// The system roots as SystemCertPool reads them, afresh.
Result<CertPoolPtr> LoadSystemCertPool();

struct PoolAccess {
    static void Set(CertPool& pool, std::shared_ptr<const CertPool::Snapshot> snap);
};

// Verifies leaf with the intermediates against store. x509Code, when given, receives libcrypto's
// code of a failure.
Error VerifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509) * inter, std::string_view name,
                  SystemTime now, CertPool::Usage usage, std::vector<std::vector<Bytes>>* verifiedChains,
                  int* x509Code);

struct ClientSessionCache::Session {
    explicit Session(SSL_SESSION* s) : session(s) {}
    ~Session() { SSL_SESSION_free(session); }
    SSL_SESSION* session;
};

}  // namespace core::stdtls
