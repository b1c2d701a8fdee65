// TLS sessions of OpenSSL over any connection of the core.
//
// Records pass through a BIO of our own. Reading: the BIO serves OpenSSL straight from the
// connection below (its TryRead, so the bytes go from the socket into OpenSSL's record buffer
// without a stop on the way), or, for a connection that cannot say when it is readable, from a
// pooled buffer that a read filled. Writing: the BIO appends the sealed records to a pooled buffer
// that goes out in one write of the connection below, several records at a time. OpenSSL's own
// buffers are given back whenever the reader goes idle, so an idle connection holds none.
//
// Every call into OpenSSL runs on the connection's home loop (an operation from another loop hops
// there), between awaits: the reading task and the writing task take turns on one SSL object but
// never overlap. Flushes of the output are ordered by writeMu.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/internal.h"

namespace core::stdtls {

namespace asio = boost::asio;

// What Write reports once CloseWrite has been called; Write tests for it before it looks at a
// stored write error.
const Error ErrShutdown = errors::Sentinel("tls: protocol is shutdown");

namespace {

const Error ErrNotTLS = errors::Sentinel("tls: first record does not look like a TLS handshake");
const Error ErrOversized = errors::Sentinel("tls: oversized record received");
const Error ErrNoName =
    errors::Sentinel("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
const Error ErrNoECH = errors::Sentinel(
    "tls: this TLS stack cannot send an encrypted client hello; use the imitating stack for ECH");

// OpenSSL's record buffer holds about three full records, so that one socket read can bring several.
constexpr size_t kReadBufferLen = 3 * (16384 + 256) + 5;
// Plaintext sealed per write of the connection below, and the room its records need.
constexpr size_t kWriteBatch = 3 * 16384;
// A ceiling for one record: its header and up to 256 bytes of expansion. It sizes the output
// buffer in advance; an estimate that falls short costs a copy in BioWrite, not a failure.
constexpr size_t kRecordOverhead = 5 + 256;
// The pooled buffer of a connection below that cannot say when it is readable.
constexpr size_t kInputChunk = 16384 + 256 + 5;

// Frees the certificates together with the stack, so what is pushed must bring a reference of its
// own.
struct OwnedStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using OwnedStack = std::unique_ptr<STACK_OF(X509), OwnedStackFree>;

}  // namespace

namespace detail {

// A certificate as OpenSSL takes it.
struct ParsedCert {
    X509Ptr leaf{nullptr, X509_free};
    OwnedStack chain;
    PrivateKeyPtr key;
};

// Built by Compile and shared by the connections of one configuration in one role. A failure is
// kept in err rather than thrown, so that making a connection succeeds and its handshake reports
// the reason.
struct Context {
    SSL_CTX* ctx = nullptr;
    std::vector<ParsedCert> certs;  // Config::Certificates
    Error err;                      // why the configuration cannot serve
    ~Context() { SSL_CTX_free(ctx); }
};

// The first connection in a role builds the context under the lock, so two starting together do
// not build it twice. A context that carries an error is stored like a good one and is not built
// again.
std::shared_ptr<const Context> ContextSlot::Get(
    bool server, const std::function<std::shared_ptr<const Context>()>& build) const {
    std::lock_guard lock(mu_);
    auto& slot = server ? server_ : client_;
    if (!slot) slot = build();
    return slot;
}

}  // namespace detail

namespace {

// Chain[0] is the leaf and the rest, in the given order, becomes the chain sent with it. One
// malformed certificate fails the whole.
Result<detail::ParsedCert> ParseCert(const Certificate& c) {
    if (c.Chain.empty() || !c.Key) return errors::New("tls: certificate has no chain or no key");
    detail::ParsedCert p;
    p.leaf = ParseDer(c.Chain[0]);
    if (!p.leaf) return errors::New("tls: failed to parse certificate: x509: malformed certificate");
    p.chain.reset(sk_X509_new_null());
    for (size_t i = 1; i < c.Chain.size(); ++i) {
        X509Ptr x = ParseDer(c.Chain[i]);
        if (!x) return errors::New("tls: failed to parse certificate: x509: malformed certificate");
        // The stack takes over the reference, so the smart pointer has to let go of it.
        sk_X509_push(p.chain.get(), x.release());
    }
    p.key = c.Key;
    return p;
}

// The final 1 lets this certificate replace one already set on the session. OpenSSL takes its own
// references, so the ParsedCert may be a local of the caller. A key that does not match gives
// false, and the error queue is emptied because SSL_get_error would otherwise blame a later call
// for it.
bool Install(SSL* ssl, const detail::ParsedCert& c) {
    int ok = SSL_use_cert_and_key(ssl, c.leaf.get(), c.key->key.get(), c.chain.get(), 1);
    ERR_clear_error();
    return ok == 1;
}

}  // namespace

// The state that the BIO, the callbacks and the coroutines of one connection share. OpenSSL holds
// raw pointers to it, as BIO data and as ex data of the SSL, so it must stay at one address for as
// long as ssl lives.
struct Conn::Impl {
    net::ConnPtr conn;
    ConfigPtr config;
    // Keeps the parsed certificates alive that the handshake callbacks install.
    std::shared_ptr<const detail::Context> ctx;
    bool isClient = true;
    SSL* ssl = nullptr;
    std::string sessionKey;  // the client's key in its session cache

    // Input: a pooled buffer of a connection below that cannot say when it is readable.
    pool::Bytes in;
    // The bytes not yet given to OpenSSL are in[inOff, inOff + inLen). When inLen reaches zero the
    // buffer goes back to the pool.
    size_t inOff = 0, inLen = 0;
    // Assumed at first; an ErrUnsupported from either call clears it for good, and Fill then uses
    // plain reads.
    bool canWait = true;  // the connection below has WaitReadable and TryRead
    // Stays set once the connection below has ended. It is kept apart from upErr because OpenSSL
    // is told of an end, while a failure is shown to it as a wait.
    bool upEof = false;
    Error upErr;
    // What Fill is waiting for. Write looks for kParked, the state in which the reader will not
    // give back OpenSSL's buffers by itself.
    enum class Reader { kNone, kParked, kFilling } reader = Reader::kNone;

    // Output: sealed records not yet written below.
    pool::Bytes out;
    size_t outLen = 0;
    size_t outHint = 4096;  // what the next output buffer is sized for
    Error writeErr;
    // Set from the moment FlushLater spawns its task until that task holds writeMu, so a run of
    // reads queues one task and not one each.
    bool flushQueued = false;

    // Later callers of Handshake wait here for the first and then receive its stored result.
    runtime::AsyncMutex handshakeMu;
    runtime::AsyncMutex writeMu;  // held while output goes out, so flushes keep the record order
    bool handshakeStarted = false;
    // True only after success. After a failure it stays false, which sends Read and Write through
    // Handshake again to collect handshakeErr. State and CloseWrite read it without hopping to the
    // home loop.
    std::atomic<bool> handshakeDone{false};
    Error handshakeErr;
    Error readErr;      // ends reading for good (ErrEOF after close_notify)
    Error callbackErr;  // a verdict of our callbacks, reported instead of OpenSSL's
    // OpenSSL does not call VerifyCallback for a resumed session, nor for a client that sent no
    // certificate; DoHandshake uses this flag to run the check then, and not twice.
    bool verifyConnectionRan = false;
    std::atomic<bool> shutdown{false};
    ConnectionState state;

    ~Impl() {
        // OpenSSL drops the session of a connection that ended without close_notify; a session
        // stays resumable here however the connection ended (a fatal error has dropped it already).
        if (ssl) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        // Accepts null, and frees the BIO along with the session.
        SSL_free(ssl);
        if (in.capacity()) (void)pool::Put(std::move(in));
        if (out.capacity()) (void)pool::Put(std::move(out));
    }

