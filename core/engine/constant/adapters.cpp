#include "core/engine/constant/adapters.h"

#include <array>

#include "core/engine/constant/enum_text.h"

namespace core::constant {

namespace {

constexpr std::array<std::string_view, 36> kAdapterNames = {
    "Direct",      "Reject",      "RejectDrop",   "Compatible", "Pass",      "PassRule",
    "Rematch",     "Dns",         "Relay",        "Selector",   "Fallback",  "URLTest",
    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",    "Http",
    "Vmess",       "Vless",       "Trojan",       "Hysteria",   "Hysteria2", "WireGuard",
    "Tuic",        "Ssh",         "Mieru",        "AnyTLS",     "Sudoku",    "Masque",
    "TrustTunnel", "ShadowQuic",  "OpenVPN",      "Tailscale",  "ZeroTier",  "GostRelay",
};

}  // namespace

std::string_view String(AdapterType type) {
    return detail::NameOf<AdapterType>(kAdapterNames, type, "Unknown");
}

}  // namespace core::constant
