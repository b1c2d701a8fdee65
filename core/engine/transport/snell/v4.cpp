/*
 * Wraps a stream connection in version 4 frames: a sealed 7-byte header, optional padding, then
 * the sealed payload. Each direction has its own salt, sent once in front of its first frame, and
 * a key derived from it on first use. Writes cut data into frames whose size limit grows while
 * traffic flows; reads open one frame at a time and hand out its plaintext from the same buffer. A
 * read stopped by its deadline keeps its progress in members, so the next one resumes inside the
 * same frame.
 */
#include <openssl/rand.h>

#include <bit>
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/snell/snell.h"

namespace core::snell {

const Error ErrV4InvalidFrameHeader = errors::Sentinel("snell v4 invalid frame header");
const Error ErrV4FrameTooLarge = errors::Sentinel("snell v4 frame too large");
const Error ErrV4ZeroChunkWithPadding = errors::Sentinel("snell v4 zero chunk with padding");
const Error ErrV4InvalidPaddingBitCount = errors::Sentinel("snell v4 invalid padding bit count");

namespace {

using shadowaead::kTagSize;
constexpr size_t kSealedHeader = V4HeaderSize + kTagSize;
constexpr size_t kLimitStep = 1421;
constexpr auto kSilence = std::chrono::seconds(30);

// A uniform secure random integer below n (n > 0).
uint64_t RandomBelow(uint64_t n) {
    // The limit is a multiple of n, so each remainder is equally likely below it. For n = 10 it
    // ends in 610, and a draw ending in 610 to 615 is thrown away and repeated.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
        uint64_t v = 0;
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
        if (v < limit) return v % n;
    }
}

// Only the first 16 of the 32 derived bytes become the AES-128 key.
Result<shadowaead::AEADPtr> V4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
    Result<std::array<uint8_t, 32>> key = KDF(psk, salt);
    if (!key) return key.Err();
    shadowaead::AEADPtr aead =
        shadowaead::NewAEAD(shadowaead::AeadKind::AES128GCM, std::span(*key).first(16));
    key->fill(0);
    return aead;
}

}  // namespace

// Swaps the even positions of the shorter length. The swap is its own inverse, so writer and
// reader call it alike, with the padding and the sealed payload including its tag.
void SwapV4Padding(std::span<uint8_t> padding, std::span<uint8_t> sealed) {
    const size_t n = std::min(padding.size(), sealed.size());
    for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

// Returns p bytes with exactly k one bits: k marked slots are shuffled, then packed, slot 10
// becoming bit 2 of byte 1.
Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t k) {
    if (k < 0 || k > int64_t(8 * p)) return ErrV4InvalidPaddingBitCount;
    std::vector<uint8_t> slots(8 * p, 0);
    std::fill(slots.begin(), slots.begin() + k, 1);
    for (size_t i = slots.size(); i-- > 1;) std::swap(slots[i], slots[RandomBelow(i + 1)]);
    std::vector<uint8_t> out(p, 0);
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) out[i / 8] |= uint8_t(1u << (i % 8));
    }
    return out;
}

Result<std::vector<uint8_t>> MakeV4Padding(std::span<const uint8_t> sealed, size_t p) {
    const size_t n = sealed.size();
    int64_t ones = 0;
    for (size_t i = 0; i < n / 4 * 4; ++i) ones += std::popcount(sealed[i]);
    const int64_t zeros = int64_t(8 * n) - ones;
    auto random = [&] { return crypto::RandomBytes(p); };
    if (zeros <= 0) return random();
    const double ratio = double(ones) / double(zeros);
    if (ratio <= 0.5 || ratio >= 1.6) return random();
    const double u = double(RandomBelow(uint64_t(1) << 53)) / double(uint64_t(1) << 53);
    const double t = ones > zeros ? 0.4 + u / 10 : 1.6 + u / 10;
    // Solves ones / zeros = t over padding and payload together. With 400 sealed bytes holding
    // 1600 ones, p = 400 and t = 1.6, it is 6400 * 1.6 / 2.6 - 1600, so k = 2338 of 3200 bits.
    // With p = 100 it would need 861 of 800 bits, and plain random padding is used.
    const int64_t k = int64_t(double(8 * (n + p)) * t / (1 + t) - double(ones));
    if (k >= 0 && k <= int64_t(8 * p)) return MakeV4BitCountPadding(p, k);
    return random();
}

// The key is copied, so the caller's span may go away. Without an initial padding, InitWriter
// picks one.
V4Conn::V4Conn(net::ConnPtr inner, std::span<const uint8_t> psk, std::optional<uint16_t> initialPadding)
    : WrapConn(std::move(inner)), psk_(psk.begin(), psk.end()), initialPadding_(initialPadding) {}

V4Conn::~V4Conn() {
    if (plain_.capacity()) (void)pool::Put(std::move(plain_));
    if (body_.capacity()) (void)pool::Put(std::move(body_));
}

