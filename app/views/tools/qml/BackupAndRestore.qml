import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Tools
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs
import "qrc:/views/config"

// Backup and restore: the WebDAV account with its reachability, backups to and restores from the
// server or a file, and the restore strategy.
CommonScaffold {
    id: view
    objectName: "backupView"
    title: AppLocalizations.backupAndRestore
    isLoading: model.busy
    property BackupModel model: BackupModel {}
    property QtObject openDialog: null
    readonly property var dav: { model.revision; return model.dav }

    function showDavDialog() {
        var d = view.dav;
        openDialog = Dialogs.showCommonDialog(davDialog, T.Overlay.overlay, {
            model: view.model, editing: view.model.hasDav,
            uri: d.uri || "", user: d.user || "", password: d.password || ""
        }, function() { view.openDialog = null });
    }
    // Asks what to restore, then runs `restore(option)`.
    function askRestore(restore) {
        openDialog = Dialogs.showCommonDialog(optionsDialog, T.Overlay.overlay, {}, function(option) {
            view.openDialog = null;
            if (option !== undefined) restore(option);
        });
    }
    function chooseStrategy() {
        var list = view.model.strategies();
        var labels = {};
        var values = [];
        for (var i = 0; i < list.length; ++i) { labels[list[i].value] = list[i].label; values.push(list[i].value); }
        openDialog = Dialogs.showCommonDialog(strategyDialog, T.Overlay.overlay, {
            title: AppLocalizations.restoreStrategy, options: values, value: view.model.strategy,
            textBuilder: function(v) { return labels[v] }
        }, function(result) {
            view.openDialog = null;
            if (result !== undefined) view.model.setStrategy(result);
        });
    }
    function strategyLabel(s) { return s === "override" ? AppLocalizations.restoreStrategyOverride : AppLocalizations.restoreStrategyCompatible }

    Component { id: davDialog; WebDAVFormDialog {} }
    Component { id: optionsDialog; RestoreOptionsDialog {} }
    Component { id: strategyDialog; OptionsDialog {} }

    ConfigList {
        ConfigSection {
            title: AppLocalizations.remote
            ConfigRow {
                objectName: "bindItem"
                visible: !view.model.hasDav
                iconName: "account_circle"
                title: AppLocalizations.noInfo
                subtitle: AppLocalizations.pleaseBindWebDAV
                trailing: Component {
                    ToolsTonalButton { objectName: "bind"; text: AppLocalizations.bind; onClicked: view.showDavDialog() }
                }
            }
            Item {
                objectName: "accountItem"
                visible: view.model.hasDav
                width: parent.width
                height: visible ? 72 : 0
                AppIcon { id: accountIcon; icon: "account_circle"; size: 24; x: 16; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    anchors.left: accountIcon.right; anchors.leftMargin: 16
                    anchors.right: editButton.left; anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    TooltipText {
                        objectName: "accountUser"
                        width: parent.width
                        text: view.dav.user || ""
                        maximumLineCount: 1
                        color: AppTheme.colors.onSurface
                        font.pixelSize: 16
                    }
                    Row {
                        spacing: 6
                        Text { text: AppLocalizations.connectivity; color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 14 }
                        DavConnectionIndicator { objectName: "connection"; state: view.model.connection; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
                ToolsTonalButton {
                    id: editButton
                    objectName: "edit"
                    anchors.right: parent.right; anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: AppLocalizations.edit
                    onClicked: view.showDavDialog()
                }
            }
            ConfigRow {
                objectName: "fileItem"
                visible: view.model.hasDav
                kind: "input"; iconName: "description"
                title: AppLocalizations.file
                subtitle: view.dav.fileName || ""
                value: view.dav.fileName || ""
                resetValue: "backup.zip"
                maxLength: 255
                onChangedAction: function(r) { if (r !== undefined) view.model.setFileName(r) }
            }
            ConfigRow {
                objectName: "remoteBackupItem"
                visible: view.model.hasDav
                iconName: "cloud_upload"
                title: AppLocalizations.backup
                subtitle: AppLocalizations.remoteBackupDesc
                onTapAction: function() { view.model.backupToDav() }
            }
            ConfigRow {
                objectName: "remoteRestoreItem"
                visible: view.model.hasDav
                iconName: "cloud_download"
                title: AppLocalizations.restore
                subtitle: AppLocalizations.restoreFromWebDAVDesc
                onTapAction: function() { view.askRestore(function(o) { view.model.restoreFromDav(o) }) }
            }
        }
        ConfigSection {
            title: AppLocalizations.local
            ConfigRow {
                objectName: "localBackupItem"
                iconName: "upload"
                title: AppLocalizations.backup
                subtitle: AppLocalizations.localBackupDesc
                onTapAction: function() { view.model.backupToFile() }
            }
            ConfigRow {
                objectName: "localRestoreItem"
                iconName: "download"
                title: AppLocalizations.restore
                subtitle: AppLocalizations.restoreFromFileDesc
                onTapAction: function() { view.askRestore(function(o) { view.model.restoreFromFile(o) }) }
            }
        }
        ConfigSection {
            title: AppLocalizations.options
            ConfigRow {
                objectName: "strategyItem"
                iconName: "settings_backup_restore"
                title: AppLocalizations.restoreStrategy
                onTapAction: view.chooseStrategy
                trailing: Component {
                    ToolsTonalButton {
                        objectName: "strategy"; filled: true
                        text: view.strategyLabel(view.model.strategy)
                        onClicked: view.chooseStrategy()
                    }
                }
            }
        }
    }
}
