import QtQuick
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets/sheets"

ConfigList {
    id: list
    required property NetworkSettings settings
    required property Item page
    function v(path) { settings.revision; return settings.value(path) }
    readonly property string interfaceMode: v("patch.interface-name-mode")

    ConfigSection {
        title: AppLocalizations.system
        ConfigRow {
            objectName: "systemProxyItem"
            kind: "toggle"; iconName: "settings_ethernet"
            title: AppLocalizations.systemProxy; subtitle: AppLocalizations.systemProxyDesc
            value: list.v("network.systemProxy")
            onChangedAction: function(on) { list.settings.setValue("network.systemProxy", on) }
        }
        ConfigRow {
            objectName: "bypassDomainItem"
            iconName: "domain"
            title: AppLocalizations.bypassDomain; subtitle: AppLocalizations.bypassDomainDesc
            onTapAction: function() {
                list.page.openPage(listPage, {
                    title: AppLocalizations.bypassDomain, items: list.v("network.bypassDomain"), maxLength: 512
                }, function(r) { if (r !== undefined) list.settings.setValue("network.bypassDomain", r) });
            }
        }
    }
    ConfigSection {
        title: AppLocalizations.options
        ConfigRow {
            objectName: "tunItem"
            kind: "toggle"; iconName: "vpn_lock"
            title: AppLocalizations.tun; subtitle: AppLocalizations.tunDesc
            value: list.v("patch.tun.enable")
            onChangedAction: function(on) { list.settings.setValue("patch.tun.enable", on) }
        }
        ConfigRow {
            objectName: "tunStackItem"
            kind: "options"; iconName: "layers"
            title: AppLocalizations.stackMode
            value: list.v("patch.tun.stack")
            subtitle: value
            options: ["gvisor", "system", "mixed"]
            onChangedAction: function(r) { if (r !== undefined) list.settings.setValue("patch.tun.stack", r) }
        }
        ConfigRow {
            objectName: "interfaceNameModeItem"
            kind: "options"; iconName: "lan"
            title: AppLocalizations.interfaceNameMode
            value: list.interfaceMode
            subtitle: textBuilder(value)
            options: ["clear", "follow", "custom"]
            textBuilder: function(m) {
                return m === "follow" ? AppLocalizations.interfaceNameModeFollow
                     : m === "custom" ? AppLocalizations.interfaceNameModeCustom : AppLocalizations.interfaceNameModeClear
            }
            onChangedAction: function(r) { if (r !== undefined) list.settings.setValue("patch.interface-name-mode", r) }
        }
        Loader {
            width: parent.width
            active: list.interfaceMode === "custom"
            sourceComponent: ConfigRow {
                objectName: "interfaceNameItem"
                kind: "input"; iconName: "settings_input_component"
                title: AppLocalizations.interfaceName
                value: list.v("patch.interface-name")
                subtitle: value
                maxLength: 64
                validator: function(t) { return list.settings.validateInterfaceName(t) }
                onChangedAction: function(r) { if (r !== undefined) list.settings.setInterfaceName(r) }
            }
        }
    }
    Component { id: listPage; ListInputPage {} }
}