void V4Conn::ReleaseIfEmpty() {
    if (plainStart_ == plainEnd_ && plain_.capacity()) (void)pool::Put(std::move(plain_));
}

// Reads the rest of dst after what an earlier read left in it. A passed read deadline ends the read
// that met it, not the stream: what came stays counted, and the next read goes on from there (the
// tunnel forces its early reader out this way, also between a frame's header and its body).
Task<Error> V4Conn::Fill(std::span<uint8_t> dst) {
    net::IoResult r = co_await net::ReadFull(*inner_, dst.subspan(have_));
    have_ += r.n;
    if (r.err) {
        // have_ also counts bytes from earlier timed-out calls, so an EOF after any of them means
        // a truncated part.
        if (errors::Is(r.err, errors::ErrEOF) && have_ > 0) co_return errors::ErrUnexpectedEOF;
        co_return r.err;
    }
    have_ = 0;
    co_return Error();
}

// The opener gets its key only after the whole salt is in, so a deadline inside the salt brings
// the next read back here.
Task<Error> V4Conn::InitReader() {
    if (Error err = co_await Fill(peerSalt_)) co_return err;
    Result<shadowaead::AEADPtr> aead = V4AEAD(psk_, peerSalt_);
    if (!aead) co_return aead.Err();
    opener_.aead = std::move(*aead);
    co_return Error();
}

Error V4Conn::InitWriter() {
    crypto::RandomBytes(salt_);
    Result<shadowaead::AEADPtr> aead = V4AEAD(psk_, salt_);
    if (!aead) return aead.Err();
    sealer_.aead = std::move(*aead);
    // Gives 256 to 511. NextPayloadLimit and the first frame both need this value, so it must be
    // set before either.
    if (!initialPadding_) initialPadding_ = uint16_t(256 + RandomBelow(256));
    return Error();
}

Task<Error> V4Conn::ReadFrame() {
    if (!opener_.Ready()) {
        Error err = co_await InitReader();
        if (err) co_return err;
    }
    // A held body_ means this frame's header was already read and opened; a resumed read must go
    // straight to the body.
    if (!body_.capacity()) {
        if (Error err = co_await Fill(head_)) co_return err;
        uint8_t* head = head_.data();
        if (!opener_.Open(head, kSealedHeader, head)) co_return shadowaead::ErrOpen;
        if (head[0] != 4) co_return ErrV4InvalidFrameHeader;
        const size_t p = size_t(head[3]) << 8 | head[4];
        const size_t l = size_t(head[5]) << 8 | head[6];
        // The end marker is reported as an error but leaves the stream usable: the next call reads
        // a new header.
        if (l == 0) co_return p == 0 ? ErrZeroChunk : ErrV4ZeroChunkWithPadding;
        if (l > MaxPayload || p > MaxPayload) co_return ErrV4FrameTooLarge;
        body_ = pool::Get(int64_t(p + l + kTagSize));
        bodyPadding_ = p;
    }
    if (Error err = co_await Fill(body_.span())) {
        // After a deadline the partly filled body stays for the next call, matching the count in
        // have_.
        if (!errors::Is(err, net::ErrDeadlineExceeded)) (void)pool::Put(std::move(body_));
        co_return err;
    }
    pool::Bytes body = std::move(body_);
    const size_t p = bodyPadding_;
    const size_t l = body.size() - p - kTagSize;
    uint8_t* sealed = body.data() + p;
    // The swap must be undone before opening, since the tag covers the original sealed bytes.
    SwapV4Padding({body.data(), p}, {sealed, l + kTagSize});
    if (!opener_.Open(sealed, l + kTagSize, sealed)) {
        (void)pool::Put(std::move(body));
        co_return shadowaead::ErrOpen;
    }
    if (plain_.capacity()) (void)pool::Put(std::move(plain_));
    plain_ = std::move(body);
    plainStart_ = p;
    plainEnd_ = p + l;
    co_return Error();
}

// Returns data from at most one frame. A 1000-byte payload read with a 600-byte buffer gives 600,
// then 400.
Task<net::IoResult> V4Conn::Read(std::span<uint8_t> p) {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(readMu_);
    net::IoResult out;
    if (plainStart_ == plainEnd_) out.err = co_await ReadFrame();
    if (!out.err) {
        out.n = std::min(p.size(), plainEnd_ - plainStart_);
        std::memcpy(p.data(), plain_.data() + plainStart_, out.n);
        plainStart_ += out.n;
        ReleaseIfEmpty();
    }
    co_return out;
}

Task<Error> V4Conn::ReadBuffer(buf::Buffer& buffer) {
    net::IoResult r = co_await Read(buffer.FreeBytes());
    buffer.Extend(r.n);
    co_return r.err;
}

