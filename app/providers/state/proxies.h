#pragma once

// The proxies as the screens, the tray and the system-proxy manager see them, derived from the
// groups the core reported, the current profile's selections, the delay table and the settings.
// Pure functions of what they watch; selections watch only their own entry.

#include <memory>
#include <optional>
#include <string>

#include "app/models/state.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"

namespace app::profile {
class ProxySelectionResolver;
}

namespace app::providers {

// A resolver as a provider's value: compared by identity, as each one caches its own answers.
struct SelectionResolver {
    std::shared_ptr<profile::ProxySelectionResolver> resolver;
    friend bool operator==(const SelectionResolver&, const SelectionResolver&) = default;
    std::size_t hash() const { return std::hash<const void*>{}(resolver.get()); }
    std::string toString() const { return "ProxySelectionResolver"; }
};

struct NeedUpdateGroups {
    bool isProxies = false;
    std::int64_t sortNum = 0;
    models::ProxiesSortType sortType = models::ProxiesSortType::none;
    friend bool operator==(const NeedUpdateGroups&, const NeedUpdateGroups&) = default;
    std::size_t hash() const { return models::HashOf(sortNum) ^ (isProxies ? 0x9e37 : 0); }
    std::string toString() const { return "NeedUpdateGroups(" + std::to_string(sortNum) + ")"; }
};

SelectionResolver MakeSelectionResolver(const models::List<models::Group>& groups, const models::StrMap& selected);
const models::SelectedProxyState& Resolve(const SelectionResolver& r, const std::string& name);

// The groups a mode shows, without the core's current choices.
models::GroupsState currentGroupsState(Ref& ref);
// Members whose names hold the query in any case; groups left empty go.
models::GroupsState FilterGroups(const models::GroupsState& groups, const std::string& query);
// The given URL trimmed, else the settings' test URL trimmed, else empty.
std::string RealTestUrl(const std::optional<std::string>& testUrl, const std::string& settingsUrl);
// The type, and for a group kind of a listed group the proxy it finally selects ("*" for none).
std::string ProxyDesc(const models::Proxy& proxy, const models::List<models::Group>& groups,
                      const models::SelectedProxyState& resolved);

extern template ZV_BIND_FUNCTION(models::GroupsState);
extern template ZV_BIND_FUNCTION(models::StrMap);
extern template ZV_BIND_FUNCTION(models::StrSet);
extern template ZV_BIND_FUNCTION(SelectionResolver);
extern template ZV_BIND_FUNCTION_FAMILY(models::GroupsState);
inline const auto currentGroupsStateProvider =
    BindFunction<models::GroupsState>(catalogue::currentGroupsStateProvider(), currentGroupsState);
models::StrMap selectedMap(Ref& ref);
inline const auto selectedMapProvider =
    BindFunction<models::StrMap>(catalogue::selectedMapProvider(), selectedMap);
models::StrSet unfoldSet(Ref& ref);
inline const auto unfoldSetProvider =
    BindFunction<models::StrSet>(catalogue::unfoldSetProvider(), unfoldSet);
SelectionResolver proxySelectionResolver(Ref& ref);
inline const auto proxySelectionResolverProvider =
    BindFunction<SelectionResolver>(catalogue::proxySelectionResolverProvider(), proxySelectionResolver);

models::GroupsState filterGroupsState(Ref& ref, const Argument& a);
inline const auto filterGroupsStateFamily = BindFunctionFamily<models::GroupsState>(
    catalogue::filterGroupsStateProvider(), filterGroupsState);
inline Provider<models::GroupsState> filterGroupsStateProvider(const std::string& query) {
    return filterGroupsStateFamily.member(Argument::of(query));
}

extern template ZV_BIND_FUNCTION_FAMILY(models::SelectedProxyState);
models::SelectedProxyState realSelectedProxyState(Ref& ref, const Argument& a);
inline const auto realSelectedProxyStateFamily = BindFunctionFamily<models::SelectedProxyState>(
    catalogue::realSelectedProxyStateProvider(), realSelectedProxyState);
inline Provider<models::SelectedProxyState> realSelectedProxyStateProvider(const std::string& name) {
    return realSelectedProxyStateFamily.member(Argument::of(name));
}

extern template ZV_BIND_FUNCTION_FAMILY(std::optional<std::string>);
std::optional<std::string> proxyName(Ref& ref, const Argument& a);
inline const auto proxyNameFamily = BindFunctionFamily<std::optional<std::string>>(
    catalogue::proxyNameProvider(), proxyName);
inline Provider<std::optional<std::string>> proxyNameProvider(const std::string& group) {
    return proxyNameFamily.member(Argument::of(group));
}

std::optional<std::string> selectedProxyName(Ref& ref, const Argument& a);
inline const auto selectedProxyNameFamily = BindFunctionFamily<std::optional<std::string>>(
    catalogue::selectedProxyNameProvider(), selectedProxyName);
inline Provider<std::optional<std::string>> selectedProxyNameProvider(const std::string& group) {
    return selectedProxyNameFamily.member(Argument::of(group));
}

extern template ZV_BIND_FUNCTION_FAMILY(std::string);
std::string realTestUrl(Ref& ref, const Argument& a);
inline const auto realTestUrlFamily =
    BindFunctionFamily<std::string>(catalogue::realTestUrlProvider(), realTestUrl);
inline Provider<std::string> realTestUrlProvider(const std::optional<std::string>& testUrl = std::nullopt) {
    return realTestUrlFamily.member(Argument::of(testUrl));
}

// The URL and proxy name a card's delay is keyed by.
std::pair<std::string, std::string> DelayTarget(Ref& ref, const std::string& proxyName,
                                                const std::optional<std::string>& testUrl);

extern template ZV_BIND_FUNCTION_FAMILY(std::optional<std::int64_t>);
std::optional<std::int64_t> delay(Ref& ref, const Argument& a);
inline const auto delayFamily = BindFunctionFamily<std::optional<std::int64_t>>(
    catalogue::delayProvider(), delay);
inline Provider<std::optional<std::int64_t>> delayProvider(const std::string& proxyName,
                                                           const std::optional<std::string>& testUrl = {}) {
    return delayFamily.member(Argument::record({{"proxyName", Argument::of(proxyName)}, {"testUrl", Argument::of(testUrl)}}));
}

bool delayTestPending(Ref& ref, const Argument& a);
inline const auto delayTestPendingFamily =
    BindFunctionFamily<bool>(catalogue::delayTestPendingProvider(), delayTestPending);
inline Provider<bool> delayTestPendingProvider(const std::string& proxyName,
                                               const std::optional<std::string>& testUrl = {}) {
    return delayTestPendingFamily.member(
        Argument::record({{"proxyName", Argument::of(proxyName)}, {"testUrl", Argument::of(testUrl)}}));
}

std::string proxyDesc(Ref& ref, const Argument& a);
inline const auto proxyDescFamily =
    BindFunctionFamily<std::string>(catalogue::proxyDescProvider(), proxyDesc);
inline Provider<std::string> proxyDescProvider(const models::Proxy& proxy) {
    return proxyDescFamily.member(Argument::of(proxy));
}

extern template ZV_BIND_FUNCTION(NeedUpdateGroups);
extern template ZV_BIND_FUNCTION(models::ProxyState);
NeedUpdateGroups needUpdateGroups(Ref& ref);
inline const auto needUpdateGroupsProvider =
    BindFunction<NeedUpdateGroups>(catalogue::needUpdateGroupsProvider(), needUpdateGroups);

models::ProxyState proxyState(Ref& ref);
inline const auto proxyStateProvider = BindFunction<models::ProxyState>(catalogue::proxyStateProvider(), proxyState);

}  // namespace app::providers
