import QtQuick
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/text_limits.js" as Limits

// The global user agent: Default, the two presets, or a custom text. Default and a preset close
// at once; the custom row closes on Submit. The result is {text, custom}.
CommonDialog {
    id: dialog
    objectName: "uaDialog"
    title: AppLocalizations.userAgent
    required property GeneralSettings settings
    property string groupValue: ""
    property string customText: ""
    readonly property string marker: settings.customUaMarker()
    readonly property bool customSelected: groupValue === marker
    readonly property alias customField: custom
    readonly property alias customRow: customRow

    function choose(v) {
        if (v === undefined) return;
        if (v === marker) {
            groupValue = marker;
            custom.input.forceActiveFocus();
            return;
        }
        dialog.pop({ text: v, custom: false });
    }
    function submit() {
        if (!customSelected) {
            dialog.pop({ text: groupValue, custom: false });
            return;
        }
        if (!custom.validate()) return;
        dialog.pop({ text: custom.text, custom: true });
    }

    actions: [
        DialogTextButton { objectName: "cancel"; text: AppLocalizations.cancel; onPressedAction: dialog.close },
        DialogTextButton { objectName: "submit"; text: AppLocalizations.submit; onPressedAction: dialog.submit }
    ]

    Column {
        width: dialog.bodyWidth
        Repeater {
            model: [""].concat(dialog.settings.uaPresets())
            ListItem {
                required property string modelData
                objectName: modelData === "" ? "uaDefault" : "uaPreset"
                width: dialog.bodyWidth
                kind: "radio"
                value: modelData
                radioGroupValue: dialog.groupValue
                title: modelData === "" ? AppLocalizations.defaultText : modelData
                onTapAction: function() { dialog.choose(modelData) }
                onRadioChanged: function() { dialog.choose(modelData) }
            }
        }
        Row {
            width: dialog.bodyWidth
            ListItem {
                id: customRow
                objectName: "uaCustom"
                width: 56
                kind: "radio"
                value: dialog.marker
                radioGroupValue: dialog.groupValue
                onTapAction: function() { dialog.choose(dialog.marker) }
                onRadioChanged: function() { dialog.choose(dialog.marker) }
            }
            CommonTextField {
                id: custom
                objectName: "uaCustomField"
                width: parent.width - customRow.width
                anchors.verticalCenter: parent.verticalCenter
                enabled: dialog.customSelected
                hintText: AppLocalizations.custom
                text: dialog.customText
                // 512 characters, held here: the field's own limit would show a counter.
                input.onTextChanged: {
                    if (Limits.codePointCount(input.text) > 512) input.text = Limits.limit(input.text, 512);
                }
                validator: function(t) { return dialog.customSelected ? dialog.settings.validateCustomUa(t) : "" }
                onSubmitted: dialog.submit()
            }
        }
    }
}
