#include "core/engine/constant/provider/kinds.h"

#include <array>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/constant/enum_text.h"

namespace core::constant::provider {

namespace {

constexpr std::array<std::string_view, 4> kVehicleNames = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 2> kProviderNames = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 3> kBehaviorNames = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kFormatNames = {"YamlRule", "TextRule", "MrsRule"};

constexpr detail::Key<RuleBehavior> kBehaviors[] = {
    {"domain", RuleBehavior::Domain},
    {"ipcidr", RuleBehavior::IPCIDR},
    {"classical", RuleBehavior::Classical},
};
constexpr detail::Key<RuleFormat> kFormats[] = {
    {"", RuleFormat::YamlRule},
    {"yaml", RuleFormat::YamlRule},
    {"text", RuleFormat::TextRule},
    {"mrs", RuleFormat::MrsRule},
};

}  // namespace

std::string_view String(VehicleType type) {
    return detail::NameOf<VehicleType>(kVehicleNames, type, "Unknown");
}
std::string_view String(ProviderType type) {
    return detail::NameOf<ProviderType>(kProviderNames, type, "Unknown");
}
std::string_view String(RuleBehavior behavior) {
    return detail::NameOf<RuleBehavior>(kBehaviorNames, behavior, "Unknown");
}
std::string_view String(RuleFormat format) {
    return detail::NameOf<RuleFormat>(kFormatNames, format, "Unknown");
}

uint8_t Byte(RuleBehavior behavior) {
    auto v = static_cast<int64_t>(behavior);
    return v >= 0 && static_cast<size_t>(v) < kBehaviorNames.size() ? static_cast<uint8_t>(v) : 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
    if (auto found = detail::Find(kBehaviors, text)) return *found;
    return gofmt::Errorf("unsupported behavior type: %s", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
    if (auto found = detail::Find(kFormats, text)) return *found;
    return gofmt::Errorf("unsupported format type: %s", text);
}

}  // namespace core::constant::provider
