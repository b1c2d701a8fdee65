import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/sheets"

// A message that only informs: titled "Tip", closed by its one Confirm button.
CommonDialog {
    id: dialog
    property string message: ""
    title: AppLocalizations.tip
    actions: [
        DialogTextButton {
            objectName: "confirm"
            text: AppLocalizations.confirm
            onPressedAction: function() { dialog.pop(true) }
        }
    ]
    Text {
        objectName: "message"
        width: dialog.bodyWidth
        text: dialog.message
        wrapMode: Text.Wrap
        color: AppTheme.colors.onSurfaceVariant
        font.pixelSize: 14
    }
}
