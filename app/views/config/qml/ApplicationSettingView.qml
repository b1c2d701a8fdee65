import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config

// The application screen: ten switches of the app's own behaviour, each writing its one field of
// the app settings at once. What follows from a field (the log-on entry 600 ms later, the log
// stream, the close behaviour) is the state's and the managers'.
ConfigPage {
    id: view
    objectName: "applicationSettingView"
    title: AppLocalizations.application
    property StateSettings settings: StateSettings {}
    function v(field) { settings.revision; return settings.value("app." + field) === true }

    readonly property var rows: [
        { field: "minimizeOnExit", icon: "back_hand", title: AppLocalizations.minimizeOnExit, subtitle: AppLocalizations.minimizeOnExitDesc },
        { field: "autoLaunch", icon: "rocket_launch", title: AppLocalizations.autoLaunch, subtitle: AppLocalizations.autoLaunchDesc },
        { field: "silentLaunch", icon: "expand_circle_down", title: AppLocalizations.silentLaunch, subtitle: AppLocalizations.silentLaunchDesc },
        { field: "autoRun", icon: "not_started", title: AppLocalizations.autoRun, subtitle: AppLocalizations.autoRunDesc },
        { field: "isAnimateToPage", icon: "animation", title: AppLocalizations.tabAnimation, subtitle: AppLocalizations.tabAnimationDesc },
        { field: "openLogs", icon: "bug_report", title: AppLocalizations.logcat, subtitle: AppLocalizations.logcatDesc },
        { field: "closeConnections", icon: "link_off", title: AppLocalizations.autoCloseConnections, subtitle: AppLocalizations.autoCloseConnectionsDesc },
        { field: "onlyStatisticsProxy", icon: "data_usage", title: AppLocalizations.onlyStatisticsProxy, subtitle: AppLocalizations.onlyStatisticsProxyDesc },
        { field: "autoCheckUpdate", icon: "system_update", title: AppLocalizations.autoCheckUpdate, subtitle: AppLocalizations.autoCheckUpdateDesc },
        { field: "checkCertificate", icon: "verified_user_rounded", title: AppLocalizations.checkCertificate, subtitle: AppLocalizations.checkCertificateDesc }
    ]

    ConfigList {
        Repeater {
            model: view.rows
            Column {
                required property var modelData
                required property int index
                width: parent ? parent.width : 0
                Rectangle {
                    visible: index > 0
                    x: 16
                    width: parent.width - 32
                    height: 1
                    color: AppTheme.colors.outlineVariant
                }
                ConfigRow {
                    objectName: modelData.field + "Item"
                    kind: "toggle"; iconName: modelData.icon
                    title: modelData.title; subtitle: modelData.subtitle
                    value: view.v(modelData.field)
                    onChangedAction: function(on) { view.settings.setValue("app." + modelData.field, on) }
                }
            }
        }
    }
}
