#pragma once

// The `dns` section as runtime settings: nameserver records, policies, the fallback filter and the
// fake-IP pools and filter. Also the shared matcher lists (plain patterns or prefixes, geosite:,
// geoip: and rule-set: entries) that the DNS and sniffer sections use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/cidr/ipcidr_set.h"
#include "core/engine/component/fakeip/fakeip.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/constant/provider/provider.h"
#include "core/engine/constant/rule.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/resolver.h"

namespace core::config {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;
using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;

struct DNS {
    bool Enable = false;
    bool PreferH3 = false;
    bool IPv6 = false;
    uint32_t IPv6Timeout = 0;  // milliseconds
    bool UseHosts = false;
    bool UseSystemHosts = false;
    std::vector<dns::NameServer> NameServer;
    std::vector<dns::NameServer> Fallback;
    std::vector<IpMatcherPtr> FallbackIPFilter;
    std::vector<DomainMatcherPtr> FallbackDomainFilter;
    bool FallbackLazyQuery = false;
    std::string Listen;
    int64_t ListenRoutingMark = 0;
    constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
    std::vector<dns::NameServer> DefaultNameserver;
    std::string CacheAlgorithm;
    int64_t CacheMaxSize = 0;
    std::optional<netip::Prefix> FakeIPRange;  // nullopt when unset
    fakeip::PoolPtr FakeIPPool;
    std::optional<netip::Prefix> FakeIPRange6;
    fakeip::PoolPtr FakeIPPool6;
    std::shared_ptr<fakeip::Skipper> FakeIPSkipper;
    int64_t FakeIPTTL = 0;
    std::vector<dns::Policy> NameServerPolicy;
    std::vector<dns::NameServer> ProxyServerNameserver;
    std::vector<dns::Policy> ProxyServerPolicy;
    std::vector<dns::NameServer> DirectNameServer;
    bool DirectFollowPolicy = false;
};

// The section as settings; the first failure ends the parse. Checked whether or not DNS is on.
Result<DNS> parseDNS(const RawConfig& cfg, const RuleProviders& ruleProviders);

// A nameserver text in URL form: "system" is "system://", an IP literal and a bare host name are
// UDP, anything with "://" stays as written.
std::string parsePureDNSServer(std::string_view server);
// host:port, with the default port when the host has none.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);
// The list as nameserver records; equal records are kept once. With respectRules, entries that
// name no proxy go through the rules ("RULES").
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                     bool respectRules, bool preferH3);

// The policy mapping in document order; none gives an empty list.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const std::optional<orderedmap::OrderedMap>& policy,
                                                       const RuleProviders& ruleProviders, bool respectRules,
                                                       bool preferH3);
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& rules,
                                                        const RuleProviders& ruleProviders);
// geosite: and rule-set: matchers in order, then one domain set of the plain patterns (added to
// tree, or to a new trie when it is null) when it holds any.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& domains,
                                                  trie::DomainTrie<trie::Empty>* tree,
                                                  std::string_view adapterName,
                                                  const RuleProviders& ruleProviders);
// geoip: and rule-set: matchers in order, then one set of the plain prefixes when it holds any.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& addresses,
                                              cidr::IpCidrSet* cidrSet, std::string_view adapterName,
                                              const RuleProviders& ruleProviders);
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view adapterName,
                                            const RuleProviders& ruleProviders);
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view adapterName,
                                    const RuleProviders& ruleProviders);

}  // namespace core::config
