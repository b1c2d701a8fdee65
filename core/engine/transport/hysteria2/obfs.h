#pragma once

// Salamander, the packet obfuscation of Hysteria 2: every datagram is an 8-byte random salt and the
// packet XORed with BLAKE2b-256(password || salt), repeated. Both ends wrap the UDP socket under
// the QUIC connection.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"

namespace core::hysteria2 {

constexpr size_t SalamanderSaltLen = 8;
constexpr size_t SalamanderKeyLen = 32;
constexpr size_t SalamanderMinPSKLen = 4;

extern const Error ErrPSKTooShort;  // "PSK must be at least 4 bytes"

class Salamander {
  public:
    static Result<Salamander> New(std::string psk);
    size_t ObfuscatedRoom(size_t n) const { return SalamanderSaltLen + n; }
    // out holds SalamanderSaltLen + in.size() bytes; returns that size.
    size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
    // out holds in.size() - SalamanderSaltLen bytes (out may be in shifted by the salt); 0 when in
    // is not longer than a salt.
    size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

  private:
    explicit Salamander(std::string psk) : psk_(std::move(psk)) {}
    std::array<uint8_t, SalamanderKeyLen> key(std::span<const uint8_t> salt) const;
    std::string psk_;
};

// The socket seen through Salamander: datagrams too short to carry a salt are dropped on reading.
net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, Salamander obfs);

}  // namespace core::hysteria2
