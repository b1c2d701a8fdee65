/*
 * Seals a byte stream into chunks, each a sealed length and then a sealed payload, behind a header
 * that sets up the keys. Inner bytes land in raw_, Step opens one piece at a time and Decode
 * gathers plaintext for Read, which waits, and TryRead, which does not. WriteSealed sends the
 * header once and cuts data into chunks; WriteBuffer seals in place when the buffer allows it.
 * Conn supplies the header, a salt that yields the AEAD, so opener_ and sealer_ are usable only
 * after it has been handled.
 */
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::shadowaead {

// Decode reports this once for a chunk whose length is 0, then reading can go on.
const Error ErrZeroChunk = errors::Sentinel("zero chunk");
const Error ErrShortPacket = errors::Sentinel("short packet");
const Error ErrShortBuffer = errors::Sentinel("short buffer");
// Once Step stores this in readErr_, later reads keep returning it, since nothing here clears
// readErr_.
const Error ErrOpen = errors::Sentinel("cipher: message authentication failed");

namespace {

// One read of the inner connection fills at most this much; a chunk is at most 16417 bytes here
// and 65551 in the 2022 edition.
constexpr size_t kReadSize = pool::kMaxClass;
constexpr size_t kWriteSize = pool::kMaxClass;
// The length has its own tag and so does the payload: 2 + 2 * 16 = 34 bytes on top of each chunk's
// data.
constexpr size_t kChunkOverhead = kLenSize + 2 * kTagSize;

// A passed read deadline ends the read that met it, not the stream: the deadline can be moved
// or cleared, and the connection reads on (the tunnel forces its early reader out this way).
bool Transient(const Error& err) { return errors::Is(err, net::ErrDeadlineExceeded); }

// Big-endian, to match how Step reads it: 1000 is written as 03 E8.
inline void PutLen(uint8_t* p, size_t n) {
    p[0] = uint8_t(n >> 8);
    p[1] = uint8_t(n);
}

}  // namespace

AeadStream::AeadStream(net::ConnPtr inner, size_t maxPayload, bool maskLength)
    : WrapConn(std::move(inner)), maxPayload_(maxPayload), maskLength_(maskLength) {}

AeadStream::~AeadStream() {
    if (raw_.capacity()) (void)pool::Put(std::move(raw_));
}

// Marks plaintext that already lies in raw_, at an offset from the current start_. Call it before
// start_ moves past those bytes, because the stored positions are absolute.
void AeadStream::SetPlain(size_t offset, size_t n) {
    plainStart_ = start_ + offset;
    plainEnd_ = plainStart_ + n;
}

// Does one unit of work: the header, or a length and, if its bytes are there, the payload. True
// means something changed or a result or error is waiting; false means more input is needed.
// Errors go to readErr_ and not to the return value.
bool AeadStream::Step(std::span<uint8_t> direct, size_t* delivered) {
    if (Deliverable()) return true;
    size_t avail = end_ - start_;
    uint8_t* at = raw_.data() + start_;
    if (!readReady_) {
        if (avail == 0) return false;
        Result<size_t> used = ReadHeader({at, avail});
        if (!used) {
            readErr_ = used.Err();
            return true;
        }
        // ReadHeader returns 0 while the header is incomplete. Nothing is consumed, so it is
        // called again with the same bytes and more.
        if (*used == 0) return false;
        start_ += *used;
        readReady_ = true;
        return true;
    }
    if (!pendingLen_) {
        if (avail < kLenSize + kTagSize) return false;
        if (!opener_.Open(at, kLenSize + kTagSize, at)) {
            readErr_ = ErrOpen;
            return true;
        }
        // With masking on, only the low 14 bits count: 43 E8 is read as 03 E8, which is 1000.
        size_t len = size_t(at[0]) << 8 | at[1];
        if (maskLength_) len &= kPayloadSizeMask;
        start_ += kLenSize + kTagSize;
        if (len == 0) {
            // A zero length stands alone with no payload or second tag after it, so the next chunk
            // starts right here.
            zeroPending_ = true;
            return true;
        }
        // The length has been opened in place and consumed, so it must be remembered. If the
        // payload is late, the next call skips the length and goes straight to the size check.
        pendingLen_ = len;
        avail = end_ - start_;
        at = raw_.data() + start_;
    }
    size_t need = *pendingLen_ + kTagSize;
    if (avail < need) return false;
    // When the caller has room for the whole payload it is opened straight into the caller's
    // memory, which saves the copy through raw_.
    if (delivered && direct.size() >= *pendingLen_) {
        if (!opener_.Open(at, need, direct.data())) {
            // Wipes whatever the failed open may have left, so the caller's buffer holds no
            // unverified plaintext.
            std::memset(direct.data(), 0, *pendingLen_);
            readErr_ = ErrOpen;
            return true;
        }
        *delivered = *pendingLen_;
        start_ += need;
        pendingLen_.reset();
        return true;
    }
    if (!opener_.Open(at, need, at)) {
        readErr_ = ErrOpen;
        return true;
    }
    // Opened in place, the plaintext ends before the tag while start_ skips both. For a payload of
    // 1000, plainEnd_ is 1000 past the old start_ and the new start_ is 1016 past it.
    plainStart_ = start_;
    plainEnd_ = start_ + *pendingLen_;
    start_ += need;
    pendingLen_.reset();
    return true;
}

// Fills p from leftover plaintext and then from further chunks, without touching the inner
// connection. A result of 0 bytes and no error tells the caller to fetch more input.
net::IoResult AeadStream::Decode(std::span<uint8_t> p) {
    size_t n = 0;
    for (;;) {
        if (plainStart_ < plainEnd_) {
            size_t k = std::min(plainEnd_ - plainStart_, p.size() - n);
            std::memcpy(p.data() + n, raw_.data() + plainStart_, k);
            plainStart_ += k;
            n += k;
            if (plainStart_ < plainEnd_) break;
        }
        // With chunkReads_ set, one read does not join data from two chunks.
        if (chunkReads_ && n > 0) break;
        if (zeroPending_ || readErr_) {
            // Bytes already gathered are returned first. The zero chunk or error stays recorded
            // and comes out on the next call.
            if (n > 0) break;
            if (zeroPending_) {
                zeroPending_ = false;
                return {0, ErrZeroChunk};
            }
            return {0, readErr_};
        }
        size_t direct = 0;
        // A chunk too big for the rest of p is opened inside raw_, and the next turn of the loop
        // copies out the part that fits.
        if (n == p.size() || !Step(p.subspan(n), &direct)) break;
        n += direct;
    }
    ReleaseIfEmpty();
    return {n, Error()};
}

// Returns the free tail of raw_, making sure the next piece can fit. Leftover plaintext must be
// drained before the call: plainStart_ and plainEnd_ are not adjusted when bytes move or are
// overwritten.
std::span<uint8_t> AeadStream::Room() {
    if (!raw_.capacity()) {
        raw_ = pool::Get(kReadSize);
        start_ = end_ = 0;
    }
    if (start_ == end_) start_ = end_ = 0;
    size_t need = pendingLen_ ? *pendingLen_ + kTagSize : kLenSize + kTagSize;
    // Unread bytes slide to the front when the space from start_ cannot hold the next piece or the
    // tail is full; otherwise no move is paid for.
    if (raw_.size() - start_ < need || end_ == raw_.size()) {
        std::memmove(raw_.data(), raw_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (raw_.size() < need || end_ == raw_.size()) {
        // Only a 2022 chunk longer than the pooled size, or a header that fills the buffer.
        size_t size = std::max(need, raw_.size() * 2);
        pool::Bytes bigger = pool::Bytes::Make(size, size);
        std::memcpy(bigger.data(), raw_.data(), end_);
        (void)pool::Put(std::move(raw_));
        raw_ = std::move(bigger);
    }
    return {raw_.data() + end_, raw_.size() - end_};
}

// Gives the buffer back when neither sealed input nor plaintext is left, so a drained connection
// holds no memory. Room fetches a new one on demand.
void AeadStream::ReleaseIfEmpty() {
    if (start_ == end_ && plainStart_ >= plainEnd_ && raw_.capacity()) {
        (void)pool::Put(std::move(raw_));
        raw_ = pool::Bytes();
        start_ = end_ = plainStart_ = plainEnd_ = 0;
    }
}

Task<net::IoResult> AeadStream::Read(std::span<uint8_t> p) {
    // An empty p could never make progress in the loop below, so it returns at once.
    if (p.empty()) co_return net::IoResult{};
    for (;;) {
        net::IoResult r = Decode(p);
        if (r.n > 0 || r.err) co_return r;
        if (innerErr_) {
            Error err = innerErr_;
            // EOF with undecoded bytes left means the peer stopped in the middle of a piece, so it
            // must not look like a clean end.
            if (errors::Is(err, errors::ErrEOF) && end_ > start_) err = errors::ErrUnexpectedEOF;
            co_return net::IoResult{0, err};
        }
        std::span<uint8_t> room = Room();
        net::IoResult ir = co_await inner_->Read(room);
        // Bytes can arrive together with an error. They are counted first, and the error kept in
        // innerErr_ is reported only after Decode has used them up.
        end_ += ir.n;
        if (ir.err && Transient(ir.err)) {
            if (ir.n > 0) continue;
            ReleaseIfEmpty();
            co_return net::IoResult{0, ir.err};
        }
        if (ir.err) innerErr_ = ir.err;
    }
}

net::IoResult AeadStream::TryRead(std::span<uint8_t> p) {
    if (p.empty()) return {};
    for (;;) {
        net::IoResult r = Decode(p);
        if (r.n > 0 || r.err) return r;
        if (innerErr_) {
            Error err = innerErr_;
            if (errors::Is(err, errors::ErrEOF) && end_ > start_) err = errors::ErrUnexpectedEOF;
            return {0, err};
        }
        std::span<uint8_t> room = Room();
        net::IoResult ir = inner_->TryRead(room);
        end_ += ir.n;
        if (ir.err) {
            // These conditions end this call only and are not kept in innerErr_. If bytes came
            // along, the loop decodes them before giving up.
            if (errors::Is(ir.err, net::ErrWouldBlock) || errors::Is(ir.err, net::ErrUnsupported) ||
                Transient(ir.err)) {
                if (ir.n == 0) {
                    ReleaseIfEmpty();
                    return {0, ir.err};
                }
            } else {
                innerErr_ = ir.err;
            }
        }
    }
}

// Decodes what is already buffered before waiting on the inner connection. Without that, a whole
// chunk sitting in raw_ could go unnoticed while the socket stays quiet.
Task<Error> AeadStream::WaitReadable() {
    if (Deliverable() || innerErr_) co_return Error();
    while (Step()) {
        if (Deliverable()) co_return Error();
    }
    co_return co_await inner_->WaitReadable();
}

// Reads until the header has been accepted and no further. Extra bytes stay in raw_ for later
// reads, and a deadline leaves the partial header there too, so the call can be repeated.
Task<Error> AeadStream::ReadHandshake() {
    while (!readReady_) {
        if (readErr_) co_return readErr_;
        if (innerErr_)
            co_return errors::Is(innerErr_, errors::ErrEOF) && end_ > start_ ? errors::ErrUnexpectedEOF
                                                                             : innerErr_;
        if (end_ > start_ && Step()) continue;
        std::span<uint8_t> room = Room();
        net::IoResult ir = co_await inner_->Read(room);
        end_ += ir.n;
        if (ir.err && Transient(ir.err)) {
            if (ir.n > 0) continue;
            co_return ir.err;
        }
        if (ir.err) innerErr_ = ir.err;
    }
    co_return readErr_;
}

Task<Error> AeadStream::ReadBuffer(buf::Buffer& buffer) {
    net::IoResult r = co_await Read(buffer.FreeBytes());
    buffer.Extend(r.n);
    co_return r.err;
}

Task<Error> AeadStream::WriteBuffer(buf::Buffer& buffer) {
    const size_t len = buffer.Len();
    // The quick path needs the header already sent, a single chunk, 18 free bytes in front and 16
    // behind. A 1000-byte buffer then grows to 1034 and goes out without a copy; everything else
    // goes through WriteSealed.
    if (writeReady_ && len > 0 && len <= maxPayload_ && buffer.Start() >= kLenSize + kTagSize &&
        buffer.FreeLen() >= kTagSize) {
        uint8_t* payload = buffer.Bytes().data();
        std::span<uint8_t> head = buffer.ExtendHeader(kLenSize + kTagSize);
        PutLen(head.data(), len);
        // The length is sealed before the payload because the reader opens them in that order.
        sealer_.Seal(head.data(), kLenSize, head.data());
        sealer_.Seal(payload, len, payload);
        buffer.Extend(kTagSize);
        net::IoResult w = co_await inner_->Write(buffer.Bytes());
        co_return w.err;
    }
    net::IoResult w = co_await WriteSealed(buffer.Bytes(), buffer.IsEmpty());
    co_return w.err;
}

// An empty write is not a no-op: it asks for the end marker.
Task<net::IoResult> AeadStream::Write(std::span<const uint8_t> p) { return WriteSealed(p, p.empty()); }

// Flushes the header and any stored request without data. With marker false no zero chunk is
// added, and if both have already gone, nothing is written.
Task<Error> AeadStream::WriteRequest() {
    net::IoResult w = co_await WriteSealed({}, false);
    co_return w.err;
}

// Reports only the caller's own bytes, leaving out a request placed in front. The data is copied
// while sealing, so the caller's memory is not modified.
Task<net::IoResult> AeadStream::WriteSealed(std::span<const uint8_t> data, bool marker) {
    // The request goes in front of the first data, inside the same chunks.
    std::vector<uint8_t> joined;
    std::span<const uint8_t> p = data;
    if (!request_.empty()) {
        joined = std::move(request_);
        request_.clear();
        joined.insert(joined.end(), data.begin(), data.end());
        p = joined;
        marker = false;
    }
    const size_t reported = data.size();
    // Large enough for the header plus a chunk of one byte, whatever HeaderRoom returns, so the
    // first pass can carry data.
    pool::Bytes out = pool::Get(std::max(kWriteSize, HeaderRoom() + kChunkOverhead + 1));
    size_t off = 0, taken = 0;
    if (!writeReady_) {
        // The header may carry the first part of p itself; taken then says where the chunks begin.
        Result<size_t> head = WriteHeader(p, out.span(), &taken);
        if (!head) {
            (void)pool::Put(std::move(out));
            co_return net::IoResult{0, head.Err()};
        }
        off = *head;
        writeReady_ = true;
    }
    if (p.empty() && marker) {
        // The end marker: a sealed length of 0.
        PutLen(out.data() + off, 0);
        sealer_.Seal(out.data() + off, kLenSize, out.data() + off);
        off += kLenSize + kTagSize;
    }
    // The body runs at least once so that a header or marker goes out even when p is empty.
    do {
        while (taken < p.size() && off + kChunkOverhead < out.size()) {
            // The loop condition keeps this at 1 or more. With a 16383 limit and enough room,
            // 20000 bytes become chunks of 16383 and 3617.
            size_t len = std::min({maxPayload_, p.size() - taken, out.size() - off - kChunkOverhead});
            uint8_t* at = out.data() + off;
            PutLen(at, len);
            sealer_.Seal(at, kLenSize, at);
            sealer_.Seal(p.data() + taken, len, at + kLenSize + kTagSize);
            off += len + kChunkOverhead;
            taken += len;
        }
        if (off > 0) {
            net::IoResult w = co_await inner_->Write({out.data(), off});
            if (w.err) {
                (void)pool::Put(std::move(out));
                // Takes the request's share off the count: with a 40-byte request, taken at 300
                // gives 260 and taken at 30 gives 0.
                size_t sent = taken > p.size() - reported ? taken - (p.size() - reported) : 0;
                co_return net::IoResult{sent, w.err};
            }
        }
        off = 0;
    } while (taken < p.size());
    (void)pool::Put(std::move(out));
    co_return net::IoResult{reported, Error()};
}

// The same value caps outgoing payloads and masks incoming lengths.
Conn::Conn(net::ConnPtr inner, CipherPtr cipher)
    : AeadStream(std::move(inner), kPayloadSizeMask, true), cipher_(std::move(cipher)) {}

// The salt comes in the clear and, with the cipher's key, yields the AEAD for this direction.
// Until all of it has arrived the result is 0.
Result<size_t> Conn::ReadHeader(std::span<uint8_t> in) {
    const size_t salt = cipher_->SaltSize();
    if (in.size() < salt) return size_t(0);
    Result<AEADPtr> aead = cipher_->Decrypter(in.first(salt));
    if (!aead) return aead.Err();
    opener_.aead = std::move(*aead);
    readSalt_.assign(in.begin(), in.begin() + salt);
    return salt;
}

// Each connection draws its own random salt for writing, independent of the one it reads. No
// payload travels in this header, so consumed is 0.
Result<size_t> Conn::WriteHeader(std::span<const uint8_t>, std::span<uint8_t> out, size_t* consumed) {
    const size_t salt = cipher_->SaltSize();
    crypto::RandomBytes(out.first(salt));
    Result<AEADPtr> aead = cipher_->Encrypter(out.first(salt));
    if (!aead) return aead.Err();
    sealer_.aead = std::move(*aead);
    *consumed = 0;
    return salt;
}

std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher) {
    return std::make_shared<Conn>(std::move(inner), std::move(cipher));
}

}  // namespace core::shadowaead
