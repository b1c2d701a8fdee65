// Certificates and keys on libcrypto: PEM and DER parsing, key pairs, root pools and chain checks,
// the core's clock and the alert texts.

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/stdtls/internal.h"

namespace core::stdtls {

namespace {

std::mutex clockMu;  // guards clockFn
ClockFunc clockFn;

// Joins the DNS names of the subject alternative name extension for error texts, such as
// "a.example, b.example". Other kinds of entry are skipped, so a certificate that lists only IP
// addresses gives an empty string, as does one without the extension.
std::string NamesOf(X509* x) {
    std::string out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_DNS) continue;
        if (!out.empty()) out += ", ";
        out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                   ASN1_STRING_length(n->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::mutex systemMu;  // guards testPool
CertPoolPtr testPool;

}  // namespace

bool IsIPLiteral(std::string_view host) {
    unsigned char buf[16];
    std::string h(host);
    // Takes the brackets off a URL-style address, so "[::1]" is tested as "::1". The string copy
    // also gives inet_pton the terminating zero that a string_view does not promise.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

SystemTime Now() {
    std::lock_guard lock(clockMu);
    // The clock runs with clockMu held, so a clock function must not call Now or SetClock: the
    // mutex is not recursive and the thread would block itself.
    return clockFn ? clockFn() : std::chrono::system_clock::now();
}

void SetClock(ClockFunc clock) {
    std::lock_guard lock(clockMu);
    // An empty function brings back the system clock.
    clockFn = std::move(clock);
}

X509Ptr ParseDer(ByteView der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it read. Bytes left over mean the input is not exactly one
    // certificate, and it is refused.
    if (x && p != der.data() + der.size()) {
        X509_free(x);
        x = nullptr;
    }
    // OpenSSL keeps errors in a queue per thread. It is emptied here, and after the other parses
    // below, so that a later call on this thread does not take an old entry for its own.
    ERR_clear_error();
    return X509Ptr(x, X509_free);
}

Bytes ToDer(X509* x) {
    // The first call only measures and the second writes. i2d_X509 advances the pointer it is
    // given, which is why it gets the copy p. A failed encoding gives empty bytes.
    int n = i2d_X509(x, nullptr);
    Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) i2d_X509(x, &p);
    return out;
}

bool IsCertificateDER(ByteView der) { return ParseDer(der) != nullptr; }

std::vector<Bytes> ParseCertificatesPEM(std::string_view pem) {
    std::vector<Bytes> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The reader returns null both at the end of the text and at a block it can't parse, so a bad
    // block ends the list and the certificates before it are kept.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        out.push_back(ToDer(x));
        X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
    return out;
}

// Takes ownership of pk: the shared pointer frees it with the last user of the key.
PrivateKeyPtr WrapKey(EVP_PKEY* pk) {
    auto key = std::make_shared<PrivateKey>();
    key->key = std::shared_ptr<EVP_PKEY>(pk, EVP_PKEY_free);
    key->type = EVP_PKEY_get_base_id(pk);
    if (key->type == EVP_PKEY_EC) {
        char group[64] = {};
        size_t len = 0;
        // The group is reported by its short name, such as "prime256v1", and is turned into the
        // numeric identifier. curveNid is set for EC keys only.
        if (EVP_PKEY_get_utf8_string_param(pk, "group", group, sizeof group, &len) == 1)
            key->curveNid = OBJ_sn2nid(group);
    }
    return key;
}

Result<PrivateKeyPtr> ParsePrivateKeyPEM(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!pk) return errors::New("tls: failed to find any PEM data in key input");
    return WrapKey(pk);
}

Result<Bytes> MarshalPKCS8PrivateKey(const PrivateKey& key) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.key.get());
    if (!p8) {
        ERR_clear_error();
        return errors::New("x509: unknown key type while marshaling PKCS#8");
    }
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// The leaf must be the first certificate in certPem, because the private key is compared with
// Chain[0] alone. The order of the rest is not checked here.
Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
    Certificate out;
    out.Chain = ParseCertificatesPEM(certPem);
    if (out.Chain.empty()) return errors::New("tls: failed to find any PEM data in certificate input");
    auto key = ParsePrivateKeyPEM(keyPem);
    if (!key) return key.Err();
    X509Ptr leaf = ParseDer(out.Chain[0]);
    if (!leaf) return errors::New("tls: failed to parse certificate: x509: malformed certificate");
    if (X509_check_private_key(leaf.get(), (*key)->key.get()) != 1) {
        ERR_clear_error();
        return errors::New("tls: private key does not match public key");
    }
    out.Key = std::move(*key);
    return out;
}

