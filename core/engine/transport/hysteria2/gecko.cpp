#include "core/engine/transport/hysteria2/gecko.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/wrapped.h"

namespace core::hysteria2 {

const Error ErrGeckoPacketSizeRange = errors::Sentinel("gecko: invalid packet size range");

namespace {

[[maybe_unused]] const int kGeckoSodiumReady = sodium_init();

// Binds the key to this use of the password: the same password under Salamander gives no key here.
constexpr char kKeyLabel[] = "zelk-varnel gecko obfs v1";

}  // namespace

Result<Gecko> Gecko::New(const std::string& password, int64_t minSize, int64_t maxSize) {
    int64_t lo = minSize == 0 ? GeckoDefaultMinPacketSize : minSize;
    int64_t hi = maxSize == 0 ? GeckoDefaultMaxPacketSize : maxSize;
    if (lo < 1 || lo > hi || hi > GeckoLargestPacketSize) return ErrGeckoPacketSizeRange;
    std::array<uint8_t, 32> key{};
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const uint8_t*>(password.data()),
                       password.size(), reinterpret_cast<const uint8_t*>(kKeyLabel), sizeof kKeyLabel - 1);
    return Gecko(key, size_t(lo), size_t(hi));
}

size_t Gecko::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    size_t need = in.size() + GeckoOverhead;
    size_t total = need;
    if (need <= max_) {
        size_t lo = std::max(need, min_);
        total = lo + randombytes_uniform(uint32_t(max_ - lo + 1));
    }
    uint8_t* salt = out.data();
    crypto::RandomBytes(out.first(GeckoSaltLen));
    uint8_t* body = out.data() + GeckoSaltLen;
    size_t sealed = total - GeckoSaltLen - GeckoTagLen;
    body[0] = uint8_t(in.size() >> 8);
    body[1] = uint8_t(in.size());
    std::memcpy(body + 2, in.data(), in.size());
    std::memset(body + 2 + in.size(), 0, sealed - 2 - in.size());
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_encrypt(body, &clen, body, sealed, nullptr, 0, nullptr, salt, key_.data());
    return GeckoSaltLen + size_t(clen);
}

size_t Gecko::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (in.size() < GeckoOverhead) return 0;
    // Opened in a buffer of our own: the salt must outlive the decryption when out is in.
    thread_local std::vector<uint8_t> plain;
    plain.resize(in.size());
    unsigned long long plen = 0;
    if (crypto_aead_chacha20poly1305_decrypt(plain.data(), &plen, nullptr, in.data() + GeckoSaltLen,
                                             in.size() - GeckoSaltLen, nullptr, 0, in.data(),
                                             key_.data()) != 0)
        return 0;
    size_t n = size_t(plain[0]) << 8 | plain[1];
    if (n == 0 || n + 2 > plen) return 0;
    std::memcpy(out.data(), plain.data() + 2, n);
    return n;
}

net::PacketConnPtr NewGeckoConn(net::PacketConnPtr pc, Gecko obfs) {
    return std::make_shared<obfuscatedPacketConn<Gecko>>(std::move(pc), std::move(obfs));
}

}  // namespace core::hysteria2
