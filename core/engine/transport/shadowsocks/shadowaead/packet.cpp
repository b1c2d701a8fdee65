#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::shadowaead {

namespace {
constexpr uint8_t kZeroNonce[kMaxNonceSize] = {};
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
    const size_t salt = cipher.SaltSize();
    if (dst.size() < salt + plaintext.size() + kTagSize) return ErrShortBuffer;
    // The salt goes in only after the plaintext is sealed when they share the buffer.
    uint8_t saltBytes[32];
    crypto::RandomBytes({saltBytes, salt});
    Result<AEADPtr> aead = cipher.Encrypter({saltBytes, salt});
    if (!aead) return aead.Err();
    (*aead)->Seal(kZeroNonce, plaintext.data(), plaintext.size(), dst.data() + salt);
    std::memcpy(dst.data(), saltBytes, salt);
    return dst.first(salt + plaintext.size() + kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt,
                                  const Cipher& cipher) {
    const size_t salt = cipher.SaltSize();
    if (pkt.size() < salt) return ErrShortPacket;
    Result<AEADPtr> aead = cipher.Decrypter(pkt.first(salt));
    if (!aead) return aead.Err();
    if (pkt.size() < salt + kTagSize) return ErrShortPacket;
    const size_t n = pkt.size() - salt - kTagSize;
    if (dst.size() < n) return ErrShortBuffer;
    if (!(*aead)->Open(kZeroNonce, pkt.data() + salt, pkt.size() - salt, dst.data())) return ErrOpen;
    return dst.first(n);
}

Task<net::ReadFromResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
    net::ReadFromResult r = co_await inner_->ReadFrom(p);
    if (r.err) co_return r;
    const size_t salt = cipher_->SaltSize();
    Result<std::span<uint8_t>> plain =
        Unpack(p.size() > salt ? p.subspan(salt) : std::span<uint8_t>(), p.first(r.n), *cipher_);
    if (!plain) co_return net::ReadFromResult{r.n, r.addr, plain.Err()};
    std::memmove(p.data(), plain->data(), plain->size());
    co_return net::ReadFromResult{plain->size(), r.addr, Error()};
}

Task<net::IoResult> PacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    pool::Bytes b = pool::Get(pool::kMaxClass);
    Result<std::span<uint8_t>> pkt = Pack(b.span(), p, *cipher_);
    if (!pkt) {
        (void)pool::Put(std::move(b));
        co_return net::IoResult{0, pkt.Err()};
    }
    net::IoResult w = co_await inner_->WriteTo(*pkt, addr);
    (void)pool::Put(std::move(b));
    co_return net::IoResult{p.size(), w.err};
}

Task<net::WaitReadFromResult> PacketConn::WaitReadFrom() {
    net::WaitReadFromResult r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    const size_t salt = cipher_->SaltSize();
    std::span<uint8_t> data = r.buffer.Bytes();
    Result<std::span<uint8_t>> plain =
        Unpack(data.size() > salt ? data.subspan(salt) : std::span<uint8_t>(), data, *cipher_);
    if (!plain) {
        r.buffer.Release();
        co_return net::WaitReadFromResult{buf::Buffer(), r.addr, plain.Err()};
    }
    r.buffer.Advance(salt);
    r.buffer.Truncate(plain->size());
    co_return r;
}

std::shared_ptr<PacketConn> NewPacketConn(net::EnhancePacketConnPtr inner, CipherPtr cipher) {
    return std::make_shared<PacketConn>(std::move(inner), std::move(cipher));
}

}  // namespace core::shadowaead
