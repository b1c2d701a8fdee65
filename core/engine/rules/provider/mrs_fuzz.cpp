// Loads hostile binary rule sets. The first input byte picks the behaviour and whether the rest is
// taken as the file itself (exercising the decompressor) or as its decompressed content, which the
// harness compresses so that the header and body readers see arbitrary bytes.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/strategy.h"

using namespace core::rules;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    const uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string file = rest;
    if (mode & 1) {
        file.assign(ZSTD_compressBound(rest.size()), '\0');
        size_t n = ZSTD_compress(file.data(), file.size(), rest.data(), rest.size(), 1);
        if (ZSTD_isError(n)) return 0;
        file.resize(n);
    }
    auto behavior = (mode & 2) ? provider::RuleBehavior::IPCIDR : provider::RuleBehavior::Domain;
    auto loaded =
        provider::rulesParse(file, provider::NewStrategy(behavior, ParseRule), provider::RuleFormat::MrsRule);
    if (!loaded) return 0;
    core::constant::Metadata m;
    m.Host = "a.b.shop.test";
    m.DstIP = *core::netip::ParseAddr("10.1.2.3");
    (void)(*loaded)->Match(m, {});
    if (auto* mrs = dynamic_cast<provider::mrsRuleStrategy*>(loaded->get())) {
        size_t n = 0;
        mrs->DumpMrs([&](const std::string&) { return ++n < 10000; });
    }
    return 0;
}
