#pragma once

// The pieces both sides share: records and their I/O, the key schedule and record protection, the
// mirror relay and the hidden connection. Tests and the fuzz target reach them here.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/transport/tlsmirror/tlsmirror.h"

namespace core::tlsmirror {

using ByteView = std::span<const uint8_t>;

constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr size_t kHeaderLen = 5, kMaxFragment = 16384, kTagLen = 16;
// What a relayed record may carry: a protected record holds up to 2^14 + 2048 bytes under TLS 1.2
// and 2^14 + 256 under TLS 1.3, and real sites send full ones (16,401 bytes is common). Our own
// records stay within kMaxFragment.
constexpr size_t kMaxCiphertext = kMaxFragment + 2048;
constexpr size_t kCaptureBuffer = 65536, kCopyChunk = 32768;
constexpr size_t kInsertQueue = 100, kReadQueue = 32;

extern const Error ErrRecordTooLarge;         // "tlsmirror: tls record is too large"
extern const Error ErrRandomNotReady;         // "tlsmirror: handshake random is not ready"
extern const Error ErrInvalidPrimaryKeySize;  // "tlsmirror: invalid primary key size"

// A record's fragment lives in a pooled buffer, so that relaying a record allocates nothing.
struct record {
    uint8_t recordType = 0;
    std::array<uint8_t, 2> version{};
    buf::Buffer fragment;
    bool inserted = false;
};
// A fragment buffer of n bytes (contents undefined) / holding a copy of bytes.
buf::Buffer newFragment(size_t n);
buf::Buffer fragmentOf(ByteView bytes);

// A reader over a stream with bytes already taken from it in front.
class bufReader {
  public:
    bufReader(net::ConnPtr src, Bytes prefix);
    Task<net::IoResult> Read(std::span<uint8_t> p);
    Task<net::IoResult> ReadFull(std::span<uint8_t> p);

  private:
    net::ConnPtr src_;
    Bytes buf_;
    size_t off_ = 0, len_ = 0;
};

struct readResult {
    std::optional<record> rec;
    Bytes raw;  // on failure: the bytes read of the broken record
    Error err;
};
Task<readResult> readRecord(bufReader& r);
Task<Error> writeRecord(net::Conn& w, const record& rec, Bytes& scratch);

// What the first-record capture found: the record whole, the part of it not yet relayed, and what
// came after it. On a bad first header (or a failed read) err is set and the bytes went through.
struct firstRecord {
    record rec;
    Bytes heldBack;
    Bytes rest;
    Error err;
};
// Pure part of the capture, for the fuzz target: whether buf starts with a whole acceptable record
// (1), needs more (0), or is not a TLS handshake record (-1, with the reason).
int examineFirstRecord(ByteView buf, Error* why);

// Key schedule.
struct trafficKey {
    std::array<uint8_t, 16> key;
    std::array<uint8_t, 12> mask;
};
Result<trafficKey> deriveEncryptionKey(ByteView primaryKey, std::string_view label, ByteView clientRandom,
                                       ByteView serverRandom);
Result<std::array<uint8_t, 16>> deriveSecondaryKey(ByteView primaryKey, std::string_view label);
struct watermarkKey {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 24> nonce;
};
Result<watermarkKey> deriveSequenceWatermarkingKey(ByteView primaryKey, std::string_view label,
                                                   ByteView clientRandom, ByteView serverRandom);

// AES-128-GCM whose 12-byte nonce is the mask with the 8-byte counter folded into bytes 4 to 11.
class xorNonceAEAD {
  public:
    static Result<xorNonceAEAD> New(ByteView key, ByteView mask);
    void Seal(uint64_t counter, ByteView plain, uint8_t* out);
    bool Open(uint64_t counter, ByteView sealed, uint8_t* out);

  private:
    std::array<uint8_t, 12> nonce(uint64_t counter) const;
    std::shared_ptr<crypto::Aead> aead_;
    std::array<uint8_t, 12> mask_{};
};

// Counters start at all ones and step before each use, so the first value used is 0.
struct nonceGenerator {
    uint64_t next = ~uint64_t{0};
    uint64_t Next() { return ++next; }
};

// The XChaCha20 key stream of the sequence watermark, 16 bytes per marked record.
class watermarkStream {
  public:
    explicit watermarkStream(const watermarkKey& k) : key_(k) {}
    void XorLast16(std::span<uint8_t> fragment);

