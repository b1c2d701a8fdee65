import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config
import ZelkVarnel.About
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/config"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The developer screen: developer mode off again, and test and maintenance actions.
ConfigPage {
    id: view
    objectName: "developerView"
    title: AppLocalizations.developerMode
    property StateSettings settings: StateSettings {}
    property DeveloperModel model: DeveloperModel {}
    property QtObject openDialog: null

    function confirmClear() {
        openDialog = Dialogs.showCommonDialog(confirmDialog, T.Overlay.overlay, {
            title: AppLocalizations.tip, message: AppLocalizations.confirmClearAllData,
            confirmText: AppLocalizations.confirm
        }, function(ok) {
            view.openDialog = null;
            if (ok === true) view.model.clearData();
        });
    }

    ConfigList {
        Item { width: parent.width; height: 8 }
        Rectangle {
            x: 16
            width: parent.width - 32
            height: modeRow.implicitHeight
            radius: 20
            color: AppTheme.glass.tile
            ConfigRow {
                id: modeRow
                objectName: "developerModeItem"
                width: parent.width
                kind: "toggle"
                title: AppLocalizations.developerMode
                value: { view.settings.revision; return view.settings.value("app.developerMode") === true }
                onChangedAction: function(on) { view.settings.setValue("app.developerMode", on) }
            }
        }
        Item { width: parent.width; height: 8 }
        ConfigSection {
            title: AppLocalizations.options
            ConfigRow {
                objectName: "messageTestItem"
                iconName: "info_outline_rounded"
                title: AppLocalizations.messageTest
                onTapAction: function() { view.model.messageTest() }
            }
            ConfigRow {
                objectName: "logsTestItem"
                iconName: "layers_rounded"
                title: AppLocalizations.logsTest
                onTapAction: function() { view.model.logsTest() }
            }
            ConfigRow {
                objectName: "clearDataItem"
                iconName: "delete_sweep_outlined"
                title: AppLocalizations.clearData
                onTapAction: view.confirmClear
            }
            ConfigRow {
                objectName: "pruneCacheItem"
                iconName: "storage_rounded"
                title: AppLocalizations.pruneCache
                onTapAction: function() { view.model.pruneCache() }
            }
        }
    }
    Component { id: confirmDialog; AboutConfirmDialog {} }
}
