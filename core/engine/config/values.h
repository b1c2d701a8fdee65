#pragma once

// Small readers of decoded values that several sections share.

#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/config/raw_config.h"

namespace core::config {

// A value in the default text form of a generic value: scalars as written, lists as "[a b]",
// mappings as "map[k:v]".
std::string defaultText(const yaml::Value& v);

// A text gives one element, a list each element in its default text form; anything else fails
// with "value format error, must be string or array".
Result<std::vector<std::string>> toStringSlice(const yaml::Value& v);

// The list, or an empty one when absent.
const std::vector<std::string>& orEmpty(const List<std::string>& l);

}  // namespace core::config
