/*
 * Runs QUIC connections over ngtcp2, with TLS from GnuTLS or from a backend the caller supplies.
 * Connection state lives on one home loop: datagrams, timer expiries and application calls change
 * it there, then ask for a flush that turns pending work into packets. A listener reads one socket
 * and routes datagrams to connections by destination connection ID, while a client connection
 * reads its own socket. The public stream, connection and listener objects hop to the home loop,
 * try an operation, and sleep on a waiter that library callbacks wake. Ending a connection records
 * the error before marking it closed, so whoever sees it closed finds the reason.
 */
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/netip/netip.h"

#include <future>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"

namespace core::quic {

namespace asio = boost::asio;

const Error ErrIdleTimeout = errors::Sentinel("timeout: no recent network activity");
const Error ErrHandshakeTimeout = errors::Sentinel("timeout: handshake did not complete in time");
// Kept apart from other open failures because it is the one a waiting open answers by sleeping
// until the peer raises its stream limit; other errors end that call at once.
const Error ErrTooManyStreams = errors::Sentinel("too many open streams");
const Error ErrDatagramsOff = errors::Sentinel("datagram support disabled");
const Error ErrEarlyDataRejected = errors::Sentinel("0-RTT rejected");

std::string DatagramTooLargeError::Message() const {
    return "DATAGRAM frame too large (maximum: " + std::to_string(MaxDatagramPayloadSize) + " bytes)";
}

namespace {

// The buffer holds the longest case: two characters of prefix, sixteen hex digits for a full
// 64-bit value and the terminating zero make 19 of the 24 bytes. As an example, 256 gives "0x100".
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

// The reason is added when there is one: code 256 from the peer with reason "bye" reads
// "Application error 0x100 (remote): bye", and with an empty reason it stops after the bracket.
std::string ApplicationError::Message() const {
    std::string s = "Application error " + hex(ErrorCode) + (Remote ? " (remote)" : " (local)");
    if (!ErrorMessage.empty()) s += ": " + ErrorMessage;
    return s;
}

std::string TransportError::Message() const {
    std::string s = "transport error " + hex(ErrorCode) + (Remote ? " (remote)" : " (local)");
    if (!ErrorMessage.empty()) s += ": " + ErrorMessage;
    return s;
}

std::string StreamError::Message() const {
    return "stream " + std::to_string(StreamID) + " canceled by " + (Remote ? "remote" : "local") +
           " with error code " + std::to_string(ErrorCode);
}

// One entry is kept per key, so a newer ticket replaces the one before it. The lock is needed
// because connections on different loops may share one cache.
void SessionCache::Put(const std::string& key, Entry e) {
    std::lock_guard lock(mu_);
    entries_[key] = std::move(e);
}

bool SessionCache::Get(const std::string& key, Entry& out) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // Copied out under the lock, so the caller keeps a whole entry even if another connection
    // replaces it a moment later. The entry stays in the cache and can serve further dials; on a
    // miss, out is left untouched.
    out = it->second;
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;
// The room offered to the library for one packet, both in the single buffer and in each slot's
// worth of the batch buffer. It caps what goes on the wire even when the settings ask for larger
// packets.
constexpr size_t kMaxPacket = 1500;
// Packets one flush gathers before a plain socket sends them in one system call.
constexpr size_t kFlushBatch = 16;
// Short-header packets do not say how long their connection ID is, so the listener has to assume a
// length when it parses them. This must equal the length of the IDs the server side hands out, or
// established connections would no longer be found by their packets.
constexpr size_t kServerCidLength = 18;
constexpr size_t kSendBufferLimit = 1 << 20;  // unacknowledged bytes a stream's writer may queue
// Applies to each direction on its own: a full outgoing queue drops the new datagram, and so does
// a full incoming one that the application is not reading.
constexpr size_t kDatagramQueueLimit = 128;
// Used twice: for the peer's streams waiting in one connection, counted separately for two-way and
// one-way streams, and for the connections waiting in a listener.
constexpr size_t kAcceptQueueLimit = 128;
// Connections of one listener still in their handshake; Initials past it are dropped, so a flood of
// Initials from many ports holds bounded memory until the handshakes end or time out.
constexpr size_t kHandshakeLimit = 1024;
// QUIC requires TLS 1.3, so older versions are taken out first. The compatibility mode is switched
// off because it exists for middleboxes on TCP and QUIC does not allow its extra messages.
const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds on the steady clock. The library needs time that does not run backwards, and the
// loop's timers use the same clock, so an expiry from the library converts straight into a timer
// deadline.
ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The library's time stamp on the loop's clock.
Clock::time_point Timestamp(ngtcp2_tstamp t) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}

void randomBytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Joins the step that failed with GnuTLS's own text for the code, so the caller sees both what was
// being done and why it failed.
Error tlsError(const char* what, int rv) {
    return errors::New(std::string(what) + ": " + gnutls_strerror(rv));
}

// Packet protection for a TLS backend of the caller's own: the library's crypto callbacks stay the
// GnuTLS ones, so the keys are made in their terms (an AEAD and a header-protection cipher by GnuTLS
// algorithm, AES header protection as one CBC block under a zero IV).
bool suiteCryptoCtx(uint16_t suite, ngtcp2_crypto_ctx& ctx) {
    gnutls_cipher_algorithm_t aead, hp;
    gnutls_digest_algorithm_t md;
    bool chacha = false;
    switch (suite) {
        case 0x1301:
            aead = GNUTLS_CIPHER_AES_128_GCM, md = GNUTLS_DIG_SHA256, hp = GNUTLS_CIPHER_AES_128_CBC;
            break;
        case 0x1302:
            aead = GNUTLS_CIPHER_AES_256_GCM, md = GNUTLS_DIG_SHA384, hp = GNUTLS_CIPHER_AES_256_CBC;
            break;
        case 0x1303:
            aead = GNUTLS_CIPHER_CHACHA20_POLY1305, md = GNUTLS_DIG_SHA256, hp = GNUTLS_CIPHER_CHACHA20_32;
            chacha = true;
            break;
        default:
            // An unknown suite leaves ctx untouched. Callers taking a suite from a backend must
            // check the result before using ctx.
            return false;
    }
    // Cleared first so that no field is left with stack contents; the assignments below fill in
    // what the crypto helpers read.
    ctx = ngtcp2_crypto_ctx{};
    // The native handles are GnuTLS algorithm numbers carried in pointer-sized fields, not
    // pointers to objects. Nothing is allocated here and a context can be copied freely with
    // nothing to release.
    ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(aead));
    ctx.aead.max_overhead = 16;
    ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(md));
    ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(hp));
    // RFC 9001 section 6.6.
    ctx.max_encryption = chacha ? (uint64_t{1} << 62) : (uint64_t{1} << 23);
    // How many packets may fail authentication before the keys must no longer be used: 2^36 for
    // ChaCha20-Poly1305 and 2^52 for AES-GCM. The line above sets the matching limit on packets
    // encrypted under one key.
    ctx.max_decryption_failure = chacha ? (uint64_t{1} << 36) : (uint64_t{1} << 52);
    return true;
}

// One direction's packet protection, derived from a traffic secret (QUIC version 1 labels).
struct PacketKeys {
    ngtcp2_crypto_aead_ctx aead{};
    ngtcp2_crypto_cipher_ctx hp{};
    std::array<uint8_t, 32> iv{};
    size_t ivlen = 0;

    // Expands the secret three times, for the packet key, the IV and the header-protection key,
    // then builds the two cipher handles. On success the handles belong to the caller until the
    // library accepts them; on failure nothing is left to free, which the callers rely on when
    // they clean up just the other direction.
    Error Derive(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret, bool encrypt) {
        // The labels are passed with their size less one, because the terminating zero is not part
        // of the label: "quic key" counts as 8 bytes. The helper adds the TLS 1.3 prefix itself.
        static constexpr uint8_t kKey[] = "quic key", kIv[] = "quic iv", kHp[] = "quic hp";
        const size_t keylen = ngtcp2_crypto_aead_keylen(&ctx.aead);
        const size_t noncelen = ngtcp2_crypto_aead_noncelen(&ctx.aead);
        // The IV is as long as the AEAD's nonce but at least 8 bytes, so the 12-byte nonce of the
        // suites above gives 12.
        ivlen = std::max<size_t>(8, noncelen);
        std::array<uint8_t, 32> key{}, hpKey{};
        Error err;
        // The lengths are checked before the first expansion, since the helpers write straight
        // into the fixed 32-byte arrays. The header-protection key has the same length as the
        // packet key, hence keylen for both.
        if (keylen > key.size() || ivlen > iv.size() ||
            ngtcp2_crypto_hkdf_expand_label(key.data(), keylen, &ctx.md, secret.data(), secret.size(), kKey,
                                            sizeof kKey - 1) != 0 ||
            ngtcp2_crypto_hkdf_expand_label(iv.data(), ivlen, &ctx.md, secret.data(), secret.size(), kIv,
                                            sizeof kIv - 1) != 0 ||
            ngtcp2_crypto_hkdf_expand_label(hpKey.data(), keylen, &ctx.md, secret.data(), secret.size(), kHp,
                                            sizeof kHp - 1) != 0) {
            err = errors::New("quic: key derivation failed");
        } else if ((encrypt ? ngtcp2_crypto_aead_ctx_encrypt_init(&aead, &ctx.aead, key.data(), noncelen)
                            : ngtcp2_crypto_aead_ctx_decrypt_init(&aead, &ctx.aead, key.data(), noncelen)) != 0) {
            err = errors::New("quic: packet key set-up failed");
        } else {
            // The cipher handle gets no IV here; header protection supplies what it needs per
            // packet through the library's mask callback.
            gnutls_cipher_hd_t hd = nullptr;
            gnutls_datum_t k{hpKey.data(), static_cast<unsigned>(keylen)};
            const auto algo = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<intptr_t>(ctx.hp.native_handle));
            if (int rv = gnutls_cipher_init(&hd, algo, &k, nullptr); rv != 0) {
                // The AEAD context already exists at this point, so it is released before the
                // error goes back; otherwise a failed call would leave half a key pair that no
                // caller frees.
                ngtcp2_crypto_aead_ctx_free(&aead);
                aead = {};
                err = tlsError("header protection key", rv);
            } else {
                hp.native_handle = hd;
            }
        }
        // Wiped on success and failure alike. gnutls_memset is used because a compiler may drop a
        // plain memset on arrays that are about to go out of scope.
        gnutls_memset(key.data(), 0, key.size());
        gnutls_memset(hpKey.data(), 0, hpKey.size());
        return err;
    }
    // For keys the library did not take.
    void Free() {
        ngtcp2_crypto_aead_ctx_free(&aead);
        if (hp.native_handle) gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(hp.native_handle));
        aead = {};
        hp = {};
    }
};

// Levels other than Initial and Handshake map to the application level, where messages after the
// handshake such as session tickets travel. QUIC carries no handshake bytes in 0-RTT packets, so
// the early level needs no case of its own here.
ngtcp2_crypto_level libraryLevel(CryptoLevel l) {
    switch (l) {
        case CryptoLevel::Initial:
            return NGTCP2_CRYPTO_LEVEL_INITIAL;
        case CryptoLevel::Handshake:
            return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
        default:
            return NGTCP2_CRYPTO_LEVEL_APPLICATION;
    }
}

// A wake-up for the one task that waits on it, on the connection's loop: Notify cancels the wait;
// the waiter re-checks its condition.
class Waiter {
  public:
    explicit Waiter(asio::io_context& io) : timer_(io) {}
    // False when the deadline passed first.
    Task<bool> Wait(net::Deadline deadline = {}) {
        // No deadline becomes the far end of the clock, so the wait then ends by Notify. Setting
        // the expiry also cancels a wait already pending on this timer, which is why one task at a
        // time should wait. A deadline in the past completes at once with false.
        timer_.expires_at(deadline == net::Deadline{} ? Clock::time_point::max() : deadline);
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled timer reports operation_aborted, which here means "woken". If the timer had
        // already expired when Notify ran, the result is still false, so callers look at their
        // condition and the clock again instead of trusting the answer.
        co_return ec == asio::error::operation_aborted;
    }
    // A notification with nobody waiting is not remembered. Waiters therefore test their condition
    // and start to wait without giving up the loop in between; a change made on the same loop
    // cannot slip through that gap.
    void Notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

// Fills ss for the library's path and returns false when the address is neither IPv4 nor IPv6. An
// IPv4 address mapped into IPv6 is unwrapped first, so it becomes a sockaddr_in and has the same
// form however it was written. The port is put into network byte order.
bool toSockaddr(const netip::AddrPort& ap, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    const netip::Addr ip = ap.Address().Unmap();
    if (ip.Is4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(ap.Port());
        auto b = ip.As4();
        std::memcpy(&sin->sin_addr, b.data(), 4);
        len = sizeof(sockaddr_in);
        return true;
    }
    if (ip.Is6()) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(ap.Port());
        auto b = ip.As16();
        std::memcpy(&sin6->sin6_addr, b.data(), 16);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Empty both for a null address and for one that yields no IP and port, so callers can treat "no
// address" and "not an IP address" in the same way.
std::optional<netip::AddrPort> addrPortOf(const net::AddrPtr& a) {
    if (!a) return std::nullopt;
    return a->AddrPort();
}

// The certificate credentials of one side, from the PEM texts.
Result<gnutls_certificate_credentials_t> makeCredentials(const TlsConfig& tls, bool server) {
    // On success the caller owns the handle: a client connection keeps its own, a listener keeps
    // one that its connections share. The error paths below free it before returning.
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) return tlsError("credentials", rv);
    // Either text being present leads to loading the pair, so half a pair is reported as a load
    // error instead of being ignored. With neither, a client goes on without a certificate and a
    // server is turned away.
    if (!tls.certificatePem.empty() || !tls.privateKeyPem.empty()) {
        gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.certificatePem.data())),
                            static_cast<unsigned>(tls.certificatePem.size())};
        gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.privateKeyPem.data())),
                           static_cast<unsigned>(tls.privateKeyPem.size())};
        if (int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
            gnutls_certificate_free_credentials(cred);
            return tlsError("load certificate", rv);
        }
    } else if (server) {
        gnutls_certificate_free_credentials(cred);
        return errors::New("quic: a server needs a certificate");
    }
    // Roots matter for judging a server, so a server side skips this. Roots given by the caller
    // are used in place of the system's store, not added to it.
    if (!server) {
        if (!tls.caPem.empty()) {
            gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.caPem.data())),
                              static_cast<unsigned>(tls.caPem.size())};
            // The call returns how many certificates it took, so success is zero or more and a
            // negative value alone is an error.
            if (int rv = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM); rv < 0) {
                gnutls_certificate_free_credentials(cred);
                return tlsError("load roots", rv);
            }
        } else {
            (void)gnutls_certificate_set_x509_system_trust(cred);
        }
    }
    return cred;
}

// The server's limits remembered beside a ticket, as raw 64-bit values. The order of the eight
// slots is fixed by the code that saves a ticket and the code that resumes from it, and both must
// change together; the blob's size, 64 bytes, is the check made before it is read back.
struct EarlyParams {
    uint64_t values[8] = {};
};

class ServerCore;
class Core;
class BackendHost;
using CorePtr = std::shared_ptr<Core>;

