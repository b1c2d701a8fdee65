import QtQuick
import ZelkVarnel.L10n

// The add and edit dialog of the list and map pages: an optional key field over a value field,
// each {label, value, validator}. Confirm ends with the value text, or [key, value] with a key
// field, both untrimmed; an empty field reads "<label> cannot be empty".
CommonDialog {
    id: dialog
    property var keyField: null
    property var valueField: ({ label: AppLocalizations.value, value: "" })
    property int keyMaxLength: -1
    property int valueMaxLength: -1
    property string valueTip: ""
    readonly property alias keyInput: keyInput
    readonly property alias valueInput: valueInput

    function check(field, emptyLabel, t) {
        var m = field && field.validator ? field.validator(t) : null;
        if (m) return m;
        return t.length === 0 ? AppLocalizations.emptyTip(emptyLabel) : null;
    }
    function submit() {
        var keyOk = keyField ? keyInput.validate() : true;
        var valueOk = valueInput.validate();
        if (!keyOk || !valueOk) return;
        pop(keyField ? [keyInput.text, valueInput.text] : valueInput.text);
    }

    actions: [
        DialogTextButton {
            objectName: "confirm"
            text: AppLocalizations.confirm
            onPressedAction: dialog.submit
        }
    ]

    CommonTextField {
        id: keyInput
        objectName: "keyInput"
        visible: dialog.keyField !== null
        width: dialog.bodyWidth
        text: dialog.keyField ? dialog.keyField.value : ""
        labelText: dialog.keyField ? dialog.keyField.label : ""
        maxLength: dialog.keyMaxLength
        maxLines: 3
        validator: function(t) { return dialog.check(dialog.keyField, AppLocalizations.key, t) }
        onSubmitted: valueInput.input.forceActiveFocus()
    }
    CommonTextField {
        id: valueInput
        objectName: "valueInput"
        width: dialog.bodyWidth
        text: dialog.valueField.value
        labelText: dialog.valueField.label
        tipText: dialog.valueTip
        maxLength: dialog.valueMaxLength
        maxLines: 3
        validator: function(t) { return dialog.check(dialog.valueField, AppLocalizations.value, t) }
        onSubmitted: dialog.submit()
    }
    onOpened: (keyField ? keyInput : valueInput).input.forceActiveFocus()
}
