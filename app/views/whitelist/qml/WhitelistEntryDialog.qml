import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"

// One Zelk token or Mosk link entered and checked. A new entry chooses its kind; a stored one
// keeps it. Ends with {kind, token, name} (trimmed by the page's write), or nothing.
CommonDialog {
    id: dialog
    required property var model
    property string kind: "zelk"
    property string editedKind: "zelk"
    property int editedIndex: -1
    property string token: ""
    property string name: ""
    readonly property bool isEdit: editedIndex >= 0
    title: isEdit ? AppLocalizations.zelkEditToken : AppLocalizations.zelkAddToken

    function submit() {
        if (!tokenField.validate()) return;
        pop({ kind: dialog.kind, token: tokenField.text.trim(), name: nameField.text.trim() });
    }

    actions: [
        DialogTextButton { objectName: "cancel"; text: AppLocalizations.cancel; onPressedAction: dialog.close },
        DialogTextButton { objectName: "submit"; text: AppLocalizations.submit; onPressedAction: dialog.submit }
    ]

    Column {
        width: dialog.bodyWidth
        spacing: 12
        GlassSegmented {
            objectName: "kindSelector"
            visible: !dialog.isEdit
            width: parent.width
            items: ["zelk", "mosk"]
            value: dialog.kind
            labelOf: function(k) { return dialog.model.kindLabel(k) }
            onChanged: function(k) {
                dialog.kind = k;
                if (tokenField.touched) tokenField.validate();
            }
        }
        Row {
            visible: dialog.isEdit
            spacing: 8
            Text {
                text: AppLocalizations.whitelistEntryType
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 13
                anchors.verticalCenter: parent.verticalCenter
            }
            WhitelistPill { text: dialog.model.kindLabel(dialog.kind) }
        }
        CommonTextField {
            id: tokenField
            objectName: "tokenField"
            width: parent.width
            text: dialog.token
            labelText: dialog.model.kindLabel(dialog.kind)
            hintText: dialog.model.tokenHint(dialog.kind)
            maxLength: dialog.model.tokenLimit(dialog.kind)
            validator: function(t) {
                return dialog.model.validateToken(t, dialog.kind, dialog.editedKind, dialog.editedIndex);
            }
            onSubmitted: dialog.submit()
        }
        CommonTextField {
            id: nameField
            objectName: "nameField"
            width: parent.width
            text: dialog.name
            labelText: AppLocalizations.zelkTokenName
            maxLength: 64
            onSubmitted: dialog.submit()
        }
    }
    onOpened: if (!isEdit) tokenField.input.forceActiveFocus()
}
