#pragma once

// The kinds of providers, their content sources and the behaviours and formats of rule sets.

#include <cstdint>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::constant::provider {

enum class VehicleType : int64_t { File, HTTP, Compatible, Inline };
enum class ProviderType : int64_t { Proxy, Rule };
enum class RuleBehavior : int64_t { Domain, IPCIDR, Classical };
enum class RuleFormat : int64_t { YamlRule, TextRule, MrsRule };

// The names; "Unknown" outside each table.
std::string_view String(VehicleType type);
std::string_view String(ProviderType type);
std::string_view String(RuleBehavior behavior);
std::string_view String(RuleFormat format);

// The behaviour's code in the binary rule-set format: 0, 1, 2, and 255 for any other value.
uint8_t Byte(RuleBehavior behavior);

// "domain", "ipcidr" or "classical", exactly; else "unsupported behavior type: %s".
Result<RuleBehavior> ParseBehavior(std::string_view text);

// "" or "yaml", "text", "mrs", exactly; else "unsupported format type: %s".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace core::constant::provider
