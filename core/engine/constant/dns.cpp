#include "core/engine/constant/dns.h"

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/engine/constant/enum_text.h"

namespace core::constant {

namespace {

constexpr std::array<std::string_view, 4> kDNSModeNames = {"normal", "fake-ip", "redir-host", "hosts"};
// Hosts is set only by the resolver, never read from text.
constexpr std::span<const std::string_view> kDNSModeKeys = std::span(kDNSModeNames).first(3);
constexpr std::array<std::string_view, 5> kDNSPreferNames = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeNames = {"blacklist", "whitelist", "rule"};

}  // namespace

std::string_view String(DNSMode mode) { return detail::NameOf<DNSMode>(kDNSModeNames, mode, "unknown"); }
std::string MarshalText(DNSMode mode) { return std::string(String(mode)); }
Error UnmarshalText(DNSMode& mode, std::string_view text) {
    return detail::UnmarshalFolded<DNSMode>(kDNSModeKeys, text, mode, "invalid mode");
}
void to_json(nlohmann::json& j, DNSMode mode) { j = String(mode); }
void to_json(nlohmann::ordered_json& j, DNSMode mode) { j = String(mode); }

std::string_view String(DNSPrefer prefer) {
    return detail::NameOf<DNSPrefer>(kDNSPreferNames, prefer, "dual");
}
std::string MarshalText(DNSPrefer prefer) { return std::string(String(prefer)); }
Error UnmarshalText(DNSPrefer& prefer, std::string_view text) {
    prefer = detail::FindFolded<DNSPrefer>(kDNSPreferNames, text).value_or(DNSPrefer::Dual);
    return {};
}
void to_json(nlohmann::json& j, DNSPrefer prefer) { j = String(prefer); }
void to_json(nlohmann::ordered_json& j, DNSPrefer prefer) { j = String(prefer); }

std::string_view String(FilterMode mode) {
    return detail::NameOf<FilterMode>(kFilterModeNames, mode, "unknown");
}
std::string MarshalText(FilterMode mode) { return std::string(String(mode)); }
Error UnmarshalText(FilterMode& mode, std::string_view text) {
    return detail::UnmarshalFolded<FilterMode>(kFilterModeNames, text, mode, "invalid mode");
}
void to_json(nlohmann::json& j, FilterMode mode) { j = String(mode); }
void to_json(nlohmann::ordered_json& j, FilterMode mode) { j = String(mode); }

}  // namespace core::constant