  private:
    watermarkKey key_;
    std::array<uint8_t, 64> block_{};
    uint64_t blockIndex_ = 0;
    size_t used_ = 64;
};

using messageHook = std::function<Task<Result<bool>>(record& rec)>;

// What a record writer sends next: a record, raw bytes after it, then the rest of a reader as it
// comes (the fall-back).
struct writeTask {
    std::optional<record> rec;
    Bytes raw;
    std::shared_ptr<bufReader> fallback;
};

// The mirror relay of one carrier. Lives on the loop it started on.
class mirrorConn : public std::enable_shared_from_this<mirrorConn> {
  public:
    mirrorConn(runtime::ContextPtr ctx, net::ConnPtr clientConn, net::ConnPtr serverConn,
               const Config& config);
    ~mirrorConn();

    messageHook onC2SMessage, onS2CMessage, onC2SMessageTx, onS2CMessageTx;
    std::function<void()> onClose;
    // A direction stopped carrying hidden records (the carrier broke the record rules): the hidden
    // connection ends with err while the carrier's bytes still go through.
    std::function<void(Error err)> onBroken;

    void start();
    void Close() { cancel_(); }
    const runtime::ContextPtr& ctx() const { return ctx_; }

    struct randoms {
        Bytes client, server;
    };
    Result<randoms> handshakeRandom() const;
    Task<size_t> explicitNonceOverhead();
    bool explicitKnown() const { return explicitReady_.Fired(); }

    // Queue a record towards the server (client) side; waits for room unless ctxs end.
    Task<Error> insert(bool c2s, record rec, const std::vector<runtime::ContextPtr>& ctxs);
    runtime::Event& ready(bool c2s) { return c2s ? c2sReady_ : s2cReady_; }

    const net::ConnPtr& clientConn() const { return clientConn_; }
    const net::ConnPtr& serverConn() const { return serverConn_; }

  private:
    using queue = runtime::Chan<writeTask>;
    static Task<void> closer(std::shared_ptr<mirrorConn> self);
    static Task<void> c2sWorker(std::shared_ptr<mirrorConn> self);
    static Task<void> s2cWorker(std::shared_ptr<mirrorConn> self);
    static Task<void> recordWriter(std::shared_ptr<mirrorConn> self, bool c2s);
    Task<firstRecord> captureFirst(const net::ConnPtr& src, net::Conn& dst);
    Task<void> directFallback(bufReader& reader, net::Conn& dst, const Bytes& heldBack);
    Task<void> queuedFallback(bool c2s, std::optional<record> rec, Bytes raw,
                              std::shared_ptr<bufReader> reader);
    Task<void> recordLoop(bool c2s, std::shared_ptr<bufReader> reader);
    Task<Error> push(bool c2s, writeTask task);
    void fillExplicitNonce(bool c2s, record& rec);

    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    net::ConnPtr clientConn_, serverConn_;
    std::unordered_set<uint16_t> explicitSuites_;
    std::unique_ptr<queue> c2sInsert_, s2cInsert_;
    runtime::Event c2sReady_, s2cReady_, explicitReady_;

    mutable std::mutex randomMu_;  // guards the randoms, their flags and tls12Explicit_
    Bytes clientRandom_, serverRandom_;
    bool clientRandomReady_ = false, serverRandomReady_ = false;
    bool tls12Explicit_ = false;

    // Each used only by the writer of its direction.
    uint64_t c2sExplicitNonce_ = 0, s2cExplicitNonce_ = 0;
};

// The hidden connection.
class hiddenConn final : public net::Conn, public std::enable_shared_from_this<hiddenConn> {
  public:
    hiddenConn(runtime::ContextPtr ctx, std::shared_ptr<mirrorConn> mirror, Bytes primaryKey, bool isServer,
               Config config, std::chrono::nanoseconds firstWriteDelay);
    ~hiddenConn() override;

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr RemoteAddr() const override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;

    // Ends reads and writes with err; the carrier is left alone.
    void fail(Error err);

    // Mirror hooks.
    Task<Result<bool>> handleInboundRecord(record& rec);
    Task<Result<bool>> handleOutboundRecordTx(record& rec);