// One stream's buffers, on the connection's loop.
struct StreamState {
    explicit StreamState(asio::io_context& io, int64_t id) : id(id), readWaiter(io), writeWaiter(io) {}
    int64_t id;
    // Receiving: in-order bytes not yet read.
    std::vector<uint8_t> recv;
    // Bytes before this offset have been read already. Moving the offset avoids shifting the
    // buffer on each read; when it reaches the end, both are reset to empty.
    size_t recvOff = 0;
    // The peer's end has arrived, though bytes may still wait in recv. A reader gets end of file
    // after those are used up.
    bool fin = false;
    Error readErr;  // reset by the peer, cancelled here, connection ended
    // Sending: chunks from the first unacknowledged byte on.
    std::deque<std::vector<uint8_t>> chunks;
    // The three offsets keep the order chunksBase <= sendNext <= sendEnd. With chunks of 100 and
    // 50 bytes from offset 0 and 120 bytes handed over, they are 0, 120 and 150: the 120 wait for
    // acknowledgement, 30 are still to go, and buffered() is 150.
    uint64_t chunksBase = 0;  // stream offset of chunks.front()[0]
    uint64_t sendNext = 0;    // next offset handed to the library
    uint64_t sendEnd = 0;     // offset after the last queued byte
    bool finQueued = false;
    bool finSent = false;
    bool blocked = false;  // no flow-control credit until the peer extends it
    Error writeErr;
    bool closed = false;
    bool early = false;   // opened before the handshake completed
    bool queued = false;  // the peer's stream, not yet taken by an accept
    // Nanoseconds with 0 for no deadline, held in atomics because deadlines may be set from
    // another thread while the reader or writer runs on the home loop.
    std::atomic<int64_t> readDeadline{0}, writeDeadline{0};
    Waiter readWaiter, writeWaiter;

    size_t buffered() const { return static_cast<size_t>(sendEnd - chunksBase); }
    // An end still to be sent counts as work even with no bytes left, so closing an idle stream
    // produces a packet. A blocked stream is left out, or the flush would pick it again and again
    // without progress.
    bool wantsSend() const {
        return !blocked && !writeErr && (sendNext < sendEnd || (finQueued && !finSent));
    }
};
using StreamStatePtr = std::shared_ptr<StreamState>;

net::Deadline fromNanos(int64_t v) {
    return v == 0 ? net::Deadline{} : net::Deadline(std::chrono::nanoseconds(v));
}
// A deadline at or before the clock's epoch is raised to 1, because 0 is taken to mean "none" and
// would turn an expired deadline into an endless wait.
int64_t toNanos(net::Deadline d) {
    return d == net::Deadline{}
               ? 0
               : std::max<int64_t>(
                     1, std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count());
}