    // The loop an operation has to hop to, or null when it may run where it is: already on the
    // home loop, or over a connection that has none.
    runtime::Loop* Away() const {
        runtime::Loop* home = conn->Home();
        return home && !runtime::OnLoop(*home) ? home : nullptr;
    }
    SystemTime Time() const { return config->Time ? config->Time() : Now(); }

    // SSL_has_pending also counts bytes read but not yet opened, such as half a record, which
    // SSL_pending leaves out. The weaker test would let buffers go that still hold input.
    void ReleaseIdle() {
        // Only when OpenSSL holds nothing: it frees its record buffers and makes new ones on use.
        if (ssl && handshakeDone && !SSL_has_pending(ssl)) SSL_free_buffers(ssl);
    }

    Error MapError(int ret);
    // Whether the peer has not sent a valid first message yet.
    bool BeforePeerHello() const {
        // A client remains in the state of having written its hello until it accepts the answer. A
        // server is still in its initial state, or is reading the hello.
        const OSSL_HANDSHAKE_STATE st = SSL_get_state(ssl);
        return isClient ? st == TLS_ST_CW_CLNT_HELLO : (st == TLS_ST_BEFORE || st == TLS_ST_SR_CLNT_HELLO);
    }
    // The failure of the connection below, once: a passed deadline is not kept, anything else ends
    // reading for good.
    Error TakeUpErr() {
        // With a passed deadline, the caller gets the timeout once and the next read tries the
        // connection again. After a reset, readErr repeats the error for later reads, and upErr
        // stays set, which keeps BioRead off the connection.
        Error e = upErr;
        if (errors::IsTimeout(e)) {
            upErr = Error();
        } else {
            readErr = e;
        }
        return e;
    }
    void FillState();
    Error RunVerifyConnection();
    Task<Error> FlushLocked();
    Task<Error> Flush();
    // Waits for input (or for the end of it) from the connection below.
    Task<void> Fill();
    // Reads what OpenSSL can give without waiting: n > 0, an error, or ErrWouldBlock.
    net::IoResult ReadNow(std::span<uint8_t> p);
    Task<Error> DoHandshake();
};

namespace {

// One index for the whole process, reserved on first use; the static makes that first use
// thread-safe.
int ImplIndex() {
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}
Conn::Impl* ImplOf(const SSL* ssl) { return static_cast<Conn::Impl*>(SSL_get_ex_data(ssl, ImplIndex())); }

// The BIO.

int BioRead(BIO* b, char* buf, int len) {
    auto* s = static_cast<Conn::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    // Buffered bytes come before the failure and the end, because one read in Fill can bring data
    // together with either of them. Tested the other way round, the last bytes would be lost.
    if (s->inLen) {
        size_t n = std::min(static_cast<size_t>(len), s->inLen);
        std::memcpy(buf, s->in.data() + s->inOff, n);
        s->inOff += n;
        s->inLen -= n;
        if (!s->inLen) (void)pool::Put(std::move(s->in));
        return static_cast<int>(n);
    }
    // A failure of the connection below reaches the caller beside OpenSSL: to OpenSSL it is only
    // a wait, so a passed deadline leaves the session intact.
    if (s->upErr) {
        BIO_set_retry_read(b);
        return -1;
    }
    // Zero without the retry flag is how a BIO reports the end of the stream.
    if (s->upEof) return 0;
    if (s->canWait) {
        net::IoResult r = s->conn->TryRead({reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(len)});
        if (r.n > 0) {
            // Data and an error can arrive in one result. OpenSSL gets the data now, and the
            // recorded error is met by the next call.
            if (r.err && !errors::Is(r.err, net::ErrWouldBlock)) {
                if (errors::Is(r.err, errors::ErrEOF)) {
                    s->upEof = true;
                } else {
                    s->upErr = r.err;
                }
            }
            return static_cast<int>(r.n);
        }
        // Falls through to the retry answer: OpenSSL reports that it wants input, and Fill then
        // gets it with a plain read.
        if (errors::Is(r.err, net::ErrUnsupported)) {
            s->canWait = false;
        } else if (errors::Is(r.err, errors::ErrEOF)) {
            s->upEof = true;
            return 0;
        } else if (r.err && !errors::Is(r.err, net::ErrWouldBlock)) {
            s->upErr = r.err;
        }
    }
    // The retry flag turns the -1 into SSL_ERROR_WANT_READ. Without it OpenSSL would take the
    // result as a fatal failure of the transport.
    BIO_set_retry_read(b);
    return -1;
}

int BioWrite(BIO* b, const char* data, int len) {
    auto* s = static_cast<Conn::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    // Only memory is written here, so OpenSSL does not see a blocked write. With 4000 bytes held
    // in a 4096-byte buffer and 200 more to add, need is 4200: a buffer for 4200 is taken, the
    // 4000 are copied and the old one goes back to the pool.
    const size_t need = s->outLen + static_cast<size_t>(len);
    if (s->out.capacity() < need) {
        pool::Bytes grown = pool::Get(static_cast<int64_t>(std::max(need, s->outHint)));
        if (s->outLen) std::memcpy(grown.data(), s->out.data(), s->outLen);
        if (s->out.capacity()) (void)pool::Put(std::move(s->out));
        s->out = std::move(grown);
    }
    std::memcpy(s->out.data() + s->outLen, data, static_cast<size_t>(len));
    s->outLen += static_cast<size_t>(len);
    return len;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        // OpenSSL flushes at the end of a handshake flight and does not go on unless the answer is
        // positive.
        case BIO_CTRL_FLUSH:
            return 1;  // the caller of OpenSSL flushes
        // Lets OpenSSL tell an end of the stream from a failed read.
        case BIO_CTRL_EOF:
            return static_cast<Conn::Impl*>(BIO_get_data(b))->upEof;
        default:
            return 0;
    }
}

int BioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* BioMethod() {
    // One method table, built on first use and kept for the life of the process, serves all
    // connections.
    static BIO_METHOD* m = [] {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zv-conn");
        BIO_meth_set_read(method, BioRead);
        BIO_meth_set_write(method, BioWrite);
        BIO_meth_set_ctrl(method, BioCtrl);
        BIO_meth_set_create(method, BioCreate);
        return method;
    }();
    return m;
}

// Callbacks.

std::vector<Bytes> ChainOf(STACK_OF(X509) * sk) {
    // Copies the certificates to DER in stack order; a null stack gives an empty list.
    std::vector<Bytes> out;
    for (int i = 0; sk && i < sk_X509_num(sk); ++i) out.push_back(ToDer(sk_X509_value(sk, i)));
    return out;
}

// Replaces OpenSSL's chain check: the roots, names and clock of the configuration, then its own
// checks, in the order and with the texts of the core's TLS clients and servers.
int VerifyCallback(X509_STORE_CTX* xctx, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Conn::Impl& s = *ImplOf(ssl);
    const Config& cfg = *s.config;
    STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(xctx);
    // Recorded before the checks, so the hooks below see what the peer sent even where no chain
    // check is made.
    s.state.PeerCertificates = ChainOf(peer);
    s.state.VerifiedChains.clear();
    int code = 0;
    Error err;
    const ClientAuthType auth = cfg.ClientAuth;
    // On a server, RequestClientCert and RequireAnyClientCert take a certificate without checking
    // its chain. The hooks further down still run for it.
    const bool check = s.isClient ? !cfg.InsecureSkipVerify
                                  : auth == ClientAuthType::VerifyClientCertIfGiven ||
                                        auth == ClientAuthType::RequireAndVerifyClientCert;
    if (check) {
        CertPoolPtr pool = s.isClient ? cfg.RootCAs : cfg.ClientCAs;
        // Without a pool of its own the configuration gets the system's roots. If those cannot be
        // loaded, pool stays null, the chain check is skipped and err fails the handshake.
        if (!pool) {
            auto system = SystemCertPool();
            if (system) pool = *system;
            if (!system) err = system.Err();
        }
        if (pool) {
            // Held while VerifyChain uses its store, since an addition to the pool replaces the
            // current snapshot.
            auto snap = pool->Current();
            err = VerifyChain(snap->store, X509_STORE_CTX_get0_cert(xctx), peer,
                              s.isClient ? cfg.ServerName : "", s.Time(),
                              s.isClient ? CertPool::Usage::kServerAuth : CertPool::Usage::kClientAuth,
                              &s.state.VerifiedChains, &code);
        }
        if (err) err = errors::Wrap("tls: failed to verify certificate: " + err.Message(), err);
    }
    // Runs with InsecureSkipVerify too; VerifiedChains is then empty.
    if (!err && cfg.VerifyPeerCertificate)
        err = cfg.VerifyPeerCertificate(s.state.PeerCertificates, s.state.VerifiedChains);
    // The hook receives state, so state has to be filled first, in the middle of the handshake.
    // DoHandshake fills it again at the end.
    if (!err && cfg.VerifyConnection) {
        s.FillState();
        err = s.RunVerifyConnection();
    }
    if (!err) return 1;
    // OpenSSL only learns that verification failed. MapError finds the real reason here and
    // returns it in place of OpenSSL's text.
    s.callbackErr = err;
    // The alert that goes with the failure.
    switch (code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            X509_STORE_CTX_set_error(xctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            X509_STORE_CTX_set_error(xctx, X509_V_ERR_CERT_HAS_EXPIRED);
            break;
        default:
            X509_STORE_CTX_set_error(xctx, X509_V_ERR_CERT_REJECTED);
    }
    return 0;
}

// Reads a 16-bit-length list of 16-bit codes.
std::vector<uint16_t> Codes16(const unsigned char* p, size_t len, size_t lenBytes) {
    // lenBytes is the width of the length in front of the list, 1 or 2. With width 2, the bytes 00
    // 04 00 1D 00 17 give n = 4 and the codes 0x001D and 0x0017. A length beyond the data is cut
    // to what is there, and an odd one is rounded down, so no read passes the end.
    std::vector<uint16_t> out;
    if (len < lenBytes) return out;
    size_t n = lenBytes == 2 ? (size_t{p[0]} << 8 | p[1]) : p[0];
    p += lenBytes;
    len -= lenBytes;
    n = std::min(n, len) & ~size_t{1};
    for (size_t i = 0; i < n; i += 2) out.push_back(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
    return out;
}

// False when the hello lacks the extension. On success p points into OpenSSL's copy of the hello,
// so what is needed has to be copied out before the callback returns.
bool Ext(SSL* ssl, unsigned type, const unsigned char*& p, size_t& len) {
    return SSL_client_hello_get0_ext(ssl, type, &p, &len) == 1;
}

ClientHelloInfo HelloInfo(SSL* ssl, const Conn::Impl& s) {
    ClientHelloInfo info;
    const unsigned char* p;
    size_t len;
    // The layout is two bytes of list length, one of name type, two of name length, then the name.
    // Type 0 is a host name. For a three-letter name n is 3 and len 8, which just fits; a name
    // that overruns the extension is left out.
    if (Ext(ssl, TLSEXT_TYPE_server_name, p, len) && len >= 5 && p[2] == 0) {
        size_t n = size_t{p[3]} << 8 | p[4];
        if (5 + n <= len) info.ServerName.assign(reinterpret_cast<const char*>(p + 5), n);
    }
    // After two bytes of list length come names, each behind a length byte. The walk stops at the
    // first name that overruns the extension and keeps those before it.
    if (Ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, p, len) && len >= 2) {
        for (size_t i = 2; i < len;) {
            size_t n = p[i];
            if (i + 1 + n > len) break;
            info.SupportedProtos.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
            i += 1 + n;
        }
    }
    if (Ext(ssl, TLSEXT_TYPE_supported_versions, p, len)) info.SupportedVersions = Codes16(p, len, 1);
    if (Ext(ssl, TLSEXT_TYPE_supported_groups, p, len)) info.SupportedCurves = Codes16(p, len, 2);
    if (Ext(ssl, TLSEXT_TYPE_signature_algorithms, p, len)) info.SignatureSchemes = Codes16(p, len, 2);
    if (Ext(ssl, TLSEXT_TYPE_ec_point_formats, p, len) && len >= 1)
        info.SupportedPoints.assign(p + 1, p + std::min(len, size_t{1} + p[0]));
    // Two bytes for each suite; the loop bound leaves out an odd byte at the end.
    len = SSL_client_hello_get0_ciphers(ssl, &p);
    for (size_t i = 0; i + 1 < len; i += 2)
        info.CipherSuites.push_back(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
    int* exts = nullptr;
    size_t nexts = 0;
    // This call allocates the array, so it has to be freed here.
    if (SSL_client_hello_get1_extensions_present(ssl, &exts, &nexts) == 1) {
        for (size_t i = 0; i < nexts; ++i) info.Extensions.push_back(static_cast<uint16_t>(exts[i]));
        OPENSSL_free(exts);
    }
    info.Conn = s.conn;
    return info;
}

// With no name there is nothing to match, and the caller falls back to its first certificate. The
// flag refuses wildcards that cover only part of a label, such as f*.example.com. X509_check_host
// can also return a negative error, hence the comparison with 1.
bool Matches(const detail::ParsedCert& c, const std::string& name) {
    if (name.empty()) return false;
    int ok = X509_check_host(c.leaf.get(), name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                             nullptr);
    return ok == 1;
}

// The server picks its certificate from what the hello asks for.
int ClientHelloCallback(SSL* ssl, int* alert, void*) {
    Conn::Impl& s = *ImplOf(ssl);
    const Config& cfg = *s.config;
    ClientHelloInfo info = HelloInfo(ssl, s);
    // Stored at once, so the state carries the requested name even when the handshake fails later.
    s.state.ServerName = info.ServerName;
    // When the hook is set it alone decides: an error, an empty result or an unusable certificate
    // ends the handshake, and the configured certificates are not tried.
    if (cfg.GetCertificate) {
        auto got = cfg.GetCertificate(info);
        if (got && *got) {
            auto parsed = ParseCert(**got);
            if (!parsed) {
                // Puts the parse error into got, so that the common exit below reports it.
                got = parsed.Err();
            } else if (Install(ssl, *parsed)) {
                return SSL_CLIENT_HELLO_SUCCESS;
            } else {
                got = errors::New("tls: the certificate does not fit its key");
            }
        }
        // Still a success here means that the hook returned no certificate; otherwise its own
        // error, or the one stored above, is passed on.
        s.callbackErr = got ? errors::New("tls: no certificates configured") : got.Err();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    if (s.ctx->certs.empty()) {
        s.callbackErr = errors::New("tls: no certificates configured");
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // The first certificate is the default. With certificates for a.example and b.example, a hello
    // for b.example gets the second, and one for c.example, or without a name, gets the first. If
    // several match, the earliest wins.
    const detail::ParsedCert* pick = &s.ctx->certs.front();
    if (s.ctx->certs.size() > 1) {
        for (const auto& c : s.ctx->certs) {
            if (Matches(c, info.ServerName)) {
                pick = &c;
                break;
            }
        }
    }
    if (!Install(ssl, *pick)) {
        s.callbackErr = errors::New("tls: the certificate does not fit its key");
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The client answers a certificate request.
int ClientCertCallback(SSL* ssl, void*) {
    Conn::Impl& s = *ImplOf(ssl);
    const Config& cfg = *s.config;
    // The hook takes precedence over the certificates of the configuration. Returning 0 from this
    // callback fails the handshake with callbackErr as the reason; returning 1 goes on with
    // whatever has been installed.
    if (cfg.GetClientCertificate) {
        CertificateRequestInfo info;
        info.Version = static_cast<uint16_t>(SSL_version(ssl));
        if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl)) {
            for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
                X509_NAME* n = sk_X509_NAME_value(cas, i);
                // The first call only measures. The second writes and moves its pointer past the
                // output, which is why it gets a copy and not der's own pointer.
                int len = i2d_X509_NAME(n, nullptr);
                Bytes der(len > 0 ? static_cast<size_t>(len) : 0);
                unsigned char* p = der.data();
                if (len > 0) i2d_X509_NAME(n, &p);
                info.AcceptableCAs.push_back(std::move(der));
            }
        }
        // Index -1 asks only for the number of algorithms.
        int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < n; ++i) {
            unsigned char rsig = 0, rhash = 0;
            SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
            // Puts the two wire bytes back together: hash 4 and signature 3 make the scheme
            // 0x0403.
            info.SignatureSchemes.push_back(static_cast<uint16_t>(rhash << 8 | rsig));
        }
        auto got = cfg.GetClientCertificate(info);
        if (!got) {
            s.callbackErr = got.Err();
            return 0;
        }
        if (!*got || (*got)->Chain.empty()) return 1;  // no certificate: the server decides
        auto parsed = ParseCert(**got);
        if (!parsed) {
            s.callbackErr = parsed.Err();
            return 0;
        }
        if (!Install(ssl, *parsed)) {
            s.callbackErr = errors::New("tls: the client certificate does not fit its key");
            return 0;
        }
        return 1;
    }
    // With no certificate configured nothing is installed and the handshake goes on without one,
    // as above.
    if (!s.ctx->certs.empty() && !Install(ssl, s.ctx->certs.front())) {
        s.callbackErr = errors::New("tls: the client certificate does not fit its key");
        return 0;
    }
    return 1;
}

int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
    const Config& cfg = *ImplOf(ssl)->config;
    if (cfg.NextProtos.empty()) return SSL_TLSEXT_ERR_NOACK;
    bool http11Fallback = false;
    // The outer loop runs over our own list, so our order decides. If we list h2 before http/1.1
    // and the client offers them the other way round, h2 is chosen.
    for (const auto& mine : cfg.NextProtos) {
        for (unsigned i = 0; i < inlen;) {
            unsigned n = in[i];
            // An entry that overruns the list ends the walk for this round.
            if (i + 1 + n > inlen) break;
            std::string_view theirs(reinterpret_cast<const char*>(in + i + 1), n);
            if (theirs == mine) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(n);
                return SSL_TLSEXT_ERR_OK;
            }
            // Only remembered here, because a later entry of ours may still match exactly. If we
            // list h2 alone and the client offers only http/1.1, the handshake continues with no
            // protocol negotiated.
            if (mine == "h2" && theirs == "http/1.1") http11Fallback = true;
            i += 1 + n;
        }
    }
    // An HTTP/1.1 client may talk to an h2 server as if it had not asked.
    if (http11Fallback) return SSL_TLSEXT_ERR_NOACK;
    ImplOf(ssl)->callbackErr = errors::New("tls: client requested unsupported application protocols");
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int NewSession(SSL* ssl, SSL_SESSION* session) {
    Conn::Impl& s = *ImplOf(ssl);
    // Returning 0 leaves the reference with OpenSSL, which then releases it. A server has an empty
    // sessionKey. With TLS 1.3 the tickets come after the handshake, so this also runs from inside
    // a read.
    if (!s.config->ClientSessionCache || s.sessionKey.empty()) return 0;
    s.config->ClientSessionCache->Put(s.sessionKey, std::make_shared<ClientSessionCache::Session>(session));
    return 1;  // the cache holds the reference now
}

void KeyLog(const SSL* ssl, const char* line) {
    const Conn::Impl* s = ImplOf(ssl);
    if (s && s->config->KeyLogWriter) s->config->KeyLogWriter(line);
}

// Zero stands for a group not in this list; Compile drops such entries and GroupId returns zero in
// turn.
int GroupNid(uint16_t id) {
    switch (id) {
        case X25519:
            return NID_X25519;
        case CurveP256:
            return NID_X9_62_prime256v1;
        case CurveP384:
            return NID_secp384r1;
        case CurveP521:
            return NID_secp521r1;
        case 30:
            return NID_X448;
        default:
            return 0;
    }
}

// The inverse of GroupNid, by search, so a group added there must be added to this list too or
// CurveID will read 0.
uint16_t GroupId(int nid) {
    for (uint16_t id : {X25519, CurveP256, CurveP384, CurveP521, uint16_t{30}})
        if (GroupNid(id) == nid) return id;
    return 0;
}

const char* const kDefaultCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// Applies the parts of the configuration that do not depend on a single connection. Problems are
// stored in err and the context is returned all the same, except that without an SSL_CTX there is
// nothing more to set up.
std::shared_ptr<const detail::Context> Compile(const Config& cfg, bool server) {
    auto c = std::make_shared<detail::Context>();
    c->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!c->ctx) {
        ERR_clear_error();
        c->err = errors::New("tls: cannot make a TLS context");
        return c;
    }
    SSL_CTX* x = c->ctx;
    SSL_CTX_set_min_proto_version(x, cfg.MinVersion ? cfg.MinVersion : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(x, cfg.MaxVersion ? cfg.MaxVersion : TLS1_3_VERSION);
    uint64_t opts = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
    if (cfg.SessionTicketsDisabled) opts |= SSL_OP_NO_TICKET;
    SSL_CTX_set_options(x, opts);
    // Read-ahead lets OpenSSL ask the BIO for a full buffer instead of one header and then one
    // body, which is what makes the larger buffer on the next line useful.
    SSL_CTX_set_read_ahead(x, 1);
    SSL_CTX_set_default_read_buffer_len(x, kReadBufferLen);
    // TLS 1.3 suites have a setting of their own; Config::CipherSuites does not narrow them.
    SSL_CTX_set_ciphersuites(x, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    std::string ciphers = kDefaultCiphers12;
    if (!cfg.CipherSuites.empty()) {
        ciphers.clear();
        // SSL_CIPHER_find needs a session to search in, so a throwaway one is made. The code
        // 0xC02F, for instance, is looked up as the bytes C0 2F and gives
        // ECDHE-RSA-AES128-GCM-SHA256. Codes that OpenSSL does not know are passed over.
        SSL* probe = SSL_new(x);
        for (uint16_t id : cfg.CipherSuites) {
            const unsigned char code[2] = {static_cast<unsigned char>(id >> 8),
                                           static_cast<unsigned char>(id)};
            if (const SSL_CIPHER* cs = probe ? SSL_CIPHER_find(probe, code) : nullptr) {
                if (!ciphers.empty()) ciphers += ":";
                ciphers += SSL_CIPHER_get_name(cs);
            }
        }
        SSL_free(probe);
    }
    // A list of only TLS 1.3 suites leaves TLS 1.2 without any, which OpenSSL refuses.
    if (ciphers.empty() || SSL_CTX_set_cipher_list(x, ciphers.c_str()) != 1) {
        // Fatal only if TLS 1.2 or older may be negotiated. With MinVersion unset, a list holding
        // just 0x1301 is an error; with MinVersion at TLS 1.3 the same list is accepted.
        if ((cfg.MinVersion ? cfg.MinVersion : VersionTLS12) < VersionTLS13)
            c->err = errors::New("tls: none of the configured cipher suites is supported");
    }
    std::vector<int> groups;
    for (uint16_t id : cfg.CurvePreferences)
        if (int nid = GroupNid(id)) groups.push_back(nid);
    // Also reached when the preferences name only groups that GroupNid does not know.
    if (groups.empty()) groups = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};
    SSL_CTX_set1_groups(x, groups.data(), static_cast<long>(groups.size()));
    static const unsigned char kSidContext[] = "zv-stdtls";
    // A server that asks for client certificates needs a session id context, or OpenSSL refuses to
    // resume its sessions. The -1 leaves out the terminating zero.
    SSL_CTX_set_session_id_context(x, kSidContext, sizeof kSidContext - 1);
    if (cfg.KeyLogWriter) SSL_CTX_set_keylog_callback(x, KeyLog);
    // One bad certificate makes the whole configuration unusable, and its error replaces one about
    // cipher suites.
    for (const auto& cert : cfg.Certificates) {
        auto p = ParseCert(cert);
        if (!p) {
            c->err = p.Err();
            break;
        }
        c->certs.push_back(std::move(*p));
    }
    if (server) {
        // SSL_VERIFY_PEER on a server asks for a certificate but accepts a client that has none;
        // the added flag makes its absence fatal. Whether the chain is then checked is decided in
        // VerifyCallback.
        int mode = SSL_VERIFY_NONE;
        switch (cfg.ClientAuth) {
            case ClientAuthType::NoClientCert:
                break;
            case ClientAuthType::RequestClientCert:
            case ClientAuthType::VerifyClientCertIfGiven:
                mode = SSL_VERIFY_PEER;
                break;
            case ClientAuthType::RequireAnyClientCert:
            case ClientAuthType::RequireAndVerifyClientCert:
                mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
                break;
        }
        SSL_CTX_set_verify(x, mode, nullptr);
        if (mode != SSL_VERIFY_NONE) SSL_CTX_set_cert_verify_callback(x, VerifyCallback, nullptr);
        if (cfg.ClientCAs) {
            // Named in the certificate request, as acceptable issuers.
            STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
            // Held here: an addition to the pool replaces the snapshot.
            auto snapshot = cfg.ClientCAs->Current();
            // A snapshot can hold certificates in two forms, parsed and lazy, and the subjects of
            // both belong in the list.
            if (snapshot->lazy) {
                for (const auto& ca : snapshot->lazy->certs)
                    sk_X509_NAME_push(names, X509_NAME_dup(ca->subject));
            }
            for (const auto& ca : snapshot->certs)
                sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
            // The context takes ownership of the list and its names, which is why the names above
            // are duplicates.
            SSL_CTX_set_client_CA_list(x, names);
        }
        // No session is kept on the server: resumption rests on the tickets that clients bring
        // back.
        SSL_CTX_set_session_cache_mode(x, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(x, 1);
        SSL_CTX_set_client_hello_cb(x, ClientHelloCallback, nullptr);
        SSL_CTX_set_alpn_select_cb(x, AlpnSelect, nullptr);
    } else {
        // Set even with InsecureSkipVerify. VerifyCallback then leaves out the chain check itself,
        // but still records the certificates and runs the hooks.
        SSL_CTX_set_verify(x, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(x, VerifyCallback, nullptr);
        // The client mode is what makes OpenSSL call NewSession; the other flag keeps it from
        // storing a second copy in its own cache.
        SSL_CTX_set_session_cache_mode(x, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(x, NewSession);
        SSL_CTX_set_cert_cb(x, ClientCertCallback, nullptr);
    }
    ERR_clear_error();
    return c;
}

// Always returns a connection. A context or session that could not be made is reported by
// DoHandshake, which tests for both before it touches ssl.
ConnPtr Make(net::ConnPtr conn, ConfigPtr config, bool server) {
    auto impl = std::make_unique<Conn::Impl>();
    impl->conn = std::move(conn);
    impl->config = config ? std::move(config) : std::make_shared<const Config>();
    impl->isClient = !server;
    const Config& cfg = *impl->config;
    impl->ctx = cfg.compiled.Get(server, [&] { return Compile(cfg, server); });
    if (impl->ctx->ctx) impl->ssl = SSL_new(impl->ctx->ctx);
    if (impl->ssl) {
        // The raw pointers stay valid when impl moves into the Conn below, since only the
        // unique_ptr moves and not the object.
        SSL_set_ex_data(impl->ssl, ImplIndex(), impl.get());
        BIO* bio = BIO_new(BioMethod());
        BIO_set_data(bio, impl.get());
        // One BIO serves both directions. The session takes it over and frees it once.
        SSL_set_bio(impl->ssl, bio, bio);
        if (server) {
            SSL_set_accept_state(impl->ssl);
        } else {
            SSL_set_connect_state(impl->ssl);
            const std::string& name = cfg.ServerName;
            // Server name indication carries host names only, so a literal address is not sent. It
            // remains in the configuration for the certificate check.
            if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(impl->ssl, name.c_str());
            if (!cfg.NextProtos.empty()) {
                std::vector<unsigned char> wire;
                for (const auto& p : cfg.NextProtos) {
                    // The length has to fit in one byte and an empty name is not allowed on the
                    // wire. The names h2 and http/1.1 become 02 h2 08 http/1.1, twelve bytes in
                    // all.
                    if (p.empty() || p.size() > 255) continue;
                    wire.push_back(static_cast<unsigned char>(p.size()));
                    wire.insert(wire.end(), p.begin(), p.end());
                }
                SSL_set_alpn_protos(impl->ssl, wire.data(), static_cast<unsigned>(wire.size()));
            }
            impl->state.ServerName = name;
        }
    }
    ERR_clear_error();
    return std::make_shared<Conn>(std::move(impl));
}

}  // namespace

// Errors.

Error Conn::Impl::MapError(int ret) {
    // SSL_get_error looks at the error queue as well as at ret, so it has to run before the queue
    // is cleared. The error is peeked first for the same reason.
    const int code = SSL_get_error(ssl, ret);
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // A verdict of our own callbacks comes first, as OpenSSL knows it only as a generic failure.
    if (callbackErr) return callbackErr;
    switch (code) {
        case SSL_ERROR_ZERO_RETURN:
            return errors::ErrEOF;
        case SSL_ERROR_SYSCALL:
            if (upEof)
                return handshakeDone && !SSL_has_pending(ssl) ? errors::ErrEOF : errors::ErrUnexpectedEOF;
            return errors::New("tls: internal error");
        case SSL_ERROR_SSL:
            break;
        default:
            return errors::New("tls: internal error");
    }
    const int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
        // OpenSSL reports an alert from the peer as a reason of 1000 plus the alert's number, so
        // 1042 becomes alert 42, bad_certificate. The flag is true for these and false for the
        // alerts named further down, which arise on our side.
        if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
            return errors::Make<AlertError>(static_cast<uint8_t>(reason - SSL_AD_REASON_OFFSET), true);
        switch (reason) {
            case SSL_R_UNEXPECTED_EOF_WHILE_READING:
                // The end at a record boundary after the handshake is a plain end; inside a
                // record, or during the handshake, the stream was cut.
                return handshakeDone && !SSL_has_pending(ssl) ? errors::ErrEOF : errors::ErrUnexpectedEOF;
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_UNKNOWN_PROTOCOL:
            case SSL_R_HTTP_REQUEST:
            case SSL_R_HTTPS_PROXY_REQUEST:
            case SSL_R_UNEXPECTED_RECORD:
            case SSL_R_UNSUPPORTED_PROTOCOL:
                // Before the peer's first valid message these errors mean that it speaks something
                // else, such as plain HTTP. Later they are real protocol errors and keep OpenSSL's
                // text.
                if (!handshakeDone && BeforePeerHello()) return ErrNotTLS;
                break;
            case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
                return errors::Make<AlertError>(uint8_t{20}, false);
            case SSL_R_PACKET_LENGTH_TOO_LONG:
            case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
            case SSL_R_DATA_LENGTH_TOO_LONG:
            case SSL_R_RECORD_LENGTH_MISMATCH:
                return ErrOversized;
            case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
                return errors::New("tls: client didn't provide a certificate");
            case SSL_R_NO_SHARED_CIPHER:
                return errors::New("tls: no cipher suite supported by both client and server");
            case SSL_R_NO_SUITABLE_KEY_SHARE:
            case SSL_R_NO_SHARED_GROUPS:
                return errors::New("tls: no ECDHE curve supported by both client and server");
            case SSL_R_NO_APPLICATION_PROTOCOL:
                return errors::Make<AlertError>(uint8_t{120}, false);
            default:
                break;
        }
    }
    const char* text = ERR_reason_error_string(e);
    return errors::New(std::string("tls: ") + (text ? text : "internal error"));
}

// Runs up to twice in a handshake, from VerifyCallback and at its end, so the fields are assigned
// and not appended to. The peer's certificates are filled in only if VerifyCallback has not stored
// them.
void Conn::Impl::FillState() {
    state.Version = static_cast<uint16_t>(SSL_version(ssl));
    if (const SSL_CIPHER* cs = SSL_get_current_cipher(ssl))
        state.CipherSuite = SSL_CIPHER_get_protocol_id(cs);
    state.CurveID = GroupId(SSL_get_negotiated_group(ssl));
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    state.NegotiatedProtocol.assign(reinterpret_cast<const char*>(proto), proto ? protoLen : 0);
    state.DidResume = SSL_session_reused(ssl) == 1;
    if (state.PeerCertificates.empty()) {
        // A resumed session: the certificates the first handshake saw.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        // OpenSSL's peer chain includes the leaf on a client but not on a server, where it has to
        // be put in front separately.
        if (isClient) {
            state.PeerCertificates = ChainOf(chain);
        } else if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
            state.PeerCertificates.push_back(ToDer(leaf));
            auto rest = ChainOf(chain);
            for (auto& c : rest) state.PeerCertificates.push_back(std::move(c));
        }
    }
    // The value is the first Finished message of the handshake. In a full TLS 1.2 handshake the
    // client sends it: our own on a client, the peer's on a server. A resumed handshake has the
    // other order and is left out.
    if (state.Version == VersionTLS12 && !state.DidResume) {
        uint8_t fin[64];
        size_t n =
            isClient ? SSL_get_finished(ssl, fin, sizeof fin) : SSL_get_peer_finished(ssl, fin, sizeof fin);
        // The call returns the full length of the message even if the buffer was shorter, hence
        // the bound.
        state.TLSUnique.assign(fin, fin + std::min(n, sizeof fin));
    }
    state.LocalAddr = conn->LocalAddr();
}

Error Conn::Impl::RunVerifyConnection() {
    // Set even when there is no hook, so the flag says that this step is done, not that a check
    // took place.
    verifyConnectionRan = true;
    if (!config->VerifyConnection) return Error();
    return config->VerifyConnection(state);
}

// Output.

Task<Error> Conn::Impl::FlushLocked() {
    // The caller holds writeMu. Buffer and length are taken out before the await, so records
    // sealed during the write start a new buffer and the loop sends them next, in order. After a
    // failure the loop stops and writeErr ends later writes.
    while (outLen) {
        pool::Bytes b = std::move(out);
        const size_t n = std::exchange(outLen, 0);
        // Reads may seal alerts meanwhile; they go out with the next round.
        net::IoResult r = co_await conn->Write({b.data(), n});
        (void)pool::Put(std::move(b));
        if (r.err) {
            writeErr = r.err;
            co_return r.err;
        }
    }
    co_return Error();
}

Task<Error> Conn::Impl::Flush() {
    // Spares the mutex when there is nothing to send. Once the lock is held, FlushLocked looks
    // again, since another flush may have taken the output.
    if (!outLen) co_return Error();
    auto guard = co_await runtime::Acquire(writeMu);
    co_return co_await FlushLocked();
}

// Input.

Task<void> Conn::Impl::Fill() {
    // Returns at once if BioRead already has something to report. A caller that loops must
    // therefore deal with upErr itself, or it would spin.
    if (inLen || upEof || upErr) co_return;
    if (canWait) {
        // The wait may be long, so this is where an idle connection gives up its record buffers.
        if (handshakeDone) ReleaseIdle();
        reader = Reader::kParked;
        Error err = co_await conn->WaitReadable();
        reader = Reader::kNone;
        // Goes on to the plain read below, in this call and in later ones. In the other cases no
        // bytes have been read yet: BioRead fetches them with TryRead.
        if (errors::Is(err, net::ErrUnsupported)) {
            canWait = false;
        } else {
            if (errors::Is(err, errors::ErrEOF)) {
                upEof = true;
            } else if (err) {
                upErr = err;
            }
            co_return;
        }
    }
    reader = Reader::kFilling;
    in = pool::Get(kInputChunk);
    inOff = 0;
    net::IoResult r = co_await conn->Read({in.data(), in.capacity()});
    reader = Reader::kNone;
    inLen = r.n;
    // Nothing arrived, so the buffer is not kept while the connection waits.
    if (!inLen) (void)pool::Put(std::move(in));
    // Recorded beside inLen, as bytes and the end may come together; BioRead serves the bytes
    // first.
    if (errors::Is(r.err, errors::ErrEOF)) {
        upEof = true;
    } else if (r.err) {
        upErr = r.err;
    }
}

net::IoResult Conn::Impl::ReadNow(std::span<uint8_t> p) {
    if (readErr) return {0, readErr};
    size_t total = 0;
    ERR_clear_error();
    // SSL_read_ex returns the data of one record at a time. With room for 40000 bytes and three
    // full records in hand, the rounds bring 16384, 16384 and 7232.
    while (total < p.size()) {
        size_t n = 0;
        int ok = SSL_read_ex(ssl, p.data() + total, p.size() - total, &n);
        if (ok == 1) {
            total += n;
            // More only while OpenSSL has records in hand: an empty buffer would cost a system
            // call that finds nothing.
            if (!SSL_has_pending(ssl) && !inLen) break;
            continue;
        }
        const int code = SSL_get_error(ssl, ok);
        if (code == SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            break;
        }
        if (total) {
            ERR_clear_error();
            break;  // the data first; the error comes with the next read
        }
        readErr = MapError(ok);
        return {0, readErr};
    }
    ERR_clear_error();
    if (total) return {total, Error()};
    // BioRead showed the failure to OpenSSL as a wait, so it surfaces here, after the data read
    // before it has been delivered.
    if (upErr) return {0, TakeUpErr()};
    return {0, net::ErrWouldBlock};
}

// The handshake.

Task<Error> Conn::Impl::DoHandshake() {
    if (ctx->err) co_return ctx->err;
    if (!ssl) co_return errors::New("tls: cannot make a TLS session");
    const Config& cfg = *config;
    if (isClient) {
        if (!cfg.EncryptedClientHelloConfigList.empty()) co_return ErrNoECH;
        if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) co_return ErrNoName;
        if (cfg.ClientSessionCache) {
            // Without a server name, which InsecureSkipVerify permits, sessions are filed under
            // the peer's address.
            sessionKey = !cfg.ServerName.empty() ? cfg.ServerName
                                                 : (conn->RemoteAddr() ? conn->RemoteAddr()->String() : "");
            if (auto cached = cfg.ClientSessionCache->Get(sessionKey)) SSL_set_session(ssl, cached->session);
        }
    }
    for (;;) {
        ERR_clear_error();
        // Each round runs OpenSSL as far as the input allows, sends what it sealed and then waits
        // for more. Waiting before sending would leave both sides waiting for each other.
        int ret = SSL_do_handshake(ssl);
        int code = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
        if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            Error err = MapError(ret);
            ERR_clear_error();
            (void)co_await Flush();  // the alert that tells the peer
            co_return err;
        }
        ERR_clear_error();
        // The last flight (a server's tickets, say) goes out in the background: over a pipe whose
        // writes wait for the reader, a peer that is done would not read it yet.
        if (code == SSL_ERROR_NONE) break;
        // The peer answers only what it has.
        if (Error err = co_await Flush()) co_return err;
        if (code == SSL_ERROR_WANT_READ) {
            // Has to come before Fill, which returns at once while upErr is set.
            if (upErr) co_return TakeUpErr();
            co_await Fill();
        }
    }
    FillState();
    // Covers the handshakes in which VerifyCallback did not run, a resumed session above all.
    if (!verifyConnectionRan) {
        if (Error err = RunVerifyConnection()) co_return err;
    }
    co_return Error();
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Task<Error> Conn::Handshake(runtime::ContextPtr ctx) {
    Impl& s = *impl_;
    if (runtime::Loop* home = s.Away())
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home), Handshake(std::move(ctx)),
                                          asio::use_awaitable);
    auto guard = co_await runtime::Acquire(s.handshakeMu);
    // The handshake is run once, under the context of the first caller. Later calls return its
    // result, even a failure, without a new attempt.
    if (s.handshakeStarted) co_return s.handshakeErr;
    s.handshakeStarted = true;
    Error err = co_await UnderContext(ctx, s.conn, s.DoHandshake());
    // Sends what the last round of a successful handshake left in the output buffer.
    FlushLater();
    s.handshakeErr = err;
    s.state.HandshakeComplete = !err;
    s.handshakeDone = !err;
    // Makes reading fail with the same error from now on.
    if (err) s.readErr = err;
    co_return err;
}

