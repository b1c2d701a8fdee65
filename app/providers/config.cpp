/*
 * Joins the separately held settings into one Config and, in the other direction, splits a Config
 * into seeds for those same providers. The two functions mirror each other field by field, so a
 * stored record passed through the overrides comes back from config unless a part has changed
 * since. The template lines at the end emit the binding code that the header declares extern.
 */
#include "app/providers/config.h"

namespace app::providers {

// Each watch ties the result to one part, so a change in a single setting builds a whole new
// Config.
models::Config config(Ref& ref) {
    // Starts from the defaults; a field not assigned below would keep its default whatever was
    // stored.
    models::Config c;
    c.currentProfileId = ref.watch(currentProfileIdProvider);
    c.overrideDns = ref.watch(overrideDnsProvider);
    c.hotKeyActions = ref.watch(hotKeyActionsProvider);
    c.appSettingProps = ref.watch(appSettingProvider);
    c.davProps = ref.watch(davSettingProvider);
    c.networkProps = ref.watch(networkSettingProvider);
    c.vpnProps = ref.watch(vpnSettingProvider);
    c.themeProps = ref.watch(themeSettingProvider);
    c.proxiesStyleProps = ref.watch(proxiesStyleSettingProvider);
    c.windowProps = ref.watch(windowSettingProvider);
    c.patchVarnelConfig = ref.watch(patchVarnelConfigProvider);
    c.excludeSSIDs = ref.watch(excludeSSIDsProvider);
    c.zelkFirewallProps = ref.watch(zelkFirewallSettingProvider);
    c.nodeProfileId = ref.watch(nodeProfileIdProvider);
    return c;
}

// Covers the same fourteen fields as config, so a new setting needs a line in both. configProvider
// gets no override because its value is computed from these parts.
std::vector<Override> buildConfigOverrides(const models::Config& c) {
    return {
        OverrideWithValue(appSettingProvider, c.appSettingProps),
        OverrideWithValue(windowSettingProvider, c.windowProps),
        OverrideWithValue(vpnSettingProvider, c.vpnProps),
        OverrideWithValue(networkSettingProvider, c.networkProps),
        OverrideWithValue(themeSettingProvider, c.themeProps),
        OverrideWithValue(currentProfileIdProvider, c.currentProfileId),
        OverrideWithValue(davSettingProvider, c.davProps),
        OverrideWithValue(overrideDnsProvider, c.overrideDns),
        OverrideWithValue(hotKeyActionsProvider, c.hotKeyActions),
        OverrideWithValue(proxiesStyleSettingProvider, c.proxiesStyleProps),
        OverrideWithValue(patchVarnelConfigProvider, c.patchVarnelConfig),
        OverrideWithValue(excludeSSIDsProvider, c.excludeSSIDs),
        OverrideWithValue(zelkFirewallSettingProvider, c.zelkFirewallProps),
        OverrideWithValue(nodeProfileIdProvider, c.nodeProfileId),
    };
}

// The bindings of the header's providers, declared there.
template ZV_BIND_NOTIFIER(AppSetting);
// Each extern template in the header needs its matching definition here, or users of that binding
// may fail to link.
template ZV_BIND_NOTIFIER(WindowSetting);
template ZV_BIND_NOTIFIER(VpnSetting);
template ZV_BIND_NOTIFIER(NetworkSetting);
template ZV_BIND_NOTIFIER(ThemeSetting);
template ZV_BIND_NOTIFIER(CurrentProfileId);
template ZV_BIND_NOTIFIER(DavSetting);
template ZV_BIND_NOTIFIER(OverrideDns);
template ZV_BIND_NOTIFIER(HotKeyActions);
template ZV_BIND_NOTIFIER(ProxiesStyleSetting);
template ZV_BIND_NOTIFIER(PatchVarnelConfigNotifier);
template ZV_BIND_NOTIFIER(ExcludeSSIDs);
template ZV_BIND_NOTIFIER(ZelkFirewallSetting);
// SettingNotifier takes the member pointer as well as the type, so this class stays distinct from
// CurrentProfileId even if both fields share a type.
template ZV_BIND_NOTIFIER(NodeProfileId);
template ZV_BIND_FUNCTION(models::Config);

}  // namespace app::providers
