import QtQuick
import ZelkVarnel.L10n
import "qrc:/widgets/sheets"

// What to restore: the profiles only or all data; dismissed, nothing.
CommonDialog {
    id: dialog
    objectName: "restoreOptionsDialog"
    title: AppLocalizations.restore
    Column {
        width: dialog.bodyWidth
        ListItem {
            objectName: "onlyProfiles"
            width: parent.width
            title: AppLocalizations.restoreOnlyConfig
            onTapAction: function() { dialog.pop("onlyProfiles") }
        }
        ListItem {
            objectName: "all"
            width: parent.width
            title: AppLocalizations.restoreAllData
            onTapAction: function() { dialog.pop("all") }
        }
    }
}
