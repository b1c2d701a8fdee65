#include "core/engine/transport/hysteria2/obfs.h"

#include <sodium.h>

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/wrapped.h"

namespace core::hysteria2 {

const Error ErrPSKTooShort = errors::Sentinel("PSK must be at least 4 bytes");

Result<Salamander> Salamander::New(std::string psk) {
    if (psk.size() < SalamanderMinPSKLen) return ErrPSKTooShort;
    return Salamander(std::move(psk));
}

std::array<uint8_t, SalamanderKeyLen> Salamander::key(std::span<const uint8_t> salt) const {
    std::array<uint8_t, SalamanderKeyLen> k{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, k.size());
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(psk_.data()), psk_.size());
    crypto_generichash_update(&st, salt.data(), salt.size());
    crypto_generichash_final(&st, k.data(), k.size());
    return k;
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    crypto::RandomBytes(out.first(SalamanderSaltLen));
    auto k = key(out.first(SalamanderSaltLen));
    // A 100-byte packet gives 108 bytes, and its byte 32 meets k[0] again.
    for (size_t i = 0; i < in.size(); i++) out[SalamanderSaltLen + i] = in[i] ^ k[i % SalamanderKeyLen];
    return SalamanderSaltLen + in.size();
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (in.size() <= SalamanderSaltLen) return 0;
    auto k = key(in.first(SalamanderSaltLen));
    size_t n = in.size() - SalamanderSaltLen;
    // Each byte is read before its slot is written, with the salt already hashed, which is what
    // lets the buffers overlap.
    for (size_t i = 0; i < n; i++) out[i] = in[SalamanderSaltLen + i] ^ k[i % SalamanderKeyLen];
    return n;
}

namespace {

// libsodium takes its fast code paths, and is safe from several threads, only once initialised.
[[maybe_unused]] const int kSodiumReady = sodium_init();

}  // namespace

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, Salamander obfs) {
    return std::make_shared<obfuscatedPacketConn<Salamander>>(std::move(pc), std::move(obfs));
}

}  // namespace core::hysteria2
