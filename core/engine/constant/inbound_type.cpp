#include "core/engine/constant/inbound_type.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/constant/enum_text.h"

namespace core::constant {

namespace {

constexpr std::array<std::string_view, 21> kDisplayNames = {
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner",
};

constexpr std::array<std::string_view, 21> kParseNames = {
    "HTTP",      "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",      "VMESS",
    "VLESS",     "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",        "TUIC",
    "HYSTERIA2", "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER",
};

}  // namespace

std::string_view String(Type type) { return detail::NameOf<Type>(kDisplayNames, type, "Unknown"); }

Result<Type> ParseType(std::string_view text) {
    for (size_t i = 0; i < kParseNames.size(); ++i) {
        if (kParseNames[i] == text) return static_cast<Type>(i);
    }
    return gofmt::Errorf("unknown type: %s", text);
}

void to_json(nlohmann::json& j, Type type) { j = String(type); }
void to_json(nlohmann::ordered_json& j, Type type) { j = String(type); }

}  // namespace core::constant