// With 300 bytes of padding the limits run 1105, 2526, 3947 and on up to MaxPayload. More than 30
// s without a call restarts them at 1421.
size_t V4Conn::NextPayloadLimit() {
    const auto now = std::chrono::steady_clock::now();
    size_t limit;
    if (!lastWrite_) {
        // 1405 is 1460 less salt (16), sealed header (23) and payload tag (16), so a full first
        // frame with its padding totals 1460 bytes.
        limit = 1405 - *initialPadding_;
    } else if (now - *lastWrite_ > kSilence) {
        limit = kLimitStep;
    } else {
        limit = payloadLimit_;
    }
    lastWrite_ = now;
    payloadLimit_ = std::min(limit + kLimitStep, MaxPayload);
    return limit;
}

// The caller holds writeMu_ and has run InitWriter. The header is sealed before the payload
// because the peer opens them in that order.
Task<Error> V4Conn::WriteFrame(std::span<const uint8_t> payload, size_t padding) {
    const size_t l = payload.size();
    if (l > MaxPayload || padding > MaxPayload) co_return ErrV4FrameTooLarge;
    if (l == 0 && padding > 0) co_return ErrV4ZeroChunkWithPadding;
    // An empty frame has no payload tag: it is 23 bytes, or 39 with the salt.
    const size_t sealedLen = l > 0 ? l + kTagSize : 0;
    pool::Bytes out = pool::Get(int64_t(SaltSize + kSealedHeader + padding + sealedLen));
    size_t off = 0;
    if (!saltSent_) {
        std::memcpy(out.data(), salt_.data(), SaltSize);
        off = SaltSize;
    }
    uint8_t* head = out.data() + off;
    head[0] = 4;
    head[1] = head[2] = 0;
    head[3] = uint8_t(padding >> 8);
    head[4] = uint8_t(padding);
    head[5] = uint8_t(l >> 8);
    head[6] = uint8_t(l);
    sealer_.Seal(head, V4HeaderSize, head);
    off += kSealedHeader;
    uint8_t* sealed = out.data() + off + padding;
    if (l > 0) sealer_.Seal(payload.data(), l, sealed);
    if (padding > 0) {
        // The padding is fitted to the bit counts of the ciphertext, so the payload must be sealed
        // first.
        Result<std::vector<uint8_t>> pad = MakeV4Padding({sealed, sealedLen}, padding);
        if (!pad) {
            (void)pool::Put(std::move(out));
            co_return pad.Err();
        }
        std::memcpy(out.data() + off, pad->data(), padding);
        SwapV4Padding({out.data() + off, padding}, {sealed, sealedLen});
    }
    off += padding + sealedLen;
    saltSent_ = true;
    net::IoResult w = co_await inner_->Write({out.data(), off});
    (void)pool::Put(std::move(out));
    co_return w.err;
}

Task<net::IoResult> V4Conn::Write(std::span<const uint8_t> p) {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
    if (!sealer_.Ready()) {
        Error err = InitWriter();
        if (err) co_return net::IoResult{0, err};
    }
    // An empty write sends the end marker.
    if (p.empty()) {
        Error err = co_await WriteFrame({}, 0);
        co_return net::IoResult{0, err};
    }
    size_t done = 0;
    while (done < p.size()) {
        size_t limit = NextPayloadLimit();
        // An initial padding of 1405 makes the first limit 0, and a larger one wraps to a huge
        // size_t; both become MaxPayload.
        if (limit == 0 || limit > MaxPayload) limit = MaxPayload;
        const size_t piece = std::min(limit, p.size() - done);
        const size_t padding = saltSent_ ? 0 : *initialPadding_;
        Error err = co_await WriteFrame(p.subspan(done, piece), padding);
        // Counts only the bytes of frames written before the failing one.
        if (err) co_return net::IoResult{done, err};
        done += piece;
    }
    co_return net::IoResult{done, Error()};
}

Task<Error> V4Conn::WriteBuffer(buf::Buffer& buffer) {
    net::IoResult w = co_await Write(buffer.Bytes());
    co_return w.err;
}

// Sends p as one frame or fails, never splitting it, so a datagram keeps its boundary. It neither
// consults nor advances the growing limit.
Task<net::IoResult> V4Conn::WritePacketFrame(std::span<const uint8_t> p) {
    if (p.size() > MaxPayload) co_return net::IoResult{0, ErrV4FrameTooLarge};
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
    if (!sealer_.Ready()) {
        Error err = InitWriter();
        if (err) co_return net::IoResult{0, err};
    }
    // An empty frame must go without padding, or WriteFrame refuses it.
    const size_t padding = !saltSent_ && !p.empty() ? *initialPadding_ : 0;
    Error err = co_await WriteFrame(p, padding);
    if (err) co_return net::IoResult{0, err};
    co_return net::IoResult{p.size(), Error()};
}

}  // namespace core::snell
