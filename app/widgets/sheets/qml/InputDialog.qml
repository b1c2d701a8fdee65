import QtQuick
import ZelkVarnel.L10n

// One text field with Submit and either Cancel or Reset (chosen when opened: Reset only when a
// reset value is given and differs from the text). Submit ends with the text untrimmed, Reset with
// `resetValue`.
CommonDialog {
    id: dialog
    property string value: ""
    property string labelText: ""
    property string hintText: ""
    property string suffixText: ""
    property var resetValue: undefined
    property var validator: null
    property int maxLength: -1
    property bool multiline: false
    readonly property bool offersReset: resetValue !== undefined && resetValue !== null && value !== resetValue
    readonly property alias field: field

    function submit() {
        if (!field.validate()) return;
        pop(field.text);
    }

    actions: [
        DialogTextButton {
            objectName: dialog.offersReset ? "reset" : "cancel"
            text: dialog.offersReset ? AppLocalizations.reset : AppLocalizations.cancel
            onPressedAction: function() {
                if (dialog.offersReset) dialog.pop(dialog.resetValue);
                else dialog.close();
            }
        },
        DialogTextButton {
            objectName: "submit"
            text: AppLocalizations.submit
            onPressedAction: dialog.submit
        }
    ]

    CommonTextField {
        id: field
        width: dialog.bodyWidth
        text: dialog.value
        labelText: dialog.labelText
        hintText: dialog.hintText
        suffixText: dialog.suffixText
        maxLength: dialog.maxLength
        maxLines: dialog.multiline ? 5 : 1
        validator: dialog.validator
        onSubmitted: if (!dialog.multiline) dialog.submit()
    }
    onOpened: field.input.forceActiveFocus()
}
