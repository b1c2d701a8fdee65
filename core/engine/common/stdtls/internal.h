#pragma once

// What the .cpp files of the package share: libcrypto handles, the pool's snapshot and the
// chain check.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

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

struct CertPool::Snapshot {
    X509_STORE* store = nullptr;  // read-only once published; verification may run on many threads
    std::vector<X509Ptr> certs;
    ~Snapshot() { X509_STORE_free(store); }
};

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
