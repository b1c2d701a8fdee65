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

// The obfuscation parameters of AmneziaWG; all zero is plain WireGuard.
struct AmneziaParams {
    uint32_t jc = 0, jmin = 0, jmax = 0;
    uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    HeaderRange h1, h2, h3, h4;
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