class Core : public std::enable_shared_from_this<Core> {
  public:
    // One object serves both roles, told apart by server_. The timer and the waiters are bound to
    // the home loop's context, so their completions run where the connection's state may be
    // touched.
    Core(runtime::Loop& home, bool server, Config config, TlsConfig tls)
        : home_(home),
          io_(runtime::LoopContext(home)),
          server_(server),
          config_(std::move(config)),
          tls_(std::move(tls)),
          timer_(io_),
          handshakeWaiter_(io_),
          acceptWaiter_(io_),
          acceptUniWaiter_(io_),
          datagramWaiter_(io_),
          openWaiter_(io_),
          doneWaiter_(io_) {
        // The crypto helpers get from a GnuTLS session to the connection through this reference,
        // whose address is stored in the session. The object must therefore stay where it is,
        // which holding it by shared pointer ensures.
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Core*>(r->user_data)->conn_; };
        ref_.user_data = this;
    }

    ~Core() {
        // The backend is cut off first so that it cannot call into a connection being torn down.
        // The session goes before the credentials it refers to. On a server cred_ stays null,
        // since the listener keeps the shared credentials.
        dropBackend();
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    runtime::Loop& Home() const { return home_; }
    asio::io_context& Io() const { return io_; }
    const Config& GetConfig() const { return config_; }
    bool Closed() const { return closed_; }
    Error CloseError() const {
        // Asked before every exchange from every loop: an open connection answers without the lock.
        if (!closed_.load()) return {};
        std::lock_guard lock(errMu_);
        return closeErr_;
    }
    bool HandshakeDone() const { return handshakeDone_; }
    // Server: counted among its listener's handshakes until the handshake ends either way.
    void CountHandshake() { countedHandshake_ = true; }
    void endHandshakeCount();
    bool Used0RTT() const { return used0RTT_; }
    TlsBackendPtr Backend() const { return backend_; }
    std::string Alpn() const {
        std::lock_guard lock(errMu_);
        return alpn_;
    }
    net::AddrPtr LocalAddr() const { return local_; }
    net::AddrPtr RemoteAddr() const { return remote_; }

    // Client set-up; on the home loop.
    Error InitClient(net::PacketConnPtr pc, net::AddrPtr remote, bool early, size_t cidLength) {
        // Prepares addresses, identifiers, the library's connection and TLS, without sending
        // anything. On an error the caller closes the socket, and the destructor copes with
        // whichever parts were made.
        early_ = early;
        pc_ = std::move(pc);
        remote_ = std::move(remote);
        local_ = pc_->LocalAddr();
        auto rap = addrPortOf(remote_);
        if (!rap || !toSockaddr(*rap, remoteSa_, remoteSaLen_))
            return errors::New("quic: bad server address");
        auto lap = addrPortOf(local_);
        if (!lap || !toSockaddr(*lap, localSa_, localSaLen_)) {
            // A socket through a proxy may have no IP address of its own; any of the remote family does.
            std::memset(&localSa_, 0, sizeof localSa_);
            localSa_.ss_family = remoteSa_.ss_family;
            localSaLen_ = remoteSaLen_;
        }
        ngtcp2_cid dcid, scid;
        // The first destination ID is made up by the client and should be hard to guess; the keys
        // of the Initial packets are derived from it by both sides.
        dcid.datalen = 18;
        randomBytes(dcid.data, dcid.datalen);
        // Zero asks for the default length, not for an empty ID, and longer requests are cut to
        // the protocol's maximum of 20: a request of 30 gives 20, a request of 8 gives 8.
        scid.datalen = cidLength == 0 ? 17 : std::min<size_t>(cidLength, NGTCP2_MAX_CIDLEN);
        randomBytes(scid.data, scid.datalen);
        cidLength_ = scid.datalen;

        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        fillSettings(settings, params);
        ngtcp2_path path = Path();
        // The callback table decides who does the TLS work. It has to be chosen when the
        // connection is made, and it must agree with the set-up chosen a few lines below.
        int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        tls_.backend ? &OwnCallbacks() : &Callbacks(), &settings, &params,
                                        nullptr, this);
        if (rv != 0) return errors::New(std::string("quic: ") + ngtcp2_strerror(rv));
        setKeepAlive();
        // The backend is created here but not started. It starts from the client_initial callback,
        // when the library writes its first packet, because the Initial keys have to be in place
        // before handshake bytes are submitted.
        if (tls_.backend) return initOwnTls();
        if (Error err = initClientTls(early)) return err;
        return {};
    }

    // A PING after this much silence keeps the path and the peer's idle timer alive.
    void setKeepAlive() {
        // A period of zero or less leaves the library's default of no keep-alive.
        if (config_.keepAlivePeriod.count() > 0)
            ngtcp2_conn_set_keep_alive_timeout(conn_,
                                               static_cast<ngtcp2_duration>(config_.keepAlivePeriod.count()));
    }

    // Server set-up from a client's first Initial; on the home loop.
    Error InitServer(std::shared_ptr<ServerCore> server, const ngtcp2_pkt_hd& hd, net::AddrPtr remote,
                     gnutls_certificate_credentials_t sharedCred, gnutls_datum_t* ticketKey,
                     gnutls_anti_replay_t antiReplay);

    ngtcp2_path Path() {
        // The result points into this object's stored addresses, so it is good for as long as the
        // connection and must be refreshed if those fields change.
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localSa_);
        p.local.addrlen = localSaLen_;
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
        p.remote.addrlen = remoteSaLen_;
        return p;
    }

    // Starts the client's reader and the first flight.
    void StartClient() {
        // The reader holds a shared pointer, so the connection outlives its last outside user
        // until the socket ends. A client speaks first, and without the request for a flush here
        // nothing would prompt the first packet.
        auto self = shared_from_this();
        runtime::SpawnOn(home_, [self]() -> Task<void> { co_await self->clientReader(); });
        Kick();
    }

    // A datagram from the socket; on the home loop.
    void OnPacket(std::span<const uint8_t> data) {
        if (closed_) return;
        // Datagrams are copied before the library sees them, because the refusal is discovered
        // inside that very call. Past 64 KiB the record is thrown away whole, since part of a
        // conversation is no use to another handler: with datagrams of 1200 bytes, 54 fit and the
        // 55th ends the recording.
        if (recording_) {
            recordedSize_ += data.size();
            if (recordedSize_ > kRecordLimit) {
                recording_ = false;
                recorded_.clear();
            } else {
                recorded_.emplace_back(data.begin(), data.end());
            }
        }
        ngtcp2_path path = Path();
        ngtcp2_pkt_info pi{};
        // Marks that callbacks now run inside the library. A backend failure reported during this
        // time is noted and returned through the callback's result; ending the connection from
        // there would pull it apart under the library's feet.
        inLibrary_ = true;
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now());
        inLibrary_ = false;
        // Looked at before rv, because a refusal makes the callback fail on purpose. Treating that
        // as an ordinary error would send a close packet, and a refused client must not hear from
        // this server.
        if (refused_) {
            handOverRefused();
            return;
        }
        if (rv != 0) {
            onLibraryError(rv);
            return;
        }
        // Reading can produce acknowledgements, handshake replies or new credit, none of which
        // leaves until a flush writes it.
        Kick();
    }

    // Schedules a flush of what the library has to send.
    void Kick() {
        // A server holds everything (acknowledgements too) until its backend has accepted the
        // hello: a refused client must have seen nothing from it.
        if (closed_ || holdOutput_) return;
        // A flush may be suspended on the socket, past the point where it looked for work. The
        // flag makes it go round once more, so this request is not lost and no second flush runs
        // beside it.
        if (flushing_) {
            again_ = true;
            return;
        }
        // Set at once, before the posted work runs, so further requests in the same turn of the
        // loop join this flush.
        flushing_ = true;
        // After what the loop has queued already (a spawn on this loop would start at once): the
        // writes and packets handled in one turn of the loop leave together.
        auto self = shared_from_this();
        asio::post(Io(), [self] { runtime::SpawnOn(self->home_, [self]() -> Task<void> { co_await self->flush(); }); });
    }

    // On home.
    Error CloseLocal(uint64_t code, const std::string& reason, bool app = true) {
        // The first close wins: a later one neither sends another packet nor changes the recorded
        // error.
        if (closed_) return {};
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (app) {
            ngtcp2_connection_close_error_set_application_error(
                &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
        } else {
            ngtcp2_connection_close_error_set_transport_error(
                &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
        }
        // The close packet is built and its write started before finish, because finish closes a
        // client's socket and detaches a server connection from its listener.
        sendClose(ccerr);
        if (app) {
            finish(errors::Make<ApplicationError>(code, reason, false));
        } else {
            finish(errors::Make<TransportError>(code, reason, false));
        }
        return {};
    }

    // Streams.
    Result<StreamStatePtr> Open(bool bidi) {
        // Opening does not send anything: the peer learns of the stream with its first data or
        // end. The blocked result has its own error so that a caller can choose to wait for
        // credit.
        if (closed_) return CloseError();
        int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrTooManyStreams;
        if (rv != 0) return errors::New(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
        auto s = std::make_shared<StreamState>(io_, id);
        // A stream opened during the handshake is held back by the flush unless 0-RTT was
        // attempted, and it is one of those failed if the server turns the early data down.
        s->early = !handshakeDone_;
        streams_[id] = s;
        return s;
    }
    Waiter& OpenWaiter() { return openWaiter_; }

    Result<StreamStatePtr> PopAccepted(bool bidi) {
        // Three outcomes: a stream, an error once the connection has ended, or an empty pointer
        // meaning "nothing yet, wait". Queued streams come out before the closing error, so what
        // arrived earlier can still be taken.
        auto& q = bidi ? accepted_ : acceptedUni_;
        if (!q.empty()) {
            auto s = q.front();
            q.pop_front();
            s->queued = false;
            // The stream ended while it sat in the queue and its credit was held back then.
            // Returning it on removal ties the peer's right to open streams to how fast the
            // application accepts them.
            if (s->closed && !closed_) {
                returnStreamCredit(s->id);
                Kick();
            }
            // A one-way stream that finished while queued could not be let go at that time. The
            // queued flag was cleared above, so it can go now; the local pointer s keeps its
            // buffered bytes for the reader.
            if (retireIfEnded(*s)) Kick();
            return s;
        }
        if (closed_) return CloseError();
        return StreamStatePtr{};
    }
    Waiter& AcceptWaiter(bool bidi) { return bidi ? acceptWaiter_ : acceptUniWaiter_; }

    // The application read n bytes: give the credit back.
    void Consumed(StreamState& s, size_t n) {
        if (closed_ || n == 0) return;
        // The stream's own window matters just while the stream exists, but the connection's
        // window is shared with other streams, so its credit is returned for a closed stream too.
        // Otherwise the whole connection would slowly run out of credit.
        if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        Kick();
    }
    void ShutdownRead(StreamState& s, uint64_t code) {
        if (closed_ || s.closed) return;
        // Asks the peer to stop sending. A one-way stream whose read error is already set is then
        // dropped from the map, so the caller must hold its own pointer to the state behind s.
        ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
        retireIfEnded(s);
        Kick();
    }
    void ShutdownWrite(StreamState& s, uint64_t code) {
        if (closed_ || s.closed) return;
        // Abandons the sending side with a reset carrying the code. Queued bytes are dropped and a
        // writer waiting for room wakes to find the error.
        ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
        s.writeErr = errors::Make<StreamError>(s.id, code, false);
        s.chunks.clear();
        // Moves both offsets to the end: from 100, 300 and 500 they become 500 throughout.
        // buffered() is then 0 and the flush sees nothing left to send.
        s.chunksBase = s.sendNext = s.sendEnd;
        s.writeWaiter.Notify();
        Kick();
    }
    void QueueSend(StreamState& s, std::span<const uint8_t> p) {
        if (!p.empty()) {
            // The bytes are copied, so the caller's buffer is free when this returns. The copy
            // must stay at its address until acknowledged, because the library keeps pointers to
            // it for resending. The limit on queued bytes is the caller's to check.
            s.chunks.emplace_back(p.begin(), p.end());
            s.sendEnd += p.size();
        }
        Kick();
    }
    // The last bytes and the end together: a flush the write starts at once sends both.
    void QueueSendFin(StreamState& s, std::span<const uint8_t> p) {
        if (!p.empty()) {
            s.chunks.emplace_back(p.begin(), p.end());
            s.sendEnd += p.size();
        }
        s.finQueued = true;
        Kick();
    }
    void QueueFin(StreamState& s) {
        s.finQueued = true;
        Kick();
    }

    // On the home loop.
    ConnectionStats Stats() const {
        ConnectionStats out;
        out.packetsSent = packetsSent_;
        // The library counts lost packets per stream and forgets the count with the stream, so the
        // total is the sum banked from ended streams plus the live ones added below.
        out.packetsLost = lostOfEndedStreams_;
        if (!conn_) return out;
        for (const auto& [id, s] : streams_) out.packetsLost += ngtcp2_conn_get_stream_loss_count(conn_, id);
        ngtcp2_conn_stat cs{};
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        out.smoothedRTT = std::chrono::nanoseconds(cs.smoothed_rtt);
        out.latestRTT = std::chrono::nanoseconds(cs.latest_rtt);
        out.pathMTU = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
        return out;
    }

    // Datagrams.
    int64_t MaxDatagramPayloadSize() const {
        // Zero stands for "no datagrams": switched off here, the peer's limit not known yet, or
        // the peer accepting none.
        if (!conn_ || !config_.enableDatagrams) return 0;
        const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
        if (!rp || rp->max_datagram_frame_size == 0) return 0;
        // short header (1 + connection ID + up to 4 of packet number), the AEAD tag, the frame's
        // type and length
        auto packet = static_cast<int64_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
        const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
        // With packets of 1200 bytes and an 18-byte connection ID this is 1200 - 1 - 18 - 4 - 16 -
        // 3 = 1158. The longest packet number is assumed, so the figure does not depend on the
        // number in use.
        int64_t room = packet - 1 - static_cast<int64_t>(dcid ? dcid->datalen : 20) - 4 - 16 - 3;
        // The peer's limit covers the whole frame, header included, so 3 bytes come off: a limit
        // of 1000 leaves 997. The smaller of the two bounds is returned, and not less than zero.
        int64_t frame = static_cast<int64_t>(std::min<uint64_t>(rp->max_datagram_frame_size, 65535)) - 3;
        return std::max<int64_t>(0, std::min(room, frame));
    }
    Error QueueDatagram(std::span<const uint8_t> p) {
        if (closed_) return CloseError();
        if (!config_.enableDatagrams) return ErrDatagramsOff;
        // Until the peer's parameters are known there is no limit to check against, so a datagram
        // is refused at this stage instead of being queued on trust.
        if (!handshakeDone_ && !ngtcp2_conn_get_remote_transport_params(conn_)) return ErrDatagramsOff;
        int64_t max = MaxDatagramPayloadSize();
        if (max == 0) return ErrDatagramsOff;
        if (static_cast<int64_t>(p.size()) > max) return errors::Make<DatagramTooLargeError>(max);
        if (outDatagrams_.size() >= kDatagramQueueLimit) return {};  // unreliable: dropped like a lost one
        outDatagrams_.emplace_back(p.begin(), p.end());
        Kick();
        return {};
    }
    bool PopDatagram(std::span<uint8_t> p, size_t& n) {
        if (inDatagrams_.empty()) return false;
        auto& d = inDatagrams_.front();
        // A datagram longer than the caller's buffer is cut and its rest is lost, since the whole
        // entry is removed. An empty datagram gives n = 0 with true, which is why the result is
        // not judged by n.
        n = std::min(d.size(), p.size());
        std::memcpy(p.data(), d.data(), n);
        inDatagrams_.pop_front();
        return true;
    }
    Waiter& DatagramWaiter() { return datagramWaiter_; }
    Waiter& HandshakeWaiter() { return handshakeWaiter_; }
    Waiter& DoneWaiter() { return doneWaiter_; }

    Result<std::vector<uint8_t>> Export(std::string_view label, std::span<const uint8_t> context,
                                        size_t length) const {
        if (backend_) {
            if (!handshakeDone_) return errors::New("quic: handshake not complete");
            return backend_->ExportKeyingMaterial(label, context, length);
        }
        // The lock covers the session because an export may be asked for from a thread other than
        // the home loop's. Before the handshake is complete the exporter's secret does not exist.
        std::lock_guard lock(errMu_);
        if (!session_ || !handshakeDone_) return errors::New("quic: handshake not complete");
        std::vector<uint8_t> out(length);
        int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), length,
                                    reinterpret_cast<char*>(out.data()));
        if (rv < 0) return tlsError("export keying material", rv);
        return out;
    }

    // True from the moment early data may leave: with GnuTLS when a cached ticket came with
    // remembered limits, with a backend when its 0-RTT key is installed. It says nothing about
    // whether the server accepted it.
    bool Attempted0RTT() const { return attempted0RTT_; }
    // A client backend decides on 0-RTT with its first flight, which the first flush writes.
    Task<void> WaitStarted() {
        while (!started_ && !closed_ && !handshakeDone_) co_await handshakeWaiter_.Wait();
    }

    // Server side: the cids the listener routes to this connection.
    std::vector<std::vector<uint8_t>>& Cids() { return cids_; }

  private:
    friend class ServerCore;

    static const ngtcp2_callbacks& Callbacks();
    // The same with the TLS work (the first flight and the handshake bytes) given to a backend.
    static const ngtcp2_callbacks& OwnCallbacks();
    friend class BackendHost;

    Error initOwnTls();
    Error startBackend();
    // The connection has ended or goes: its backend is told and may not reach it any more.
    void dropBackend();
    int onOwnClientInitial();
    int onOwnCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len);
    Error installSecret(CryptoLevel level, uint16_t suite, std::span<const uint8_t> secret, bool rx);
    void ownHandshakeDone(Error err, uint8_t alert, bool refused);
    // A server whose backend refused the client's hello: the connection goes without a word and
    // the listener hands the client's datagrams on.
    void handOverRefused();

    void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
        ngtcp2_settings_default(&s);
        // Must come from the same clock as the time given to later library calls, as the timeouts
        // are measured against it.
        s.initial_ts = now();
        s.max_tx_udp_payload_size =
            std::max<size_t>({config_.initialPacketSize, config_.maxPacketSize, size_t(1200)});
        s.no_pmtud = config_.disablePathMTUDiscovery ? 1 : 0;
        s.handshake_timeout = static_cast<ngtcp2_duration>(config_.handshakeIdleTimeout.count());
        // The receive windows start at the initial sizes given below and the library may widen
        // them up to these maxima as data flows.
        s.max_window = config_.maxConnectionReceiveWindow;
        s.max_stream_window = config_.maxStreamReceiveWindow;
        switch (config_.congestion) {
            case Congestion::Reno:
                s.cc_algo = NGTCP2_CC_ALGO_RENO;
                break;
            case Congestion::Bbr:
                s.cc_algo = NGTCP2_CC_ALGO_BBR;
                break;
            default:
                s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
                break;
        }
        s.rand_ctx.native_handle = nullptr;
        ngtcp2_transport_params_default(&p);
        p.initial_max_stream_data_bidi_local = config_.initialStreamReceiveWindow;
        p.initial_max_stream_data_bidi_remote = config_.initialStreamReceiveWindow;
        p.initial_max_stream_data_uni = config_.initialStreamReceiveWindow;
        p.initial_max_data = config_.initialConnectionReceiveWindow;
        // Negative settings are raised to 0, which lets the peer open no streams. Cast directly,
        // -1 would turn into an enormous limit.
        p.initial_max_streams_bidi = static_cast<uint64_t>(std::max<int64_t>(0, config_.maxIncomingStreams));
        p.initial_max_streams_uni =
            static_cast<uint64_t>(std::max<int64_t>(0, config_.maxIncomingUniStreams));
        p.max_idle_timeout = static_cast<ngtcp2_duration>(config_.maxIdleTimeout.count());
        p.active_connection_id_limit = 7;
        // Zero announces that datagrams are not accepted, so the peer has no reason to send them.
        p.max_datagram_frame_size = config_.enableDatagrams ? config_.maxDatagramFrameSize : 0;
    }

    // The library never closes a peer's unidirectional stream (it waits for an acknowledgement of a
    // sending half the stream does not have), so such a stream is let go here once nothing more can
    // arrive on it and it has left the accept queue, and its credit goes back.
    // True when it did; the caller sends the new limit (a library callback may not).
    bool retireIfEnded(StreamState& s) {
        // A stream qualifies once it is the peer's, one-way, out of the accept queue, and ended by
        // its last byte, a reset or a local cancel. Callers must not touch s after a true result
        // unless they hold a pointer of their own.
        if (closed_ || s.closed || s.queued || ngtcp2_is_bidi_stream(s.id) ||
            ngtcp2_conn_is_local_stream(conn_, s.id) || !(s.fin || s.readErr))
            return false;
        const int64_t id = s.id;
        s.closed = true;
        returnStreamCredit(id);
        lostOfEndedStreams_ += ngtcp2_conn_get_stream_loss_count(conn_, id);
        streams_.erase(id);  // may free s: the last use
        return true;
    }

    // The peer may open another stream once one of its own has ended and left the accept queue. The
    // library gives the credit back by itself only for a stream it never announced.
    void returnStreamCredit(int64_t id) {
        if (ngtcp2_is_bidi_stream(id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        }
    }

    Error initClientTls(bool early) {
        auto cred = makeCredentials(tls_, false);
        if (!cred) return cred.Err();
        cred_ = *cred;
        // QUIC does without TLS's EndOfEarlyData message, so the session must neither send nor
        // expect it. Early data is enabled here even for ordinary dials; whether it is used is
        // settled further down.
        if (int rv = gnutls_init(&session_,
                                 GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
            rv != 0) {
            return tlsError("tls init", rv);
        }
        if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv != 0)
            return tlsError("priority", rv);
        if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
            return errors::New("quic: tls set-up");
        // The verify and ticket hooks below, like the crypto helpers, find their way back to this
        // connection through this pointer, so it has to be set before the handshake runs.
        gnutls_session_set_ptr(session_, &ref_);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
        setAlpn();
        // An IP literal is no host name and is never sent as one.
        if (!tls_.serverName.empty() && !tls_.disableSni && !netip::ParseAddr(tls_.serverName)) {
            gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls_.serverName.data(), tls_.serverName.size());
        }
        gnutls_session_set_verify_function(session_, [](gnutls_session_t s) -> int {
            auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
            return static_cast<Core*>(ref->user_data)->checkPeerChain();
        });
        // Runs after a session ticket has been processed. A server may send several, and each one
        // saved replaces its predecessor under the same key.
        gnutls_handshake_set_hook_function(
            session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
            [](gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) -> int {
                auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
                static_cast<Core*>(ref->user_data)->saveTicket();
                return 0;
            });
        if (tls_.sessionCache) {
            SessionCache::Entry e;
            if (tls_.sessionCache->Get(cacheKey(), e)) {
                gnutls_datum_t d{e.ticket.data(), static_cast<unsigned>(e.ticket.size())};
                // The ticket by itself allows a shorter handshake, whether or not 0-RTT was asked
                // for. Early data needs more: the caller's wish and the remembered limits,
                // recognised by the size of their blob.
                if (gnutls_session_set_data(session_, d.data, d.size) == 0 && early &&
                    e.transportParams.size() == sizeof(EarlyParams)) {
                    EarlyParams ep;
                    std::memcpy(&ep, e.transportParams.data(), sizeof ep);
                    ngtcp2_transport_params p;
                    ngtcp2_transport_params_default(&p);
                    p.initial_max_streams_bidi = ep.values[0];
                    p.initial_max_streams_uni = ep.values[1];
                    p.initial_max_stream_data_bidi_local = ep.values[2];
                    p.initial_max_stream_data_bidi_remote = ep.values[3];
                    p.initial_max_stream_data_uni = ep.values[4];
                    p.initial_max_data = ep.values[5];
                    p.active_connection_id_limit = ep.values[6];
                    p.max_datagram_frame_size = ep.values[7];
                    // Until the server's own parameters arrive, these remembered limits decide how
                    // many streams can be opened and how much may be sent early.
                    ngtcp2_conn_set_early_remote_transport_params(conn_, &p);
                    attempted0RTT_ = true;
                }
            }
        }
        // The crypto callbacks reach the session through this handle. The library does not own it;
        // the destructor frees the session after the connection.
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return {};
    }

    void setAlpn() {
        // The list is built for the length of this call, with entries pointing at the configured
        // strings. An empty list leaves the extension out. Client and server set-up both come
        // through here.
        std::vector<gnutls_datum_t> protos;
        for (const auto& a : tls_.alpn) {
            protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                              static_cast<unsigned>(a.size())});
        }
        if (!protos.empty()) gnutls_alpn_set_protocols(session_, protos.data(), protos.size(), 0);
    }

    std::string cacheKey() const {
        // Saving and looking up must give the same key, so both use this. Without a server name
        // the remote address stands in, which keeps tickets of unnamed servers apart.
        return tls_.serverName.empty() ? (remote_ ? remote_->String() : std::string()) : tls_.serverName;
    }

    void saveTicket() {
        if (!tls_.sessionCache) return;
        gnutls_datum_t d{};
        if (gnutls_session_get_data2(session_, &d) != 0) return;
        SessionCache::Entry e;
        e.ticket.assign(d.data, d.data + d.size);
        gnutls_free(d.data);
        // The limits are stored in the order the resuming side reads them. If the peer's
        // parameters are not available the entry has a ticket and an empty blob, and then permits
        // resumption without early data.
        if (const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_)) {
            EarlyParams ep;
            ep.values[0] = rp->initial_max_streams_bidi;
            ep.values[1] = rp->initial_max_streams_uni;
            ep.values[2] = rp->initial_max_stream_data_bidi_local;
            ep.values[3] = rp->initial_max_stream_data_bidi_remote;
            ep.values[4] = rp->initial_max_stream_data_uni;
            ep.values[5] = rp->initial_max_data;
            ep.values[6] = rp->active_connection_id_limit;
            ep.values[7] = rp->max_datagram_frame_size;
            e.transportParams.resize(sizeof ep);
            std::memcpy(e.transportParams.data(), &ep, sizeof ep);
        }
        tls_.sessionCache->Put(cacheKey(), std::move(e));
    }

    // The server's chain against the caller's check, or the roots and the name; a client's chain,
    // when it sent one, against the caller's check (the library refuses a missing one it requires).
    int checkPeerChain() {
        // Called by GnuTLS during the handshake: 0 lets it go on, -1 ends it. The chain is passed
        // on as DER certificates in the order the peer sent them, its own certificate first.
        unsigned n = 0;
        const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
        // A client that sent no certificate passes here, which is what makes a merely requested
        // certificate optional.
        if (server_ && n == 0) return 0;
        std::vector<std::vector<uint8_t>> chain;
        for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
        Error err;
        // The caller's check takes the place of the library's, and it runs even when
        // insecureSkipVerify is set, because that setting is looked at in the other branch.
        if (tls_.verifyPeer) {
            err = tls_.verifyPeer(chain);
        } else if (!tls_.insecureSkipVerify) {
            unsigned status = 0;
            // Two kinds of failure are told apart: a negative result means the check could not be
            // carried out, while a non-zero status means it was carried out and the chain or name
            // was found wanting.
            int rv = gnutls_certificate_verify_peers3(
                session_, tls_.serverName.empty() ? nullptr : tls_.serverName.c_str(), &status);
            if (rv < 0) {
                err = tlsError("x509", rv);
            } else if (status != 0) {
                gnutls_datum_t out{};
                gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
                err = errors::New("x509: " + std::string(reinterpret_cast<char*>(out.data), out.size));
                gnutls_free(out.data);
            }
        }
        if (err) {
            std::lock_guard lock(errMu_);
            // GnuTLS reports a plain handshake failure to its caller, so the precise reason is
            // kept here and put back when the connection's error is chosen.
            verifyErr_ = err;
            return -1;
        }
        return 0;
    }

    // A fatal library result: tell the peer when there is still something to say, and end.
    void onLibraryError(int rv) {
        if (closed_) return;
        Error err;
        // The peer has closed, or a close is under way: no packet is sent and the error is taken
        // from what the peer said. The timeouts below end without a packet as well.
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            err = remoteCloseError();
        } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            err = ErrIdleTimeout;
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            err = ErrHandshakeTimeout;
        } else if (rv == NGTCP2_ERR_DROP_CONN) {
            err = errors::New("quic: connection dropped");
        } else {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            // A TLS failure travels as a transport error built from the alert, 0x100 plus its
            // number: alert 42 becomes 0x12a. Other failures are translated from the library's
            // result code.
            if (rv == NGTCP2_ERR_CRYPTO) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            }
            sendClose(ccerr);
            {
                std::lock_guard lock(errMu_);
                // The reason saved by the certificate check or the backend is preferred to the
                // library's general text, so the application is told what was actually wrong.
                err = verifyErr_;
            }
            if (!err) {
                err = errors::Make<TransportError>(ccerr.error_code,
                                                   std::string("quic: ") + ngtcp2_strerror(rv), false);
            }
        }
        finish(err);
    }

    // An application close gives the code its application meaning and a transport close gives a
    // protocol error. Both are marked as remote, which is how callers tell them from a close made
    // here.
    Error remoteCloseError() {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            return errors::Make<ApplicationError>(ccerr.error_code, reason, true);
        }
        return errors::Make<TransportError>(ccerr.error_code, reason, true);
    }

    void sendClose(const ngtcp2_connection_close_error& ccerr) {
        // Once either closing period has begun there is nothing more to announce.
        if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
            return;
        auto buf = std::make_shared<std::vector<uint8_t>>(kMaxPacket);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf->data(), buf->size(), &ccerr, now());
        if (n <= 0) return;
        buf->resize(static_cast<size_t>(n));
        auto pc = socket();
        auto to = remote_;
        if (!pc) return;
        // The write may finish after this function, and even after the connection, is gone. The
        // task therefore owns the packet, the socket and the address and does not refer to the
        // connection; its result is ignored because the end is already decided.
        runtime::SpawnOn(home_, [pc, to, buf]() -> Task<void> { (void)co_await pc->WriteTo(*buf, to); });
    }

    net::PacketConnPtr socket() const;

    // Ends the connection: wakes every waiter, stops the timer, lets go of the socket.
    void finish(Error err);

    Task<void> clientReader() {
        auto self = shared_from_this();
        std::vector<uint8_t> buf(65536);
        while (!closed_) {
            net::ReadFromResult r = co_await pc_->ReadFrom(buf);
            // Checked again because the connection can end while the read is pending. In that case
            // the socket was probably closed by finish, and its error must not be treated as news.
            if (closed_) break;
            if (r.err) {
                // A client has this socket to itself, so a failed read ends the connection. The
                // text names the step and the cause stays wrapped for comparison.
                finish(errors::Wrap("quic: read: " + r.err.Message(), r.err));
                break;
            }
            OnPacket(std::span<const uint8_t>(buf.data(), r.n));
        }
    }

    Task<void> flush();
    void armTimer();
    void onTimer() {
        if (closed_) return;
        // Lets the library act on whatever has come due: resending after a suspected loss, or
        // giving up on an idle or unfinished connection, which shows as an error result. The flush
        // asked for afterwards sends what this produced and sets the next expiry.
        int rv = ngtcp2_conn_handle_expiry(conn_, now());
        if (rv != 0) {
            onLibraryError(rv);
            return;
        }
        Kick();
    }

    // Library callbacks.
    static Core* of(void* user) { return static_cast<Core*>(user); }
    int onRecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
        auto it = streams_.find(id);
        if (it == streams_.end()) {
            // data for a stream already given up here: return its credit at once
            ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
            ngtcp2_conn_extend_max_offset(conn_, len);
            return 0;
        }
        auto& s = *it->second;
        // Everything received so far has been read, so the buffer starts afresh and does not grow
        // behind the read offset.
        if (s.recvOff > 0 && s.recvOff == s.recv.size()) {
            s.recv.clear();
            s.recvOff = 0;
        }
        // The library delivers stream bytes in order, so they can simply be appended. Unread data
        // stays bounded by flow control, because credit is returned when the application reads and
        // not on arrival.
        s.recv.insert(s.recv.end(), data, data + len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
        s.readWaiter.Notify();
        // Comes last because it may free the state that s refers to. The waiting reader has its
        // own pointer.
        retireIfEnded(s);
        return 0;
    }
    int onStreamOpen(int64_t id) {
        if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
        auto s = std::make_shared<StreamState>(io_, id);
        streams_[id] = s;
        bool bidi = ngtcp2_is_bidi_stream(id);
        // Without this, the closing code would take the missing end for unfinished sending and
        // record a write error.
        if (!bidi) s->finSent = true;  // nothing to send on the peer's unidirectional stream
        auto& q = bidi ? accepted_ : acceptedUni_;
        if (q.size() >= kAcceptQueueLimit) {
            // Refused in both directions. The state stays in the map until the library reports the
            // end, and as it was not queued its credit goes back by the ordinary route.
            ngtcp2_conn_shutdown_stream(conn_, id, 0);
            return 0;
        }
        s->queued = true;
        q.push_back(s);
        AcceptWaiter(bidi).Notify();
        return 0;
    }
    int onStreamClose(uint32_t flags, int64_t id, uint64_t code) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return 0;
        // This pointer keeps the state alive after it leaves the map, since the waiters still have
        // to be woken below.
        auto s = it->second;
        lostOfEndedStreams_ += ngtcp2_conn_get_stream_loss_count(conn_, id);
        streams_.erase(it);
        s->closed = true;
        // For a stream still in the accept queue the credit waits until it is taken out, so the
        // peer cannot fill the queue afresh by opening and ending streams.
        if (!ngtcp2_conn_is_local_stream(conn_, id) && !s->queued) returnStreamCredit(id);
        // Reached without a clean end or an earlier error. A close carrying an application code
        // becomes a stream error, and one without it reads as end of file.
        if (!s->fin && !s->readErr) {
            s->readErr = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                             ? errors::Make<StreamError>(id, code, true)
                             : errors::ErrEOF;
        }
        // Data or an end that had not been handed over cannot be sent any more, so later writes
        // must fail. A sending side that had already finished keeps its clean state.
        if (!s->writeErr && (s->sendNext < s->sendEnd || !s->finSent)) {
            s->writeErr = errors::Make<StreamError>(id, code, true);
        }
        s->chunks.clear();
        s->chunksBase = s->sendNext = s->sendEnd;
        s->readWaiter.Notify();
        s->writeWaiter.Notify();
        return 0;
    }
    int onStreamReset(int64_t id, uint64_t code) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return 0;
        auto& s = *it->second;
        // The first error is kept, so a local cancel is not overwritten by the peer's answer to
        // it. With a stream error set, bytes received but not yet read are withheld from the
        // reader.
        if (!s.readErr) s.readErr = errors::Make<StreamError>(id, code, true);
        s.readWaiter.Notify();
        retireIfEnded(s);
        return 0;
    }
    int onAcked(int64_t id, uint64_t offset, uint64_t len) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return 0;
        auto& s = *it->second;
        uint64_t upTo = offset + len;
        // Whole chunks are released, never part of one, because the library may still point into
        // the rest. With chunks of 100 and 50 bytes from offset 0, an acknowledgement up to 120
        // frees the first and keeps the second until 150 is reached.
        while (!s.chunks.empty() && s.chunksBase + s.chunks.front().size() <= upTo) {
            s.chunksBase += s.chunks.front().size();
            s.chunks.pop_front();
        }
        s.writeWaiter.Notify();
        return 0;
    }
    int onExtendStreamData(int64_t id) {
        auto it = streams_.find(id);
        // Just clears the mark. The packet that brought the credit is followed by a flush, which
        // then finds the stream ready.
        if (it != streams_.end()) it->second->blocked = false;
        return 0;
    }
    int onDatagram(const uint8_t* data, size_t len) {
        if (inDatagrams_.size() >= kDatagramQueueLimit) return 0;  // an unread receiver drops
        inDatagrams_.emplace_back(data, data + len);
        datagramWaiter_.Notify();
        return 0;
    }
    int onHandshakeCompleted() {
        handshakeDone_ = true;
        endHandshakeCount();
        if (backend_) {
            {
                std::lock_guard lock(errMu_);
                alpn_ = backend_->NegotiatedProtocol();
            }
            // Having had the early keys is not enough, as the server may have turned the early
            // data down. Both conditions together mean it was used.
            used0RTT_ = earlyKeys_ && !ngtcp2_conn_get_early_data_rejected(conn_);
        } else {
            {
                std::lock_guard lock(errMu_);
                gnutls_datum_t proto{};
                if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
                    alpn_.assign(reinterpret_cast<char*>(proto.data), proto.size);
                }
            }
            used0RTT_ = (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0 &&
                        !ngtcp2_conn_get_early_data_rejected(conn_);
        }
        // Streams held back during the handshake become ready for the next flush, and a stream
        // that has got this far is no longer counted as early.
        for (auto& [id, s] : streams_) s->early = false;
        handshakeWaiter_.Notify();
        // The peer's stream limits are known now, so an open that was waiting for room should try
        // again.
        openWaiter_.Notify();
        return 0;
    }
    int onEarlyDataRejected() {
        for (auto& [id, s] : streams_) {
            if (!s->early) continue;
            // The library discards streams opened in a rejected early phase, so both directions
            // fail with an error that callers can recognise and answer by opening new streams and
            // sending again.
            s->readErr = s->writeErr = ErrEarlyDataRejected;
            s->readWaiter.Notify();
            s->writeWaiter.Notify();
        }
        return 0;
    }
    int onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len);
    int onRemoveConnectionId(const ngtcp2_cid* cid);

    runtime::Loop& home_;
    asio::io_context& io_;
    bool server_;
    Config config_;
    TlsConfig tls_;
    ngtcp2_crypto_conn_ref ref_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;  // owned on the client; the listener's on a server
    net::PacketConnPtr pc_;                            // the client's own socket
    // Weak because the listener's routes hold connections strongly; a strong pointer here would
    // keep both alive for ever. Users have to allow for the listener being gone.
    std::weak_ptr<ServerCore> listener_;               // a server connection's listener
    net::AddrPtr local_, remote_;
    sockaddr_storage localSa_{}, remoteSa_{};
    socklen_t localSaLen_ = 0, remoteSaLen_ = 0;
    size_t cidLength_ = 0;
    std::vector<std::vector<uint8_t>> cids_;

    // Home only.
    std::map<int64_t, StreamStatePtr> streams_;
    uint64_t packetsSent_ = 0, lostOfEndedStreams_ = 0;  // for Stats
    int64_t lastServed_ = -1;  // the stream whose data went into the last packet
    // The peer's streams not yet taken. They are held here independently of streams_, so one that
    // ends while waiting can still be accepted and its data read.
    std::deque<StreamStatePtr> accepted_, acceptedUni_;
    std::deque<std::vector<uint8_t>> outDatagrams_, inDatagrams_;
    // flushing_ covers the time from the request to the end of the flush, and again_ records a
    // request made meanwhile. Together they keep a single flush per connection.
    bool flushing_ = false, again_ = false;
    bool handshakeDone_ = false, attempted0RTT_ = false;
    bool early_ = false;      // client: the dial asked for 0-RTT
    bool earlyKeys_ = false;  // a backend's 0-RTT keys are in
    bool started_ = false;    // a backend has written its first flight
    bool countedHandshake_ = false;
    std::atomic<bool> closed_{false};
    std::atomic<bool> used0RTT_{false};
    asio::steady_timer timer_;
    bool timerArmed_ = false;      // a wait of timer_ is pending, to end at armedAt_
    bool duePosted_ = false;       // an expiry already due is posted to the loop
    Clock::time_point armedAt_{};
    Waiter handshakeWaiter_, acceptWaiter_, acceptUniWaiter_, datagramWaiter_, openWaiter_, doneWaiter_;
    // Holds one packet at a time when the socket takes no batches. The write is awaited before the
    // next packet is built here.
    std::vector<uint8_t> out_ = std::vector<uint8_t>(kMaxPacket);

    // A TLS backend of the caller's own (home only).
    TlsBackendPtr backend_;
    std::shared_ptr<BackendHost> host_;
    bool cryptoCtxSet_ = false;
    bool holdOutput_ = false;  // server: until the backend accepted the hello
    bool refused_ = false, tlsFailed_ = false;
    bool inLibrary_ = false;  // inside the library's packet handling, whose result reports a failure
    // Server: the client's datagrams until its hello is judged, for handing it on.
    static constexpr size_t kRecordLimit = 64 * 1024;
    bool recording_ = false;
    size_t recordedSize_ = 0;
    std::vector<std::vector<uint8_t>> recorded_;

    mutable std::mutex errMu_;  // guards closeErr_, verifyErr_, alpn_ and the session for exports
    Error closeErr_, verifyErr_;
    std::string alpn_;
};

