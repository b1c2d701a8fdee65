import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The add-or-edit rule dialog of the added-rules lists over a `RuleForm` (made by the list's
// model). Confirm ends with the form once its checks pass; the caller stores the rule.
CommonDialog {
    id: dialog
    objectName: "addOrEditRuleDialog"
    property var form: null
    title: form && form.editing ? AppLocalizations.editRule : AppLocalizations.addRule

    function submit() {
        contentField.touched = true;
        targetField.touched = true;
        if (form.submit()) pop(form);
    }
    function pickType() {
        Dialogs.showCommonDialog(typeOptions, dialog.parent, { options: form.actions, value: form.action },
                                 function(v) { if (v !== undefined && v !== null) form.action = v });
    }
    function pickTarget() {
        var values = form.targets.map(function(t) { return t.value });
        Dialogs.showCommonDialog(targetOptions, dialog.parent, { options: values, value: form.target },
                                 function(v) { if (v !== undefined && v !== null) form.selectTarget(v) });
    }

    Component {
        id: typeOptions
        OptionsDialog { objectName: "ruleTypeOptions"; title: AppLocalizations.ruleName }
    }
    Component {
        id: targetOptions
        OptionsDialog {
            objectName: "ruleTargetOptions"
            title: AppLocalizations.ruleTarget
            textBuilder: function(v) {
                var t = dialog.form.targets.filter(function(e) { return e.value === v });
                return t.length ? t[0].label : String(v);
            }
        }
    }

    actions: [
        DialogTextButton {
            objectName: "confirm"
            text: AppLocalizations.confirm
            onPressedAction: dialog.submit
        }
    ]

    TextPill {
        objectName: "typeButton"
        text: dialog.form ? dialog.form.action : ""
        onClicked: dialog.pickType()
    }
    CommonTextField {
        id: contentField
        objectName: "contentField"
        width: dialog.bodyWidth
        labelText: AppLocalizations.content
        maxLength: 1024
        text: dialog.form ? dialog.form.content : ""
        validator: function(t) { return dialog.form ? dialog.form.contentError : "" }
        onTextChanged: if (dialog.form) dialog.form.content = text
        onSubmitted: dialog.submit()
    }
    // The target is chosen from its entries; the shown text is only checked for being empty.
    Item {
        id: targetField
        objectName: "targetField"
        property bool touched: false
        readonly property string errorText: touched && dialog.form ? dialog.form.targetError : ""
        readonly property string text: dialog.form ? dialog.form.targetText : ""
        width: dialog.bodyWidth
        implicitHeight: targetBox.height + (targetError.visible ? targetError.implicitHeight + 4 : 0)
        Rectangle {
            id: targetBox
            width: parent.width
            height: 56
            radius: 4
            color: "transparent"
            border.width: 1
            border.color: targetField.errorText.length > 0 ? AppTheme.colors.error : AppTheme.colors.outline
            Rectangle {
                x: 12
                y: -height / 2
                width: targetLabel.implicitWidth + 8
                height: targetLabel.implicitHeight
                color: dialog.backgroundColor
                Text {
                    id: targetLabel
                    x: 4
                    text: AppLocalizations.ruleTarget
                    font.pixelSize: 12
                    color: targetField.errorText.length > 0 ? AppTheme.colors.error : AppTheme.colors.onSurfaceVariant
                }
            }
            Text {
                objectName: "targetText"
                x: 16
                width: parent.width - 56
                anchors.verticalCenter: parent.verticalCenter
                text: targetField.text
                elide: Text.ElideRight
                font.pixelSize: 16
                color: AppTheme.colors.onSurface
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "\u25BE"
                color: AppTheme.colors.onSurfaceVariant
            }
            MouseArea { anchors.fill: parent; onClicked: dialog.pickTarget() }
        }
        Text {
            id: targetError
            objectName: "targetError"
            visible: targetField.errorText.length > 0
            anchors.top: targetBox.bottom
            anchors.topMargin: 4
            x: 16
            text: targetField.errorText
            font.pixelSize: 12
            color: AppTheme.colors.error
        }
    }
    Flow {
        objectName: "ruleFlags"
        visible: dialog.form !== null && dialog.form.hasParams
        width: dialog.bodyWidth
        spacing: 8
        TextPill {
            objectName: "srcChip"
            text: AppLocalizations.sourceIp
            filled: dialog.form !== null && dialog.form.src
            onClicked: dialog.form.src = !dialog.form.src
        }
        TextPill {
            objectName: "noResolveChip"
            text: AppLocalizations.noResolve
            filled: dialog.form !== null && dialog.form.noResolve
            onClicked: dialog.form.noResolve = !dialog.form.noResolve
        }
    }
}