ConnectionState Conn::State() const {
    ConnectionState st = impl_->state;
    if (impl_->handshakeDone) {
        // Weak, so that a kept copy of the state does not keep the connection alive. After the
        // connection is gone the function returns an error.
        std::weak_ptr<const Conn> weak = weak_from_this();
        st.ExportKeyingMaterial = [weak](std::string_view label, ByteView context,
                                         size_t length) -> Result<Bytes> {
            auto self = weak.lock();
            if (!self) return errors::New("crypto/tls: connection is gone");
            Bytes out(length);
            std::string l(label);
            // The final 1 says that a context is given even if it is empty; in TLS 1.2 an empty
            // context and none yield different keys.
            int ok = SSL_export_keying_material(self->impl_->ssl, out.data(), length, l.c_str(), l.size(),
                                                context.data(), context.size(), 1);
            ERR_clear_error();
            if (ok != 1) return errors::New("crypto/tls: ExportKeyingMaterial is unavailable");
            return out;
        };
    }
    return st;
}

const net::ConnPtr& Conn::NetConn() const { return impl_->conn; }

// From here OpenSSL takes from below only what the current record needs, so the bytes behind it
// stay there. Bytes it has already read ahead are not given back.
void Conn::StopReadAhead() {
    if (impl_->ssl) SSL_set_read_ahead(impl_->ssl, 0);
}