    void removeEnrollment();
    void setEnrollmentRemove(std::function<void()> remove);
    void setRecallTrafficGenerator(std::function<void()> recall) {
        recallTrafficGenerator_ = std::move(recall);
    }

    const runtime::ContextPtr& ctx() const { return ctx_; }
    const std::shared_ptr<mirrorConn>& mirror() const { return mirror_; }
    const Bytes& primaryKey() const { return primaryKey_; }

  private:
    Error ensureCryptoLocked(std::array<uint8_t, 2> version);
    Error errorOf(const runtime::ContextPtr& deadline) const;

    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    std::shared_ptr<mirrorConn> mirror_;
    Bytes primaryKey_;
    bool isServer_;
    Config config_;

    std::mutex mu_;  // guards encryptor_, decryptor_, protocolVersion_
    struct encryptor {
        nonceGenerator nonce;
        xorNonceAEAD aead;
    };
    struct decryptor {
        nonceGenerator nonce;
        xorNonceAEAD aead;
        std::optional<uint64_t> nextNonce;
    };
    std::optional<encryptor> encryptor_;
    std::optional<decryptor> decryptor_;
    std::array<uint8_t, 2> protocolVersion_{};

    runtime::AsyncMutex readMu_, writeMu_;
    bool firstWrite_ = true;  // under writeMu_
    std::chrono::nanoseconds firstWriteDelay_;
    // Transmit stream used by the writer task of our direction, receive stream by the reading
    // worker of the other.
    std::optional<watermarkStream> watermarkTx_, watermarkRx_;
    runtime::Chan<buf::Buffer> readCh_;
    buf::Buffer readBuffer_;  // under readMu_
    std::function<void()> recallTrafficGenerator_;
    std::mutex enrollmentMu_;  // guards enrollmentRemove_, enrollmentRemoved_
    std::function<void()> enrollmentRemove_;
    bool enrollmentRemoved_ = false;
    deadline::PipeDeadline readDeadline_, writeDeadline_;
    std::atomic<bool> closed_{false};
    mutable std::mutex failMu_;  // guards failure_
    Error failure_;
};

Result<std::shared_ptr<hiddenConn>> newHiddenConn(runtime::ContextPtr ctx, std::shared_ptr<mirrorConn> mirror,
                                                  Bytes primaryKey, bool isServer, Config config);

// The client's mirror between the carrier's TLS client and the network, started, and its hidden
// connection.
Result<std::shared_ptr<hiddenConn>> newClientHidden(net::ConnPtr tlsSide, net::ConnPtr network,
                                                    const Config& config, Bytes primaryKey);

// Waits for the event unless one of ctxs ends first: nil, or the index of the context that ended.
Task<int> waitEvent(runtime::Event& ev, const std::vector<runtime::ContextPtr>& ctxs);

// Enrolment.
extern const std::string_view kServerIdentifierLabel;
struct enrollmentRequest {
    Bytes fields[5];  // fields 1 to 5
};
Bytes marshalEnrollmentConfirmationReq(const enrollmentRequest& req);
Result<enrollmentRequest> unmarshalEnrollmentConfirmationReq(ByteView data);
Result<bool> unmarshalEnrollmentConfirmationResp(ByteView data);

class enrollmentProcessor {
  public:
    explicit enrollmentProcessor(Bytes primaryKey) : primaryKey_(std::move(primaryKey)) {}
    Result<std::function<void()>> add(const std::shared_ptr<hiddenConn>& conn, ByteView clientRandom,
                                      ByteView serverRandom);
    Result<bool> verify(const enrollmentRequest& req);

  private:
    Bytes primaryKey_;
    std::mutex mu_;  // guards active_
    std::unordered_set<std::string> active_;
};
std::shared_ptr<enrollmentProcessor> enrollmentProcessorFor(const Bytes& primaryKey);

// Client check after the carrier is ready.
Task<Error> verifyConnectionEnrollment(runtime::ContextPtr ctx, const std::shared_ptr<hiddenConn>& conn,
                                       const ClientConfig& config);

// Context marks of enrolment dials: under kLoopbackKey, whether each server (by its identifier)
// must not be dialled again; under kEnrollmentBypassKey, that the dial is an enrolment's own.
using loopbackMarks = std::map<std::string, bool>;
extern const char kLoopbackKey;
extern const char kEnrollmentBypassKey;

}  // namespace core::tlsmirror
