#pragma once

// Pieces of the converter shared between its files. Private to the package.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/url.h"

namespace core::convert {

// Fills the proxy mapping of a VLESS link or a VMess link in URL form; errors end the link.
Error handleVShareLink(NameTable& names, const detail::Url& url, const std::string& scheme,
                       yaml::Mapping& proxy);
// Adds the keys of an XHTTP `extra` object to xhttp-opts.
void parseXHTTPExtra(const nlohmann::json& extra, yaml::Mapping& opts);

namespace detail {

std::uint64_t RandomBelow(std::uint64_t n);
// The name part of RandHost from a UUID's 16 bytes; nullopt when fewer than eight characters are
// left once "-" and "_" are removed.
std::optional<std::string> HostLabel(std::string_view uuidBytes);
// A JSON value copied into the mapping (numbers as reals); nullopt when it nests deeper than any
// real link does, which is refused before anything walks it recursively.
std::optional<yaml::Value> JsonValue(const nlohmann::json& j);
std::string Lower(std::string_view s);
yaml::Sequence SplitList(std::string_view s);

}  // namespace detail
}  // namespace core::convert