void Conn::ResumeReadAhead() {
    if (impl_->ssl) SSL_set_read_ahead(impl_->ssl, 1);
}

// Counts the decrypted bytes of the current record only, not records still sealed in OpenSSL's
// buffer.
size_t Conn::PendingInput() const { return impl_->ssl ? size_t(std::max(SSL_pending(impl_->ssl), 0)) : 0; }

size_t Conn::TakeInput(std::span<uint8_t> p) {
    // No more than the record in hand holds: a read beyond it would take the next bytes from below.
    const size_t n = std::min(p.size(), PendingInput());
    if (!n) return 0;
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(impl_->ssl, p.data(), n, &got) != 1) got = 0;
    ERR_clear_error();
    return got;
}

size_t Conn::PendingRawInput() const { return impl_->inLen; }

// Hands out bytes as they came from below, still sealed, that OpenSSL has not seen. There are some
// only over a connection read through the pooled buffer.
size_t Conn::TakeRawInput(std::span<uint8_t> p) {
    Impl& s = *impl_;
    const size_t n = std::min(p.size(), s.inLen);
    if (!n) return 0;
    std::memcpy(p.data(), s.in.data() + s.inOff, n);
    s.inOff += n;
    s.inLen -= n;
    if (!s.inLen) (void)pool::Put(std::move(s.in));
    return n;
}