// The server's socket: routes datagrams by destination connection ID, accepts new connections.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
  public:
    ServerCore(runtime::Loop& home, net::PacketConnPtr pc, TlsConfig tls, Config config)
        : home_(home),
          pc_(std::move(pc)),
          tls_(std::move(tls)),
          config_(std::move(config)),
          acceptWaiter_(runtime::LoopContext(home)) {}
    ~ServerCore() {
        if (cred_) gnutls_certificate_free_credentials(cred_);
        if (ticketKey_.data) gnutls_free(ticketKey_.data);
        if (antiReplay_) gnutls_anti_replay_deinit(antiReplay_);
    }

    // The ClientHellos with early data seen within the TLS library's replay window: one seen again
    // has its early data refused (the handshake goes on without it), as does any past the bound.
    struct SeenHellos {
        static constexpr size_t kLimit = 65536;
        std::mutex mu;  // guards keys and order
        std::unordered_set<std::string> keys;
        std::deque<std::pair<time_t, std::string>> order;  // by expiry, oldest first

        static int Add(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
            auto* self = static_cast<SeenHellos*>(ptr);
            // One store serves the whole listener. The set and the queue hold the same keys and
            // must change together; otherwise an expired key would stay in the set and shrink the
            // room for new ones.
            std::lock_guard lock(self->mu);
            const time_t now = std::time(nullptr);
            // Expired entries are dropped on the way in, so no timer is needed. The scan stops at
            // the first live entry, relying on the queue's order.
            while (!self->order.empty() && self->order.front().first < now) {
                self->keys.erase(self->order.front().second);
                self->order.pop_front();
            }
            std::string k(reinterpret_cast<const char*>(key->data), key->size);
            // Either error makes GnuTLS refuse the early data. Being full is answered like a
            // repeat because a hello that cannot be remembered could not be recognised if it came
            // again.
            if (self->keys.contains(k)) return GNUTLS_E_DB_ENTRY_EXISTS;
            if (self->keys.size() >= kLimit) return GNUTLS_E_DB_ERROR;
            self->keys.insert(k);
            self->order.emplace_back(expires, std::move(k));
            return 0;
        }
    };

    Error Init() {
        if (tls_.backend) return {};  // the backend brings its own certificate
        auto cred = makeCredentials(tls_, true);
        if (!cred) return cred.Err();
        cred_ = *cred;
        // The key is new for each listener, so a ticket is of use just with the listener that
        // issued it and clients of an earlier one make a full handshake.
        if (int rv = gnutls_session_ticket_key_generate(&ticketKey_); rv != 0)
            return tlsError("ticket key", rv);
        if (int rv = gnutls_anti_replay_init(&antiReplay_); rv != 0) return tlsError("anti-replay", rv);
        // Without a store the library takes no early data at all.
        gnutls_anti_replay_set_add_function(antiReplay_, &SeenHellos::Add);
        gnutls_anti_replay_set_ptr(antiReplay_, &seen_);
        return {};
    }
    void Start() {
        // The running reader owns a reference, which keeps the listener alive after its public
        // object is dropped, for as long as the socket is open.
        auto self = shared_from_this();
        runtime::SpawnOn(home_, [self]() -> Task<void> { co_await self->reader(); });
    }

    net::PacketConnPtr Socket() const { return pc_; }
    void AddCid(const uint8_t* p, size_t n, const CorePtr& c) {
        routes_[std::string(reinterpret_cast<const char*>(p), n)] = c;
    }
    void RemoveCid(const uint8_t* p, size_t n) {
        routes_.erase(std::string(reinterpret_cast<const char*>(p), n));
    }
    void Forget(Core& c) {
        // The listed IDs go first, then a scan removes whatever route still leads to the
        // connection. After this, datagrams bearing its IDs are treated as coming from strangers.
        for (auto& id : c.Cids()) routes_.erase(std::string(id.begin(), id.end()));
        for (auto it = routes_.begin(); it != routes_.end();) {
            if (it->second.get() == &c) {
                it = routes_.erase(it);
            } else {
                ++it;
            }
        }
    }

    Result<CorePtr> PopAccepted() {
        // Same contract as for streams: a connection, an error once closed, or an empty pointer
        // for "none yet".
        if (!accepted_.empty()) {
            auto c = accepted_.front();
            accepted_.pop_front();
            return c;
        }
        if (closed_) return net::ErrClosed;
        return CorePtr{};
    }
    Waiter& AcceptWaiter() { return acceptWaiter_; }
    Error Close() {
        // The exchange lets exactly one caller do the closing, from whatever thread; others get
        // the closed error. The rest is posted because the queue and the routes belong to the home
        // loop.
        if (closed_.exchange(true)) return net::ErrClosed;
        auto self = shared_from_this();
        asio::post(runtime::LoopContext(home_), [self] {
            self->acceptWaiter_.Notify();
            self->accepted_.clear();
            // Closes the socket now if no connection is open. Otherwise existing connections carry
            // on through it and the last one to end closes it.
            self->maybeCloseSocket();
        });
        return {};
    }
    void ConnectionEnded() { maybeCloseSocket(); }
    // On home: a connection counted by handle finished its handshake or ended without one.
    void HandshakeEnded() { --handshaking_; }
    // On home.
    void CloseAll() {
        closed_ = true;
        accepted_.clear();
        acceptWaiter_.Notify();
        // Works on a copy because closing a connection removes its routes from the map being
        // walked. A connection with several IDs turns up several times, and the repeats do nothing
        // as it is closed by then.
        for (auto& [cid, c] : std::unordered_map<std::string, CorePtr>(routes_)) (void)c->CloseLocal(0, "");
        (void)pc_->Close();
    }
    runtime::Loop& Home() const { return home_; }

  private:
    void maybeCloseSocket() {
        if (!closed_) return;
        // Connections send and receive through this one socket, so it has to stay open while one
        // of them is live.
        for (auto& [cid, c] : routes_) {
            if (!c->Closed()) return;
        }
        (void)pc_->Close();
    }

    Task<void> reader() {
        auto self = shared_from_this();
        std::vector<uint8_t> buf(65536);
        for (;;) {
            net::ReadFromResult r = co_await pc_->ReadFrom(buf);
            // Unlike a client, a listener outlasts a failed read: an error concerning one datagram
            // or one peer must not end the others' connections. A closed socket does end the loop,
            // and so does an error after closing with no routes left.
            if (r.err) {
                if (errors::Is(r.err, net::ErrClosed)) break;
                if (closed_ && routes_.empty()) break;
                continue;
            }
            handle(std::span<const uint8_t>(buf.data(), r.n), r.addr);
        }
        for (auto& [cid, c] : std::map<std::string, CorePtr>(routes_.begin(), routes_.end())) {
            // The socket is gone, so connections end without a close packet. The loop again walks
            // a copy, since finish takes routes out.
            c->finish(net::ErrClosed);
        }
    }

    void handle(std::span<const uint8_t> data, const net::AddrPtr& from) {
        ngtcp2_version_cid vc;
        // Works for both header forms: long headers state the ID's length, short ones rely on the
        // length passed in.
        int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kServerCidLength);
        if (rv != 0) return;  // not QUIC, or a version to negotiate: dropped
        auto it = routes_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        // Known connections come first, even after the listener was closed, so closing it stops
        // new connections without harming present ones.
        if (it != routes_.end()) {
            it->second->OnPacket(data);
            return;
        }
        // Follows the route lookup and precedes the making of connections, so a refused client's
        // later datagrams reach the handler and are not taken for a fresh attempt.
        if (relayedClient(data, from)) return;
        if (closed_) return;
        ngtcp2_pkt_hd hd;
        // Succeeds for a packet that can open a connection; stray packets, such as those of a
        // connection long ended, stop here without an answer.
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
        if (accepted_.size() >= kAcceptQueueLimit) return;  // a flood waits for Accept, bounded
        // Both bounds are tested before a connection object is built, so a dropped Initial costs
        // little. A client resends its Initial and may get in later.
        if (handshaking_ >= kHandshakeLimit) return;
        auto c = std::make_shared<Core>(home_, true, config_, tls_);
        // On failure nothing has been routed or counted, and the half-made connection goes with
        // its pointer.
        if (Error err = c->InitServer(shared_from_this(), hd, from, cred_, &ticketKey_, antiReplay_)) return;
        ++handshaking_;
        // The count is taken once here and given back once, by completion or by the end of the
        // connection, whichever comes first.
        c->CountHandshake();
        // the client's chosen destination routes here until the client moves to ours
        AddCid(hd.dcid.data, hd.dcid.datalen, c);
        c->Cids().emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
        // The server's own IDs must be routed as well, because the client switches to them with
        // its next packets.
        std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(c->conn_));
        ngtcp2_conn_get_scid(c->conn_, scids.data());
        for (auto& id : scids) {
            AddCid(id.data, id.datalen, c);
            c->Cids().emplace_back(id.data, id.data + id.datalen);
        }
        // A connection with a backend of the caller's own is handed out once its hello is accepted.
        if (!c->backend_) Admit(c);
        // Handled after routing and counting are in place, since this packet can already add IDs,
        // finish the connection or have it refused, and each of those undoes or extends that
        // bookkeeping.
        c->OnPacket(data);
    }

  public:
    void Admit(const CorePtr& c) {
        // A connection may be handed out before its handshake is complete, so an accepted one can
        // still fail; waiting for completion is a separate call.
        if (closed_) return;
        accepted_.push_back(c);
        acceptWaiter_.Notify();
    }
    // A refused client: what it sent so far, then whatever else comes from its address, goes to
    // the caller's handler.
    void Relay(const net::AddrPtr& from, std::vector<std::vector<uint8_t>> datagrams) {
        if (!tls_.refusedClient || !from) return;
        const std::string key = from->String();
        // Addresses are remembered up to a bound and the oldest is pushed out first. A pushed-out
        // address is treated like that of a new client when it sends again.
        if (!relayed_.contains(key)) {
            if (relayOrder_.size() >= kRelayLimit) {
                relayed_.erase(relayOrder_.front());
                relayOrder_.pop_front();
            }
            relayed_.insert(key);
            relayOrder_.push_back(key);
        }
        for (const auto& d : datagrams) {
            // The last argument separates the datagrams recorded before the refusal, passed with
            // true, from later ones, passed with false. A false answer from the handler means it
            // wants no more from this address.
            if (!tls_.refusedClient(d, from, pc_, true)) {
                relayed_.erase(key);
                return;
            }
        }
    }

  private:
    static constexpr size_t kRelayLimit = 4096;
    std::unordered_set<std::string> relayed_;
    std::deque<std::string> relayOrder_;

    // Whether the datagram came from a refused client, and went to the handler.
    bool relayedClient(std::span<const uint8_t> data, const net::AddrPtr& from) {
        if (relayed_.empty() || !from) return false;
        const std::string key = from->String();
        if (!relayed_.contains(key)) return false;
        if (!tls_.refusedClient(data, from, pc_, false)) relayed_.erase(key);
        // The datagram counts as dealt with even when the handler has just declined; it is the
        // next one from the address that may open a connection here.
        return true;
    }

    runtime::Loop& home_;
    net::PacketConnPtr pc_;
    TlsConfig tls_;
    Config config_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_datum_t ticketKey_{};
    gnutls_anti_replay_t antiReplay_ = nullptr;
    SeenHellos seen_;
    std::atomic<bool> closed_{false};
    // Home only.
    std::unordered_map<std::string, CorePtr> routes_;
    std::deque<CorePtr> accepted_;
    size_t handshaking_ = 0;
    Waiter acceptWaiter_;
};

