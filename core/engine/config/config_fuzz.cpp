// Decodes outside document text and parses the sections that need no network and no files;
// every failure must be a returned error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/config/controller.h"
#include "core/engine/config/dns.h"
#include "core/engine/config/general.h"
#include "core/engine/config/hosts.h"
#include "core/engine/config/proxies.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/config/rules.h"
#include "core/engine/config/tun.h"
#include "core/engine/config/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::config;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto raw = UnmarshalRawConfig(text);
    if (!raw) return 0;
    (void)MarshalRawConfigJSON(*raw);
    // Providers fetch and pools may open the cache file: keep the run to memory.
    raw->ProxyProvider.reset();
    raw->RuleProvider.reset();
    raw->Profile.StoreFakeIP = false;
    (void)parseGeneral(*raw);
    (void)parseController(*raw);
    if (raw->Authentication) (void)parseAuthentication(*raw->Authentication);
    (void)parseHosts(*raw);
    auto proxies = parseProxies(*raw, nullptr);
    if (proxies) {
        auto subRules = parseSubRules(*raw, proxies->Proxies, {});
        if (subRules && raw->Rule) (void)parseRules(*raw->Rule, proxies->Proxies, {}, *subRules, "rules");
    }
    if (auto dns = parseDNS(*raw, {})) (void)MarshalTunJSON(parseTun(raw->Tun, *dns));
    return 0;
}
