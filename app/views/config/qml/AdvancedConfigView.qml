import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The entry to the less common settings. Network, on demand and DNS open over it; added rules
// and scripts belong to other screens, which the shell hands in as components (a row without
// one is left out).
ConfigPage {
    id: view
    objectName: "advancedConfigView"
    title: AppLocalizations.advancedConfig
    property Component addedRulesPage: null
    property Component scriptsPage: null
    property DnsSettings dnsSettings: DnsSettings {}
    property QtObject confirm: null

    function openDns() {
        var page = openPage(dnsPage, {}, null);
        return page;
    }
    function resetDns() {
        confirm = Dialogs.showCommonDialog(messageDialog, T.Overlay.overlay, {
            title: AppLocalizations.reset, message: AppLocalizations.resetTip
        }, function(ok) {
            view.confirm = null;
            if (ok === true) view.dnsSettings.reset();
        });
    }

    ConfigList {
        ConfigSection {
            ConfigRow {
                objectName: "networkItem"
                iconName: "vpn_key"
                title: AppLocalizations.network; subtitle: AppLocalizations.networkDesc
                onTapAction: function() { view.openPage(networkPage, {}, null) }
            }
            ConfigRow {
                objectName: "onDemandItem"
                iconName: "insights"
                title: AppLocalizations.onDemand; subtitle: AppLocalizations.onDemandDesc
                onTapAction: function() { view.openPage(onDemandPage, {}, null) }
            }
            ConfigRow {
                objectName: "dnsItem"
                iconName: "dns"
                title: "DNS"; subtitle: AppLocalizations.dnsDesc
                onTapAction: view.openDns
            }
            ConfigRow {
                objectName: "addedRulesItem"
                visible: view.addedRulesPage !== null
                iconName: "library_books"
                title: AppLocalizations.addedRules; subtitle: AppLocalizations.controlGlobalAddedRules
                onTapAction: function() { view.openPage(view.addedRulesPage, {}, null) }
            }
            ConfigRow {
                objectName: "scriptItem"
                visible: view.scriptsPage !== null
                iconName: "rocket"
                title: AppLocalizations.script; subtitle: AppLocalizations.overrideScript
                onTapAction: function() { view.openPage(view.scriptsPage, {}, null) }
            }
        }
    }

    Component { id: networkPage; NetworkView {} }
    Component { id: onDemandPage; OnDemandView {} }
    Component {
        id: dnsPage
        ConfigPage {
            objectName: "dnsView"
            title: "DNS"
            actions: [IconAction { objectName: "dnsReset"; iconName: "refresh"; tooltip: AppLocalizations.reset; onClicked: view.resetDns() }]
            DnsListView { settings: view.dnsSettings }
        }
    }
    Component { id: messageDialog; MessageDialog {} }
}
