#pragma once

// The `sniffer` section as the sniffer dispatcher's settings.

#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/config/dns.h"
#include "core/engine/config/raw_config.h"

namespace core::config {

// The `sniff` mapping when it holds anything, else the older `sniffing` list with
// `port-whitelist`; unknown protocols fail with "not find the sniffer[%s]". The lists take the
// matcher vocabulary of the DNS section (geosite:, geoip:, rule-set:).
Result<sniffer::Config> parseSniffer(const RawSniffer& snifferRaw, const RuleProviders& ruleProviders);

}  // namespace core::config
