// Parses hostile rule lines (configuration and classical rule-set lines come from subscriptions)
// and matches whatever builds against a fixed connection.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/rules/common/base.h"
#include "core/engine/rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    for (bool withTarget : {true, false}) {
        auto pieces = core::rules::common::ParseRulePayload(line, withTarget);
        auto rule =
            core::rules::ParseRule(pieces.RuleType, pieces.Payload, pieces.Target, pieces.Params, nullptr);
        if (!rule) continue;
        core::constant::Metadata m;
        m.Host = "a.b.shop.test";
        m.DstIP = *core::netip::ParseAddr("10.1.2.3");
        m.DstPort = 443;
        (void)(*rule)->Match(m, {});
        (void)(*rule)->Payload();
        (void)(*rule)->ProviderNames();
    }
    return 0;
}
