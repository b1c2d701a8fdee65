#pragma once

// Every provider of the app, once: its global name, the function or notifier class it is written
// as, its kind, library, the parameters of a family (empty for a single provider), the state it
// holds, whether it is kept alive or auto-disposed, and whether the root container seeds it
// (from the stored settings or from the start-up app state). The declarations (catalogue.cpp) and
// every check of the catalogue expand this one list.
//
// P(global, source, kind, library, parameters, state, alive, seed)

#define ZV_PROVIDER_CATALOGUE(P)                                                                             \
    P(authorizedTunEnableProvider, "AuthorizedTunEnable", notifier, app, "", "TunAuthorizationState", kept,  \
      appState)                                                                                              \
    P(batteryOptimizationDisableProvider, "BatteryOptimizationDisable", notifier, app, "", "bool", kept,     \
      none)                                                                                                  \
    P(checkIpNumProvider, "CheckIpNum", notifier, app, "", "int", kept, appState)                            \
    P(coreStatusProvider, "_CoreStatus", notifier, app, "", "CoreStatus", kept, appState)                    \
    P(currentPageLabelProvider, "CurrentPageLabel", notifier, app, "", "PageLabel", kept, appState)          \
    P(currentSSIDProvider, "CurrentSSID", notifier, app, "", "text?", kept, none)                            \
    P(delayDataSourceProvider, "DelayDataSource", notifier, app, "", "map text to map text to int?", kept,   \
      appState)                                                                                              \
    P(groupsProvider, "Groups", notifier, app, "", "list of Group", kept, appState)                          \
    P(initProvider, "Init", notifier, app, "", "bool", kept, appState)                                       \
    P(isMobileViewProvider, "isMobileView", function, app, "", "bool", kept, none)                           \
    P(isUpdatingProvider, "isUpdating", function, app, "updating key: text", "bool", auto, none)             \
    P(itemsProvider, "Items", notifier, app, "key: text", "set of values", auto, none)                       \
    P(loadedLocaleProvider, "LoadedLocale", notifier, app, "", "locale?", kept, none)                        \
    P(loadingProvider, "Loading", notifier, app, "tag: LoadingTag", "bool", kept, none)                      \
    P(localIpProvider, "LocalIp", notifier, app, "", "text?", kept, appState)                                \
    P(logsProvider, "Logs", notifier, app, "", "FixedList of Log", kept, appState)                           \
    P(networkDetectionProvider, "NetworkDetection", notifier, app, "", "NetworkDetectionState", kept, none)  \
    P(packagesProvider, "Packages", notifier, app, "", "list of Package", kept, appState)                    \
    P(pendingDelayTestsProvider, "PendingDelayTests", notifier, app, "", "set of text", kept, none)          \
    P(providersProvider, "Providers", notifier, app, "", "list of ExternalProvider", kept, appState)         \
    P(queryProvider, "Query", notifier, app, "tag: QueryTag", "text", auto, none)                            \
    P(requestsProvider, "Requests", notifier, app, "", "FixedList of TrackerInfo", kept, appState)           \
    P(runTimeProvider, "RunTime", notifier, app, "", "int?", kept, appState)                                 \
    P(sideWidthProvider, "SideWidth", notifier, app, "", "double", kept, appState)                           \
    P(sortNumProvider, "SortNum", notifier, app, "", "int", kept, appState)                                  \
    P(systemBrightnessProvider, "SystemBrightness", notifier, app, "", "brightness (light or dark)", kept,   \
      appState)                                                                                              \
    P(systemUiOverlayStyleStateProvider, "SystemUiOverlayStyleState", notifier, app, "",                     \
      "system overlay style", kept, appState)                                                                \
    P(totalTrafficProvider, "TotalTraffic", notifier, app, "", "Traffic", kept, appState)                    \
    P(trafficsProvider, "Traffics", notifier, app, "", "FixedList of Traffic", kept, appState)               \
    P(uiVisibleProvider, "UiVisible", notifier, app, "", "bool", kept, none)                                 \
    P(updatingKeysProvider, "UpdatingKeys", notifier, app, "", "set of text", kept, none)                    \
    P(versionProvider, "Version", notifier, app, "", "int", kept, appState)                                  \
    P(viewHeightProvider, "viewHeight", function, app, "", "double", kept, none)                             \
    P(viewModeProvider, "viewMode", function, app, "", "ViewMode", kept, none)                               \
    P(viewSizeProvider, "ViewSize", notifier, app, "", "size (width, height)", kept, appState)               \
    P(viewWidthProvider, "viewWidth", function, app, "", "double", kept, none)                               \
    P(appSettingProvider, "AppSetting", notifier, config, "", "AppSettingProps", auto, settings)             \
    P(configProvider, "_config", function, config, "", "Config", auto, none)                                 \
    P(currentProfileIdProvider, "CurrentProfileId", notifier, config, "", "int?", auto, settings)            \
    P(davSettingProvider, "DavSetting", notifier, config, "", "DAVProps?", auto, settings)                   \
    P(excludeSSIDsProvider, "ExcludeSSIDs", notifier, config, "", "list of text", auto, settings)            \
    P(hotKeyActionsProvider, "HotKeyActions", notifier, config, "", "list of HotKeyAction", auto, settings)  \
    P(networkSettingProvider, "NetworkSetting", notifier, config, "", "NetworkProps", auto, settings)        \
    P(nodeProfileIdProvider, "NodeProfileId", notifier, config, "", "int?", auto, settings)                  \
    P(overrideDnsProvider, "OverrideDns", notifier, config, "", "bool", auto, settings)                      \
    P(patchVarnelConfigProvider, "_PatchVarnelConfig", notifier, config, "", "PatchVarnelConfig", auto,      \
      settings)                                                                                              \
    P(proxiesStyleSettingProvider, "ProxiesStyleSetting", notifier, config, "", "ProxiesStyleProps", auto,   \
      settings)                                                                                              \
    P(themeSettingProvider, "ThemeSetting", notifier, config, "", "ThemeProps", auto, settings)              \
    P(vpnSettingProvider, "VpnSetting", notifier, config, "", "VpnProps", auto, settings)                    \
    P(windowSettingProvider, "WindowSetting", notifier, config, "", "WindowProps", kept, settings)           \
    P(zelkFirewallSettingProvider, "ZelkFirewallSetting", notifier, config, "", "ZelkFirewallProps", auto,   \
      settings)                                                                                              \
    P(coreHandlerProvider, "coreHandler", function, core, "", "CoreController", kept, none)                  \
    P(currentGroupsStateProvider, "currentGroupsState", function, state, "", "GroupsState", auto, none)      \
    P(currentNavigationItemsStateProvider, "currentNavigationItemsState", function, state, "",               \
      "NavigationItemsState", auto, none)                                                                    \
    P(delayProvider, "delay", function, state, "proxyName: text, required; testUrl: text?, none by default", \
      "int?", auto, none)                                                                                    \
    P(delayTestPendingProvider, "delayTestPending", function, state,                                         \
      "proxyName: text, required; testUrl: text?, none by default", "bool", auto, none)                      \
    P(filterGroupsStateProvider, "filterGroupsState", function, state, "filter: text", "GroupsState", auto,  \
      none)                                                                                                  \
    P(needUpdateGroupsProvider, "needUpdateGroups", function, state, "",                                     \
      "record (isProxies bool, sortNum int, sortType ProxiesSortType)", auto, none)                          \
    P(proxiesListStateProvider, "proxiesListState", function, state, "", "ProxiesListState", auto, none)     \
    P(proxiesTabControllerStateProvider, "proxiesTabControllerState", function, state, "",                   \
      "ProxiesTabControllerState", auto, none)                                                               \
    P(proxiesTabStateProvider, "proxiesTabState", function, state, "", "ProxiesTabState", auto, none)        \
    P(proxyDescProvider, "proxyDesc", function, state, "proxy: Proxy", "text", auto, none)                   \
    P(proxyNameProvider, "proxyName", function, state, "group name: text", "text?", auto, none)              \
    P(proxySelectionResolverProvider, "proxySelectionResolver", function, state, "",                         \
      "ProxySelectionResolver", auto, none)                                                                  \
    P(proxyStateProvider, "proxyState", function, state, "", "ProxyState", auto, none)                       \
    P(realSelectedProxyStateProvider, "realSelectedProxyState", function, state,                             \
      "proxy or group name: text", "SelectedProxyState", auto, none)                                         \
    P(realTestUrlProvider, "realTestUrl", function, state, "test URL: text?, optional, none by default",     \
      "text", auto, none)                                                                                    \
    P(selectedMapProvider, "selectedMap", function, state, "", "map text to text", auto, none)               \
    P(selectedProxyNameProvider, "selectedProxyName", function, state, "group name: text", "text?", auto,    \
      none)                                                                                                  \
    P(unfoldSetProvider, "unfoldSet", function, state, "", "set of text", auto, none)                        \
    P(currentProfileProvider, "currentProfile", function, state, "", "Profile?", auto, none)                 \
    P(profileProvider, "profile", function, state, "profile id: int?", "Profile?", auto, none)               \
    P(profilesStateProvider, "profilesState", function, state, "", "ProfilesState", auto, none)              \
    P(checkIpProvider, "checkIp", function, state, "", "record (checkIpNum int, isInit bool)", auto, none)   \
    P(getHotKeyActionProvider, "getHotKeyAction", function, state, "action: HotAction", "HotKeyAction",      \
      auto, none)                                                                                            \
    P(isStartProvider, "isStart", function, state, "", "bool", auto, none)                                   \
    P(setupStateProvider, "setupState", asyncFunction, state, "profile id: int?", "SetupState", auto, none)  \
    P(suspendProvider, "suspend", function, state, "", "bool", auto, none)                                   \
    P(trayStateProvider, "trayState", function, state, "", "TrayState", auto, none)                          \
    P(updateParamsProvider, "updateParams", function, state, "", "UpdateParams", auto, none)                 \
    P(varnelConfigProvider, "varnelConfig", asyncFunction, state, "profile id: int", "VarnelConfig", auto,   \
      none)                                                                                                  \
    P(customOverwriteDateProvider, "customOverwriteDate", function, state, "profile id: int",                \
      "CustomOverwriteDate", auto, none)                                                                     \
    P(customOverwriteProxiesIsValidProvider, "customOverwriteProxiesIsValid", function, state,               \
      "profile id: int, names: list of text", "bool", auto, none)                                            \
    P(customOverwriteProxyProviderIsValidProvider, "customOverwriteProxyProviderIsValid", function, state,   \
      "profile id: int, name: text?", "bool", auto, none)                                                    \
    P(customOverwriteTargetIsValidProvider, "customOverwriteTargetIsValid", function, state,                 \
      "profile id: int, target: text?", "bool", auto, none)                                                  \
    P(customOverwriteUseIsValidProvider, "customOverwriteUseIsValid", function, state,                       \
      "profile id: int, names: list of text", "bool", auto, none)                                            \
    P(invalidProxyGroupIdsProvider, "invalidProxyGroupIds", function, state, "profile id: int",              \
      "set of int", auto, none)                                                                              \
    P(overwriteTypeProvider, "overwriteType", function, state, "profile id: int?", "OverwriteType", auto,    \
      none)                                                                                                  \
    P(proxyGroupProvider, "ProxyGroupProvider", notifier, state, "", "ProxyGroup", auto, none)               \
    P(ruleProvider, "RuleProvider", notifier, state, "", "Rule", auto, none)                                 \
    P(dynamicColorProvider, "DynamicColor", notifier, state, "",                                             \
      "record (accentColor colour, darkSeed colour?, lightSeed colour?)", kept, none)                        \
    P(genColorSchemeProvider, "genColorScheme", function, state,                                             \
      "brightness; color: colour?, none by default; ignoreConfig: bool, false by default", "colour scheme",  \
      auto, none)                                                                                            \
    P(navigationItemsStateProvider, "navigationItemsState", function, state, "", "NavigationItemsState",     \
      auto, none)                                                                                            \
    P(navigationStateProvider, "navigationState", function, state, "", "NavigationState", auto, none)        \
    P(overlayTopOffsetProvider, "overlayTopOffset", function, state, "", "double", auto, none)               \
    P(backupActionProvider, "BackupAction", actionNotifier, action, "", "none", kept, none)                  \
    P(commonActionProvider, "CommonAction", actionNotifier, action, "", "none", kept, none)                  \
    P(coreActionProvider, "CoreAction", actionNotifier, action, "", "none", kept, none)                      \
    P(geoResourceActionProvider, "GeoResourceAction", actionNotifier, action, "", "none", kept, none)        \
    P(profilesActionProvider, "ProfilesAction", actionNotifier, action, "", "none", kept, none)              \
    P(proxiesActionProvider, "ProxiesAction", actionNotifier, action, "", "none", kept, none)                \
    P(setupActionProvider, "SetupAction", actionNotifier, action, "", "none", kept, none)                    \
    P(storeActionProvider, "StoreAction", actionNotifier, action, "", "none", kept, none)                    \
    P(systemActionProvider, "SystemAction", actionNotifier, action, "", "none", kept, none)                  \
    P(themeActionProvider, "ThemeAction", actionNotifier, action, "", "none", kept, none)                    \
    P(updatingActionProvider, "UpdatingAction", actionNotifier, action, "", "none", kept, none)              \
    P(customRulesCountProvider, "customRulesCount", streamFunction, database, "profile id: int", "int",      \
      auto, none)                                                                                            \
    P(globalRulesProvider, "GlobalRules", streamNotifier, database, "", "list of Rule", auto, none)          \
    P(profileAddedRulesProvider, "ProfileAddedRules", streamNotifier, database, "profile id: int",           \
      "list of Rule", auto, none)                                                                            \
    P(profileCustomRulesProvider, "ProfileCustomRules", streamNotifier, database, "profile id: int",         \
      "list of Rule", auto, none)                                                                            \
    P(profileDisabledRuleIdsProvider, "ProfileDisabledRuleIds", streamNotifier, database, "profile id: int", \
      "list of int", auto, none)                                                                             \
    P(profilesProvider, "Profiles", notifier, database, "", "list of Profile", kept, none)                   \
    P(profilesStreamProvider, "profilesStream", streamFunction, database, "", "list of Profile", auto, none) \
    P(proxyGroupsCountProvider, "proxyGroupsCount", streamFunction, database, "profile id: int", "int",      \
      auto, none)                                                                                            \
    P(proxyGroupsProvider, "ProxyGroups", streamNotifier, database, "profile id: int", "list of ProxyGroup", \
      auto, none)                                                                                            \
    P(scriptProvider, "script", asyncFunction, database, "script id: int?", "Script?", auto, none)           \
    P(scriptsProvider, "Scripts", streamNotifier, database, "", "list of Script", auto, none)                \
    P(moskFirewallProvider, "MoskFirewall", notifier, zelk_firewall, "", "ZelkFirewallState", kept, none)    \
    P(whitelistCoordinatorProvider, "whitelistCoordinator", function, zelk_firewall, "",                     \
      "WhitelistCoordinator", kept, none)                                                                    \
    P(whitelistSummaryProvider, "whitelistSummary", function, zelk_firewall, "", "WhitelistSummary", auto,   \
      none)                                                                                                  \
    P(zelkFirewallClientProvider, "zelkFirewallClient", function, zelk_firewall, "", "ZelkFirewallClient",   \
      kept, none)                                                                                            \
    P(zelkFirewallProvider, "ZelkFirewall", notifier, zelk_firewall, "", "ZelkFirewallState", kept, none)    \
    P(nodeProfileActionProvider, "NodeProfileAction", actionNotifier, node_profile, "", "none", kept, none)  \
    P(nodeProfileNodesProvider, "nodeProfileNodes", asyncFunction, node_profile, "",                         \
      "list of map text to any value", auto, none)                                                           \
    P(nodeProfileProvider, "nodeProfile", function, node_profile, "", "Profile?", auto, none)                \
    P(ipQualityFailureCooldownProvider, "ipQualityFailureCooldown", function, ip_quality, "", "duration",    \
      kept, none)                                                                                            \
    P(ipQualityProvider, "ipQuality", asyncFunction, ip_quality, "IP address: text", "IpQuality", auto, none)
