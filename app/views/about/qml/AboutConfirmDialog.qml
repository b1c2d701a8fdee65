import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/sheets"

// A message with Cancel and a confirm button of the caller's wording ("Go", "Download"); ends
// with true on confirm. Without `confirmText` only a Confirm button stands.
CommonDialog {
    id: dialog
    property string message: ""
    property string confirmText: ""
    property bool monospace: false
    actions: [
        DialogTextButton {
            objectName: "cancel"
            visible: dialog.confirmText.length > 0
            text: AppLocalizations.cancel
            onPressedAction: dialog.close
        },
        DialogTextButton {
            objectName: "confirm"
            text: dialog.confirmText.length > 0 ? dialog.confirmText : AppLocalizations.confirm
            onPressedAction: function() { dialog.pop(true) }
        }
    ]
    Text {
        objectName: "dialogMessage"
        width: dialog.bodyWidth
        text: dialog.message
        wrapMode: Text.WrapAnywhere
        color: AppTheme.colors.onSurfaceVariant
        font.pixelSize: 14
        font.family: dialog.monospace ? "monospace" : Qt.application.font.family
    }
}
