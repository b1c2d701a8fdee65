// The record layer: frames, the keys and HMACs of version 3, the alert, and the data connections of
// versions 2 and 3.

#include <openssl/evp.h>

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowtls/internal.h"

namespace core::shadowtls {

namespace {

constexpr size_t kBlock = 64;
// What one read below may bring at most, and how many full records one write sends.
constexpr size_t kReadAhead = pool::kMaxClass;
constexpr size_t kRecordsPerWrite = 3;

evp_md_ctx_st* newCtx() {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c) throw std::bad_alloc();
    return c;
}

size_t frameLength(ByteView header) { return size_t{header[3]} << 8 | header[4]; }

void putHeader(uint8_t* h, uint8_t type, size_t length) {
    h[0] = type;
    h[1] = 3;
    h[2] = 3;
    h[3] = static_cast<uint8_t>(length >> 8);
    h[4] = static_cast<uint8_t>(length);
}

// Writes p from a pooled buffer and gives the buffer back.
Task<net::IoResult> writePooled(net::Conn& c, pool::Bytes& b, size_t n) {
    auto r = co_await c.Write(std::span<const uint8_t>(b.data(), n));
    co_return r;
}

}  // namespace

Hmac::Hmac(ByteView key) {
    uint8_t k[kBlock] = {};
    if (key.size() > kBlock) {
        crypto::Digest(crypto::Hash::SHA1, {key}, k);
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[kBlock];
    innerStart_ = newCtx();
    outerStart_ = newCtx();
    inner_ = newCtx();
    scratch_ = newCtx();
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    EVP_DigestInit_ex(innerStart_, EVP_sha1(), nullptr);
    EVP_DigestUpdate(innerStart_, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    EVP_DigestInit_ex(outerStart_, EVP_sha1(), nullptr);
    EVP_DigestUpdate(outerStart_, pad, kBlock);
    EVP_MD_CTX_copy_ex(inner_, innerStart_);
}

Hmac::Hmac(Hmac&& o) noexcept
    : innerStart_(std::exchange(o.innerStart_, nullptr)),
      outerStart_(std::exchange(o.outerStart_, nullptr)),
      inner_(std::exchange(o.inner_, nullptr)),
      scratch_(std::exchange(o.scratch_, nullptr)) {}

Hmac& Hmac::operator=(Hmac&& o) noexcept {
    std::swap(innerStart_, o.innerStart_);
    std::swap(outerStart_, o.outerStart_);
    std::swap(inner_, o.inner_);
    std::swap(scratch_, o.scratch_);
    return *this;
}

Hmac::~Hmac() {
    for (EVP_MD_CTX* c : {innerStart_, outerStart_, inner_, scratch_}) EVP_MD_CTX_free(c);
}

void Hmac::Reset() { EVP_MD_CTX_copy_ex(inner_, innerStart_); }

void Hmac::Write(ByteView data) {
    if (!data.empty()) EVP_DigestUpdate(inner_, data.data(), data.size());
}

std::array<uint8_t, 20> Hmac::Sum() const {
    // Copies between contexts of one digest reuse their state buffers: no allocation.
    std::array<uint8_t, 20> ih{}, out{};
    unsigned n = 0;
    EVP_MD_CTX_copy_ex(scratch_, inner_);
    EVP_DigestFinal_ex(scratch_, ih.data(), &n);
    EVP_MD_CTX_copy_ex(scratch_, outerStart_);
    EVP_DigestUpdate(scratch_, ih.data(), ih.size());
    EVP_DigestFinal_ex(scratch_, out.data(), &n);
    return out;
}

Hmac NewHmac(const std::string& password) {
    return Hmac(ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
}

Task<Result<Bytes>> readFrame(net::Conn& r) {
    Bytes frame(kHeaderLen);
    auto h = co_await net::ReadFull(r, frame);
    if (h.err) co_return h.err;
    const size_t n = frameLength(frame);
    frame.resize(kHeaderLen + n);
    auto b = co_await net::ReadFull(r, std::span(frame).subspan(kHeaderLen));
    if (b.err) co_return errors::Is(b.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : b.err;
    co_return frame;
}

std::array<uint8_t, 32> kdf(const std::string& password, ByteView serverRandom) {
    std::array<uint8_t, 32> k{};
    crypto::Digest(crypto::Hash::SHA256,
                   {ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()), serverRandom},
                   k.data());
    return k;
}

void hmacReset(Hmac& h, ByteView serverRandom, uint8_t label) {
    h.Reset();
    h.Write(serverRandom);
    h.Write(ByteView(&label, 1));
}

bool verifyApplicationData(ByteView frame, Hmac& h, bool chain) {
    if (frame.size() < kHeaderLen + kTagLen || frame[0] != kApplicationData || frame[1] != 3 || frame[2] != 3)
        return false;
    h.Write(frame.subspan(kHeaderLen + kTagLen));
    auto sum = h.Sum();
    if (chain) h.Write(ByteView(sum.data(), kTagLen));
    return std::memcmp(sum.data(), frame.data() + kHeaderLen, kTagLen) == 0;
}

bool isServerHelloSupportTLS13(ByteView f) {
    if (f.size() <= 43 || f[0] != kHandshake || f[5] != 2) return false;
    // Record header, handshake header, version, random: the session id length is at 43.
    size_t p = 43;
    const size_t sid = f[p];
    p += 1 + sid + 2 + 1;  // session id, cipher suite, compression method
    if (p + 2 > f.size()) return false;
    size_t extLen = size_t{f[p]} << 8 | f[p + 1];
    p += 2;
    if (p + extLen > f.size()) return false;
    const size_t end = p + extLen;
    while (p + 4 <= end) {
        const size_t type = size_t{f[p]} << 8 | f[p + 1], len = size_t{f[p + 2]} << 8 | f[p + 3];
        p += 4;
        if (p + len > end) return false;
        if (type == 43) return len == 2 && f[p] == 3 && f[p + 1] == 4;
        p += len;
    }
    return false;
}

Task<void> sendAlert(net::Conn& w) {
    std::array<uint8_t, 31> a{0x15, 0x03, 0x03, 0x00, 0x1A};
    crypto::RandomBytes(std::span(a).subspan(5));
    (void)co_await w.Write(a);
}

// Version 2.

shadowConn::shadowConn(net::ConnPtr conn, std::optional<std::array<uint8_t, kV2TagLen>> firstTag, Bytes firstData)
    : passConn(std::move(conn)), firstTag_(firstTag), pending_(std::move(firstData)) {}

Task<net::IoResult> shadowConn::Read(std::span<uint8_t> p) {
    if (pendingOff_ < pending_.size()) {
        size_t n = std::min(p.size(), pending_.size() - pendingOff_);
        std::memcpy(p.data(), pending_.data() + pendingOff_, n);
        pendingOff_ += n;
        if (pendingOff_ == pending_.size()) Bytes().swap(pending_);
        co_return net::IoResult{n, Error()};
    }
    for (;;) {
        if (readRemaining_ > 0) {
            auto r = co_await conn_->Read(p.first(std::min(p.size(), readRemaining_)));
            readRemaining_ -= r.n;
            co_return r;
        }
        while (readHeaderOffset_ < kHeaderLen) {
            auto r = co_await conn_->Read(std::span(readHeader_).subspan(readHeaderOffset_));
            readHeaderOffset_ += r.n;
            if (r.err) {
                if (readHeaderOffset_ > 0 && readHeaderOffset_ < kHeaderLen && errors::Is(r.err, errors::ErrEOF))
                    r.err = errors::ErrUnexpectedEOF;
                co_return net::IoResult{0, r.err};
            }
        }
        readHeaderOffset_ = 0;
        if (readHeader_[0] != kApplicationData)
            co_return net::IoResult{0, gofmt::Errorf("shadow-tls: unexpected TLS record type: %d", int(readHeader_[0]))};
        readRemaining_ = frameLength(readHeader_);
        // An empty record carries nothing: go on to the next.
    }
}

Task<net::IoResult> shadowConn::writeRecords(std::span<const uint8_t> p) {
    pool::Bytes b = pool::Get(static_cast<int64_t>(kHeaderLen + std::min(p.size(), kMaxPayload)));
    size_t sent = 0;
    Error err;
    do {
        const size_t n = std::min(p.size() - sent, kMaxPayload);
        putHeader(b.data(), kApplicationData, n);
        if (n) std::memcpy(b.data() + kHeaderLen, p.data() + sent, n);
        auto r = co_await writePooled(*conn_, b, kHeaderLen + n);
        if (r.err) {
            err = r.err;
            break;
        }
        sent += n;
    } while (sent < p.size());
    (void)pool::Put(std::move(b));
    co_return net::IoResult{sent, err};
}

// One writer at a time is the connection's contract, so records cannot interleave here.
Task<net::IoResult> shadowConn::Write(std::span<const uint8_t> p) {
    net::IoResult r;
    if (firstTag_) {
        // The tag goes in front of the first data, in the same record.
        Bytes first(kV2TagLen + p.size());
        std::memcpy(first.data(), firstTag_->data(), kV2TagLen);
        if (!p.empty()) std::memcpy(first.data() + kV2TagLen, p.data(), p.size());
        firstTag_.reset();
        r = co_await writeRecords(first);
        r.n = r.err ? 0 : p.size();
    } else {
        r = co_await writeRecords(p);
    }
    co_return r;
}

// Version 3.

verifiedConn::verifiedConn(net::ConnPtr conn, Hmac hmacAdd, Hmac hmacVerify, std::optional<Hmac> hmacIgnore,
                           Bytes firstData)
    : passConn(std::move(conn)),
      hmacAdd_(std::move(hmacAdd)),
      hmacVerify_(std::move(hmacVerify)),
      hmacIgnore_(std::move(hmacIgnore)),
      first_(std::move(firstData)) {}

verifiedConn::~verifiedConn() { releaseRecord(); }

void verifiedConn::releaseRecord() {
    pendingOff_ = pendingEnd_ = 0;
    if (inLen_ == 0 && in_.capacity()) {
        (void)pool::Put(std::move(in_));
        in_ = pool::Bytes();
        inOff_ = 0;
    }
}

Task<Error> verifiedConn::readRecord() {
    if (inLen_ == 0) {
        while (headerGot_ < kHeaderLen) {
            auto r = co_await conn_->Read(std::span(header_).subspan(headerGot_));
            headerGot_ += r.n;
            if (r.err) {
                if (headerGot_ > 0 && headerGot_ < kHeaderLen && errors::Is(r.err, errors::ErrEOF))
                    co_return errors::ErrUnexpectedEOF;
                co_return r.err;
            }
        }
        headerGot_ = 0;
        in_ = pool::Get(static_cast<int64_t>(std::max(kReadAhead, kHeaderLen + frameLength(header_))));
        std::memcpy(in_.data(), header_.data(), kHeaderLen);
        inOff_ = 0;
        inLen_ = kHeaderLen;
    }
    for (;;) {
        const size_t total = inLen_ >= kHeaderLen ? kHeaderLen + frameLength(in_.span().subspan(inOff_)) : kHeaderLen;
        if (inLen_ >= total && inLen_ >= kHeaderLen) {
            frameOff_ = inOff_;
            frameLen_ = total;
            inOff_ += total;
            inLen_ -= total;
            co_return Error();
        }
        if (in_.size() - inOff_ < total || inOff_ + inLen_ == in_.size()) {
            // The record's start moves to the front, into a larger buffer when it does not fit.
            if (in_.size() < total) {
                pool::Bytes bigger = pool::Get(static_cast<int64_t>(total));
                std::memcpy(bigger.data(), in_.data() + inOff_, inLen_);
                (void)pool::Put(std::move(in_));
                in_ = std::move(bigger);
            } else {
                std::memmove(in_.data(), in_.data() + inOff_, inLen_);
            }
            inOff_ = 0;
        }
        auto r = co_await conn_->Read(in_.span().subspan(inOff_ + inLen_));
        inLen_ += r.n;
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    }
}

Task<void> verifiedConn::alert() {
    co_await writeMu_.Lock();
    co_await sendAlert(*conn_);
    writeMu_.Unlock();
}

Task<net::IoResult> verifiedConn::Read(std::span<uint8_t> p) {
    if (firstOff_ < first_.size()) {
        size_t n = std::min(p.size(), first_.size() - firstOff_);
        std::memcpy(p.data(), first_.data() + firstOff_, n);
        firstOff_ += n;
        if (firstOff_ == first_.size()) Bytes().swap(first_);
        co_return net::IoResult{n, Error()};
    }
    for (;;) {
        if (pendingOff_ < pendingEnd_) {
            size_t n = std::min(p.size(), pendingEnd_ - pendingOff_);
            std::memcpy(p.data(), in_.data() + pendingOff_, n);
            pendingOff_ += n;
            // An idle connection keeps no payload buffer.
            if (pendingOff_ == pendingEnd_) releaseRecord();
            co_return net::IoResult{n, Error()};
        }
        if (Error err = co_await readRecord()) {
            if (!errors::IsTimeout(err)) co_await alert();
            co_return net::IoResult{0, err};
        }
        const ByteView frame(in_.data() + frameOff_, frameLen_);
        const uint8_t type = frame[0];
        if (type == kAlert) {
            releaseRecord();
            co_return net::IoResult{0, gofmt::Errorf("shadow-tls: remote alert: %w", net::ErrClosed)};
        }
        bool skip = false;
        if (type == kApplicationData && hmacIgnore_) {
            // A late record of the handshake (a ticket) still carries the handshake's mark.
            if (verifyApplicationData(frame, *hmacIgnore_, false)) {
                skip = true;
            } else {
                hmacIgnore_.reset();
            }
        } else if (type != kApplicationData) {
            releaseRecord();
            co_await alert();
            co_return net::IoResult{0, gofmt::Errorf("shadow-tls: unexpected TLS record type: %d", int(type))};
        }
        if (skip) {
            releaseRecord();
            continue;
        }
        if (!verifyApplicationData(frame, hmacVerify_, true)) {
            releaseRecord();
            co_await alert();
            co_return net::IoResult{0, errors::New("shadow-tls: application data verification failed")};
        }
        pendingOff_ = frameOff_ + kHeaderLen + kTagLen;
        pendingEnd_ = frameOff_ + frameLen_;
        if (pendingOff_ == pendingEnd_) releaseRecord();
    }
}

Task<net::IoResult> verifiedConn::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    co_await writeMu_.Lock();
    // Up to three records go out in one write; the tag chain runs record by record.
    constexpr size_t kFrame = kHeaderLen + kTagLen + kMaxPayload;
    const size_t records = std::min(kRecordsPerWrite, (p.size() + kMaxPayload - 1) / kMaxPayload);
    pool::Bytes b = pool::Get(static_cast<int64_t>(records == 1 ? kHeaderLen + kTagLen + p.size() : records * kFrame));
    size_t sent = 0;
    Error err;
    while (sent < p.size()) {
        size_t w = 0, taken = 0;
        for (size_t r = 0; r < kRecordsPerWrite && sent + taken < p.size(); ++r) {
            const size_t n = std::min(p.size() - sent - taken, kMaxPayload);
            const ByteView piece = p.subspan(sent + taken, n);
            hmacAdd_.Write(piece);
            auto sum = hmacAdd_.Sum();
            hmacAdd_.Write(ByteView(sum.data(), kTagLen));
            uint8_t* f = b.data() + w;
            putHeader(f, kApplicationData, n + kTagLen);
            std::memcpy(f + kHeaderLen, sum.data(), kTagLen);
            std::memcpy(f + kHeaderLen + kTagLen, piece.data(), n);
            w += kHeaderLen + kTagLen + n;
            taken += n;
        }
        auto r = co_await writePooled(*conn_, b, w);
        if (r.err) {
            err = r.err;
            break;
        }
        sent += taken;
    }
    (void)pool::Put(std::move(b));
    writeMu_.Unlock();
    co_return net::IoResult{sent, err};
}

}  // namespace core::shadowtls
