/*
 * Gathers the names a custom override may refer to and checks references against them.
 * customOverwriteDate joins a profile's parsed configuration with its stored groups into one
 * value; the validity functions are plain lookups in that value, and invalidProxyGroupIds runs two
 * of them over each group. Data counts as loaded only when both sources have arrived, and callers
 * must look at that flag before trusting a negative answer.
 */
#include "app/providers/state/overwrite.h"

#include <algorithm>

namespace app::providers {

models::CustomOverwriteDate customOverwriteDate(Ref& ref, std::int64_t profileId) {
    // Only three parts of the configuration are selected. Without a value the selector state keeps
    // its defaults, and loaded is not set.
    const auto selector =
        ref.watch(varnelConfigProvider(profileId).select([](const AsyncValue<models::VarnelConfig>& v) {
            models::CustomOverwriteSelectorState s;
            if (v.value) {
                s.loaded = true;
                s.proxies = v.value->proxies;
                s.subRules = v.value->subRules;
                s.proxyProviders = v.value->proxyProviders;
            }
            return s;
        }));
    // The optional is kept, so groups that have not arrived stay distinct from a profile with no
    // groups; the loaded flag below depends on it.
    const auto groups = ref.watch(proxyGroupsProvider(profileId).select(
        [](const AsyncValue<models::List<ProxyGroup>>& v) { return v.value; }));
    std::vector<std::string> names;
    std::vector<models::StrMap::Entry> types;
    for (const auto& p : selector.proxies) {
        names.push_back(p.name);
        // For a repeated proxy name the last type wins in the first one's position, while names
        // keeps both entries. Proxies a/ss, b/vmess, a/trojan give types a/trojan, b/vmess and
        // names a, b, a.
        auto it = std::find_if(types.begin(), types.end(), [&](auto& e) { return e.first == p.name; });
        if (it != types.end()) {
            it->second = p.type;
        } else {
            types.emplace_back(p.name, p.type);
        }
    }
    // A rule may point at a built-in target, a proxy or a group, so all three go into one set.
    std::vector<std::string> targets = enums::RuleTarget::baseTargetNames();
    targets.insert(targets.end(), names.begin(), names.end());
    const models::List<ProxyGroup> groupList = groups.value_or(models::List<ProxyGroup>{});
    for (const auto& g : groupList) targets.push_back(g.name);
    return models::CustomOverwriteDate{
        .loaded = selector.loaded && groups.has_value(),
        .proxyNames = models::StrList(std::move(names)),
        .proxyTypes = models::StrMap(std::move(types)),
        .proxyGroups = groupList,
        .proxyProviders = models::StrSet(selector.proxyProviders.items()),
        .ruleTargets = models::StrSet(std::move(targets)),
        .subRules = models::StrSet(selector.subRules.items()),
    };
}

bool TargetIsValid(const models::CustomOverwriteDate& d, const std::optional<std::string>& target) {
    // No target at all is invalid, unlike an empty list in the two list checks below.
    return target && d.ruleTargets.contains(*target);
}
bool ProxyProviderIsValid(const models::CustomOverwriteDate& d, const std::optional<std::string>& name) {
    return name && d.proxyProviders.contains(*name);
}
bool UseIsValid(const models::CustomOverwriteDate& d, const models::StrList& names) {
    // An empty list passes, since all_of is true for an empty range.
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return d.proxyProviders.contains(n); });
}
bool ProxiesIsValid(const models::CustomOverwriteDate& d, const models::StrList& names) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return d.ruleTargets.contains(n); });
}

ProxyGroup ProxyGroupProvider::build(Ref&) {
    // There is no sensible default group, so a read without an override fails loudly.
    throw enums::StateError("proxyGroupProvider must be overridden before it is read");
}
Rule RuleProvider::build(Ref&) {
    throw enums::StateError("ruleProvider must be overridden before it is read");
}

// The bindings of the header's providers, declared there.
template ZV_BIND_FUNCTION_FAMILY(models::CustomOverwriteDate);
template ZV_BIND_FUNCTION_FAMILY(models::Set<std::int64_t>);
template ZV_BIND_FUNCTION_FAMILY(models::OverwriteType);
template ZV_BIND_NOTIFIER(ProxyGroupProvider);
template ZV_BIND_NOTIFIER(RuleProvider);

models::CustomOverwriteDate customOverwriteDateOf(Ref& ref, const Argument& a) { return customOverwriteDate(ref, a.as<std::int64_t>()); }

models::Set<std::int64_t> invalidProxyGroupIds(Ref& ref, const Argument& a) {
    const auto d = ref.watch(customOverwriteDateProvider(a.as<std::int64_t>()));
    std::vector<std::int64_t> ids;
    // While data is loading the result is empty, so no group is reported for names that have yet
    // to arrive.
    if (d.loaded) {
        for (const auto& g : d.proxyGroups) {
            // A group without a proxies or use list is checked as if that list were empty, and so
            // passes that half.
            if (!ProxiesIsValid(d, g.proxies.value_or(models::StrList{})) ||
                !UseIsValid(d, g.use.value_or(models::StrList{}))) {
                ids.push_back(g.id);
            }
        }
    }
    return models::Set<std::int64_t>(std::move(ids));
}

models::OverwriteType overwriteType(Ref& ref, const Argument& a) {
    return ref.watch(
        profileProvider(a.as<std::optional<std::int64_t>>()).select([](const std::optional<Profile>& p) {
            // With no matching profile the answer is the standard kind.
            return p ? p->overwriteType : models::OverwriteType(models::OverwriteType::standard);
        }));
}

}  // namespace app::providers