Task<net::IoResult> Conn::Read(std::span<uint8_t> p) {
    Impl& s = *impl_;
    if (runtime::Loop* home = s.Away())
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home), Read(p), asio::use_awaitable);
    if (!s.handshakeDone) {
        Error err = co_await Handshake();
        if (err) co_return net::IoResult{0, err};
    }
    // Placed after the handshake, so an empty read still performs it.
    if (p.empty()) co_return net::IoResult{};
    // Input from below need not yield plaintext, such as a ticket or part of a record, so the loop
    // goes round until there is data or an error.
    for (;;) {
        net::IoResult r = s.ReadNow(p);
        FlushLater();
        if (!errors::Is(r.err, net::ErrWouldBlock)) co_return r;
        co_await s.Fill();
    }
}

Task<Error> Conn::WaitReadable() {
    Impl& s = *impl_;
    if (runtime::Loop* home = s.Away())
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home), WaitReadable(), asio::use_awaitable);
    if (!s.handshakeDone) {
        if (Error err = co_await Handshake()) co_return err;
    }
    // In each of these cases a read has something to report without waiting, be it data, the end
    // or an error.
    if (s.readErr || SSL_pending(s.ssl) > 0 || s.inLen || s.upEof || s.upErr) co_return Error();
    // Records read ahead with the handshake's last flight (a client's first data right behind its
    // Finished) sit in OpenSSL, not below: open them before waiting on the connection.
    if (SSL_has_pending(s.ssl)) {
        uint8_t byte = 0;
        size_t n = 0;
        ERR_clear_error();
        // Peeking opens the records but leaves the plaintext for the reader. If OpenSSL still
        // wants input afterwards, what it held was incomplete or carried no data, and waiting
        // below is right.
        const int ok = SSL_peek_ex(s.ssl, &byte, 1, &n);
        const bool wantRead = ok != 1 && SSL_get_error(s.ssl, ok) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        FlushLater();
        if (!wantRead || s.upEof || s.upErr) co_return Error();
    }
    // Ready for the connection below is not yet plaintext (a part of a record, a ticket); the
    // reader's TryRead then finds nothing and comes back here.
    co_await s.Fill();
    co_return Error();
}

