#pragma once

// Pieces of the converter shared between its files. Private to the package.

#include <cstdint>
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
std::string Lower(std::string_view s);
yaml::Sequence SplitList(std::string_view s);

}  // namespace detail
}  // namespace core::convert
