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
inline const auto selectedMapProvider =
    BindFunction<models::StrMap>(catalogue::selectedMapProvider(), [](Ref& ref) {
        const auto id = ref.watch(currentProfileIdProvider);
        return ref.watch(profileProvider(id).select([](const std::optional<Profile>& p) {
            return p ? p->selectedMap : models::StrMap{};
        }));
    });
inline const auto unfoldSetProvider =
    BindFunction<models::StrSet>(catalogue::unfoldSetProvider(), [](Ref& ref) {
        const auto id = ref.watch(currentProfileIdProvider);
        return ref.watch(profileProvider(id).select([](const std::optional<Profile>& p) {
            return p ? p->unfoldSet : models::StrSet{};
        }));
    });
inline const auto proxySelectionResolverProvider =
    BindFunction<SelectionResolver>(catalogue::proxySelectionResolverProvider(), [](Ref& ref) {
        return MakeSelectionResolver(ref.watch(groupsProvider), ref.watch(selectedMapProvider));
    });

inline const auto filterGroupsStateFamily = BindFunctionFamily<models::GroupsState>(
    catalogue::filterGroupsStateProvider(), [](Ref& ref, const Argument& a) {
        return FilterGroups(ref.watch(currentGroupsStateProvider), a.as<std::string>());
    });
inline Provider<models::GroupsState> filterGroupsStateProvider(const std::string& query) {
    return filterGroupsStateFamily.member(Argument::of(query));
}

extern template ZV_BIND_FUNCTION_FAMILY(models::SelectedProxyState);
inline const auto realSelectedProxyStateFamily = BindFunctionFamily<models::SelectedProxyState>(
    catalogue::realSelectedProxyStateProvider(), [](Ref& ref, const Argument& a) {
        return Resolve(ref.watch(proxySelectionResolverProvider), a.as<std::string>());
    });
inline Provider<models::SelectedProxyState> realSelectedProxyStateProvider(const std::string& name) {
    return realSelectedProxyStateFamily.member(Argument::of(name));
}

extern template ZV_BIND_FUNCTION_FAMILY(std::optional<std::string>);
inline const auto proxyNameFamily = BindFunctionFamily<std::optional<std::string>>(
    catalogue::proxyNameProvider(), [](Ref& ref, const Argument& a) {
        const std::string group = a.as<std::string>();
        return ref.watch(selectedMapProvider.select([group](const models::StrMap& m) {
            const std::string* v = m.find(group);
            return v ? std::optional<std::string>(*v) : std::nullopt;
        }));
    });
inline Provider<std::optional<std::string>> proxyNameProvider(const std::string& group) {
    return proxyNameFamily.member(Argument::of(group));
}

inline const auto selectedProxyNameFamily = BindFunctionFamily<std::optional<std::string>>(
    catalogue::selectedProxyNameProvider(), [](Ref& ref, const Argument& a) {
        const std::string name = a.as<std::string>();
        const std::string stored = ref.watch(proxyNameProvider(name)).value_or("");
        const auto group = ref.watch(groupsProvider.select(
            [name](const models::List<models::Group>& gs) { return models::GroupsExt::getGroup(gs, name); }));
        return group ? std::optional<std::string>(group->getCurrentSelectedName(stored)) : std::nullopt;
    });
inline Provider<std::optional<std::string>> selectedProxyNameProvider(const std::string& group) {
    return selectedProxyNameFamily.member(Argument::of(group));
}

extern template ZV_BIND_FUNCTION_FAMILY(std::string);
inline const auto realTestUrlFamily =
    BindFunctionFamily<std::string>(catalogue::realTestUrlProvider(), [](Ref& ref, const Argument& a) {
        const std::string settings =
            ref.watch(appSettingProvider.select([](const models::AppSettingProps& p) { return p.testUrl; }));
        return RealTestUrl(a.as<std::optional<std::string>>(), settings);
    });