net::IoResult Conn::TryRead(std::span<uint8_t> p) {
    Impl& s = *impl_;
    // Being synchronous, it can neither run the handshake nor hop to the home loop, so both cases
    // are refused.
    if (!s.handshakeDone || s.Away()) return {0, net::ErrUnsupported};
    if (p.empty()) return {};
    net::IoResult r = s.ReadNow(p);
    FlushLater();
    return r;
}

void Conn::FlushLater() {
    Impl& s = *impl_;
    if (!s.outLen || s.flushQueued) return;
    // What reading sealed (an alert, a reply to a key update, a server's tickets) must not hold up
    // the reader: a peer that is busy writing may not read it before we read on.
    s.flushQueued = true;
    runtime::Spawn([](std::shared_ptr<Conn> self) -> Task<void> {
        Impl& s = *self->impl_;
        auto guard = co_await runtime::Acquire(s.writeMu);
        // Cleared before the flush starts. Output sealed during the flush is sent by its loop or
        // by a newly queued task; cleared afterwards, records sealed at the very end could be left
        // behind.
        s.flushQueued = false;
        (void)co_await s.FlushLocked();
    }(shared_from_this()));
}

Task<net::IoResult> Conn::Write(std::span<const uint8_t> p) {
    Impl& s = *impl_;
    if (runtime::Loop* home = s.Away())
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home), Write(p), asio::use_awaitable);
    if (!s.handshakeDone) {
        Error err = co_await Handshake();
        if (err) co_return net::IoResult{0, err};
    }
    // Held for the whole call, so the batches of two writers do not mix. The tests for shutdown
    // and writeErr come after it because either may change while waiting.
    auto guard = co_await runtime::Acquire(s.writeMu);
    if (s.shutdown) co_return net::IoResult{0, ErrShutdown};
    if (s.writeErr) co_return net::IoResult{0, s.writeErr};
    size_t done = 0;
    while (done < p.size()) {
        const size_t batch = std::min(p.size() - done, kWriteBatch);
        // For a batch of 40000 bytes and an empty buffer this gives 40000 + 3 * 261 = 40783, so
        // the records are appended without the buffer growing on the way.
        s.outHint = s.outLen + batch + (batch / 16384 + 1) * kRecordOverhead;
        ERR_clear_error();
        size_t n = 0;
        int ok = SSL_write_ex(s.ssl, p.data() + done, batch, &n);
        if (ok != 1) {
            s.writeErr = s.MapError(ok);
            (void)co_await s.FlushLocked();
            // Counts the earlier batches, which have gone out in full, and not the one that
            // failed.
            co_return net::IoResult{done, s.writeErr};
        }
        Error err = co_await s.FlushLocked();
        if (err) co_return net::IoResult{done, err};
        done += n;
    }
    // Back to the small size, as what follows may be just an alert or a ticket.
    s.outHint = 4096;
    // A reader that waits for the peer would not give OpenSSL's buffers back.
    if (s.reader == Impl::Reader::kParked) s.ReleaseIdle();
    co_return net::IoResult{p.size(), Error()};
}

