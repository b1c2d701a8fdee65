import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n

// `showMessage`: a message with Cancel and Confirm; ends with true on Confirm.
CommonDialog {
    id: dialog
    property string message: ""
    actions: [
        DialogTextButton {
            objectName: "cancel"
            text: AppLocalizations.cancel
            onPressedAction: dialog.close
        },
        DialogTextButton {
            objectName: "confirm"
            text: AppLocalizations.confirm
            onPressedAction: function() { dialog.pop(true) }
        }
    ]
    Text {
        width: dialog.bodyWidth
        // Messages carry outside text (a link's URL): shown as it is, never as markup.
        textFormat: Text.PlainText
        text: dialog.message
        wrapMode: Text.Wrap
        color: AppTheme.colors.onSurfaceVariant
        font.pixelSize: 14
    }
}
