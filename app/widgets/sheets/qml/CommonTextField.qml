import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "text_limits.js" as Limits

// The outlined text field of the forms: a label, a hint while empty, a suffix, the error line
// (or a tip line) under it, and a character counter when `maxLength` is given. `validator` maps
// the text to a message or nothing; the error shows once the user has edited the text, or after
// `validate()`.
Column {
    id: root
    property string labelText: ""
    property string hintText: ""
    property string suffixText: ""
    property string tipText: ""
    property int maxLength: -1
    property var validator: null
    property int maxLines: 1
    property alias text: input.text
    property alias input: input
    property bool touched: false
    readonly property string errorText: touched ? messageFor(input.text) : ""
    signal submitted()
    spacing: 4

    function messageFor(t) {
        var m = validator ? validator(t) : null;
        return m ? String(m) : "";
    }
    // Shows the errors and answers whether the field is valid.
    function validate() {
        touched = true;
        return messageFor(input.text) === "";
    }

    Item {
        id: box
        width: root.width
        // The floating label sits on the outline's top edge with its upper half inside the field,
        // so a parent that clips (a dialog's body) does not cut it.
        readonly property real labelInset: root.labelText.length > 0 ? Math.ceil(label.implicitHeight / 2) : 0
        implicitHeight: Math.max(56, input.implicitHeight + 16) + labelInset
        InputBorder {
            objectName: "fieldOutline"
            anchors.fill: parent
            anchors.topMargin: box.labelInset
            radius: 4
            borderWidth: input.activeFocus ? 2 : 1
            color: root.errorText.length > 0 ? AppTheme.colors.error
                 : input.activeFocus ? AppTheme.colors.primary : AppTheme.colors.outline
            gapStart: root.labelText.length > 0 ? 12 : -1
            gapExtent: label.implicitWidth
            gapPercentage: 1
        }
        Text {
            id: label
            objectName: "fieldLabel"
            x: 16
            y: box.labelInset - height / 2
            text: root.labelText
            font.pixelSize: 12
            color: root.errorText.length > 0 ? AppTheme.colors.error : AppTheme.colors.onSurfaceVariant
        }
        T.TextArea {
            id: input
            objectName: "field"
            x: 16
            width: parent.width - 32 - suffix.implicitWidth
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: box.labelInset / 2
            wrapMode: root.maxLines > 1 ? TextEdit.Wrap : TextEdit.NoWrap
            color: AppTheme.colors.onSurface
            selectionColor: AppTheme.withAlpha(AppTheme.colors.primary, 0.4)
            font.pixelSize: 16
            padding: 0
            // Limits count characters (code points), so a pair is never cut in half. A full field
            // refuses what is typed into it; a longer text arriving otherwise is cut to the limit.
            property string accepted: ""
            onTextChanged: {
                if (root.maxLength >= 0 && length > root.maxLength
                        && Limits.codePointCount(text) > root.maxLength) {
                    var keep = cursorPosition;
                    var full = Limits.codePointCount(accepted) === root.maxLength;
                    text = full ? accepted : Limits.limit(text, root.maxLength);
                    cursorPosition = Math.min(Math.max(0, keep - 1), length);
                    return;
                }
                accepted = text;
                if (activeFocus) root.touched = true;
            }
            Keys.onReturnPressed: function(event) {
                if ((event.modifiers & Qt.ShiftModifier) && root.maxLines > 1) event.accepted = false;
                else root.submitted();
            }
            Keys.onEnterPressed: root.submitted()
            Text {
                visible: input.length === 0 && !input.preeditText
                text: root.hintText
                font: input.font
                color: AppTheme.colors.onSurfaceVariant
            }
        }
        Text {
            id: suffix
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: box.labelInset / 2
            text: root.suffixText
            color: AppTheme.colors.onSurfaceVariant
        }
    }
    Item {
        width: root.width
        visible: helper.text.length > 0 || counter.visible
        implicitHeight: Math.max(helper.implicitHeight, counter.implicitHeight)
        Text {
            id: helper
            objectName: "helper"
            x: 16
            width: parent.width - 32 - counter.implicitWidth
            wrapMode: Text.Wrap
            text: root.errorText.length > 0 ? root.errorText : root.tipText
            font.pixelSize: 12
            color: root.errorText.length > 0 ? AppTheme.colors.error : AppTheme.colors.onSurfaceVariant
        }
        Text {
            id: counter
            visible: root.maxLength >= 0
            anchors.right: parent.right
            anchors.rightMargin: 16
            text: Limits.codePointCount(input.text) + "/" + root.maxLength
            font.pixelSize: 12
            color: AppTheme.colors.onSurfaceVariant
        }
    }
}