// Pools.

CertPool::CertPool() {
    // A new pool begins with an empty store, so a verification against it has a store to look in
    // and fails for want of a root.
    auto s = std::make_shared<Snapshot>();
    s->store = X509_STORE_new();
    snap_ = std::move(s);
}
CertPool::~CertPool() = default;

std::shared_ptr<const CertPool::Snapshot> CertPool::Current() const {
    std::lock_guard lock(mu_);
    // The shared pointer is copied before the lock is released, so the caller's snapshot stays
    // alive even when the pool moves on to another one.
    return SnapLocked();
}

namespace {

// A new snapshot with the certificates of `from` and `extra`.
std::shared_ptr<const CertPool::Snapshot> Enlarged(const CertPool::Snapshot& from,
                                                   std::vector<X509Ptr> extra) {
    // Builds a separate snapshot instead of changing the old one, which running verifications may
    // still use. Decoded certificates are shared by raising their reference count, the lazy set is
    // shared whole, and only the store is built anew.
    auto s = std::make_shared<CertPool::Snapshot>();
    s->lazy = from.lazy;
    for (const auto& c : from.certs) {
        X509_up_ref(c.get());
        s->certs.emplace_back(c.get(), X509_free);
    }
    for (auto& c : extra) s->certs.push_back(std::move(c));
    s->store = NewStore(s->lazy, s->certs);
    return s;
}

// One DER element at p: its tag and contents; false when it runs past end or its length is not
// definite.
bool NextElement(const uint8_t*& p, const uint8_t* end, uint8_t& tag, const uint8_t*& body, size_t& len) {
    if (end - p < 2) return false;
    tag = p[0];
    size_t n = p[1];
    const uint8_t* q = p + 2;
    // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01
    // 0A there are 2 of them, giving 0x010A, or 266 bytes of contents. A count of 0 is the
    // indefinite form; more than 4 is refused, which keeps n within 32 bits.
    if (n & 0x80) {
        const size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - q) < bytes) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *q++;
    }
    if (static_cast<size_t>(end - q) < n) return false;
    body = q;
    len = n;
    // Moves past the whole element only on success; on failure p stays where it was.
    p = q + n;
    return true;
}

// The subject of a DER certificate, decoded alone (its public key is what costs), once the
// elements around it are where a certificate has them; null when they are not.
X509_NAME* SubjectOf(ByteView der) {
    const uint8_t* p = der.data();
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    size_t len = 0;
    if (!NextElement(p, der.data() + der.size(), tag, body, len) || tag != 0x30) return nullptr;
    const uint8_t* cert = body;
    const uint8_t* certEnd = body + len;
    if (!NextElement(cert, certEnd, tag, body, len) || tag != 0x30) return nullptr;
    const uint8_t* tbs = body;
    const uint8_t* tbsEnd = body + len;
    // [0] version (optional), serial number, signature algorithm, issuer, validity.
    if (!NextElement(tbs, tbsEnd, tag, body, len)) return nullptr;
    // When the optional version is present, one more element is read, so that tag describes the
    // serial number in both cases.
    if (tag == 0xa0 && !NextElement(tbs, tbsEnd, tag, body, len)) return nullptr;
    if (tag != 0x02) return nullptr;
    for (int i = 0; i < 3; ++i) {
        if (!NextElement(tbs, tbsEnd, tag, body, len) || tag != 0x30) return nullptr;
    }
    // Remembers the start of the element, header included, because d2i_X509_NAME needs the header
    // and NextElement reports only the contents.
    const uint8_t* subject = tbs;
    if (!NextElement(tbs, tbsEnd, tag, body, len) || tag != 0x30) return nullptr;
    const uint8_t* subjectEnd = tbs;
    // The public key, then the optional unique identifiers and extensions.
    if (!NextElement(tbs, tbsEnd, tag, body, len) || tag != 0x30) return nullptr;
    while (tbs != tbsEnd) {
        if (!NextElement(tbs, tbsEnd, tag, body, len) || (tag != 0x81 && tag != 0x82 && tag != 0xa3)) {
            return nullptr;
        }
    }
    if (!NextElement(cert, certEnd, tag, body, len) || tag != 0x30) return nullptr;
    // The signature must end exactly where the certificate does; anything after it inside the
    // outer sequence makes the result null.
    if (!NextElement(cert, certEnd, tag, body, len) || tag != 0x03 || cert != certEnd) return nullptr;
    const unsigned char* q = subject;
    X509_NAME* name = d2i_X509_NAME(nullptr, &q, static_cast<long>(subjectEnd - subject));
    if (name && q != subjectEnd) {
        X509_NAME_free(name);
        name = nullptr;
    }
    return name;
}