// Closes the connection below directly, without a close_notify; CloseWrite is what sends one.
Error Conn::Close() { return impl_->conn->Close(); }

Error Conn::CloseWrite() {
    Impl& s = *impl_;
    // The exchange lets one call through, so the alert is sent once however often this is called.
    if (s.shutdown.exchange(true)) return Error();
    // Without a finished handshake there is no session to end, and only the connection below is
    // half-closed.
    if (!s.handshakeDone) return s.conn->CloseWrite();
    // The alert is a write of its own: sent from a task so that CloseWrite stays synchronous, after
    // any write in flight.
    auto task = [](std::shared_ptr<Conn> self) -> Task<void> {
        Impl& s = *self->impl_;
        auto guard = co_await runtime::Acquire(s.writeMu);
        // After a failed write the alert is left out, as the record stream is already broken, but
        // the half-close below still happens.
        if (!s.writeErr) {
            ERR_clear_error();
            SSL_shutdown(s.ssl);
            ERR_clear_error();
            (void)co_await s.FlushLocked();
        }
        s.conn->CloseWrite();
    };
    // The task uses the SSL object and so has to run on the home loop if there is one.
    runtime::Loop* home = s.conn->Home();
    if (home) {
        runtime::SpawnOn(*home, task(shared_from_this()));
    } else {
        runtime::Spawn(task(shared_from_this()));
    }
    return Error();
}

