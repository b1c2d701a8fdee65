#pragma once

// The inbound kind that the intake stamps on every connection's metadata.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/errors/errors.h"

namespace core::constant {

enum class Type : int64_t {
    HTTP,
    HTTPS,
    Socks4,
    Socks5,
    ShadowSocks,
    Snell,
    Vmess,
    Vless,
    Redir,
    TProxy,
    Trojan,
    Tunnel,
    Tun,
    Tuic,
    Hysteria2,
    AnyTLS,
    Mieru,
    Sudoku,
    TrustTunnel,
    ShadowQuic,
    Inner,
};

// The display name ("Socks5"); "Unknown" outside the table.
std::string_view String(Type type);

// Takes the parse name exactly ("SOCKS5"): callers upper-case first. Anything else, "SOCKS" and
// "Socks5" among them, is "unknown type: %s".
Result<Type> ParseType(std::string_view text);

// The JSON form is a string of the display name.
void to_json(nlohmann::json& j, Type type);
void to_json(nlohmann::ordered_json& j, Type type);

}  // namespace core::constant
