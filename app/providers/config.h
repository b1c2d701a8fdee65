#pragma once

// The stored settings while the app runs: each part of the `Config` record in a notifier of its
// own, seeded at start-up from the stored record, and `configProvider` joining them again.

#include <vector>

#include "app/models/config.h"
#include "app/providers/catalogue.h"
#include "app/providers/kinds.h"

namespace app::providers {

// A settings part: `build` gives the part of a default `Config`, used only where no seed is
// installed; writers call `update` or set the state.
template <class T, T models::Config::*Field>
class SettingNotifier : public Notifier<T> {
  public:
    T build(Ref&) override { return models::Config{}.*Field; }
};

#define ZV_SETTING(Class, field) \
    using Class = SettingNotifier<decltype(models::Config::field), &models::Config::field>;
ZV_SETTING(AppSetting, appSettingProps)
ZV_SETTING(WindowSetting, windowProps)
ZV_SETTING(VpnSetting, vpnProps)
ZV_SETTING(NetworkSetting, networkProps)
ZV_SETTING(ThemeSetting, themeProps)
ZV_SETTING(CurrentProfileId, currentProfileId)
ZV_SETTING(DavSetting, davProps)
ZV_SETTING(OverrideDns, overrideDns)
ZV_SETTING(HotKeyActions, hotKeyActions)
ZV_SETTING(ProxiesStyleSetting, proxiesStyleProps)
ZV_SETTING(PatchVarnelConfigNotifier, patchVarnelConfig)
ZV_SETTING(ExcludeSSIDs, excludeSSIDs)
ZV_SETTING(ZelkFirewallSetting, zelkFirewallProps)
ZV_SETTING(NodeProfileId, nodeProfileId)
#undef ZV_SETTING

extern template ZV_BIND_NOTIFIER(AppSetting);
extern template ZV_BIND_NOTIFIER(WindowSetting);
extern template ZV_BIND_NOTIFIER(VpnSetting);
extern template ZV_BIND_NOTIFIER(NetworkSetting);
extern template ZV_BIND_NOTIFIER(ThemeSetting);
extern template ZV_BIND_NOTIFIER(CurrentProfileId);
extern template ZV_BIND_NOTIFIER(DavSetting);
extern template ZV_BIND_NOTIFIER(OverrideDns);
extern template ZV_BIND_NOTIFIER(HotKeyActions);
extern template ZV_BIND_NOTIFIER(ProxiesStyleSetting);
extern template ZV_BIND_NOTIFIER(PatchVarnelConfigNotifier);
extern template ZV_BIND_NOTIFIER(ExcludeSSIDs);
extern template ZV_BIND_NOTIFIER(ZelkFirewallSetting);
extern template ZV_BIND_NOTIFIER(NodeProfileId);
inline const auto appSettingProvider = BindNotifier<AppSetting>(catalogue::appSettingProvider());
inline const auto windowSettingProvider = BindNotifier<WindowSetting>(catalogue::windowSettingProvider());
inline const auto vpnSettingProvider = BindNotifier<VpnSetting>(catalogue::vpnSettingProvider());
inline const auto networkSettingProvider = BindNotifier<NetworkSetting>(catalogue::networkSettingProvider());
inline const auto themeSettingProvider = BindNotifier<ThemeSetting>(catalogue::themeSettingProvider());
inline const auto currentProfileIdProvider =
    BindNotifier<CurrentProfileId>(catalogue::currentProfileIdProvider());
inline const auto davSettingProvider = BindNotifier<DavSetting>(catalogue::davSettingProvider());
inline const auto overrideDnsProvider = BindNotifier<OverrideDns>(catalogue::overrideDnsProvider());
inline const auto hotKeyActionsProvider = BindNotifier<HotKeyActions>(catalogue::hotKeyActionsProvider());
inline const auto proxiesStyleSettingProvider =
    BindNotifier<ProxiesStyleSetting>(catalogue::proxiesStyleSettingProvider());
inline const auto patchVarnelConfigProvider =
    BindNotifier<PatchVarnelConfigNotifier>(catalogue::patchVarnelConfigProvider());
inline const auto excludeSSIDsProvider = BindNotifier<ExcludeSSIDs>(catalogue::excludeSSIDsProvider());
inline const auto zelkFirewallSettingProvider =
    BindNotifier<ZelkFirewallSetting>(catalogue::zelkFirewallSettingProvider());
inline const auto nodeProfileIdProvider = BindNotifier<NodeProfileId>(catalogue::nodeProfileIdProvider());

// The fourteen parts joined, rebuilt when any of them changes.
models::Config config(Ref& ref);
extern template ZV_BIND_FUNCTION(models::Config);
inline const auto configProvider = BindFunction<models::Config>(catalogue::configProvider(), config);

// The 14 seeds of the settings providers from the stored record, in their fixed order.
std::vector<Override> buildConfigOverrides(const models::Config& config);

}  // namespace app::providers
