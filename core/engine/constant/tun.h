#pragma once

// The TUN inbound's network stack (`stack`). Follows the text protocol of
// core/engine/common/utils/text.h; reading ignores ASCII case. JSON writes the MarshalText text.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/errors/errors.h"

namespace core::constant {

enum class TUNStack : int64_t { GVisor, System, Mixed };

// "gVisor", "System", "Mixed"; "unknown" outside the table.
std::string_view String(TUNStack stack);
std::string MarshalText(TUNStack stack);
// A miss is "invalid tun stack" and leaves stack unchanged.
Error UnmarshalText(TUNStack& stack, std::string_view text);
void to_json(nlohmann::json& j, TUNStack stack);
void to_json(nlohmann::ordered_json& j, TUNStack stack);

}  // namespace core::constant
