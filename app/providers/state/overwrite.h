/*
 * Declares the override providers and the helpers that build their arguments. The four validity
 * families share BindOverwriteCheck, which watches customOverwriteDateProvider for the profile and
 * reduces it to one bool, so a profile's names are gathered in one place. Arguments travel as
 * untyped records: what a provider function packs must be unpacked by the bound function in the
 * same order and with the same types. The group and rule notifiers stand apart, because they have
 * no value of their own and must be overridden.
 */
#pragma once

// What the custom-override editors check against: the names a profile's parsed configuration and
// its own groups offer, the validity of a target, member list or provider reference, the groups
// that point at nothing, the profile's override kind, and the group or rule an editor holds.

#include <optional>
#include <string>

#include "app/models/state.h"
#include "app/providers/state/system.h"

namespace app::providers {

models::CustomOverwriteDate customOverwriteDate(Ref& ref, std::int64_t profileId);
extern template ZV_BIND_FUNCTION_FAMILY(models::CustomOverwriteDate);
models::CustomOverwriteDate customOverwriteDateOf(Ref& ref, const Argument& a);
inline const auto customOverwriteDateFamily = BindFunctionFamily<models::CustomOverwriteDate>(
    catalogue::customOverwriteDateProvider(),
    customOverwriteDateOf);
// The id is the whole argument, not a record, which is why customOverwriteDateOf reads it with as
// and not field(0).
inline Provider<models::CustomOverwriteDate> customOverwriteDateProvider(std::int64_t profileId) {
    return customOverwriteDateFamily.member(Argument::of(profileId));
}

// A family of (profile id, second value) whose value is one check on the names.
template <class V>
Family<bool> BindOverwriteCheck(Def& def, bool (*valid)(const models::CustomOverwriteDate&, const V&)) {
    // The check is a plain function pointer captured by value, so the stored callback does not
    // depend on this call's parameters staying alive.
    return BindFunctionFamily<bool>(def, [valid](Ref& ref, const Argument& a) {
        // V must be exactly the type the matching provider function packed as its second value.
        // The selector then takes its own copy and does not refer back to the argument.
        const V value = a.field(1).as<V>();
        return ref.watch(customOverwriteDateProvider(a.field(0).as<std::int64_t>())
                             .select([valid, value](const models::CustomOverwriteDate& d) {
                                 // Until the names are loaded each reference counts as valid, so
                                 // an editor shows no errors while loading. With loaded false,
                                 // target "x" gives true; once loaded, it gives true only if "x"
                                 // is among the rule targets.
                                 return !d.loaded || valid(d, value);
                             }));
    });
}
bool TargetIsValid(const models::CustomOverwriteDate& d, const std::optional<std::string>& target);
bool ProxyProviderIsValid(const models::CustomOverwriteDate& d, const std::optional<std::string>& name);
bool UseIsValid(const models::CustomOverwriteDate& d, const models::StrList& names);
// Members are looked up among the rule targets and not just the proxy names, so a group may also
// list other groups and built-in targets.
bool ProxiesIsValid(const models::CustomOverwriteDate& d, const models::StrList& names);

inline const auto customOverwriteTargetIsValidFamily = BindOverwriteCheck<std::optional<std::string>>(
    catalogue::customOverwriteTargetIsValidProvider(), TargetIsValid);
inline const auto customOverwriteProxyProviderIsValidFamily = BindOverwriteCheck<std::optional<std::string>>(
    catalogue::customOverwriteProxyProviderIsValidProvider(), ProxyProviderIsValid);
inline const auto customOverwriteUseIsValidFamily =
    BindOverwriteCheck<models::StrList>(catalogue::customOverwriteUseIsValidProvider(), UseIsValid);
inline const auto customOverwriteProxiesIsValidFamily =
    BindOverwriteCheck<models::StrList>(catalogue::customOverwriteProxiesIsValidProvider(), ProxiesIsValid);

// Position carries the meaning here: field 0 is the profile id and field 1 the value to check,
// just as BindOverwriteCheck reads them. Swapping them would break all four checks.
inline Argument ProfileAnd(std::int64_t profileId, Argument second) {
    return Argument::record({{"", Argument::of(profileId)}, {"", std::move(second)}});
}
// An absent target may be passed; it yields false once the profile's names are loaded.
inline Provider<bool> customOverwriteTargetIsValidProvider(std::int64_t id,
                                                           std::optional<std::string> target) {
    return customOverwriteTargetIsValidFamily.member(ProfileAnd(id, Argument::of(std::move(target))));
}
inline Provider<bool> customOverwriteProxyProviderIsValidProvider(std::int64_t id,
                                                                  std::optional<std::string> name) {
    return customOverwriteProxyProviderIsValidFamily.member(ProfileAnd(id, Argument::of(std::move(name))));
}
// The full list is part of the argument, so after an edit the caller asks again with the new list.
// One unknown name makes the whole answer false.
inline Provider<bool> customOverwriteUseIsValidProvider(std::int64_t id, models::StrList names) {
    return customOverwriteUseIsValidFamily.member(ProfileAnd(id, Argument::of(std::move(names))));
}
inline Provider<bool> customOverwriteProxiesIsValidProvider(std::int64_t id, models::StrList names) {
    return customOverwriteProxiesIsValidFamily.member(ProfileAnd(id, Argument::of(std::move(names))));
}

extern template ZV_BIND_FUNCTION_FAMILY(models::Set<std::int64_t>);
models::Set<std::int64_t> invalidProxyGroupIds(Ref& ref, const Argument& a);
inline const auto invalidProxyGroupIdsFamily = BindFunctionFamily<models::Set<std::int64_t>>(
    catalogue::invalidProxyGroupIdsProvider(), invalidProxyGroupIds);
// Gives group ids, not names. An empty set means either that no group has a bad reference or that
// the data is not loaded yet.
inline Provider<models::Set<std::int64_t>> invalidProxyGroupIdsProvider(std::int64_t profileId) {
    return invalidProxyGroupIdsFamily.member(Argument::of(profileId));
}

extern template ZV_BIND_FUNCTION_FAMILY(models::OverwriteType);
models::OverwriteType overwriteType(Ref& ref, const Argument& a);
inline const auto overwriteTypeFamily = BindFunctionFamily<models::OverwriteType>(
    catalogue::overwriteTypeProvider(), overwriteType);
// The id may be absent. It must stay optional when packed, since overwriteType unpacks that same
// type.
inline Provider<models::OverwriteType> overwriteTypeProvider(std::optional<std::int64_t> profileId) {
    return overwriteTypeFamily.member(Argument::of(profileId));
}

// The group and the rule an editor changes; only an editor's nested scope gives them.
class ProxyGroupProvider : public Notifier<ProxyGroup> {
  public:
    // Throws a StateError, so reading this outside a scope that overrides it is an error and not
    // an empty group.
    ProxyGroup build(Ref&) override;
};
// Follows the same rule as the group notifier: build throws, so an editor's scope has to supply
// the rule before anything reads it.
class RuleProvider : public Notifier<Rule> {
  public:
    Rule build(Ref&) override;
};
extern template ZV_BIND_NOTIFIER(ProxyGroupProvider);
extern template ZV_BIND_NOTIFIER(RuleProvider);
inline const auto proxyGroupProvider = BindNotifier<ProxyGroupProvider>(catalogue::proxyGroupProvider());
inline const auto ruleProvider = BindNotifier<RuleProvider>(catalogue::ruleProvider());

}  // namespace app::providers
