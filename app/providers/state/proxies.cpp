/*
 * Derives what the proxies views show: the visible groups, the proxy a name finally resolves to,
 * its delay, its description and the state handed to the running proxy. Groups and the profile's
 * stored choices meet in one resolver, which proxySelectionResolver builds and the name lookups
 * share. Delay and pending lookups first pass through DelayTarget, so both use the same URL and
 * resolved name. The upper functions mostly hold the plain logic, and the lower ones read
 * providers, unpack the argument and call them.
 */
#include "app/providers/state/proxies.h"

#include <algorithm>

#include "app/common/strings.h"
#include "app/profile/groups.h"

namespace app::providers {

using models::Group;
using models::List;

namespace {

// The cast to unsigned char is required, because tolower is undefined for negative values. It
// works byte by byte, so multi-byte UTF-8 letters are not folded.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty string counts as no choice, the same as an absent one.
bool HasNow(const std::optional<std::string>& now) { return now && !now->empty(); }

// The group without the core's current choices, the same object when it has none.
Group WithoutRuntimeSelection(const Group& g) {
    const bool members = std::any_of(g.all.begin(), g.all.end(), [](const models::Proxy& p) { return HasNow(p.now); });
    if (!HasNow(g.now) && !members) return g;
    std::vector<models::Proxy> all;
    // A member with a choice is rebuilt from name and type alone, with now blank; the others are
    // copied whole. A group whose choice moves from "A" to "B" therefore comes out equal both
    // times.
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
    // Direct mode shows no groups. The return follows both watches, so the dependency on the
    // groups is kept in this mode too.
    if (mode == models::Mode::direct) return {};
    for (const auto& g : groups) {
        // In rule mode a group must say explicitly that it is not hidden: an unset flag counts as
        // hidden. Other modes reaching this loop keep hidden groups and "GLOBAL" as well.
        if (mode == models::Mode::rule && (g.hidden.value_or(true) || g.name == "GLOBAL")) continue;
        out.push_back(WithoutRuntimeSelection(g));
    }
    return models::GroupsState{.value = List<Group>(std::move(out))};
}

models::GroupsState FilterGroups(const models::GroupsState& groups, const std::string& query) {
    // An empty query returns the groups untouched, including those without members, which a real
    // query would drop.
    if (query.empty()) return groups;
    const std::string q = Lower(query);
    std::vector<Group> out;
    for (const auto& g : groups.value) {
        std::vector<models::Proxy> kept;
        for (const auto& p : g.all) {
            // Only member names are searched, not the group's own name. Query "hk" keeps "HK-01"
            // and drops "JP-02"; a group left with no members disappears.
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
    // The name may be a group, so it is resolved first; delays are then looked up under the
    // resolved name.
    const auto resolved = ref.watch(realSelectedProxyStateProvider(proxyName));
    const std::string fallback = ref.watch(realTestUrlProvider(testUrl));
    // Candidates go from most to least specific: the caller's URL, the one found while resolving,
    // then the fallback from the settings.
    return {common::takeFirstValid(testUrl, {resolved.testUrl, fallback}), resolved.proxyName};
}

std::string ProxyDesc(const models::Proxy& proxy, const List<Group>& groups,
                      const models::SelectedProxyState& resolved) {
    static const char* kinds[] = {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
    // The type alone is not enough: the name must also belong to an existing group, otherwise the
    // plain type is returned. A "Selector" group resolved to "HK-01" reads "Selector(HK-01)", and
    // "Selector(*)" when nothing is resolved.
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

models::StrMap selectedMap(Ref& ref) {
    const auto id = ref.watch(currentProfileIdProvider);
    // Only this field of the profile is selected; with no current profile the map is empty.
    return ref.watch(profileProvider(id).select([](const std::optional<Profile>& p) {
        return p ? p->selectedMap : models::StrMap{};
    }));
}

models::StrSet unfoldSet(Ref& ref) {
    const auto id = ref.watch(currentProfileIdProvider);
    return ref.watch(profileProvider(id).select([](const std::optional<Profile>& p) {
        return p ? p->unfoldSet : models::StrSet{};
    }));
}

SelectionResolver proxySelectionResolver(Ref& ref) {
    // Uses the unfiltered groups with the core's choices intact, not currentGroupsState, which
    // blanks them and leaves some groups out.
    return MakeSelectionResolver(ref.watch(groupsProvider), ref.watch(selectedMapProvider));
}

models::GroupsState filterGroupsState(Ref& ref, const Argument& a) {
    return FilterGroups(ref.watch(currentGroupsStateProvider), a.as<std::string>());
}

models::SelectedProxyState realSelectedProxyState(Ref& ref, const Argument& a) {
    // Resolve hands back a reference, and returning by value copies the state out while the
    // watched resolver is still alive.
    return Resolve(ref.watch(proxySelectionResolverProvider), a.as<std::string>());
}

std::optional<std::string> proxyName(Ref& ref, const Argument& a) {
    const std::string group = a.as<std::string>();
    // The group name is captured by value so the selector owns it. A group without a stored choice
    // gives none, not an empty string.
    return ref.watch(selectedMapProvider.select([group](const models::StrMap& m) {
        const std::string* v = m.find(group);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }));
}

std::optional<std::string> selectedProxyName(Ref& ref, const Argument& a) {
    const std::string name = a.as<std::string>();
    const std::string stored = ref.watch(proxyNameProvider(name)).value_or("");
    const auto group = ref.watch(groupsProvider.select(
        [name](const models::List<models::Group>& gs) { return models::GroupsExt::getGroup(gs, name); }));
    // None means the group does not exist. For an existing group the stored choice, or "" if there
    // is none, is passed on and the group decides the name.
    return group ? std::optional<std::string>(group->getCurrentSelectedName(stored)) : std::nullopt;
}

std::string realTestUrl(Ref& ref, const Argument& a) {
    const std::string settings =
        ref.watch(appSettingProvider.select([](const models::AppSettingProps& p) { return p.testUrl; }));
    return RealTestUrl(a.as<std::optional<std::string>>(), settings);
}

std::optional<std::int64_t> delay(Ref& ref, const Argument& a) {
    const auto [url, name] =
        DelayTarget(ref, a.field(0).as<std::string>(), a.field(1).as<std::optional<std::string>>());
    return ref.watch(delayDataSourceProvider.select([url = url, name = name](const models::DelayMap& m) {
        // Two-level lookup, by URL and then by proxy name; a miss at either level means no delay
        // is known.
        const auto* byName = m.find(url);
        const auto* v = byName ? byName->find(name) : nullptr;
        return v ? *v : std::optional<std::int64_t>();
    }));
}

bool delayTestPending(Ref& ref, const Argument& a) {
    const auto [url, name] =
        DelayTarget(ref, a.field(0).as<std::string>(), a.field(1).as<std::optional<std::string>>());
    // The key must be built exactly as the code that fills the pending set builds it. The zero
    // byte keeps URL and name apart, so "ab" with "c" differs from "a" with "bc". It is made with
    // a count because appending the literal "\0" would add nothing.
    const std::string key = url + std::string(1, '\0') + name;
    return ref.watch(
        pendingDelayTestsProvider.select([key](const models::Set<std::string>& s) { return s.contains(key); }));
}

std::string proxyDesc(Ref& ref, const Argument& a) {
    const auto proxy = a.as<models::Proxy>();
    return ProxyDesc(proxy, ref.watch(groupsProvider), ref.watch(realSelectedProxyStateProvider(proxy.name)));
}

NeedUpdateGroups needUpdateGroups(Ref& ref) {
    // The page is reduced to whether it is the proxies page, so moving between two other pages
    // leaves this value unchanged.
    return NeedUpdateGroups{
        ref.watch(currentPageLabelProvider.select([](const models::PageLabel& p) { return p == models::PageLabel::proxies; })),
        ref.watch(sortNumProvider),
        ref.watch(proxiesStyleSettingProvider.select([](const models::ProxiesStyleProps& p) { return p.sortType; }))};
}

models::ProxyState proxyState(Ref& ref) {
    const bool running = ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
    const auto network = ref.watch(networkSettingProvider);
    // A run time that is present means running, whatever its number. The suspend state is read
    // only while running, because && stops early; a start reruns this function and picks it up
    // then. Running but suspended gives isStart false.
    return models::ProxyState{.isStart = running && !ref.watch(suspendProvider),
                              .systemProxy = network.systemProxy,
                              .bassDomain = network.bypassDomain,
                              .port = ref.watch(patchVarnelConfigProvider.select(
                                  [](const models::PatchVarnelConfig& p) { return p.mixedPort; }))};
}

}  // namespace app::providers
