import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "dialogs.js" as Dialogs

// The settings row: leading, title, subtitle, trailing, and one action (`kind`) deciding a tap:
// "default" runs `onTapAction`; "input" edits `value` in an InputDialog and reports the result
// (undefined when cancelled) to `onChangedAction`; "toggle" shows a switch for `value` and reports
// the opposite on a tap beside it; "radio" leads with a radio for `value` against the enclosing
// `radioGroupValue` and runs `onTapAction`; "options" picks from `options` in an OptionsDialog.
// The row never changes its own value: the caller rebuilds it.
T.ItemDelegate {
    id: row
    property string kind: "default"
    property string title: ""
    property string subtitle: ""
    property Component leading: null
    property Component trailing: null
    property var onTapAction: null
    property var onChangedAction: null
    property var value
    // input
    property string dialogTitle: ""
    property string suffixText: ""
    property var resetValue: undefined
    property var validator: null
    property int maxLength: -1
    // options
    property var options: []
    property var textBuilder: function(v) { return String(v) }
    // radio
    property var radioGroupValue
    property var onRadioChanged: null
    property real minVerticalPadding: 12
    property QtObject openDialog: null

    leftPadding: kind === "radio" ? 12 : 16
    rightPadding: kind === "toggle" ? 8 : 16
    topPadding: minVerticalPadding
    bottomPadding: minVerticalPadding
    spacing: kind === "radio" ? 8 : 16
    implicitWidth: 320
    implicitHeight: Math.max(56, contentItem.implicitHeight + topPadding + bottomPadding)

    onClicked: {
        if (kind === "toggle") {
            if (onChangedAction) onChangedAction(!value);
        } else if (kind === "input") {
            openDialog = Dialogs.showCommonDialog(inputDialog, T.Overlay.overlay, {
                title: dialogTitle, value: value === undefined ? "" : String(value), suffixText: suffixText,
                resetValue: resetValue, validator: validator, maxLength: maxLength
            }, function(result) {
                row.openDialog = null;
                if (row.onChangedAction) row.onChangedAction(result);
            });
        } else if (kind === "options") {
            // Made at run time: the options dialog is built of rows of this type.
            openDialog = Dialogs.showCommonDialog(Qt.createComponent("OptionsDialog.qml"), T.Overlay.overlay, {
                title: dialogTitle, options: options, value: value, textBuilder: textBuilder
            }, function(result) {
                row.openDialog = null;
                if (row.onChangedAction) row.onChangedAction(result);
            });
        } else if (onTapAction) {
            onTapAction();
        }
    }

    Component { id: inputDialog; InputDialog {} }

    contentItem: Item {
        implicitHeight: Math.max(texts.implicitHeight, lead.implicitHeight, trail.implicitHeight)
        Loader {
            id: lead
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: row.kind === "radio" ? radio : row.leading
        }
        Column {
            id: texts
            anchors.left: lead.item ? lead.right : parent.left
            anchors.leftMargin: lead.item ? row.spacing : 0
            anchors.right: trail.item ? trail.left : parent.right
            anchors.rightMargin: trail.item ? 16 : 0
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: row.title
                wrapMode: Text.Wrap
                color: AppTheme.colors.onSurface
                font.pixelSize: 16
            }
            Text {
                visible: row.subtitle.length > 0
                width: parent.width
                text: row.subtitle
                wrapMode: Text.Wrap
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 14
            }
        }
        Loader {
            id: trail
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: row.kind === "toggle" ? toggle : row.trailing
        }
    }
    Component {
        id: toggle
        AppSwitch {
            objectName: "switch"
            value: row.value === true
            onChangedAction: function(v) { if (row.onChangedAction) row.onChangedAction(v) }
        }
    }
    Component {
        id: radio
        T.RadioButton {
            objectName: "radio"
            focusPolicy: Qt.NoFocus
            implicitWidth: 32
            implicitHeight: 32
            checked: row.radioGroupValue === row.value
            // A tap on the current choice unsets it (the group then reports nothing).
            onClicked: {
                checked = Qt.binding(function() { return row.radioGroupValue === row.value });
                if (row.onRadioChanged) row.onRadioChanged(row.radioGroupValue === row.value ? undefined : row.value);
            }
            indicator: Rectangle {
                anchors.centerIn: parent
                width: 20; height: 20; radius: 10
                color: "transparent"
                border.width: 2
                border.color: parent.checked ? AppTheme.colors.primary : AppTheme.colors.onSurfaceVariant
                Rectangle {
                    anchors.centerIn: parent
                    visible: parent.parent.checked
                    width: 10; height: 10; radius: 5
                    color: AppTheme.colors.primary
                }
            }
        }
    }
    background: Rectangle {
        color: row.down ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.1)
             : row.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
