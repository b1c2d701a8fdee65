#pragma once

// The sockets under a Hysteria v1 QUIC connection: XPlus obfuscation of every datagram (a fresh
// 16-byte salt, then the payload XORed with SHA-256 of key and salt), and the wechat-video disguise
// (a 13-byte video-call header with a running sequence number before the obfuscated payload).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/engine/common/net/conn.h"

namespace core::hysteria {

class Obfuscator {
  public:
    virtual ~Obfuscator() = default;
    // The bytes written to out (which must hold in and what the scheme adds).
    virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
    // The plain bytes written to out; 0 for a datagram that is not valid or does not fit.
    virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

inline constexpr size_t XPlusSaltLen = 16;

ObfuscatorPtr NewDummyObfuscator();
ObfuscatorPtr NewXPlusObfuscator(std::string key);

// Every datagram through obfs; datagrams that do not decode are skipped.
net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
// The wechat-video form; its sequence number starts at a random value below 65536. A datagram of
// 13 bytes or fewer reads as empty.
net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
inline constexpr size_t WeChatHeaderLen = 13;

}  // namespace core::hysteria
