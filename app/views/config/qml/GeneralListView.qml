import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

ConfigList {
    id: list
    objectName: "generalList"
    required property GeneralSettings settings
    required property Item page
    property QtObject openDialog: null

    function v(path) { settings.revision; return settings.value(path) }
    readonly property bool authenticationOn: v("network.authentication.enable") === true
    function showPortDialog() {
        openDialog = Dialogs.showCommonDialog(portDialog, T.Overlay.overlay, {}, function() { list.openDialog = null });
    }
    function showUaDialog() {
        var opening = settings.uaOpening();
        openDialog = Dialogs.showCommonDialog(uaDialog, T.Overlay.overlay, {
            groupValue: opening.groupValue, customText: opening.customText
        }, function(result) {
            list.openDialog = null;
            if (result !== undefined) list.settings.chooseUa(result.text, result.custom);
        });
    }
    function toggle(path) { return function(on) { list.settings.setValue(path, on) } }

    ConfigSection {
        title: AppLocalizations.inbound
        ConfigRow {
            objectName: "portItem"
            iconName: "adjust"
            title: AppLocalizations.port
            subtitle: list.v("patch.mixed-port")
            onTapAction: list.showPortDialog
        }
        ConfigRow {
            objectName: "allowLanItem"
            kind: "toggle"; iconName: "hub"
            title: AppLocalizations.allowLan; subtitle: AppLocalizations.allowLanDesc
            value: list.v("patch.allow-lan")
            onChangedAction: list.toggle("patch.allow-lan")
        }
        ConfigRow {
            objectName: "externalControllerItem"
            kind: "toggle"; iconName: "api"
            title: AppLocalizations.externalController; subtitle: AppLocalizations.externalControllerDesc
            value: list.v("patch.external-controller") !== ""
            onChangedAction: function(on) { list.settings.setExternalController(on) }
        }
        ConfigRow {
            objectName: "authenticationItem"
            kind: "toggle"; iconName: "key"
            title: AppLocalizations.authentication; subtitle: AppLocalizations.authenticationDesc
            value: list.authenticationOn
            onChangedAction: function(on) { list.settings.setAuthentication(on) }
        }
    }
    ConfigSection {
        visible: list.authenticationOn
        title: AppLocalizations.authentication
        ConfigRow {
            objectName: "accountItem"
            kind: "input"; iconName: "person"
            title: AppLocalizations.account
            value: list.v("network.authentication.username")
            subtitle: value
            maxLength: 128
            validator: function(t) { return list.settings.validateAccount(t) }
            onChangedAction: function(r) { if (r !== undefined) list.settings.setAccount(r) }
        }
        ConfigRow {
            objectName: "passwordItem"
            kind: "input"; iconName: "password"
            title: AppLocalizations.password
            value: list.v("network.authentication.password")
            subtitle: "\u2022".repeat(String(value).length)
            maxLength: 512
            validator: function(t) { return list.settings.validatePassword(t) }
            onChangedAction: function(r) { if (r !== undefined) list.settings.setPassword(r) }
        }
    }
    ConfigSection {
        title: AppLocalizations.other
        ConfigRow {
            objectName: "logLevelItem"
            kind: "options"; iconName: "info"
            title: AppLocalizations.logLevel
            value: list.v("patch.log-level")
            subtitle: value
            options: ["debug", "info", "warning", "error", "silent"]
            onChangedAction: function(r) { if (r !== undefined) list.settings.setValue("patch.log-level", r) }
        }
        ConfigRow {
            objectName: "uaItem"
            iconName: "computer"
            title: AppLocalizations.userAgent
            readonly property var ua: list.v("patch.global-ua")
            subtitle: ua === undefined || ua === null || ua === "" ? AppLocalizations.defaultText : ua
            onTapAction: list.showUaDialog
        }
        ConfigRow {
            objectName: "testUrlItem"
            kind: "input"; iconName: "timeline"
            title: AppLocalizations.testUrl
            value: list.v("app.testUrl")
            subtitle: value
            maxLength: 2048
            resetValue: list.settings.defaultTestUrl()
            validator: function(t) { return list.settings.validateTestUrl(t) }
            onChangedAction: function(r) { if (r !== undefined) list.settings.setValue("app.testUrl", r) }
        }
        ConfigRow {
            objectName: "keepAliveItem"
            kind: "input"; iconName: "timer"
            title: AppLocalizations.keepAliveIntervalDesc
            value: list.v("patch.keep-alive-interval")
            subtitle: AppLocalizations.secondsCount(Number(value))
            maxLength: 10
            suffixText: AppLocalizations.seconds
            resetValue: "30"
            validator: function(t) { return list.settings.validateKeepAlive(t) }
            onChangedAction: function(r) { if (r !== undefined) list.settings.setKeepAlive(r) }
        }
        ConfigRow {
            objectName: "hostsItem"
            iconName: "view_list"
            title: "Hosts"; subtitle: AppLocalizations.hostsDesc
            onTapAction: function() {
                list.page.openPage(hostsPage, { title: "Hosts", map: list.settings.pairs("patch.hosts") },
                                   function(r) { if (r !== undefined) list.settings.setValue("patch.hosts", r) });
            }
        }
        ConfigRow {
            objectName: "appendSystemDnsItem"
            kind: "toggle"; iconName: "dns"
            title: AppLocalizations.appendSystemDns; subtitle: AppLocalizations.appendSystemDnsTip
            value: list.v("network.appendSystemDns")
            onChangedAction: list.toggle("network.appendSystemDns")
        }
        ConfigRow {
            objectName: "ipv6Item"
            kind: "toggle"; iconName: "waves"
            title: "IPv6"; subtitle: AppLocalizations.ipv6Desc
            value: list.v("patch.ipv6")
            onChangedAction: list.toggle("patch.ipv6")
        }
        ConfigRow {
            objectName: "unifiedDelayItem"
            kind: "toggle"; iconName: "compress"
            title: AppLocalizations.unifiedDelay; subtitle: AppLocalizations.unifiedDelayDesc
            value: list.v("patch.unified-delay")
            onChangedAction: list.toggle("patch.unified-delay")
        }
        ConfigRow {
            objectName: "tcpConcurrentItem"
            kind: "toggle"; iconName: "double_arrow"
            title: AppLocalizations.tcpConcurrent; subtitle: AppLocalizations.tcpConcurrentDesc
            value: list.v("patch.tcp-concurrent")
            onChangedAction: list.toggle("patch.tcp-concurrent")
        }
        ConfigRow {
            objectName: "findProcessItem"
            kind: "toggle"; iconName: "polymer"
            title: AppLocalizations.findProcessMode; subtitle: AppLocalizations.findProcessModeDesc
            value: list.v("patch.find-process-mode") === "always"
            onChangedAction: function(on) { list.settings.setFindProcess(on) }
        }
        ConfigRow {
            objectName: "geodataLoaderItem"
            kind: "toggle"; iconName: "memory"
            title: AppLocalizations.geodataLoader; subtitle: AppLocalizations.geodataLoaderDesc
            value: list.v("patch.geodata-loader") === "memconservative"
            onChangedAction: function(on) { list.settings.setGeoLowMemory(on) }
        }
    }

    Component { id: portDialog; PortDialog {} }
    Component { id: uaDialog; UaDialog { settings: list.settings } }
    Component { id: hostsPage; MapInputPage {} }
}
