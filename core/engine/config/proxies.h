#pragma once

// The outbound side of a configuration: the built-in proxies, `proxies`, `proxy-providers` and
// `proxy-groups` (built after the groups they list), the catch-all group "GLOBAL", and the checks
// of dialer-proxy references.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/constant/tunnel.h"

namespace core::config {

using ProxyTable = adapter::outboundgroup::ProxyTable;
using ProviderTable = adapter::outboundgroup::ProviderTable;

struct ParsedProxies {
    ProxyTable Proxies;
    ProviderTable Providers;
};

// Builds every outbound of the document; tunnel is handed to each proxy for its dialer-proxy
// look-ups and to the providers. Reorders cfg's `proxy-groups` into dependency order. On success
// the process-wide name list is replaced.
Result<ParsedProxies> parseProxies(RawConfig& cfg, constant::TunnelPtr tunnel);

// Rewrites the groups so that each comes after every group it lists; a loop fails naming the
// groups on it.
Error proxyGroupsDagSort(std::vector<yaml::Mapping>& groupsConfig);

Error validateDialerProxies(const ProxyTable& proxies);
bool validateDialerProxiesHasCycle(const std::string& name, const std::map<std::string, std::string>& chain,
                                   std::set<std::string>& visited, std::vector<std::string>& path);

// The names of the built-ins DIRECT and REJECT, the proxies and the groups, in document order, as
// the last successful parse left them. Guarded by a read-write lock; the list is shared read-only.
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();
void SetProxyNameList(std::vector<std::string> names);

}  // namespace core::config
