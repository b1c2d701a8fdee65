// Rule-set payloads in their YAML and text forms, as a provider's server sends them. The first
// input byte picks the behaviour and the format; a loaded set is matched once.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/strategy.h"

using namespace core::rules;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    const auto behavior = provider::RuleBehavior(data[0] % 3);
    const auto format = (data[0] & 0x10) ? provider::RuleFormat::TextRule : provider::RuleFormat::YamlRule;
    std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
    auto loaded = provider::rulesParse(payload, provider::NewStrategy(behavior, ParseRule), format);
    if (!loaded) return 0;
    core::constant::Metadata m;
    m.Host = "a.b.shop.test";
    m.DstIP = *core::netip::ParseAddr("10.1.2.3");
    m.DstPort = 443;
    (void)(*loaded)->Match(m, {});
    return 0;
}