void Core::endHandshakeCount() {
    // Called both when the handshake completes and when the connection ends. Clearing the flag
    // first keeps the listener's counter from being lowered twice.
    if (!countedHandshake_) return;
    countedHandshake_ = false;
    if (auto l = listener_.lock()) l->HandshakeEnded();
}

Error Core::InitServer(std::shared_ptr<ServerCore> server, const ngtcp2_pkt_hd& hd, net::AddrPtr remote,
                       gnutls_certificate_credentials_t sharedCred, gnutls_datum_t* ticketKey,
                       gnutls_anti_replay_t antiReplay) {
    // Sets up a connection in answer to hd without yet processing the packet it came from; the
    // listener feeds that packet in afterwards.
    listener_ = server;
    remote_ = std::move(remote);
    local_ = server->Socket()->LocalAddr();
    auto rap = addrPortOf(remote_);
    if (!rap || !toSockaddr(*rap, remoteSa_, remoteSaLen_)) return errors::New("quic: bad client address");
    auto lap = addrPortOf(local_);
    if (!lap || !toSockaddr(*lap, localSa_, localSaLen_)) {
        // An unusable local address is replaced by an empty one of the peer's family, because the
        // library's path needs an address of some kind on both ends.
        std::memset(&localSa_, 0, sizeof localSa_);
        localSa_.ss_family = remoteSa_.ss_family;
        localSaLen_ = remoteSaLen_;
    }
    ngtcp2_cid scid;
    // Has to be the length the listener assumes when parsing short headers.
    scid.datalen = kServerCidLength;
    randomBytes(scid.data, scid.datalen);
    cidLength_ = kServerCidLength;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fillSettings(settings, params);
    settings.token = hd.token;
    // The client compares this parameter with the destination ID it chose for its first packet and
    // gives up if they differ.
    params.original_dcid = hd.dcid;
    ngtcp2_path path = Path();
    // The client's source ID becomes the destination of packets sent from here, and scid is the
    // first ID the client is to use for this server.
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version,
                                    tls_.backend ? &OwnCallbacks() : &Callbacks(), &settings, &params, nullptr,
                                    this);
    if (rv != 0) return errors::New(std::string("quic: ") + ngtcp2_strerror(rv));
    setKeepAlive();
    if (tls_.backend) {
        if (Error err = initOwnTls()) return err;
        // Both flags are set before the backend starts, because its first handshake write is taken
        // as acceptance and clears them. Recording is worthwhile just when there is a handler for
        // refused clients.
        holdOutput_ = true;
        recording_ = static_cast<bool>(tls_.refusedClient);
        return startBackend();
    }
    // Early data only with 0-RTT on: GnuTLS otherwise puts its own 16 KiB limit into every ticket,
    // which RFC 9001 forbids (only 0xffffffff) and which browsers answer by closing the connection.
    const unsigned earlyData = config_.allow0RTT ? GNUTLS_ENABLE_EARLY_DATA : 0;
    if (int r = gnutls_init(&session_, GNUTLS_SERVER | earlyData | GNUTLS_NO_END_OF_EARLY_DATA); r != 0) {
        return tlsError("tls init", r);
    }
    if (int r = gnutls_priority_set_direct(session_, kPriority, nullptr); r != 0)
        return tlsError("priority", r);
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return errors::New("quic: tls set-up");
    if (config_.allow0RTT) {
        // The sessions of a listener share its store of seen hellos, so a hello replayed to open
        // another connection is noticed there.
        gnutls_anti_replay_enable(session_, antiReplay);
        gnutls_record_set_max_early_data_size(session_, 0xffffffffu);
    }
    gnutls_session_set_ptr(session_, &ref_);
    gnutls_session_ticket_enable_server(session_, ticketKey);
    // The session borrows the listener's credentials; they are not stored in cred_, so this
    // connection's destructor leaves them alone.
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, sharedCred);
    if (tls_.clientAuth != TlsConfig::ClientAuth::None) {
        // Require makes GnuTLS itself fail a client without a certificate, whereas the other
        // setting asks and lets the client decline.
        gnutls_certificate_server_set_request(
            session_, tls_.clientAuth == TlsConfig::ClientAuth::Require ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
        if (tls_.verifyPeer) {
            gnutls_session_set_verify_function(session_, [](gnutls_session_t s) -> int {
                auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
                return static_cast<Core*>(ref->user_data)->checkPeerChain();
            });
        }
    }
    setAlpn();
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return {};
}

net::PacketConnPtr Core::socket() const {
    // For a server connection the result is null once the listener is gone, so callers test it
    // before sending.
    if (!server_) return pc_;
    auto l = listener_.lock();
    return l ? l->Socket() : nullptr;
}

void Core::finish(Error err) {
    if (closed_) return;
    {
        std::lock_guard lock(errMu_);
        // Written before the closed flag, because CloseError skips the lock until it sees that
        // flag.
        closeErr_ = err;
    }
    // From here on, calls that look at this flag turn back, including those made by code that the
    // steps below set off.
    closed_ = true;
    dropBackend();
    timer_.cancel();
    // Tasks blocked in a read or write hold their own pointer to the state and find the error
    // there after the map is cleared. An error already present is kept, as it tells more about
    // that stream. Cancelled waits resume through the loop, not inside this function.
    for (auto& [id, s] : streams_) {
        s->closed = true;
        if (!s->readErr) s->readErr = err;
        if (!s->writeErr) s->writeErr = err;
        s->readWaiter.Notify();
        s->writeWaiter.Notify();
    }
    streams_.clear();
    handshakeWaiter_.Notify();
    acceptWaiter_.Notify();
    acceptUniWaiter_.Notify();
    datagramWaiter_.Notify();
    openWaiter_.Notify();
    doneWaiter_.Notify();
    outDatagrams_.clear();
    endHandshakeCount();
    if (server_) {
        if (auto l = listener_.lock()) {
            // The routes go first, because the listener then looks through them to decide whether
            // its socket can be closed.
            l->Forget(*this);
            l->ConnectionEnded();
        }
    } else if (pc_) {
        (void)pc_->Close();
    }
}

