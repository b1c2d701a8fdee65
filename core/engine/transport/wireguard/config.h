#pragma once

// The key=value configuration text of a device (one "key=value" per line): what `IpcSet` takes and
// `IpcGet` gives. Parsing checks every value and stops at the first bad line, naming its key; a
// key the device does not implement is refused, never skipped.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/transport/wireguard/noise.h"

namespace core::wireguard {

// A header value of AmneziaWG: one number, or a range of them ("low-high") that a sender draws
// from and a receiver accepts whole.
struct HeaderRange {
    uint32_t low = 0, high = 0;
    bool Set() const { return low != 0 || high != 0; }
    bool Contains(uint32_t v) const { return v >= low && v <= high; }
    friend bool operator==(const HeaderRange&, const HeaderRange&) = default;
};

// A packet that AmneziaWG sends ahead of a handshake initiation (i1 to i5, j1 to j3), written as
// a series of tags: "<b 0xHEX>" those bytes, "<c>" a 4-byte packet counter, "<t>" the 4-byte Unix
// time, "<r N>" N random bytes, "<rc N>" N random letters, "<rd N>" N random digits.
struct PacketTemplate {
    enum class Kind : uint8_t { Bytes, Counter, Time, Random, RandomChars, RandomDigits };
    struct Tag {
        Kind kind = Kind::Bytes;
        std::vector<uint8_t> bytes;  // Kind::Bytes
        uint32_t n = 0;              // the random kinds
        friend bool operator==(const Tag&, const Tag&) = default;
    };
    std::string text;  // as configured
    std::vector<Tag> tags;
    bool Set() const { return !tags.empty(); }
    size_t Size() const;
    // The packet, with counter in its <c> tags.
    std::vector<uint8_t> Generate(uint32_t counter) const;
    friend bool operator==(const PacketTemplate&, const PacketTemplate&) = default;
};
Result<PacketTemplate> ParsePacketTemplate(std::string_view key, std::string_view value);

// The obfuscation parameters of AmneziaWG; all zero is plain WireGuard.
struct AmneziaParams {
    uint32_t jc = 0, jmin = 0, jmax = 0;
    uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    HeaderRange h1, h2, h3, h4;
    std::array<PacketTemplate, 5> i;  // signature packets, sent first
    std::array<PacketTemplate, 3> j;  // then these
    uint32_t itime = 0;               // seconds between two rounds of them; 0: before every initiation
    bool Active() const { return jc || s1 || s2 || s3 || s4 || h1.Set() || h2.Set() || h3.Set() || h4.Set(); }
    friend bool operator==(const AmneziaParams&, const AmneziaParams&) = default;
};

struct PeerConfig {
    Key publicKey{};
    bool remove = false, updateOnly = false, replaceAllowedIps = false;
    std::optional<Key> presharedKey;
    std::optional<netip::AddrPort> endpoint;
    std::optional<uint16_t> persistentKeepalive;
    std::vector<netip::Prefix> allowedIps;
};

struct DeviceConfig {
    std::optional<Key> privateKey;
    std::optional<uint16_t> listenPort;
    bool replacePeers = false;
    // The AmneziaWG keys present in the text, over the device's current parameters.
    std::optional<uint32_t> jc, jmin, jmax, s1, s2, s3, s4;
    std::optional<HeaderRange> h1, h2, h3, h4;
    std::array<std::optional<PacketTemplate>, 5> i;
    std::array<std::optional<PacketTemplate>, 3> j;
    std::optional<uint32_t> itime;
    std::vector<PeerConfig> peers;
};

// Parses a configuration text. amnezia: whether the AmneziaWG keys are known (a plain WireGuard
// device refuses them).
Result<DeviceConfig> ParseConfig(std::string_view text, bool amnezia);
// The text of a parsed configuration, in the order ParseConfig reads it (private keys included:
// it goes to the device, never to a log).
std::string FormatConfig(const DeviceConfig& config);

std::string KeyHex(const Key& k);

}  // namespace core::wireguard
