/*
 * Encrypts a connection or single datagrams with a stream cipher, with the random IV sent in the
 * clear first. On a connection each direction starts its keystream once, at the first read or
 * write, and then every byte must pass through reader_ or writer_ exactly once and in order.
 * Datagrams instead carry an IV each and share no state, so loss or reordering does not disturb
 * the others.
 */
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/shadowstream/shadowstream.h"

namespace core::shadowstream {

// Draws the IV on the first call and returns the same one afterwards, so a caller that asks early
// sees the IV that Write will send.
Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
    if (writeIV_.size() == cipher_->IVSize()) return writeIV_;
    writeIV_ = crypto::RandomBytes(cipher_->IVSize());
    return writeIV_;
}

Task<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() {
    const size_t size = cipher_->IVSize();
    // Picks up where an interrupted read stopped. If 5 of 16 bytes arrive before an error, readIV_
    // shrinks back to 5 and the next call asks for the other 11.
    if (readIV_.size() < size) {
        size_t have = readIV_.size();
        readIV_.resize(size);
        net::IoResult r = co_await net::ReadFull(*inner_, std::span(readIV_).subspan(have));
        if (r.err) {
            readIV_.resize(have + r.n);
            co_return r.err;
        }
    }
    co_return readIV_;
}

Task<net::IoResult> Conn::Read(std::span<uint8_t> p) {
    if (!reader_) {
        Result<std::vector<uint8_t>> iv = co_await ObtainReadIV();
        if (!iv) co_return net::IoResult{0, iv.Err()};
        reader_ = cipher_->Decrypter(*iv);
    }
    net::IoResult r = co_await inner_->Read(p);
    // Bytes that come with an error are decrypted too. Skipping them would leave the keystream out
    // of step with the data.
    if (r.n) reader_->XORKeyStream(p.data(), p.data(), r.n);
    co_return r;
}

net::IoResult Conn::TryRead(std::span<uint8_t> p) {
    if (!reader_) {
        // The IV arrives like data: gathered without waiting, then the keystream starts.
        const size_t size = cipher_->IVSize();
        size_t have = readIV_.size();
        readIV_.resize(size);
        net::IoResult r = inner_->TryRead(std::span(readIV_).subspan(have));
        // Cut to what really arrived, because the size of readIV_ is the record of progress shared
        // with ObtainReadIV.
        readIV_.resize(have + r.n);
        // A short read without an error becomes ErrWouldBlock, so that the caller knows to wait
        // and try again.
        if (readIV_.size() < size) return {0, r.err ? r.err : net::ErrWouldBlock};
        reader_ = cipher_->Decrypter(readIV_);
    }
    net::IoResult r = inner_->TryRead(p);
    if (r.n) reader_->XORKeyStream(p.data(), p.data(), r.n);
    return r;
}

// Nothing is buffered on this side, so the inner connection's readiness is enough. It may be just
// IV bytes that arrived, in which case TryRead can still report ErrWouldBlock.
Task<Error> Conn::WaitReadable() { return inner_->WaitReadable(); }

Task<Error> Conn::ReadBuffer(buf::Buffer& buffer) {
    net::IoResult r = co_await Read(buffer.FreeBytes());
    buffer.Extend(r.n);
    co_return r.err;
}

Task<net::IoResult> Conn::Write(std::span<const uint8_t> p) {
    // One pooled buffer per write; the IV goes out in front of the first data.
    size_t ivSize = writer_ ? 0 : cipher_->IVSize();
    size_t done = 0;
    // The ivSize test lets an empty first write send the IV alone; later empty writes send
    // nothing.
    while (done < p.size() || ivSize) {
        pool::Bytes out = pool::Get(pool::kMaxClass);
        size_t off = 0;
        if (ivSize) {
            Result<std::vector<uint8_t>> iv = ObtainWriteIV();
            if (!iv) co_return net::IoResult{0, iv.Err()};
            std::memcpy(out.data(), iv->data(), ivSize);
            off = ivSize;
        }
        size_t n = std::min(p.size() - done, out.size() - off);
        // A new keystream is kept in writer_ only once some bytes have gone out. If the first
        // write sends nothing, the next call starts again with the same IV in front.
        StreamPtr fresh = writer_ ? nullptr : cipher_->Encrypter(writeIV_);
        Stream& s = writer_ ? *writer_ : *fresh;
        s.XORKeyStream(out.data() + off, p.data() + done, n);
        net::IoResult w = co_await inner_->Write({out.data(), off + n});
        (void)pool::Put(std::move(out));
        if (fresh && (w.n > 0 || !w.err)) writer_ = std::move(fresh);
        // IV bytes are not the caller's data: with a 16-byte IV, 50 bytes written count as 34 and
        // 10 count as 0.
        if (w.err) co_return net::IoResult{done + (w.n > off ? w.n - off : 0), w.err};
        done += n;
        ivSize = 0;
    }
    co_return net::IoResult{p.size(), Error()};
}

// After the IV has gone out, the data is encrypted where it lies, so the buffer holds ciphertext
// afterwards. The first write goes through Write, which puts the IV in front.
Task<Error> Conn::WriteBuffer(buf::Buffer& buffer) {
    if (!writer_ || buffer.IsEmpty()) {
        net::IoResult w = co_await Write(buffer.Bytes());
        co_return w.err;
    }
    std::span<uint8_t> data = buffer.Bytes();
    writer_->XORKeyStream(data.data(), data.data(), data.size());
    net::IoResult w = co_await inner_->Write(data);
    co_return w.err;
}

std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher) {
    return std::make_shared<Conn>(std::move(inner), std::move(cipher));
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
    const size_t iv = cipher.IVSize();
    // The packet is the IV plus as many bytes as the plaintext: 100 bytes with a 16-byte IV need
    // 116.
    if (dst.size() < iv + plaintext.size()) return ErrShortBuffer;
    // Caps the IV size at 32 bytes; the ciphers of this namespace use 8 to 24.
    uint8_t ivBytes[32];
    crypto::RandomBytes({ivBytes, iv});
    cipher.Encrypter({ivBytes, iv})->XORKeyStream(dst.data() + iv, plaintext.data(), plaintext.size());
    std::memcpy(dst.data(), ivBytes, iv);
    return dst.first(iv + plaintext.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher) {
    const size_t iv = cipher.IVSize();
    // A packet of exactly the IV size passes and gives an empty plaintext.
    if (pkt.size() < iv) return ErrShortPacket;
    std::span<uint8_t> rest = pkt.subspan(iv);
    cipher.Decrypter(pkt.first(iv))->XORKeyStream(rest.data(), rest.data(), rest.size());
    return rest;
}

Result<std::span<uint8_t>> PacketConn::Pack(std::span<uint8_t> dst,
                                            std::span<const uint8_t> plaintext) const {
    // The namespace is spelled out because the member of the same name hides the free function.
    return shadowstream::Pack(dst, plaintext, *cipher_);
}

Result<std::span<uint8_t>> PacketConn::Unpack(std::span<uint8_t> pkt) const {
    // Returns a view behind the IV in pkt, which is the form CodecPacketConn needs to trim its
    // buffer.
    return UnpackInplace(pkt, *cipher_);
}

std::shared_ptr<PacketConn> NewPacketConn(net::EnhancePacketConnPtr inner, CipherPtr cipher) {
    return std::make_shared<PacketConn>(std::move(inner), std::move(cipher));
}

}  // namespace core::shadowstream