// The library asks for a fresh ID to give the peer. On a server it must be routed at once, as the
// peer may use it as soon as it hears of it; a client owns its socket and needs no routing.
int Core::onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len) {
    randomBytes(cid->data, len);
    cid->datalen = len;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (server_) {
        if (auto l = listener_.lock()) {
            l->AddCid(cid->data, cid->datalen, shared_from_this());
            cids_.emplace_back(cid->data, cid->data + cid->datalen);
        }
    }
    return 0;
}

int Core::onRemoveConnectionId(const ngtcp2_cid* cid) {
    if (server_) {
        // The ID may stay in cids_; when the connection ends, erasing a route that no longer
        // exists does no harm.
        if (auto l = listener_.lock()) l->RemoveCid(cid->data, cid->datalen);
    }
    return 0;
}


// The connection as its TLS backend sees it; it forgets the connection when that ends.
class BackendHost final : public TlsBackendHost {
  public:
    explicit BackendHost(Core* c) : core(c) {}
    Error WriteHandshake(CryptoLevel level, std::span<const uint8_t> data) override {
        // The pointer is cleared when the connection ends, so a backend that keeps its host and
        // calls late gets a closed error.
        if (!core) return net::ErrClosed;
        // The first handshake bytes from a server backend mean that it took the hello. Output is
        // released, the recorded datagrams are no longer needed, and the connection becomes
        // visible to Accept.
        if (core->holdOutput_) {
            // The server answers: its hello was accepted.
            core->holdOutput_ = false;
            core->recording_ = false;
            core->recorded_.clear();
            core->recorded_.shrink_to_fit();
            if (auto l = core->listener_.lock()) l->Admit(core->shared_from_this());
        }
        if (int rv = ngtcp2_conn_submit_crypto_data(core->conn_, libraryLevel(level), data.data(), data.size());
            rv != 0)
            return errors::New(std::string("quic: ") + ngtcp2_strerror(rv));
        // True after the first flight has been submitted. A dial wanting 0-RTT sleeps until then
        // to learn whether early data will be possible.
        if (!core->started_) {
            // The dial that waits sees what the flight decided (its 0-RTT keys follow in this turn).
            core->started_ = true;
            core->handshakeWaiter_.Notify();
        }
        core->Kick();
        return {};
    }
    Error SetReadSecret(CryptoLevel level, uint16_t suite, std::span<const uint8_t> secret) override {
        if (!core) return net::ErrClosed;
        return core->installSecret(level, suite, secret, true);
    }
    Error SetWriteSecret(CryptoLevel level, uint16_t suite, std::span<const uint8_t> secret) override {
        if (!core) return net::ErrClosed;
        Error err = core->installSecret(level, suite, secret, false);
        // Data that waited for this key may be ready to go, so a flush is requested; the result of
        // the installation is returned either way.
        core->Kick();
        return err;
    }
    std::vector<uint8_t> LocalTransportParams() override {
        if (!core) return {};
        std::vector<uint8_t> out(512);
        ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(core->conn_, out.data(), out.size());
        // If the encoding fails the result is empty, as there is no error channel in this call.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    Error SetPeerTransportParams(std::span<const uint8_t> params) override {
        if (!core) return net::ErrClosed;
        if (int rv = ngtcp2_conn_decode_remote_transport_params(core->conn_, params.data(), params.size()); rv != 0)
            return errors::New(std::string("quic: transport parameters: ") + ngtcp2_strerror(rv));
        return {};
    }
    bool EarlyDataWanted() const override { return core && !core->server_ && core->early_; }
    Error SetEarlyTransportParams(std::span<const uint8_t> params) override {
        if (!core) return net::ErrClosed;
        ngtcp2_transport_params p;
        // Remembered parameters are decoded into a local value and given to the library as early
        // limits, unlike the peer's live ones, which are decoded straight into the connection.
        if (int rv = ngtcp2_decode_transport_params(&p, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                                    params.data(), params.size());
            rv != 0)
            return errors::New(std::string("quic: remembered transport parameters: ") + ngtcp2_strerror(rv));
        ngtcp2_conn_set_early_remote_transport_params(core->conn_, &p);
        return {};
    }
    void EarlyDataRejected() override {
        // The library answers by discarding its early state and calling back, which is where the
        // early streams get their error.
        if (core) (void)ngtcp2_conn_early_data_rejected(core->conn_);
    }
    void HandshakeDone(Error err, uint8_t alert, bool refused) override {
        if (core) core->ownHandshakeDone(std::move(err), alert, refused);
    }

    Core* core;
};

Error Core::initOwnTls() {
    // The factory is called once per connection and is told the peer's address. A null backend is
    // an error in its own right, since the callbacks chosen for this connection depend on having
    // one.
    Result<TlsBackendPtr> b = tls_.backend(remote_);
    if (!b) return b.Err();
    if (!*b) return errors::New("quic: no TLS backend");
    backend_ = std::move(*b);
    host_ = std::make_shared<BackendHost>(this);
    return {};
}

Error Core::startBackend() { return backend_->Start(host_); }

void Core::dropBackend() {
    if (!backend_) return;
    // Cleared before the abort, so calls the backend makes while stopping find no connection. The
    // backend itself is kept, because it can still be asked for through the connection.
    host_->core = nullptr;
    backend_->Abort();
}

int Core::onOwnClientInitial() {
    // RFC 9001 section 5.2: the Initial secrets from the first destination connection ID.
    static constexpr uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    static constexpr uint8_t kClientIn[] = "client in", kServerIn[] = "server in";
    ngtcp2_crypto_ctx ctx;
    // Initial packets use this one suite whatever the handshake later agrees on, so the result
    // needs no check here.
    suiteCryptoCtx(0x1301, ctx);
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
    std::array<uint8_t, 32> initial{}, clientSecret{}, serverSecret{};
    // One extract turns the destination ID into a common secret, and two expansions make one
    // secret for each sender.
    if (ngtcp2_crypto_hkdf_extract(initial.data(), &ctx.md, dcid->data, dcid->datalen, kSalt, sizeof kSalt) != 0 ||
        ngtcp2_crypto_hkdf_expand_label(clientSecret.data(), 32, &ctx.md, initial.data(), 32, kClientIn,
                                        sizeof kClientIn - 1) != 0 ||
        ngtcp2_crypto_hkdf_expand_label(serverSecret.data(), 32, &ctx.md, initial.data(), 32, kServerIn,
                                        sizeof kServerIn - 1) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    PacketKeys rx, tx;
    // Seen from the client: what arrives was protected with the server's secret and what leaves
    // uses the client's. Swapping the two would make the first reply unreadable.
    if (rx.Derive(ctx, serverSecret, false)) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (tx.Derive(ctx, clientSecret, true)) {
        rx.Free();
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The context goes in before the keys, because the library needs it to know the algorithm and
    // tag size the keys are for. After a successful install the handles belong to the library,
    // which frees them through its delete callbacks.
    ngtcp2_conn_set_initial_crypto_ctx(conn_, &ctx);
    if (ngtcp2_conn_install_initial_key(conn_, &rx.aead, rx.iv.data(), &rx.hp, &tx.aead, tx.iv.data(), &tx.hp,
                                        rx.ivlen) != 0) {
        rx.Free();
        tx.Free();
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // This callback runs from the writing side, where the mark is not set by the packet reader.
    // Setting it makes a failure during start-up travel back as the callback's result.
    inLibrary_ = true;
    Error err = startBackend();
    inLibrary_ = false;
    if (err || tlsFailed_) {
        std::lock_guard lock(errMu_);
        // An error already noted by the backend's own report is kept. When there was just that
        // report, err is empty and the earlier one stands.
        if (!verifyErr_) verifyErr_ = err;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int Core::onOwnCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
    CryptoLevel l;
    switch (level) {
        case NGTCP2_CRYPTO_LEVEL_INITIAL:
            l = CryptoLevel::Initial;
            break;
        case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
            l = CryptoLevel::Handshake;
            break;
        case NGTCP2_CRYPTO_LEVEL_APPLICATION:
            l = CryptoLevel::Application;
            break;
        default:
            return NGTCP2_ERR_CRYPTO;
    }
    Error err = backend_->Receive(l, {data, len});
    // Failing the callback stops the library's work on this packet; the reader then sees refused_
    // and ignores the result code.
    if (refused_) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (tlsFailed_) return NGTCP2_ERR_CRYPTO;
    // A backend can also fail by returning an error without reporting the handshake's end. The
    // text is saved for the application, and the TLS result code makes the library close with an
    // alert.
    if (err) {
        {
            std::lock_guard lock(errMu_);
            if (!verifyErr_) verifyErr_ = err;
        }
        return NGTCP2_ERR_CRYPTO;
    }
    return 0;
}

Error Core::installSecret(CryptoLevel level, uint16_t suite, std::span<const uint8_t> secret, bool rx) {
    ngtcp2_crypto_ctx ctx;
    // Initial keys come from the connection ID and are not a backend's to set, so that level is
    // refused along with unknown suites.
    if (level == CryptoLevel::Initial || !suiteCryptoCtx(suite, ctx))
        return errors::New("quic: unsupported cipher suite or level");
    // 0-RTT has a context of its own: the handshake may settle on another suite.
    if (!cryptoCtxSet_ && level != CryptoLevel::Early) {
        // Set from the first secret that belongs to the handshake proper, then left alone, since
        // later levels use the same suite.
        ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
        cryptoCtxSet_ = true;
    }
    PacketKeys k;
    // A reading key decrypts and a writing key encrypts, hence the negation.
    if (Error err = k.Derive(ctx, secret, !rx)) return err;
    int rv;
    if (level == CryptoLevel::Early) {
        ngtcp2_conn_set_early_crypto_ctx(conn_, &ctx);
        // Early data flows one way, from client to server, so there is a single key here: the
        // client derived it for writing and the server for reading.
        rv = ngtcp2_conn_install_early_key(conn_, &k.aead, k.iv.data(), k.ivlen, &k.hp);
        if (rv == 0) {
            earlyKeys_ = true;
            // A client's early streams and datagrams may go out from now on.
            if (!server_) attempted0RTT_ = true;
        }
    } else if (level == CryptoLevel::Handshake) {
        rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn_, &k.aead, k.iv.data(), k.ivlen, &k.hp)
                : ngtcp2_conn_install_tx_handshake_key(conn_, &k.aead, k.iv.data(), k.ivlen, &k.hp);
    } else {
        // The application keys are passed with their secret, from which the library derives the
        // following generation when keys are updated.
        rv = rx ? ngtcp2_conn_install_rx_key(conn_, secret.data(), secret.size(), &k.aead, k.iv.data(), k.ivlen, &k.hp)
                : ngtcp2_conn_install_tx_key(conn_, secret.data(), secret.size(), &k.aead, k.iv.data(), k.ivlen, &k.hp);
    }
    if (rv != 0) {
        // Ownership passes just with a successful install, so a rejected pair is released here.
        k.Free();
        return errors::New(std::string("quic: ") + ngtcp2_strerror(rv));
    }
    return {};
}

void Core::ownHandshakeDone(Error err, uint8_t alert, bool refused) {
    if (closed_) return;
    if (!err) {
        // Tells the library that TLS is finished. The connection's own flag is set later, by the
        // completion callback, so there is one place where waiters are woken.
        ngtcp2_conn_handshake_completed(conn_);
        Kick();
        return;
    }
    if (refused && server_) {
        // Inside the library's packet handling the connection goes once that returns.
        refused_ = true;
        // When called from inside the library's packet handling, the hand-over is left to the
        // packet reader, after the library has returned.
        if (!inLibrary_) handOverRefused();
        return;
    }
    {
        std::lock_guard lock(errMu_);
        if (!verifyErr_) verifyErr_ = err;
    }
    tlsFailed_ = true;
    // An alert of 0 means the backend gave none, and the library's value is left as it is.
    if (alert) ngtcp2_conn_set_tls_alert(conn_, alert);
    if (!inLibrary_) onLibraryError(NGTCP2_ERR_CRYPTO);
}

void Core::handOverRefused() {
    refused_ = false;
    auto l = listener_.lock();
    // What is needed later is moved out before finish, and self keeps the connection alive while
    // finish removes the references held by the routes.
    std::vector<std::vector<uint8_t>> datagrams = std::move(recorded_);
    const bool hand = recording_;
    recording_ = false;
    holdOutput_ = false;
    auto self = shared_from_this();
    // No close packet goes out, as the client may now be served by someone else and must not be
    // told that the connection failed.
    finish(errors::New("quic: the client's hello was refused"));
    // Comes after finish has removed the routes; otherwise the client's next datagrams would still
    // find this connection and not the handler. After an overflow, or without a handler, recording
    // was off and nothing is passed on.
    if (l && hand) l->Relay(remote_, std::move(datagrams));
}

const ngtcp2_callbacks& Core::OwnCallbacks() {
    static const ngtcp2_callbacks cb = [] {
        // Starts from the common table and replaces two entries. The library's versions would
        // drive a GnuTLS session, and with a backend there is none.
        ngtcp2_callbacks c = Callbacks();
        c.client_initial = [](ngtcp2_conn*, void* u) { return of(u)->onOwnClientInitial(); };
        c.recv_crypto_data = [](ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                                size_t len, void* u) { return of(u)->onOwnCryptoData(level, data, len); };
        return c;
    }();
    return cb;
}

const ngtcp2_callbacks& Core::Callbacks() {
    // Built once and shared by the connections; the user pointer passed to each callback picks out
    // the connection concerned.
    static const ngtcp2_callbacks cb = [] {
        ngtcp2_callbacks c{};
        c.client_initial = ngtcp2_crypto_client_initial_cb;
        c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        c.encrypt = ngtcp2_crypto_encrypt_cb;
        c.decrypt = ngtcp2_crypto_decrypt_cb;
        c.hp_mask = ngtcp2_crypto_hp_mask_cb;
        c.recv_retry = ngtcp2_crypto_recv_retry_cb;
        c.update_key = ngtcp2_crypto_update_key_cb;
        c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        c.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); };
        c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
            return of(u)->onNewConnectionId(cid, token, len);
        };
        c.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
            return of(u)->onRemoveConnectionId(cid);
        };
        c.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                size_t len, void* u,
                                void*) { return of(u)->onRecvStreamData(flags, id, data, len); };
        c.stream_open = [](ngtcp2_conn*, int64_t id, void* u) { return of(u)->onStreamOpen(id); };
        c.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
            return of(u)->onStreamClose(flags, id, code);
        };
        c.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void*) {
            return of(u)->onStreamReset(id, code);
        };
        c.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u,
                                        void*) { return of(u)->onAcked(id, offset, len); };
        c.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
            return of(u)->onExtendStreamData(id);
        };
        // Wakes an open waiting for stream credit. The one call that waits opens two-way streams,
        // so the one-way limit needs no such callback.
        c.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* u) {
            of(u)->openWaiter_.Notify();
            return 0;
        };
        c.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
            return of(u)->onDatagram(data, len);
        };
        c.handshake_completed = [](ngtcp2_conn*, void* u) { return of(u)->onHandshakeCompleted(); };
        c.early_data_rejected = [](ngtcp2_conn*, void* u) { return of(u)->onEarlyDataRejected(); };
        return c;
    }();
    return cb;
}