unsigned long SubjectHash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    // A name that can't be hashed goes under 0. That costs only speed, since AddLazy compares the
    // full names within a bucket.
    return ok ? h : 0;
}

int LazyIndex() {
    // The index is reserved once per process and shared by all stores; the static makes the first
    // use from several threads reserve just one.
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Puts the lazy certificates of that subject into the store in the order read (a duplicate is
// refused, harmlessly): the store then orders them among its own as if they had come first.
void AddLazy(X509_STORE* store, const LazyCerts& lazy, const X509_NAME* subject) {
    auto it = lazy.bySubject.find(SubjectHash(subject));
    if (it == lazy.bySubject.end()) return;
    for (size_t i : it->second) {
        const auto& c = lazy.certs[i];
        // Different subjects can share a hash, so the names decide. Only the certificates that
        // match are decoded and added.
        if (X509_NAME_cmp(c->subject, subject) != 0) continue;
        if (X509* x = c->Decoded()) X509_STORE_add_cert(store, x);
    }
    ERR_clear_error();
}

const LazyCerts* LazyOf(X509_STORE* store) {
    return store ? static_cast<const LazyCerts*>(X509_STORE_get_ex_data(store, LazyIndex())) : nullptr;
}

// The chain check looks in the trusted store only through these two: a subject's lazy
// certificates are in the store before the default look-up runs.
int LazyGetIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    // An issuer is a certificate whose subject equals the issuer name of x, so that is the name to
    // bring in.
    if (const LazyCerts* lazy = LazyOf(store)) AddLazy(store, *lazy, X509_get_issuer_name(x));
    return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

STACK_OF(X509) * LazyLookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    if (const LazyCerts* lazy = LazyOf(store)) AddLazy(store, *lazy, name);
    return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

// Stores base without calling it. The first use that needs the whole set, such as Verify, Len or
// Clone, calls it through Current.
std::shared_ptr<CertPool> CertPool::Deferred(std::function<std::shared_ptr<CertPool>()> base) {
    auto pool = std::make_shared<CertPool>();
    pool->base_ = std::move(base);
    return pool;
}

bool CertPool::Resolved() const {
    std::lock_guard lock(mu_);
    // Only looks and never triggers the load. A pool made without a base counts as resolved from
    // the start.
    return !base_;
}

const std::shared_ptr<const CertPool::Snapshot>& CertPool::SnapLocked() const {
    if (!base_) return snap_;
    // Asked under the lock: a verification that comes meanwhile waits for the whole set.
    auto base = std::exchange(base_, nullptr)();
    // base_ was already cleared by the exchange, so a base that gives no pool is not asked again
    // and the pool goes on with its own certificates.
    if (!base) return snap_;
    // Certificates added while the base was pending are kept: with 3 roots in the base and 1 added
    // here, the merged snapshot holds 4. The current snapshot is const and may be in use
    // elsewhere, so they are shared by reference count and not moved.
    std::vector<X509Ptr> added;
    for (const auto& c : snap_->certs) {
        X509_up_ref(c.get());
        added.emplace_back(c.get(), X509_free);
    }
    snap_ = Enlarged(*base->Current(), std::move(added));
    return snap_;
}

std::shared_ptr<CertPool> CertPool::Clone() const {
    auto c = std::make_shared<CertPool>();
    // Going through Current resolves a deferred base first, so the copy holds the full set. It
    // gets a store of its own, and later additions to either pool do not show in the other.
    PoolAccess::Set(*c, Enlarged(*Current(), {}));
    return c;
}

void PoolAccess::Set(CertPool& pool, std::shared_ptr<const CertPool::Snapshot> snap) {
    std::lock_guard lock(pool.mu_);
    // A snapshot set from outside replaces a pending base; otherwise the next use would load the
    // base and merge it in.
    pool.base_ = nullptr;
    pool.snap_ = std::move(snap);
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
    std::vector<X509Ptr> extra;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extra.emplace_back(x, X509_free);
    BIO_free(bio);
    ERR_clear_error();
    // One readable certificate is enough for success. With none, the pool is left as it was.
    if (extra.empty()) return false;
    std::lock_guard lock(mu_);
    // Works on snap_ directly and not through SnapLocked, so adding to a deferred pool does not
    // force the load; the base is merged in on first use.
    snap_ = Enlarged(*snap_, std::move(extra));
    return true;
}

bool CertPool::AddCert(ByteView der) {
    X509Ptr x = ParseDer(der);
    if (!x) return false;
    std::vector<X509Ptr> extra;
    extra.push_back(std::move(x));
    std::lock_guard lock(mu_);
    snap_ = Enlarged(*snap_, std::move(extra));
    return true;
}

size_t CertPool::Len() const {
    auto snap = Current();
    // Counts entries, not distinct roots: a duplicate counts again, and a lazy certificate counts
    // whether or not it has been decoded. Asking for the length resolves a deferred base.
    return (snap->lazy ? snap->lazy->certs.size() : 0) + snap->certs.size();
}

LazyCerts::Cert::~Cert() {
    X509_free(x);
    X509_NAME_free(subject);
}

void LazyCerts::Add(std::unique_ptr<Cert> c) {
    // Records the index before the push, when the current size is the position the certificate is
    // about to take: the first gets 0, the second 1.
    bySubject[SubjectHash(c->subject)].push_back(certs.size());
    certs.push_back(std::move(c));
}

X509* LazyCerts::Cert::Decoded() const {
    // Several verifications may reach the same certificate at once; call_once lets one decode it
    // while the others wait. A failed decoding leaves x null and is not tried again.
    std::call_once(once, [this] {
        const unsigned char* p = der.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ERR_clear_error();
    });
    return x;
}

X509_STORE* NewStore(const std::shared_ptr<const LazyCerts>& lazy, const std::vector<X509Ptr>& certs) {
    X509_STORE* store = X509_STORE_new();
    if (lazy && !lazy->certs.empty()) {
        // The store holds a bare pointer to the lazy set, so whoever keeps the store must keep the
        // set alive too; a snapshot holds both.
        X509_STORE_set_ex_data(store, LazyIndex(), const_cast<LazyCerts*>(lazy.get()));
        X509_STORE_set_get_issuer(store, LazyGetIssuer);
        X509_STORE_set_lookup_certs(store, LazyLookupCerts);
    }
    for (const auto& c : certs) {
        // Lazy certificates with the same subject go in first, to keep the order in which the lazy
        // set comes before the certificates added later.
        if (lazy) AddLazy(store, *lazy, X509_get_subject_name(c.get()));
        X509_STORE_add_cert(store, c.get());  // a duplicate is refused, harmlessly
    }
    ERR_clear_error();
    return store;
}

void ReadLazyCerts(BIO* bio, LazyCerts& out) {
    for (;;) {
        unsigned char* data = nullptr;
        long len = 0;
        // The blocks PEM_read_bio_X509 takes, read as it reads them.
        if (PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509, bio, nullptr, nullptr) != 1) break;
        auto c = std::make_unique<LazyCerts::Cert>();
        c->der.assign(data, data + len);
        OPENSSL_free(data);
        c->subject = SubjectOf(c->der);
        // A block whose subject can't be found ends the reading of this file. Certificates already
        // taken from it stay in out.
        if (!c->subject) break;
        out.Add(std::move(c));
    }
    ERR_clear_error();
}

Error VerifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509) * inter, std::string_view name,
                  SystemTime now, CertPool::Usage usage, std::vector<std::vector<Bytes>>* verifiedChains,
                  int* x509Code) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, inter);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // The validity dates are checked against the time passed in and not the library's own clock,
    // so a clock set through SetClock can take effect.
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    X509_VERIFY_PARAM_set_purpose(
        param, usage == CertPool::Usage::kServerAuth ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    std::string host(name);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // With an empty name no name check is set up, and only the chain, the dates and the purpose
    // are verified.
    if (!host.empty()) {
        // An address has to match an IP entry of the certificate and a host name a DNS entry, so
        // the two go to different parameters.
        if (IsIPLiteral(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            // A wildcard has to be the whole first label: "*.example.com" can match,
            // "f*.example.com" can't.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
    }
    int ok = X509_verify_cert(ctx);
    int code = X509_STORE_CTX_get_error(ctx);
    Error err;
    if (ok != 1) {
        // Written only on failure, so the caller's value is left alone when the chain verifies.
        if (x509Code) *x509Code = code;
        switch (code) {
            // These codes all mean that the chain did not lead to a root in the store, and they
            // share one text.
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
                err = errors::New("x509: certificate signed by unknown authority");
                break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH: {
                std::string names = NamesOf(leaf);
                err = errors::New(names.empty()
                                      ? "x509: certificate is not valid for any names, but wanted to match " +
                                            host
                                      : "x509: certificate is valid for " + names + ", not " + host);
                break;
            }
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                err = errors::New("x509: certificate has expired or is not yet valid");
                break;
            case X509_V_ERR_INVALID_PURPOSE:
                err = errors::New("x509: certificate specifies an incompatible key usage");
                break;
            default:
                err = errors::New(std::string("x509: ") + X509_verify_cert_error_string(code));
        }
    } else if (verifiedChains) {
        // The chain still belongs to ctx, so it is copied out as DER, leaf first, before ctx is
        // freed below.
        STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx);
        std::vector<Bytes> c;
        for (int i = 0; i < sk_X509_num(got); ++i) c.push_back(ToDer(sk_X509_value(got, i)));
        verifiedChains->push_back(std::move(c));
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return err;
}

Error CertPool::Verify(const std::vector<Bytes>& chain, std::string_view name, SystemTime now, Usage usage,
                       std::vector<std::vector<Bytes>>* verifiedChains) const {
    if (chain.empty()) return errors::New("tls: no peer certificates");
    static const Error kMalformed =
        errors::Sentinel("tls: failed to parse certificate from server: x509: malformed certificate");
    X509Ptr leaf = ParseDer(chain[0]);
    if (!leaf) return kMalformed;
    X509Stack inter(sk_X509_new_null());
    std::vector<X509Ptr> keep;
    for (size_t i = 1; i < chain.size(); ++i) {
        X509Ptr c = ParseDer(chain[i]);
        // One certificate that doesn't parse fails the whole check, even if the chain could have
        // been built without it.
        if (!c) return kMalformed;
        sk_X509_push(inter.get(), c.get());
        // sk_X509_push takes no reference, so keep holds the intermediates until VerifyChain is
        // done with them.
        keep.push_back(std::move(c));
    }
    // The local copy keeps the store alive through the check while another thread may give the
    // pool a new snapshot.
    auto snap = Current();
    return VerifyChain(snap->store, leaf.get(), inter.get(), name, now, usage, verifiedChains, nullptr);
}

Result<CertPoolPtr> SystemCertPool() {
    {
        // The lock covers only the look at testPool and is released before the load, which reads
        // files.
        std::lock_guard lock(systemMu);
        if (testPool) return testPool;
    }
    // Read once: every handshake against the system's roots shares this pool, and no lookup goes to
    // the disk during a handshake.
    static const Result<CertPoolPtr> system = LoadSystemCertPool();
    // A failure is remembered like a pool: later calls return the same error without reading the
    // disk again.
    return system;
}

Result<CertPoolPtr> LoadSystemCertPool() {
    auto lazy = std::make_shared<LazyCerts>();
    auto loadFile = [&](const std::string& path) {
        BIO* bio = BIO_new_file(path.c_str(), "r");
        if (!bio) return;
        ReadLazyCerts(bio, *lazy);
        BIO_free(bio);
    };
    const char* file = std::getenv(X509_get_default_cert_file_env());
    // A file named in the environment replaces the default one; an empty variable counts as unset.
    // Directories from the environment are read in addition to the file.
    loadFile(file && *file ? file : X509_get_default_cert_file());
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::string dirList = dirs && *dirs ? dirs : "";
    // The default directory holds the same roots as the default file under hashed names: read
    // it only when the file gave none.
    if (dirList.empty() && lazy->certs.empty()) dirList = X509_get_default_cert_dir();
    // Splits at colons. For "a:b" start goes 0, 2, 4 and the loop ends past the size of 3. An
    // empty list makes one pass with an empty name, which is skipped.
    for (size_t start = 0; start <= dirList.size();) {
        size_t end = dirList.find(':', start);
        if (end == std::string::npos) end = dirList.size();
        std::string dir = dirList.substr(start, end - start);
        std::error_code ec;
        if (!dir.empty()) {
            // With ec given, a directory that can't be opened yields no entries instead of
            // throwing, and the remaining ones are still read.
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                if (entry.is_regular_file(ec)) loadFile(entry.path().string());
            }
        }
        start = end + 1;
    }
    ERR_clear_error();
    if (lazy->certs.empty()) return errors::New("x509: failed to load system roots and no roots provided");
    auto snap = std::make_shared<CertPool::Snapshot>();
    // The set is complete before it moves into the snapshot; from then on it is shared as const,
    // and lookups read its index without a lock.
    snap->lazy = std::move(lazy);
    snap->store = NewStore(snap->lazy, {});
    auto pool = std::make_shared<CertPool>();
    PoolAccess::Set(*pool, std::move(snap));
    return pool;
}

void PreloadSystemCertPool() {
    // Runs the load on the blocking pool, so the caller does not wait for the disk. The result can
    // be dropped because SystemCertPool keeps it; a handshake that asks meanwhile waits for the
    // same load.
    boost::asio::post(runtime::BlockingPool(), [] { (void)SystemCertPool(); });
}

void SetSystemCertPoolForTesting(CertPoolPtr pool) {
    std::lock_guard lock(systemMu);
    // A null pool makes SystemCertPool return the real roots again. Pools already handed out are
    // not affected.
    testPool = std::move(pool);
}

// Gives the text for a TLS alert code, or null for a code not listed, which callers must handle.
const char* AlertText(uint8_t a) {
    switch (a) {
        case 0:
            return "close notify";
        case 10:
            return "unexpected message";
        case 20:
            return "bad record MAC";
        case 21:
            return "decryption failed";
        case 22:
            return "record overflow";
        case 30:
            return "decompression failure";
        case 40:
            return "handshake failure";
        case 42:
            return "bad certificate";
        case 43:
            return "unsupported certificate";
        case 44:
            return "revoked certificate";
        case 45:
            return "expired certificate";
        case 46:
            return "unknown certificate";
        case 47:
            return "illegal parameter";
        case 48:
            return "unknown certificate authority";
        case 49:
            return "access denied";
        case 50:
            return "error decoding message";
        case 51:
            return "error decrypting message";
        case 70:
            return "protocol version not supported";
        case 71:
            return "insufficient security level";
        case 80:
            return "internal error";
        case 86:
            return "inappropriate fallback";
        case 90:
            return "user canceled";
        case 100:
            return "no renegotiation";
        case 109:
            return "missing extension";
        case 110:
            return "unsupported extension";
        case 112:
            return "unrecognized name";
        case 116:
            return "certificate required";
        case 120:
            return "no application protocol";
        case 121:
            return "encrypted client hello required";
        default:
            return nullptr;
    }
}

std::string AlertError::Message() const {
    const char* t = AlertText(alert_);
    // Unlisted codes show their number. A remote alert 48 reads "remote error: tls: unknown
    // certificate authority", and a local 99 reads "tls: alert(99)".
    std::string text = t ? std::string("tls: ") + t : "tls: alert(" + std::to_string(alert_) + ")";
    return remote_ ? "remote error: " + text : text;
}

}  // namespace core::stdtls
