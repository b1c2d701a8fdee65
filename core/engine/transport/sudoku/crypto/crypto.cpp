// The record layer and the Ed25519 key functions.

#include "core/engine/transport/sudoku/crypto/crypto.h"

#include <sodium.h>

#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/hex.h"

namespace core::sudoku::crypto {

namespace {

using core::crypto::Aead;
using core::crypto::AeadKind;

Error checkBase(ByteView key, const char* which) {
    if (key.size() >= 32) return Error();
    return gofmt::Errorf("invalid %s base key: %w", which,
                         gofmt::Errorf("need at least 32 bytes, got %d", int(key.size())));
}

// A random counter that is neither 0 nor all ones.
template <class T>
T freshCounter() {
    for (;;) {
        uint8_t b[sizeof(T)];
        core::crypto::RandomBytes(b);
        T v = 0;
        for (uint8_t x : b) v = T(v << 8 | x);
        if (v != 0 && v != T(~T(0))) return v;
    }
}

void putHeader(uint8_t* h, uint32_t epoch, uint64_t seq) {
    for (int i = 0; i < 4; ++i) h[i] = uint8_t(epoch >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) h[4 + i] = uint8_t(seq >> (56 - 8 * i));
}

bool canonicalScalar(const uint8_t* s) {
    // s is below the group order when reducing it changes nothing.
    uint8_t wide[64] = {};
    std::memcpy(wide, s, 32);
    uint8_t reduced[32];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    return std::memcmp(reduced, s, 32) == 0;
}

const Error ErrNonCanonical = errors::Sentinel("non-canonical scalar encoding");

}  // namespace

std::array<uint8_t, 32> deriveEpochKey(ByteView base, std::string_view method, uint32_t epoch) {
    Bytes msg = {'s', 'u', 'd', 'o', 'k', 'u', '-', 'r', 'e', 'c', 'o', 'r', 'd', ':'};
    msg.insert(msg.end(), method.begin(), method.end());
    for (int i = 0; i < 4; ++i) msg.push_back(uint8_t(epoch >> (24 - 8 * i)));
    Bytes mac = core::crypto::Hmac(core::crypto::Hash::SHA256, base, msg);
    std::array<uint8_t, 32> out{};
    std::copy_n(mac.begin(), 32, out.begin());
    return out;
}

Result<std::shared_ptr<RecordConn>> RecordConn::NewRecordConn(net::ConnPtr conn, std::string method,
                                                              ByteView sendBase, ByteView recvBase) {
    if (!conn) return errors::New("nil conn");
    if (method.empty()) method = "chacha20-poly1305";
    if (method != "none") {
        if (Error e = checkBase(sendBase, "send")) return e;
        if (Error e = checkBase(recvBase, "recv")) return e;
    }
    auto rc = std::make_shared<RecordConn>(std::move(conn));
    rc->method_ = std::move(method);
    rc->baseSend_.assign(sendBase.begin(), sendBase.end());
    rc->baseRecv_.assign(recvBase.begin(), recvBase.end());
    if (Error e = rc->resetTrafficState()) return e;
    return rc;
}

Error RecordConn::resetTrafficState() {
    sendEpoch_ = freshCounter<uint32_t>();
    sendSeq_ = freshCounter<uint64_t>();
    sendBytes_ = 0;
    sendEpochUpdates_ = 0;
    recvEpoch_ = 0;
    recvSeq_ = 0;
    recvInitialized_ = false;
    return Error();
}

void RecordConn::setSendPosition(uint32_t epoch, uint64_t seq, int64_t bytes) {
    sendEpoch_ = epoch;
    sendSeq_ = seq;
    sendBytes_ = bytes;
    sendEpochUpdates_ = uint32_t(bytes / kEpochBytes);
}

Error RecordConn::Rekey(ByteView sendBase, ByteView recvBase) {
    if (method_ != "none") {
        if (Error e = checkBase(sendBase, "send")) return e;
        if (Error e = checkBase(recvBase, "recv")) return e;
    }
    // A connection's read and write run on its own loop, so nothing is in flight between awaits.
    baseSend_.assign(sendBase.begin(), sendBase.end());
    baseRecv_.assign(recvBase.begin(), recvBase.end());
    Error e = resetTrafficState();
    if (readBuf_.capacity()) (void)pool::Put(std::move(readBuf_));
    readOff_ = readEnd_ = 0;
    sendAEADValid_ = recvAEADValid_ = false;
    return e;
}

Result<Aead*> RecordConn::aeadFor(bool send, uint32_t epoch) {
    Aead& a = send ? sendAEAD_ : recvAEAD_;
    bool& valid = send ? sendAEADValid_ : recvAEADValid_;
    uint32_t& made = send ? sendAEADEpoch_ : recvAEADEpoch_;
    if (valid && made == epoch) return &a;
    std::array<uint8_t, 32> key = deriveEpochKey(send ? baseSend_ : baseRecv_, method_, epoch);
    if (method_ == "aes-128-gcm") {
        a = Aead(AeadKind::AES128GCM, ByteView(key).first(16));
    } else if (method_ == "chacha20-poly1305") {
        a = Aead(AeadKind::ChaCha20Poly1305, key);
    } else {
        return gofmt::Errorf("unsupported cipher: %s", method_);
    }
    valid = true;
    made = epoch;
    return &a;
}

Task<net::IoResult> RecordConn::Write(std::span<const uint8_t> p) {
    if (!conn_) co_return net::IoResult{0, net::ErrClosed};
    if (method_ == "none") co_return co_await conn_->Write(p);
    size_t done = 0;
    pool::Bytes frame =
        pool::Get(int64_t(std::min(p.size(), kMaxRecord - kRecordHeader - core::crypto::kAeadTagSize) + 2 +
                          kRecordHeader + core::crypto::kAeadTagSize));
    struct giveBack {
        pool::Bytes& b;
        ~giveBack() { (void)pool::Put(std::move(b)); }
    } back{frame};
    while (done < p.size()) {
        Result<Aead*> aead = aeadFor(true, sendEpoch_);
        if (!aead) co_return net::IoResult{done, aead.Err()};
        const size_t maxPayload = kMaxRecord - kRecordHeader - core::crypto::kAeadTagSize;
        const size_t n = std::min(maxPayload, p.size() - done);
        frame.resize(2 + kRecordHeader + n + core::crypto::kAeadTagSize);  // within the capacity taken
        const size_t l = kRecordHeader + n + core::crypto::kAeadTagSize;
        frame[0] = uint8_t(l >> 8);
        frame[1] = uint8_t(l);
        putHeader(frame.data() + 2, sendEpoch_, sendSeq_);
        ++sendSeq_;
        const ByteView header(frame.data() + 2, kRecordHeader);
        (*aead)->Seal(header, header, p.subspan(done, n), frame.data() + 2 + kRecordHeader);
        net::IoResult r = co_await conn_->Write(frame.span());
        if (r.err) co_return net::IoResult{done, r.err};
        done += n;
        sendBytes_ += int64_t(n);
        if (sendBytes_ >= kEpochBytes * (int64_t(sendEpochUpdates_) + 1)) {
            ++sendEpoch_;
            ++sendEpochUpdates_;
            sendSeq_ = freshCounter<uint64_t>();
        }
    }
    co_return net::IoResult{done, {}};
}

Error RecordConn::validateRecvPosition(uint32_t epoch, uint64_t seq) const {
    if (!recvInitialized_) return Error();
    if (epoch < recvEpoch_) return gofmt::Errorf("replayed epoch: got %d want >=%d", epoch, recvEpoch_);
    if (epoch == recvEpoch_) {
        if (seq != recvSeq_)
            return gofmt::Errorf("out of order: epoch=%d got=%d want=%d", epoch, seq, recvSeq_);
        return Error();
    }
    if (epoch - recvEpoch_ > kMaxEpochJump) {
        return gofmt::Errorf("epoch jump too large: got=%d want<=%d", epoch - recvEpoch_, kMaxEpochJump);
    }
    return Error();
}

Task<net::IoResult> RecordConn::Read(std::span<uint8_t> p) {
    if (!conn_) co_return net::IoResult{0, net::ErrClosed};
    if (method_ == "none") co_return co_await conn_->Read(p);
    auto deliver = [&] {
        const size_t n = std::min(p.size(), readEnd_ - readOff_);
        std::copy_n(readBuf_.data() + readOff_, n, p.data());
        readOff_ += n;
        if (readOff_ == readEnd_) {
            (void)pool::Put(std::move(readBuf_));
            readOff_ = readEnd_ = 0;
        }
        return n;
    };
    if (readOff_ < readEnd_) co_return net::IoResult{deliver(), {}};
    uint8_t lenBuf[2];
    net::IoResult r = co_await net::ReadFull(*conn_, lenBuf);
    if (r.err) co_return net::IoResult{0, r.err};
    const size_t l = size_t(lenBuf[0]) << 8 | lenBuf[1];
    pool::Bytes frame = pool::Get(int64_t(l));
    r = co_await net::ReadFull(*conn_, frame.span());
    if (r.err) {
        (void)pool::Put(std::move(frame));
        co_return net::IoResult{0, r.err};
    }
    if (l < kRecordHeader) co_return net::IoResult{0, errors::New("frame too short")};
    uint32_t epoch = 0;
    uint64_t seq = 0;
    for (int i = 0; i < 4; ++i) epoch = epoch << 8 | frame[i];
    for (int i = 4; i < 12; ++i) seq = seq << 8 | frame[i];
    if (Error e = validateRecvPosition(epoch, seq)) co_return net::IoResult{0, e};
    Result<Aead*> aead = aeadFor(false, epoch);
    if (!aead) co_return net::IoResult{0, aead.Err()};
    const ByteView header(frame.data(), kRecordHeader);
    const ByteView sealed(frame.data() + kRecordHeader, l - kRecordHeader);
    if (sealed.size() < core::crypto::kAeadTagSize ||
        !(*aead)->Open(header, header, sealed, frame.data() + kRecordHeader)) {
        co_return net::IoResult{0, gofmt::Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq,
                                                 errors::New("cipher: message authentication failed"))};
    }
    recvEpoch_ = epoch;
    recvSeq_ = seq + 1;
    recvInitialized_ = true;
    const size_t n = sealed.size() - core::crypto::kAeadTagSize;
    if (n == 0) {
        (void)pool::Put(std::move(frame));
        co_return net::IoResult{0, errors::ErrEOF};
    }
    readBuf_ = std::move(frame);
    readOff_ = kRecordHeader;
    readEnd_ = kRecordHeader + n;
    co_return net::IoResult{deliver(), {}};
}

