#pragma once

// Share links are read with the URL grammar of Go's net/url, which accepts what link producers
// write (raw UTF-8 and blanks in fragments, loose query texts) and rejects what it rejects (bad
// escapes, non-digit ports, stray host and user-information characters, control characters).
// Private to the package.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::convert::detail {

// Query parameters: every key with its values in order; Encode sorts by key.
using Values = std::map<std::string, std::vector<std::string>>;

// The first value of a parameter, or the empty text.
std::string Get(const Values& values, std::string_view key);
std::string EncodeQuery(const Values& values);

struct Url {
    std::string scheme;
    std::string opaque;
    bool hasUser = false;
    std::string username;
    bool hasPassword = false;
    std::string password;
    std::string host;  // with its port, brackets kept
    std::string path;  // decoded
    std::string rawPath;
    bool forceQuery = false;
    std::string rawQuery;
    std::string fragment;  // decoded

    std::string Hostname() const;
    std::string Port() const;
    Values Query() const;
    std::string EscapedPath() const;
    // The user name and password escaped as in a URL, joined by ":"; empty without user information.
    std::string UserinfoText() const;
    std::string String() const;
};

Result<Url> ParseUrl(std::string_view raw);
// Drops pairs that do not decode or that hold ";" (the lenient form).
Values ParseQueryLenient(std::string_view query);
// Fails on the first such pair instead.
Result<Values> ParseQueryStrict(std::string_view query);
// Percent-decoding in which "+" stays "+"; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace core::convert::detail
