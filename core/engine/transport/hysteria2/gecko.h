#pragma once

// Gecko, the size-hiding packet obfuscation of Hysteria 2 (the project's own format). Every datagram
// is sealed with ChaCha20-Poly1305 under a key drawn from the password, and padded so that its size on
// the wire is drawn anew within [minimum, maximum]; a packet that does not fit under the maximum goes
// out unpadded, never cut. On the wire:
//   salt (8, random, the AEAD nonce) | sealed( length (2, big-endian) | packet | zero padding ) | tag (16)
// The receiver drops whatever does not authenticate or whose length does not fit.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"

namespace core::hysteria2 {

constexpr size_t GeckoSaltLen = 8;
constexpr size_t GeckoTagLen = 16;
// What every datagram carries beside the packet.
constexpr size_t GeckoOverhead = GeckoSaltLen + 2 + GeckoTagLen;
constexpr int64_t GeckoDefaultMinPacketSize = 512;
constexpr int64_t GeckoDefaultMaxPacketSize = 1200;
constexpr int64_t GeckoLargestPacketSize = 2048;

extern const Error ErrGeckoPacketSizeRange;  // "gecko: invalid packet size range"

class Gecko {
  public:
    // Sizes of 0 take the defaults 512 and 1200; then 1 <= minimum <= maximum <= 2048 must hold.
    static Result<Gecko> New(const std::string& password, int64_t minSize, int64_t maxSize);
    size_t MinPacketSize() const { return min_; }
    size_t MaxPacketSize() const { return max_; }
    // Room needed in out for a packet of n bytes.
    size_t ObfuscatedRoom(size_t n) const { return std::max(n + GeckoOverhead, max_); }
    // in holds at most 65535 bytes, out ObfuscatedRoom(in.size()); returns the datagram's size.
    size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
    // out holds in.size() bytes (it may be in itself); returns the packet's size, 0 when the datagram
    // does not authenticate or parse.
    size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

  private:
    Gecko(std::array<uint8_t, 32> key, size_t lo, size_t hi) : key_(key), min_(lo), max_(hi) {}
    std::array<uint8_t, 32> key_;
    size_t min_, max_;
};

// The socket seen through Gecko: datagrams that fail to open are dropped on reading.
net::PacketConnPtr NewGeckoConn(net::PacketConnPtr pc, Gecko obfs);

}  // namespace core::hysteria2