Result<Point> RecoverPublicKey(std::string_view hexText) {
    Bytes raw(hexText.size() / 2);
    if (Error e = utils::DecodeHex(raw, hexText)) return gofmt::Errorf("invalid hex: %w", e);
    if (sodium_init() < 0) return errors::New("sodium init failed");
    uint8_t scalar[32];
    if (raw.size() == 32) {
        if (!canonicalScalar(raw.data())) return gofmt::Errorf("invalid scalar: %w", ErrNonCanonical);
        std::memcpy(scalar, raw.data(), 32);
    } else if (raw.size() == 64) {
        if (!canonicalScalar(raw.data())) return gofmt::Errorf("invalid scalar r: %w", ErrNonCanonical);
        if (!canonicalScalar(raw.data() + 32)) return gofmt::Errorf("invalid scalar k: %w", ErrNonCanonical);
        crypto_core_ed25519_scalar_add(scalar, raw.data(), raw.data() + 32);
    } else {
        return errors::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
    }
    Point out{};
    // The zero scalar gives the identity, which libsodium refuses to compute; its encoding is fixed.
    static const uint8_t kZero[32] = {};
    if (std::memcmp(scalar, kZero, 32) == 0) {
        out[0] = 1;
        return out;
    }
    if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar) != 0) return errors::New("invalid scalar");
    return out;
}

std::string EncodePoint(const Point& p) { return utils::EncodeHex(p); }

bool IsValidPoint(ByteView b) {
    if (b.size() != 32 || sodium_init() < 0) return false;
    return crypto_core_ed25519_is_valid_point(b.data()) == 1;
}

}  // namespace core::sudoku::crypto
