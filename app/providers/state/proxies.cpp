#include "app/providers/state/proxies.h"

#include <algorithm>

#include "app/common/strings.h"
#include "app/profile/groups.h"

namespace app::providers {

using models::Group;
using models::List;

namespace {

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool HasNow(const std::optional<std::string>& now) { return now && !now->empty(); }

// The group without the core's current choices, the same object when it has none.
Group WithoutRuntimeSelection(const Group& g) {
    const bool members = std::any_of(g.all.begin(), g.all.end(), [](const models::Proxy& p) { return HasNow(p.now); });
    if (!HasNow(g.now) && !members) return g;
    std::vector<models::Proxy> all;
    for (const auto& p : g.all) all.push_back(HasNow(p.now) ? models::Proxy{.name = p.name, .type = p.type, .now = ""} : p);
    return g.copyWith({.all = List<models::Proxy>(std::move(all)), .now = ""});
}

}  // namespace

SelectionResolver MakeSelectionResolver(const List<Group>& groups, const models::StrMap& selected) {
    return SelectionResolver{std::make_shared<profile::ProxySelectionResolver>(groups, selected)};
}

const models::SelectedProxyState& Resolve(const SelectionResolver& r, const std::string& name) {
    return r.resolver->resolve(name);
}

models::GroupsState currentGroupsState(Ref& ref) {
    const auto mode =
        ref.watch(patchVarnelConfigProvider.select([](const models::PatchVarnelConfig& p) { return p.mode; }));
    const auto groups = ref.watch(groupsProvider);
    std::vector<Group> out;
    if (mode == models::Mode::direct) return {};
    for (const auto& g : groups) {
        if (mode == models::Mode::rule && (g.hidden.value_or(true) || g.name == "GLOBAL")) continue;
        out.push_back(WithoutRuntimeSelection(g));
    }
    return models::GroupsState{.value = List<Group>(std::move(out))};
}

models::GroupsState FilterGroups(const models::GroupsState& groups, const std::string& query) {
    if (query.empty()) return groups;
    const std::string q = Lower(query);
    std::vector<Group> out;
    for (const auto& g : groups.value) {
        std::vector<models::Proxy> kept;
        for (const auto& p : g.all) {
            if (Lower(p.name).find(q) != std::string::npos) kept.push_back(p);
        }
        if (!kept.empty()) out.push_back(g.copyWith({.all = List<models::Proxy>(std::move(kept))}));
    }
    return models::GroupsState{.value = List<Group>(std::move(out))};
}

std::string RealTestUrl(const std::optional<std::string>& testUrl, const std::string& settingsUrl) {
    return common::takeFirstValid(testUrl, {settingsUrl});
}

std::pair<std::string, std::string> DelayTarget(Ref& ref, const std::string& proxyName,
                                                const std::optional<std::string>& testUrl) {
    const auto resolved = ref.watch(realSelectedProxyStateProvider(proxyName));
    const std::string fallback = ref.watch(realTestUrlProvider(testUrl));
    return {common::takeFirstValid(testUrl, {resolved.testUrl, fallback}), resolved.proxyName};
}

std::string ProxyDesc(const models::Proxy& proxy, const List<Group>& groups,
                      const models::SelectedProxyState& resolved) {
    static const char* kinds[] = {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
    const bool groupKind = std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return proxy.type == k; });
    if (!groupKind || !models::GroupsExt::getGroup(groups, proxy.name)) return proxy.type;
    return proxy.type + "(" + (resolved.proxyName.empty() ? std::string("*") : resolved.proxyName) + ")";
}

// The bindings of the header's providers, declared there.
template ZV_BIND_FUNCTION(models::GroupsState);
template ZV_BIND_FUNCTION(models::StrMap);
template ZV_BIND_FUNCTION(models::StrSet);
template ZV_BIND_FUNCTION(SelectionResolver);
template ZV_BIND_FUNCTION_FAMILY(models::GroupsState);
template ZV_BIND_FUNCTION_FAMILY(models::SelectedProxyState);
template ZV_BIND_FUNCTION_FAMILY(std::optional<std::string>);
template ZV_BIND_FUNCTION_FAMILY(std::string);
template ZV_BIND_FUNCTION_FAMILY(std::optional<std::int64_t>);
template ZV_BIND_FUNCTION(NeedUpdateGroups);
template ZV_BIND_FUNCTION(models::ProxyState);

}  // namespace app::providers