void Core::armTimer() {
    if (closed_) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // The largest value is the library's way of saying that no timer is wanted.
    if (expiry == UINT64_MAX) return;  // a wait still pending finds nothing due and lapses
    // Every re-arm of the loop's timer is a system call; the library's expiry moves with nearly
    // every packet, mostly later. A pending wait that ends no later than needed is kept: when it
    // ends it looks again.
    const Clock::time_point at = Timestamp(expiry);
    // With a wait due in 10 ms and an expiry moved out to 25 ms, the wait is kept; at 10 ms it
    // finds nothing due and waits again for the rest. An expiry moved in to 5 ms replaces it.
    if (timerArmed_ && armedAt_ <= at) return;
    if (at <= Clock::now()) {
        // Already due, as it often is when a flush ends: handled after the loop's queued work,
        // without the system call that setting the loop's timer costs.
        if (duePosted_) return;
        duePosted_ = true;
        // A weak pointer, so that a pending timer does not keep an abandoned connection alive.
        std::weak_ptr<Core> weak = weak_from_this();
        asio::post(Io(), [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->duePosted_ = false;
            if (self->closed_) return;
            // Work done since the posting may have moved the expiry into the future; then the
            // timer is set for the new moment and the library is left alone.
            if (ngtcp2_conn_get_expiry(self->conn_) > now()) {
                self->armTimer();
                return;
            }
            self->onTimer();
        });
        return;
    }
    timerArmed_ = true;
    armedAt_ = at;
    // Setting a new time cancels the wait before it. That handler sees an error code and returns
    // at once, leaving the flags to the new wait.
    timer_.expires_at(at);
    std::weak_ptr<Core> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;  // replaced by an earlier wait, or closed
        auto self = weak.lock();
        if (!self) return;
        self->timerArmed_ = false;
        if (!self->closed_ && ngtcp2_conn_get_expiry(self->conn_) > now()) {
            self->armTimer();
            return;
        }
        self->onTimer();
    });
}

Task<void> Core::flush() {
    auto self = shared_from_this();
    auto pc = socket();
    // A plain UDP socket takes the packets of one flush in one call (sendmmsg, and segmentation
    // offload where packets are of one size); a wrapped one (an obfuscation layer) takes them one by
    // one. The batch's room is a pooled buffer held only while the flush runs.
    auto* batchConn = dynamic_cast<net::BatchPacketConn*>(pc.get());
    std::optional<netip::AddrPort> to = batchConn ? addrPortOf(remote_) : std::nullopt;
    // Batched sending needs an IP address and port as the target. For another kind of address the
    // packets go singly through the general write.
    if (!to) batchConn = nullptr;
    pool::Bytes room;
    std::array<net::Datagram, kFlushBatch> batch;
    size_t entries = 0, used = 0, packets = 0;
    // Room for 16 packets of 1500 bytes, 24000 in all. A batch is sent after 16 packets, so the
    // sixteenth begins at 22500 at the latest and still has its full 1500.
    if (batchConn) room = pool::Get(int64_t(kFlushBatch * kMaxPacket));
    auto sendBatch = [&]() -> Task<bool> {
        if (entries == 0) co_return true;
        net::IoResult w = co_await batchConn->WriteBatch(std::span<const net::Datagram>(batch.data(), entries));
        // The counters are reset whatever the outcome, since the buffer is about to be reused. A
        // failed send counts as packet loss, which QUIC repairs by itself; a client's closed
        // socket is the case that ends the connection.
        entries = used = packets = 0;
        if (w.err && !server_ && errors::Is(w.err, net::ErrClosed)) {
            finish(w.err);
            co_return false;
        }
        co_return true;
    };
    // Small stream writes (a query each) share a packet: a stream whose data leaves room says so
    // (NGTCP2_ERR_WRITE_MORE) and the next ready stream fills it, until one fills it or none is left
    // and the packet is closed. Until then the path, packet info and time stay those of its start.
    ngtcp2_path_storage ps;
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = 0;
    // While a packet is begun, the same buffer, path and time must be passed to the library again.
    // dst stays put because used advances when a packet is complete.
    bool midPacket = false;
    bool failed = false;
    for (;;) {
        // Cleared before the work starts, so a request that comes during a pause for the socket is
        // seen at the bottom of the loop.
        again_ = false;
        while (!closed_ && pc) {
            if (!midPacket) {
                ngtcp2_path_storage_zero(&ps);
                pi = ngtcp2_pkt_info{};
                ts = now();
            }
            uint8_t* dst = batchConn ? room.data() + used : out_.data();
            const size_t dstSize = kMaxPacket;
            ngtcp2_ssize n = 0;
            // datagrams first: they are small and late ones are worthless
            if (!outDatagrams_.empty() && (handshakeDone_ || attempted0RTT_)) {
                auto& d = outDatagrams_.front();
                ngtcp2_vec v{d.data(), d.size()};
                int accepted = 0;
                n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dst, dstSize, &accepted,
                                                NGTCP2_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
                // Removed when the library took it, or when it can never fit and would block those
                // behind it. If there is just no room at the moment, it stays at the front for a
                // later flush.
                if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) outDatagrams_.pop_front();
                if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
            } else {
                // Streams take turns, one packet each, from the one after the last served: a long
                // upload on a low stream id does not hold back a short command on a later one.
                StreamState* s = nullptr;
                auto ready = [&](const StreamStatePtr& st) {
                    return st->wantsSend() && (!st->early || attempted0RTT_ || handshakeDone_);
                };
                // With streams 0, 4 and 8 and stream 4 served last, the order is 8, 0, 4. The
                // starting value of -1 begins at the lowest ID, and a served stream that has since
                // gone does no harm, as its number is still a place in the order.
                auto after = streams_.upper_bound(lastServed_);
                for (auto it = after; it != streams_.end() && !s; ++it)
                    if (ready(it->second)) s = it->second.get();
                for (auto it = streams_.begin(); it != after && !s; ++it)
                    if (ready(it->second)) s = it->second.get();
                if (s) {
                    lastServed_ = s->id;
                    std::array<ngtcp2_vec, 16> vecs;
                    size_t nv = 0;
                    uint64_t pos = s->chunksBase;
                    for (auto& c : s->chunks) {
                        uint64_t end = pos + c.size();
                        if (end > s->sendNext && nv < vecs.size()) {
                            // With chunks of 100 and 50 bytes from offset 0 and sendNext at 120,
                            // the first ends at 100 and is passed over; the second starts at 100,
                            // skips 20 and offers its last 30 bytes.
                            size_t skip = static_cast<size_t>(s->sendNext > pos ? s->sendNext - pos : 0);
                            vecs[nv++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
                        }
                        pos = end;
                    }
                    uint64_t offered = 0;
                    for (size_t i = 0; i < nv; ++i) offered += vecs[i].len;
                    // False when more than 16 chunks are waiting, because the rest was not
                    // offered. This keeps the end mark from being sent ahead of the remaining
                    // data.
                    bool allQueued = s->sendNext + offered == s->sendEnd;
                    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                    if (s->finQueued && allQueued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    // Negative means that no frame of this stream was written. Zero is a real
                    // answer, given for an end without data.
                    ngtcp2_ssize accepted = -1;
                    n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dst, dstSize, &accepted,
                                                  flags, s->id, vecs.data(), nv, ts);
                    if (accepted >= 0) {
                        s->sendNext += static_cast<uint64_t>(accepted);
                        // The library may take part of the bytes and then leaves the end out, so
                        // the end counts as sent when the last byte went with it.
                        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sendNext == s->sendEnd)
                            s->finSent = true;
                    }
                    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                        // The stream steps aside until the peer grants more credit, and the loop
                        // turns to the next one.
                        s->blocked = true;
                        continue;
                    }
                    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                        // The library will take no more for this stream. Setting the error also
                        // makes the stream unready; without it the loop would choose the same
                        // stream for ever.
                        if (!s->writeErr) s->writeErr = net::ErrClosed;
                        s->writeWaiter.Notify();
                        continue;
                    }
                    if (n == 0 && accepted <= 0) {
                        // congestion or flow control: nothing leaves now; the stream waits for an
                        // acknowledgement or credit (a packet begun is closed first)
                        if (!midPacket) break;
                        // An earlier stream's data is already in the packet, so the packet is
                        // finished and sent although this stream could add nothing.
                        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, dst, dstSize, ts);
                    }
                } else {
                    // With no stream ready, this closes a packet in progress or writes what the
                    // library has itself, such as acknowledgements, handshake bytes and probes.
                    n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, dst, dstSize, ts);
                }
            }
            if (n < 0) {
                // The packet has room left: the data was taken, and the loop looks for another
                // stream to add to it.
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    midPacket = true;
                    continue;
                }
                onLibraryError(static_cast<int>(n));
                break;
            }
            midPacket = false;
            if (n == 0) break;
            // Paced from the first round trip on: before it the library's rate comes from its initial
            // RTT guess and would hold the client's Finished back for tens of milliseconds.
            if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
            ++packetsSent_;
            if (batchConn) {
                const size_t size = static_cast<size_t>(n);
                // A packet joins the entry before it while that entry's packets are all of its size
                // or larger and it is not the last a segmented send may carry: the kernel cuts them
                // apart again (only the last segment may be short).
                net::Datagram* last = entries ? &batch[entries - 1] : nullptr;
                // The size of the pieces in an entry: its segment size if it holds several
                // packets, or else the length of its single packet.
                const size_t seg = last ? (last->segment ? last->segment : last->buffer.size()) : 0;
                // Packets of 1200, 1200 and 700 bytes become one entry of 3100 with segments of
                // 1200. As 3100 is not a multiple of 1200, the short packet closes the entry and
                // the next packet starts another.
                if (last && size <= seg && last->buffer.size() % seg == 0) {
                    last->segment = static_cast<uint16_t>(seg);
                    last->buffer = std::span<uint8_t>(last->buffer.data(), last->buffer.size() + size);
                    last->n = last->buffer.size();
                } else {
                    batch[entries++] = net::Datagram{std::span<uint8_t>(dst, size), size, *to, 0};
                }
                // Advances by the packet's true size, not by a full slot, so that packets lie end
                // to end as a segmented send needs them.
                used += size;
                if (++packets == kFlushBatch && !(co_await sendBatch())) {
                    failed = true;
                    break;
                }
                continue;
            }
            net::IoResult w = co_await pc->WriteTo(std::span<const uint8_t>(dst, static_cast<size_t>(n)), remote_);
            if (w.err && !server_ && errors::Is(w.err, net::ErrClosed)) {
                finish(w.err);
                break;
            }
        }
        // Sends what the last, incomplete batch gathered before deciding whether to go round
        // again.
        if (batchConn && !failed && !(co_await sendBatch())) failed = true;
        if (failed || !again_ || closed_) break;
    }
    if (batchConn) (void)pool::Put(std::move(room));
    // There is no pause between the last look at again_ and this line, so a request cannot fall in
    // between and be lost.
    flushing_ = false;
    // The library's expiry is read after the sending is done, since each packet sent can change
    // when the next event is due.
    armTimer();
}

// --- public objects ---

class ConnImpl;

class StreamImpl final : public Stream {
  public:
    // A thin handle: the data and its state live in the shared stream state, so dropping the
    // handle does not pull anything from under the connection.
    StreamImpl(std::shared_ptr<ConnImpl> conn, CorePtr core, StreamStatePtr s)
        : conn_(std::move(conn)), core_(std::move(core)), s_(std::move(s)) {}
    ~StreamImpl() override {
        // A stream over both ways, as an exchange's is once read to its end, has nothing to stop:
        // no post a stream.
        if (runtime::OnLoop(core_->Home()) &&
            (s_->closed || ((s_->fin || s_->readErr) && (s_->finQueued || s_->writeErr))))
            return;
        // An abandoned stream gives its remaining credit back and stops both ways.
        auto core = core_;
        auto s = s_;
        // The clean-up runs later on the home loop, when this object is gone, so it works on its
        // own pointers and looks at the state afresh.
        asio::post(core->Io(), [core, s] {
            if (s->closed) return;
            if (!s->fin && !s->readErr) core->ShutdownRead(*s, 0);
            if (!s->finQueued && !s->writeErr) core->ShutdownWrite(*s, 0);
        });
    }

