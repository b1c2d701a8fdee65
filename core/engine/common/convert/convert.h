#pragma once

// Share links: one proxy node per line ("ss://...", "vmess://...", "trojan://..." and the other
// scheme words), the whole text optionally base64-encoded, converted into proxy mappings, the form
// of one entry of a configuration document's `proxies` list.
//
// The conversion is pure computation over its input; large subscription texts may be converted on
// the worker pool.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::convert {

// Inputs longer than this are refused with the conversion's error.
inline constexpr std::size_t kMaxInputBytes = 32u << 20;

// The proxy mappings of every line that converts, in input order, or
// "convert v2ray subscribe error: format invalid" when none does.
Result<std::vector<yaml::Mapping>> ConvertsV2Ray(std::string_view buf);

// Standard then URL-safe base64 for texts whose length is a multiple of four, the raw variants
// otherwise; "invalid base64-encoded string" when both fail.
Result<std::string> TryDecodeBase64(std::string_view s);
// Raw standard, then standard base64 of b; b itself when both fail.
std::string DecodeBase64(std::string_view b);

// A random host name inside a large content-delivery network.
std::string RandHost();
// One of 250 Chrome User-Agent texts, chosen at random.
std::string RandUserAgent();

// An HTTP header set, names in canonical form.
using HttpHeader = std::map<std::string, std::vector<std::string>>;
// Fills a missing or empty "User-Agent" with RandUserAgent.
void SetUserAgent(HttpHeader& header);

// The routines the converter shares; exposed for the tests.
using NameTable = std::unordered_map<std::string, int>;
Result<std::string> tryDecodeBase64(std::string_view b);
std::string urlSafe(std::string_view s);
std::string decodeUrlSafe(std::string_view s);
std::string uniqueName(NameTable& names, const std::string& name);
// The line to parse and the port list of a Hysteria 2 link whose host carries one ("h:443,8443-8500").
std::pair<std::string, std::string> splitHysteria2Ports(std::string_view line);

}  // namespace core::convert
