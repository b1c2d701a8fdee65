#pragma once

// Small readings of document values shared by the package's files.

#include <string>

#include <nlohmann/json.hpp>

#include "app/common/json.h"

namespace app::profile::values {

// A scalar as text: texts as they are, anything else in its JSON form (443 becomes "443").
inline std::string AsText(const common::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Whether the mapping's entry under `key` is the boolean true.
inline bool IsTrueAt(const common::Json& mapping, const char* key) {
    auto it = mapping.find(key);
    return it != mapping.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace app::profile::values
