#pragma once

// DNS modes (`enhanced-mode`), DNS preferences (`ip-version`) and fake-IP filter modes
// (`fake-ip-filter-mode`). Each follows the text protocol of core/engine/common/utils/text.h:
// free MarshalText/UnmarshalText found by argument-dependent lookup; reading ignores ASCII case.
// JSON writes the MarshalText text.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/errors/errors.h"

namespace core::constant {

enum class DNSMode : int64_t { Normal, FakeIP, RedirHost, Hosts };

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" outside the table.
std::string_view String(DNSMode mode);
std::string MarshalText(DNSMode mode);
// Hosts has no text to read; a miss is "invalid mode" and leaves mode unchanged.
Error UnmarshalText(DNSMode& mode, std::string_view text);
void to_json(nlohmann::json& j, DNSMode mode);
void to_json(nlohmann::ordered_json& j, DNSMode mode);

enum class DNSPrefer : int64_t { Dual, IPv4, IPv6, IPv4Prefer, IPv6Prefer };

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" outside the table.
std::string_view String(DNSPrefer prefer);
std::string MarshalText(DNSPrefer prefer);
// Never fails: a word that is not in the table gives Dual.
Error UnmarshalText(DNSPrefer& prefer, std::string_view text);
void to_json(nlohmann::json& j, DNSPrefer prefer);
void to_json(nlohmann::ordered_json& j, DNSPrefer prefer);

enum class FilterMode : int64_t { Blacklist, Whitelist, Rule };

// "blacklist", "whitelist", "rule"; "unknown" outside the table.
std::string_view String(FilterMode mode);
std::string MarshalText(FilterMode mode);
// A miss is "invalid mode" and leaves mode unchanged.
Error UnmarshalText(FilterMode& mode, std::string_view text);
void to_json(nlohmann::json& j, FilterMode mode);
void to_json(nlohmann::ordered_json& j, FilterMode mode);

}  // namespace core::constant
