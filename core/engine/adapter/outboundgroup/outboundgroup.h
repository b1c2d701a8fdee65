#pragma once

// Proxy groups: outbounds whose work is done by one of their members, chosen anew for every
// connection. The members always come from proxy providers; a group's own `proxies:` list is a
// provider of the compatible kind that the group owns.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/structure/structure.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/provider/provider.h"
#include "core/engine/constant/proxy.h"

namespace core::adapter::outboundgroup {

using constant::ContextPtr;
using constant::ProxyPtr;
using constant::Task;
using constant::provider::ProxyProviderPtr;

// The member list a group hands out; shared read-only by every caller until a provider changes.
using ProxyList = std::shared_ptr<const std::vector<ProxyPtr>>;
// Member name to delay in milliseconds.
using DelayMap = std::map<std::string, uint16_t>;

class ProxyGroup : public constant::ProxyAdapter {
  public:
    virtual bool Hidden() const = 0;
    virtual std::string Icon() const = 0;
    // The member that would carry a connection now; empty for load-balance.
    virtual std::string Now() = 0;
    virtual const std::vector<ProxyProviderPtr>& Providers() const = 0;
    // The member list without marking the providers as used.
    virtual ProxyList Proxies() const = 0;
    // Marks every provider as used, which lazy health checks wait for.
    virtual void Touch() = 0;
    // Tests every member at once; fails with "get delay: all proxies timeout" when none answered.
    virtual Task<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                           utils::IntRanges<uint16_t> expected) = 0;
};
using ProxyGroupPtr = std::shared_ptr<ProxyGroup>;

// Groups whose member the user may fix.
class SelectAble {
  public:
    virtual ~SelectAble() = default;
    // Stores the name unchecked; an empty name clears the fix.
    virtual void ForceSet(std::string name) = 0;
    // Fails with "proxy not exist" unless a current member has the name.
    virtual Error Set(std::string name) = 0;
};

extern const Error ErrProxyNotExist;        // "proxy not exist"
extern const Error ErrUnsupportedStrategy;  // "unsupported strategy"
extern const Error ErrUnsupportedType;      // "unsupported type"
extern const Error ErrMissProxy;            // "`use` or `proxies` missing"
extern const Error ErrDuplicateProvider;    // "duplicate provider name"

// The built-in default test URL: an HTTPS endpoint that answers 204 No Content.
inline constexpr const char* kBuiltinTestURL = "https://www.gstatic.com/generate_204";

// The test URL of groups and their own providers that name none. Starts as the built-in one; the
// core driver replaces it from its setup arguments before a configuration is parsed.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// The keys every group mapping shares; decoded under the tag "group" with weak typing.
struct GroupCommonOption {
    std::string Name;
    std::string Type;
    std::vector<std::string> Proxies;
    std::vector<std::string> Use;
    std::string URL;
    int64_t Interval = 0;     // seconds
    int64_t TestTimeout = 0;  // milliseconds; 0 is 5000
    int64_t MaxFailedTimes = 0;
    std::string EmptyFallback;
    bool Lazy = true;
    bool DisableUDP = false;
    std::string Filter;
    std::string ExcludeFilter;
    std::string ExcludeType;
    std::string ExpectedStatus;
    bool IncludeAll = false;
    bool IncludeAllProxies = false;
    bool IncludeAllProviders = false;
    bool Hidden = false;
    std::string Icon;
};
// clang-format off
ZV_RECORD(GroupCommonOption,
          ZV_FIELD(Name, "group:name,omitempty")
          ZV_FIELD(Type, "group:type,omitempty")
          ZV_FIELD(Proxies, "group:proxies,omitempty")
          ZV_FIELD(Use, "group:use,omitempty")
          ZV_FIELD(URL, "group:url,omitempty")
          ZV_FIELD(Interval, "group:interval,omitempty")
          ZV_FIELD(TestTimeout, "group:timeout,omitempty")
          ZV_FIELD(MaxFailedTimes, "group:max-failed-times,omitempty")
          ZV_FIELD(EmptyFallback, "group:empty-fallback,omitempty")
          ZV_FIELD(Lazy, "group:lazy,omitempty")
          ZV_FIELD(DisableUDP, "group:disable-udp,omitempty")
          ZV_FIELD(Filter, "group:filter,omitempty")
          ZV_FIELD(ExcludeFilter, "group:exclude-filter,omitempty")
          ZV_FIELD(ExcludeType, "group:exclude-type,omitempty")
          ZV_FIELD(ExpectedStatus, "group:expected-status,omitempty")
          ZV_FIELD(IncludeAll, "group:include-all,omitempty")
          ZV_FIELD(IncludeAllProxies, "group:include-all-proxies,omitempty")
          ZV_FIELD(IncludeAllProviders, "group:include-all-providers,omitempty")
          ZV_FIELD(Hidden, "group:hidden,omitempty")
          ZV_FIELD(Icon, "group:icon,omitempty"))
// clang-format on

struct SelectorOption {
    std::string DefaultSelected;
};
ZV_RECORD(SelectorOption, ZV_FIELD(DefaultSelected, "group:default-selected,omitempty"))

struct URLTestOption {
    uint16_t Tolerance = 0;  // milliseconds
};
ZV_RECORD(URLTestOption, ZV_FIELD(Tolerance, "group:tolerance,omitempty"))

struct LoadBalanceOption {
    std::string Strategy;
};
ZV_RECORD(LoadBalanceOption, ZV_FIELD(Strategy, "group:strategy,omitempty"))

// The groups by kind; each takes the empty-fallback proxy, its provider list and its options, and
// fails only on a member-name pattern that does not compile (or, for load-balance, a strategy).
Result<ProxyGroupPtr> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                  std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option);
Result<ProxyGroupPtr> NewURLTest(uint16_t tolerance, ProxyPtr emptyFallback,
                                 std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option);
Result<ProxyGroupPtr> NewFallback(ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                  const GroupCommonOption& option);
// strategy: "consistent-hashing" (or empty), "round-robin" or "sticky-sessions", exactly.
Result<ProxyGroupPtr> NewLoadBalance(const std::string& strategy, ProxyPtr emptyFallback,
                                     std::vector<ProxyProviderPtr> providers,
                                     const GroupCommonOption& option);

// Proxies by name: the built-ins, every configured proxy and the groups parsed so far.
using ProxyTable = std::map<std::string, ProxyPtr>;
// Providers by name; the parser adds each group's own provider under the group's name.
using ProviderTable = std::map<std::string, ProxyProviderPtr>;

// One mapping of `proxy-groups` as a running group. allProxies and allProviders are the names of
// every configured proxy and provider in ascending byte order, for the include-all switches.
Result<ProxyGroupPtr> ParseProxyGroup(const yaml::Mapping& config, const ProxyTable& proxyMap,
                                      ProviderTable& providersMap, const std::vector<std::string>& allProxies,
                                      const std::vector<std::string>& allProviders);

}  // namespace core::adapter::outboundgroup