net::AddrPtr Conn::LocalAddr() const { return impl_->conn->LocalAddr(); }
net::AddrPtr Conn::RemoteAddr() const { return impl_->conn->RemoteAddr(); }
Error Conn::SetDeadline(net::Deadline t) { return impl_->conn->SetDeadline(t); }
Error Conn::SetReadDeadline(net::Deadline t) { return impl_->conn->SetReadDeadline(t); }
Error Conn::SetWriteDeadline(net::Deadline t) { return impl_->conn->SetWriteDeadline(t); }
net::ConnPtr Conn::Upstream() const { return impl_->conn; }

// Cancelling closes the connection, which makes the handshake's pending read or write fail and so
// ends it. The registration lives until the handshake has returned.
Task<Error> UnderContext(runtime::ContextPtr ctx, const net::ConnPtr& conn, Task<Error> handshake) {
    runtime::CancelRegistration reg;
    if (ctx) {
        std::weak_ptr<net::Conn> weak = conn;
        reg = ctx->OnCancel([weak] {
            if (auto c = weak.lock()) c->Close();
        });
    }
    Error err = co_await std::move(handshake);
    // A cancellation that arrives just as the handshake succeeds has closed the connection, so
    // success must not be reported.
    if (!err && ctx && ctx->Err()) err = ctx->Err();
    // Puts the context's error in front of the one the closed connection caused, so callers can
    // recognise either.
    if (err && ctx && ctx->Err() && !errors::Is(err, ctx->Err())) err = errors::Join({ctx->Err(), err});
    co_return err;
}

ConnPtr Client(net::ConnPtr conn, ConfigPtr config) {
    return Make(std::move(conn), std::move(config), false);
}
ConnPtr Server(net::ConnPtr conn, ConfigPtr config) { return Make(std::move(conn), std::move(config), true); }

std::optional<ConnectionState> FindConnectionState(const net::ConnPtr& conn) {
    net::ConnPtr c = conn;
    // Goes down through wrapped connections to the nearest TLS layer. The bound of 64 ends the
    // walk even if the chain were to loop.
    for (int i = 0; c && i < 64; ++i, c = c->Upstream()) {
        if (auto t = std::dynamic_pointer_cast<Conn>(c)) return t->State();
    }
    return std::nullopt;
}

// Session cache.

struct ClientSessionCache::Impl {
    std::mutex mu;  // guards entries
    size_t capacity;
    std::vector<std::pair<std::string, std::shared_ptr<const Session>>> entries;  // oldest first
};
ClientSessionCache::ClientSessionCache(size_t capacity) : impl_(std::make_unique<Impl>()) {
    // Zero asks for the default size and does not mean an empty cache.
    impl_->capacity = capacity ? capacity : 64;
}
ClientSessionCache::~ClientSessionCache() = default;
// A hit moves to the back, which keeps the order from least to most recently used. The search is
// linear.
std::shared_ptr<const ClientSessionCache::Session> ClientSessionCache::Get(const std::string& key) {
    std::lock_guard lock(impl_->mu);
    auto& e = impl_->entries;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].first != key) continue;
        auto entry = std::move(e[i]);
        e.erase(e.begin() + static_cast<long>(i));
        e.push_back(std::move(entry));
        return e.back().second;
    }
    return nullptr;
}
// The old entry for the key goes first, so replacing a session in a full cache does not push out
// another. A null session only removes. With capacity 2 and entries a and b, a Get of a followed
// by a Put of c drops b.
void ClientSessionCache::Put(const std::string& key, std::shared_ptr<const Session> session) {
    std::lock_guard lock(impl_->mu);
    auto& e = impl_->entries;
    std::erase_if(e, [&](const auto& p) { return p.first == key; });
    if (!session) return;
    if (e.size() >= impl_->capacity) e.erase(e.begin());
    e.emplace_back(key, std::move(session));
}
ClientSessionCachePtr NewLRUClientSessionCache(size_t capacity) {
    return std::make_shared<ClientSessionCache>(capacity);
}

}  // namespace core::stdtls