    int64_t StreamID() const override { return s_->id; }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // Off the home loop the same call is started again there and awaited. The caller's buffer
        // is used directly, so it must stay valid until the result arrives.
        if (!runtime::OnLoop(core_->Home())) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(core_->Home()), Read(p),
                                              asio::use_awaitable);
        }
        for (;;) {
            auto& s = *s_;
            size_t avail = s.recv.size() - s.recvOff;
            // After a reset or a cancel the buffered bytes are not delivered. After the
            // connection's end they still are, and the error follows once they are used up.
            if (avail > 0 && !errors::As<StreamError>(s.readErr)) {
                size_t n = std::min(avail, p.size());
                std::memcpy(p.data(), s.recv.data() + s.recvOff, n);
                s.recvOff += n;
                if (s.recvOff == s.recv.size()) {
                    s.recv.clear();
                    s.recvOff = 0;
                }
                // Reading is what returns flow-control credit, so an application that stops
                // reading makes the peer stop sending.
                core_->Consumed(s, n);
                co_return net::IoResult{n, {}};
            }
            // Tested before the error, so a stream received in full reads as ended cleanly even if
            // the connection was closed afterwards.
            if (s.fin) co_return net::IoResult{0, errors::ErrEOF};
            if (s.readErr) co_return net::IoResult{0, s.readErr};
            net::Deadline d = fromNanos(s.readDeadline.load());
            if (d != net::Deadline{} && d <= Clock::now())
                co_return net::IoResult{0, net::ErrDeadlineExceeded};
            const bool woke = co_await s.readWaiter.Wait(d);
            // The deadline is read again because it may have been moved or removed during the
            // wait; in that case the loop carries on with the new one.
            if (!woke && fromNanos(s.readDeadline.load()) <= Clock::now() && s.readDeadline.load() != 0) {
                co_return net::IoResult{0, net::ErrDeadlineExceeded};
            }
        }
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!runtime::OnLoop(core_->Home())) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(core_->Home()), Write(p),
                                              asio::use_awaitable);
        }
        size_t done = 0;
        // The second condition gives an empty write one pass through the loop, so it still reports
        // a failed or finished stream before returning zero bytes.
        while (done < p.size() || p.empty()) {
            auto& s = *s_;
            if (s.writeErr) co_return net::IoResult{done, s.writeErr};
            if (s.finQueued) co_return net::IoResult{done, net::ErrClosed};
            if (p.empty()) co_return net::IoResult{};
            if (s.buffered() < kSendBufferLimit) {
                // Success means queued, not delivered. Writing 3 MiB to an idle stream queues 1
                // MiB and then waits, adding more as acknowledgements free whole chunks.
                size_t n = std::min(p.size() - done, kSendBufferLimit - s.buffered());
                core_->QueueSend(s, p.subspan(done, n));
                done += n;
                continue;
            }
            net::Deadline d = fromNanos(s.writeDeadline.load());
            // Unlike a stream error, running out of time leaves the stream usable; done tells how
            // many bytes were already queued and will still be sent.
            if (d != net::Deadline{} && d <= Clock::now())
                co_return net::IoResult{done, net::ErrDeadlineExceeded};
            const bool woke = co_await s.writeWaiter.Wait(d);
            if (!woke && s.writeDeadline.load() != 0 && fromNanos(s.writeDeadline.load()) <= Clock::now()) {
                co_return net::IoResult{done, net::ErrDeadlineExceeded};
            }
        }
        co_return net::IoResult{done, {}};
    }

    Task<net::IoResult> WriteAndCloseWrite(std::span<const uint8_t> p) override {
        if (!runtime::OnLoop(core_->Home())) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(core_->Home()), WriteAndCloseWrite(p),
                                              asio::use_awaitable);
        }
        auto& s = *s_;
        // Taken when the whole of p fits under the limit. Data and end are then queued in one
        // step, so the end can ride in the last data packet and need no packet of its own.
        if (!s.writeErr && !s.finQueued && s.buffered() + p.size() <= kSendBufferLimit) {
            core_->QueueSendFin(s, p);
            co_return net::IoResult{p.size(), {}};
        }
        // Too much to queue at once: the end follows the last write.
        net::IoResult w = co_await Write(p);
        if (w.err) co_return w;
        if (!s.writeErr && !s.finQueued) core_->QueueFin(s);
        co_return w;
    }

    // Closes the sending side (FIN); the peer's data may still be read.
    Error Close() override {
        auto core = core_;
        auto s = s_;
        // Posted, so it can be called from another thread. It marks the end after whatever was
        // queued before it runs, and doing it twice has no effect.
        asio::post(core->Io(), [core, s] {
            if (!s->writeErr && !s->finQueued) core->QueueFin(*s);
        });
        return {};
    }
    Error CloseWrite() override { return Close(); }
    void CancelRead(uint64_t code) override {
        auto core = core_;
        auto s = s_;
        asio::post(core->Io(), [core, s, code] {
            // Set before the shutdown, because that call lets a one-way stream go only if it sees
            // the stream ended. The waiting reader is then woken to return this error.
            if (!s->readErr) s->readErr = errors::Make<StreamError>(s->id, code, false);
            core->ShutdownRead(*s, code);
            s->readWaiter.Notify();
        });
    }
    void CancelWrite(uint64_t code) override {
        auto core = core_;
        auto s = s_;
        asio::post(core->Io(), [core, s, code] { core->ShutdownWrite(*s, code); });
    }
    net::AddrPtr LocalAddr() const override { return core_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return core_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override {
        // Stored first, then the waiter is woken, so a read in progress goes round its loop and
        // waits by the new deadline.
        s_->readDeadline = toNanos(t);
        auto s = s_;
        asio::post(core_->Io(), [s] { s->readWaiter.Notify(); });
        return {};
    }
    Error SetWriteDeadline(net::Deadline t) override {
        s_->writeDeadline = toNanos(t);
        auto s = s_;
        asio::post(core_->Io(), [s] { s->writeWaiter.Notify(); });
        return {};
    }
    runtime::Loop* Home() const override { return &core_->Home(); }

  private:
    std::shared_ptr<ConnImpl> conn_;  // the connection lives while a stream does
    CorePtr core_;
    StreamStatePtr s_;
};

// Wakes w when the context ends, on the loop of io; keep holds w's owner.
runtime::CancelRegistration onCancel(const ContextPtr& ctx, std::shared_ptr<void> keep, asio::io_context& io,
                                     Waiter& w) {
    if (!ctx) return {};
    // The cancel callback may run on another thread, so it touches no connection state and merely
    // posts the wake-up. The woken task looks at the context itself to learn why it was woken.
    return ctx->OnCancel([keep, &io, &w] { asio::post(io, [keep, &w] { w.Notify(); }); });
}

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
  public:
    explicit ConnImpl(CorePtr core) : core_(std::move(core)) {}
    ~ConnImpl() override {
        // Dropping the last handle closes the connection with code 0. Streams hold the connection
        // object, so this does not happen while one of them is in use. On a connection already
        // closed it does nothing.
        auto core = core_;
        asio::post(core->Io(), [core] { (void)core->CloseLocal(0, ""); });
    }

    Task<Result<StreamPtr>> OpenStream() override { return open(true, nullptr, false); }
    Task<Result<StreamPtr>> OpenStreamSync(ContextPtr ctx) override {
        return open(true, std::move(ctx), true);
    }
    Task<Result<StreamPtr>> OpenUniStream() override { return open(false, nullptr, false); }
    Task<Result<StreamPtr>> AcceptStream(ContextPtr ctx) override { return accept(true, std::move(ctx)); }
    Task<Result<StreamPtr>> AcceptUniStream(ContextPtr ctx) override { return accept(false, std::move(ctx)); }

    Task<Error> SendDatagram(std::span<const uint8_t> p) override {
        if (!here()) co_return co_await asio::co_spawn(exec(), SendDatagram(p), asio::use_awaitable);
        co_return core_->QueueDatagram(p);
    }
    Task<Result<size_t>> ReceiveDatagram(ContextPtr ctx, std::span<uint8_t> p) override {
        if (!here()) co_return co_await asio::co_spawn(exec(), ReceiveDatagram(ctx, p), asio::use_awaitable);
        auto reg = onCancel(ctx, core_, core_->Io(), core_->DatagramWaiter());
        for (;;) {
            size_t n = 0;
            // Datagrams already received are handed out before the closing error, so none that
            // arrived in time is lost to the reader.
            if (core_->PopDatagram(p, n)) co_return n;
            if (core_->Closed()) co_return core_->CloseError();
            if (ctx && ctx->Err()) co_return ctx->Err();
            co_await core_->DatagramWaiter().Wait();
        }
    }
    int64_t MaxDatagramPayloadSize() const override { return core_->MaxDatagramPayloadSize(); }
    Error CloseWithError(uint64_t code, std::string reason) override {
        auto core = core_;
        // The reason is moved into the posted work, and the caller does not wait for the packet to
        // be sent. The outcome can be followed through Done.
        asio::post(core->Io(),
                   [core, code, reason = std::move(reason)] { (void)core->CloseLocal(code, reason); });
        return {};
    }
    Task<Error> HandshakeComplete(ContextPtr ctx) override {
        if (!here()) co_return co_await asio::co_spawn(exec(), HandshakeComplete(ctx), asio::use_awaitable);
        auto reg = onCancel(ctx, core_, core_->Io(), core_->HandshakeWaiter());
        for (;;) {
            // Completion is looked at first, so a connection that finished its handshake and then
            // closed still reports the handshake as a success.
            if (core_->HandshakeDone()) co_return Error{};
            if (core_->Closed()) co_return core_->CloseError();
            if (ctx && ctx->Err()) co_return ctx->Err();
            co_await core_->HandshakeWaiter().Wait();
        }
    }
    Task<Error> Done() override {
        if (!here()) co_return co_await asio::co_spawn(exec(), Done(), asio::use_awaitable);
        while (!core_->Closed()) co_await core_->DoneWaiter().Wait();
        co_return core_->CloseError();
    }
    Error CloseError() const override { return core_->CloseError(); }
    bool Used0RTT() const override { return core_->Used0RTT(); }
    std::string NegotiatedProtocol() const override { return core_->Alpn(); }
    Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                      std::span<const uint8_t> context,
                                                      size_t length) const override {
        return core_->Export(label, context, length);
    }
    net::AddrPtr LocalAddr() const override { return core_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return core_->RemoteAddr(); }
    const Config& GetConfig() const override { return core_->GetConfig(); }
    Task<ConnectionStats> Stats() override {
        if (!here()) co_return co_await asio::co_spawn(exec(), Stats(), asio::use_awaitable);
        co_return core_->Stats();
    }
    runtime::Loop* Home() const override { return &core_->Home(); }
    TlsBackendPtr TlsBackendOf() const override { return core_->Backend(); }

    const CorePtr& GetCore() const { return core_; }

  private:
    bool here() const { return runtime::OnLoop(core_->Home()); }
    runtime::Executor exec() const { return runtime::LoopExecutor(core_->Home()); }

    Task<Result<StreamPtr>> open(bool bidi, ContextPtr ctx, bool wait) {
        if (!here()) co_return co_await asio::co_spawn(exec(), open(bidi, ctx, wait), asio::use_awaitable);
        auto reg = onCancel(ctx, core_, core_->Io(), core_->OpenWaiter());
        for (;;) {
            auto s = core_->Open(bidi);
            if (s)
                co_return StreamPtr(std::make_shared<StreamImpl>(shared_from_this(), core_, std::move(*s)));
            // Waiting helps with the stream limit alone. Other errors, among them the connection's
            // end, go straight to the caller.
            if (!wait || !errors::Is(s.Err(), ErrTooManyStreams)) co_return s.Err();
            if (ctx && ctx->Err()) co_return ctx->Err();
            co_await core_->OpenWaiter().Wait();
        }
    }
    Task<Result<StreamPtr>> accept(bool bidi, ContextPtr ctx) {
        if (!here()) co_return co_await asio::co_spawn(exec(), accept(bidi, ctx), asio::use_awaitable);
        auto reg = onCancel(ctx, core_, core_->Io(), core_->AcceptWaiter(bidi));
        for (;;) {
            auto s = core_->PopAccepted(bidi);
            if (!s) co_return s.Err();
            if (*s)
                co_return StreamPtr(std::make_shared<StreamImpl>(shared_from_this(), core_, std::move(*s)));
            if (ctx && ctx->Err()) co_return ctx->Err();
            co_await core_->AcceptWaiter(bidi).Wait();
        }
    }

    CorePtr core_;
};

class ListenerImpl final : public Listener {
  public:
    explicit ListenerImpl(std::shared_ptr<ServerCore> s) : s_(std::move(s)) {}
    // Stops new connections and leaves the accepted ones running, unlike CloseAll, which ends them
    // too.
    ~ListenerImpl() override { (void)s_->Close(); }
    Task<Result<ConnectionPtr>> Accept(ContextPtr ctx) override {
        if (!runtime::OnLoop(s_->Home())) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(s_->Home()), Accept(ctx),
                                              asio::use_awaitable);
        }
        auto reg = onCancel(ctx, s_, runtime::LoopContext(s_->Home()), s_->AcceptWaiter());
        for (;;) {
            auto c = s_->PopAccepted();
            if (!c) co_return c.Err();
            // Connections may have ended while queued; those are skipped and the next one is tried
            // at once, so the caller does not receive one already closed.
            if (*c && !(*c)->Closed()) co_return ConnectionPtr(std::make_shared<ConnImpl>(std::move(*c)));
            if (*c) continue;
            if (ctx && ctx->Err()) co_return ctx->Err();
            co_await s_->AcceptWaiter().Wait();
        }
    }
    Error Close() override { return s_->Close(); }
    Task<void> Shutdown() override {
        if (!runtime::OnLoop(s_->Home())) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(s_->Home()), Shutdown(),
                                              asio::use_awaitable);
        }
        s_->CloseAll();
        co_await runtime::Yield();  // the socket's own close ends on this loop
    }
    void CloseAll() override {
        // On the home loop the work is done directly, since waiting here for posted work would
        // block the very loop that has to run it.
        if (runtime::OnLoop(s_->Home())) {
            s_->CloseAll();
            return;
        }
        std::promise<void> done;
        // Capturing by reference is sound because this function does not return until the posted
        // work has set the promise. The home loop must be running, or the wait does not end.
        asio::post(runtime::LoopContext(s_->Home()), [this, &done] {
            s_->CloseAll();
            done.set_value();
        });
        done.get_future().wait();
    }
    net::AddrPtr Addr() const override { return s_->Socket()->LocalAddr(); }

  private:
    std::shared_ptr<ServerCore> s_;
};

Task<Result<ConnectionPtr>> dialHere(ContextPtr ctx, net::PacketConnPtr pc, net::AddrPtr server,
                                     TlsConfig tls, Config config, bool early, size_t cidLength) {
    // The connection settles on the loop that dials, so the caller's later operations from that
    // loop need no hop.
    runtime::Loop* home = runtime::CurrentLoop();
    const bool ownTls = static_cast<bool>(tls.backend);
    auto core = std::make_shared<Core>(*home, false, std::move(config), std::move(tls));
    if (Error err = core->InitClient(pc, std::move(server), early, cidLength)) {
        (void)pc->Close();
        co_return err;
    }
    auto conn = std::make_shared<ConnImpl>(core);
    core->StartClient();
    // A backend decides on 0-RTT while writing its first flight, so the question below would come
    // too early without this wait. With GnuTLS the answer is known after set-up.
    if (early && ownTls) co_await core->WaitStarted();
    // Returns before the handshake is done so that early data can be written. The caller learns
    // the final outcome by waiting for completion or from an error on its streams.
    if (early && core->Attempted0RTT()) co_return ConnectionPtr(conn);
    Error err = co_await conn->HandshakeComplete(ctx);
    if (err) {
        // Still open means that the caller's context ended and not the connection, so the attempt
        // is given up here.
        if (!core->Closed()) (void)conn->CloseWithError(0, "");
        co_return err;
    }
    co_return ConnectionPtr(conn);
}

}  // namespace

Task<ConnectionStats> Connection::Stats() { co_return ConnectionStats{}; }

Task<net::IoResult> Stream::WriteAndCloseWrite(std::span<const uint8_t> p) {
    net::IoResult w = co_await Write(p);
    // After a failed write the end is not sent, as it would tell the peer that the truncated data
    // was complete.
    if (!w.err) (void)CloseWrite();
    co_return w;
}

Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::PacketConnPtr pc, net::AddrPtr server,
                                 const TlsConfig& tls, const Config& config, bool early, size_t cidLength) {
    // Called from outside a loop, the dial moves to the shared home loop and the connection lives
    // there. The arguments are passed by value so that the coroutine has its own copies.
    if (!runtime::CurrentLoop()) {
        co_return co_await asio::co_spawn(runtime::LoopExecutor(runtime::HomeLoop()),
                                          dialHere(ctx, pc, server, tls, config, early, cidLength),
                                          asio::use_awaitable);
    }
    co_return co_await dialHere(std::move(ctx), std::move(pc), std::move(server), tls, config, early,
                                cidLength);
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, const TlsConfig& tls, const Config& config) {
    auto s = std::make_shared<ServerCore>(runtime::HomeLoop(), std::move(pc), tls, config);
    // The listener takes over the socket with the call, so a failed set-up closes it; the caller
    // must not go on using it in either case.
    if (Error err = s->Init()) {
        (void)s->Socket()->Close();
        return err;
    }
    s->Start();
    return ListenerPtr(std::make_shared<ListenerImpl>(std::move(s)));
}

}  // namespace core::quic