inline Provider<std::string> realTestUrlProvider(const std::optional<std::string>& testUrl = std::nullopt) {
    return realTestUrlFamily.member(Argument::of(testUrl));
}

// The URL and proxy name a card's delay is keyed by.
std::pair<std::string, std::string> DelayTarget(Ref& ref, const std::string& proxyName,
                                                const std::optional<std::string>& testUrl);

extern template ZV_BIND_FUNCTION_FAMILY(std::optional<std::int64_t>);
inline const auto delayFamily = BindFunctionFamily<std::optional<std::int64_t>>(
    catalogue::delayProvider(), [](Ref& ref, const Argument& a) {
        const auto [url, name] =
            DelayTarget(ref, a.field(0).as<std::string>(), a.field(1).as<std::optional<std::string>>());
        return ref.watch(delayDataSourceProvider.select([url, name](const models::DelayMap& m) {
            const auto* byName = m.find(url);
            const auto* v = byName ? byName->find(name) : nullptr;
            return v ? *v : std::optional<std::int64_t>();
        }));
    });
inline Provider<std::optional<std::int64_t>> delayProvider(const std::string& proxyName,
                                                           const std::optional<std::string>& testUrl = {}) {
    return delayFamily.member(Argument::record({{"proxyName", Argument::of(proxyName)}, {"testUrl", Argument::of(testUrl)}}));
}

inline const auto delayTestPendingFamily =
    BindFunctionFamily<bool>(catalogue::delayTestPendingProvider(), [](Ref& ref, const Argument& a) {
        const auto [url, name] =
            DelayTarget(ref, a.field(0).as<std::string>(), a.field(1).as<std::optional<std::string>>());
        const std::string key = url + std::string(1, '\0') + name;
        return ref.watch(
            pendingDelayTestsProvider.select([key](const models::Set<std::string>& s) { return s.contains(key); }));
    });
inline Provider<bool> delayTestPendingProvider(const std::string& proxyName,
                                               const std::optional<std::string>& testUrl = {}) {
    return delayTestPendingFamily.member(
        Argument::record({{"proxyName", Argument::of(proxyName)}, {"testUrl", Argument::of(testUrl)}}));
}

inline const auto proxyDescFamily =
    BindFunctionFamily<std::string>(catalogue::proxyDescProvider(), [](Ref& ref, const Argument& a) {
        const auto proxy = a.as<models::Proxy>();
        return ProxyDesc(proxy, ref.watch(groupsProvider), ref.watch(realSelectedProxyStateProvider(proxy.name)));
    });
inline Provider<std::string> proxyDescProvider(const models::Proxy& proxy) {
    return proxyDescFamily.member(Argument::of(proxy));
}

extern template ZV_BIND_FUNCTION(NeedUpdateGroups);
extern template ZV_BIND_FUNCTION(models::ProxyState);
inline const auto needUpdateGroupsProvider =
    BindFunction<NeedUpdateGroups>(catalogue::needUpdateGroupsProvider(), [](Ref& ref) {
        return NeedUpdateGroups{
            ref.watch(currentPageLabelProvider.select([](const models::PageLabel& p) { return p == models::PageLabel::proxies; })),
            ref.watch(sortNumProvider),
            ref.watch(proxiesStyleSettingProvider.select([](const models::ProxiesStyleProps& p) { return p.sortType; }))};
    });

inline const auto proxyStateProvider = BindFunction<models::ProxyState>(catalogue::proxyStateProvider(), [](Ref& ref) {
    const bool running = ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
    const auto network = ref.watch(networkSettingProvider);
    return models::ProxyState{.isStart = running && !ref.watch(suspendProvider),
                              .systemProxy = network.systemProxy,
                              .bassDomain = network.bypassDomain,
                              .port = ref.watch(patchVarnelConfigProvider.select(
                                  [](const models::PatchVarnelConfig& p) { return p.mixedPort; }))};
});

}  // namespace app::providers
