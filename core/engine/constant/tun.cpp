#include "core/engine/constant/tun.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/engine/constant/enum_text.h"

namespace core::constant {

namespace {

constexpr std::array<std::string_view, 3> kStackNames = {"gVisor", "System", "Mixed"};

}  // namespace

std::string_view String(TUNStack stack) { return detail::NameOf<TUNStack>(kStackNames, stack, "unknown"); }
std::string MarshalText(TUNStack stack) { return std::string(String(stack)); }
Error UnmarshalText(TUNStack& stack, std::string_view text) {
    return detail::UnmarshalFolded<TUNStack>(kStackNames, text, stack, "invalid tun stack");
}
void to_json(nlohmann::json& j, TUNStack stack) { j = String(stack); }
void to_json(nlohmann::ordered_json& j, TUNStack stack) { j = String(stack); }

}  // namespace core::constant
