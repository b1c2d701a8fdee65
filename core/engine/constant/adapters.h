#pragma once

// The kinds of outbound adapters and groups, as they print in the proxies' JSON.

#include <cstdint>
#include <string_view>

namespace core::constant {

enum class AdapterType : int64_t {
    Direct,
    Reject,
    RejectDrop,
    Compatible,
    Pass,
    PassRule,
    Rematch,
    Dns,
    Relay,
    Selector,
    Fallback,
    URLTest,
    LoadBalance,
    Shadowsocks,
    ShadowsocksR,
    Snell,
    Socks5,
    Http,
    Vmess,
    Vless,
    Trojan,
    Hysteria,
    Hysteria2,
    WireGuard,
    Tuic,
    Ssh,
    Mieru,
    AnyTLS,
    Sudoku,
    Masque,
    TrustTunnel,
    ShadowQuic,
    OpenVPN,
    Tailscale,
    ZeroTier,
    GostRelay,
};

// The name; "Unknown" outside the table.
std::string_view String(AdapterType type);

}  // namespace core::constant
