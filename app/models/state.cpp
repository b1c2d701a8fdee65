#include "app/models/state.h"

#include "app/models/app.h"
#include "app/models/config.h"

namespace app::models {

ZV_RECORD_IMPL(CustomOverwriteDate)
ZV_RECORD_IMPL(CustomOverwriteSelectorState)
ZV_RECORD_IMPL(RuleTargetsSelectorState)
ZV_RECORD_IMPL(OverwriteIncludeSelectorState)
ZV_RECORD_IMPL(MigrationData)
ZV_RECORD_IMPL(SetupState)
ZV_RECORD_IMPL(MakeRealProfileState)
ZV_RECORD_IMPL(ComputeGroupsState)
ZV_RECORD_IMPL(SelectedProxyState)
ZV_RECORD_IMPL(NetworkDetectionState)
ZV_RECORD_IMPL(MessageAction)
ZV_RECORD_IMPL(CommonMessage)
ZV_RECORD_IMPL(AppBarSearchState)
ZV_RECORD_IMPL(GroupsState)
ZV_RECORD_IMPL(NavigationItemsState)
ZV_RECORD_IMPL(NavigationState)
ZV_RECORD_IMPL(ProfilesState)
ZV_RECORD_IMPL(ProxyState)
ZV_RECORD_IMPL(SystemProxySelectorState)
ZV_RECORD_IMPL(TrayState)
ZV_RECORD_IMPL(ProxiesListState)
ZV_RECORD_IMPL(ProxiesTabState)
ZV_RECORD_IMPL(ProxiesTabControllerState)
ZV_RECORD_IMPL(ThemeColorsSelectorState)
ZV_RECORD_IMPL(AppState)

std::size_t NavigationState::currentIndex() const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < navigationItems.size(); ++i)
        if (navigationItems[i].label == pageLabel) index = i;
    return index;
}

bool ThemeColorsSelectorState::isDefault() const {
    return primaryColor == kDefaultPrimaryColor && primaryColors == DefaultPrimaryColors() &&
           schemeVariant == SchemeVariant::content;
}

}  // namespace app::models
