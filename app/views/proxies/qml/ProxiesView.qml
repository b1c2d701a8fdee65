import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Proxies
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// The proxies page: the groups of the running configuration in the tab style (group tabs over a
// grid page per group, with the floating "Delay test" of the shown group and "Scroll to
// selected") or the list style (foldable group sections), by the style's `type`. The search
// filters the proxies; "More" opens the settings and, while providers exist, the providers.
CommonScaffold {
    id: view
    objectName: "proxiesView"
    title: AppLocalizations.proxies
    readonly property alias model: vm
    readonly property bool tabStyle: vm.styleType !== "list"
    property string pageLabel: "proxies"
    isLoading: vm.loading
    // Follows the model only when it flips: a new list of menu entries would close an open menu.
    property bool hasProviders: false
    Connections { target: vm; function onChanged() { if (view.hasProviders !== vm.hasProviders) view.hasProviders = vm.hasProviders } }
    Component.onCompleted: hasProviders = vm.hasProviders
    searchState: ({ onSearch: function(text) { vm.search(text) }, autoAddSearch: true })

    ProxiesModel {
        id: vm
        textHeights: ({ bodyMedium: AppTheme.textStyle("bodyMedium").lineHeight,
                        bodySmall: AppTheme.textStyle("bodySmall").lineHeight,
                        labelSmall: AppTheme.textStyle("labelSmall").lineHeight,
                        titleMedium: AppTheme.textStyle("titleMedium").lineHeight })
        onDelayTestFinished: function(group) { if (fab.group === group) fab.finish() }
    }

    function openExtend(component) {
        if (typeof zvApp !== "undefined" && zvApp.home) zvApp.home.showExtend(component, {});
        else component.createObject(view, { objectName: "extendFallback" });
    }
    Component {
        id: settingsScreen
        CommonScaffold {
            objectName: "proxiesSettingScreen"
            title: AppLocalizations.settings
            ProxiesSetting { anchors.fill: parent; model: vm }
        }
    }
    Component { id: providersScreen; ProvidersView { model: vm } }


    actions: [
        ViewIconButton {
            objectName: "scrollToSelected"
            visible: view.tabStyle
            iconName: "adjust"
            tooltip: AppLocalizations.scrollToSelected
            onClicked: if (body.item && body.item.scrollToGroupSelected) body.item.scrollToGroupSelected()
        },
        CommonPopupBox {
            objectName: "moreMenu"
            target: Component {
                ViewIconButton {
                    property var toggleMenu: null
                    objectName: "moreButton"
                    iconName: "more_vert"
                    tooltip: AppLocalizations.more
                    onClicked: toggleMenu()
                }
            }
            items: {
                var list = [{ label: AppLocalizations.settings, onPressed: function() { view.openExtend(settingsScreen) } }];
                if (view.hasProviders)
                    list.push({ label: AppLocalizations.providers, onPressed: function() { view.openExtend(providersScreen) } });
                return list;
            }
        }
    ]
    floatingActionButton: DelayTestButton {
        id: fab
        property string group: ""
        visible: view.tabStyle
        start: function() {
            var tab = body.item;
            var g = tab && tab.currentGroup ? tab.currentGroup : null;
            if (!g) { fab.finish(); return; }
            fab.group = g.name;
            // A test of that group running already (from elsewhere) is not waited for.
            if (!vm.delayTestGroup(g.name)) fab.finish();
        }
    }

    Loader {
        id: body
        anchors.fill: parent
        sourceComponent: view.tabStyle ? tabComponent : listComponent
    }
    Component { id: tabComponent; ProxiesTabView { model: vm; bottomInset: view.bodyBottomInset } }
    Component { id: listComponent; ProxiesListView { model: vm; bottomInset: view.bodyBottomInset } }
}
