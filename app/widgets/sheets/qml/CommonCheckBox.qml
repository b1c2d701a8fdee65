import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The circular two-state check box of multi-selection; a change calls `onChangedAction` with the
// new value and leaves the shown state to the caller.
T.CheckBox {
    id: control
    property bool value: false
    property var onChangedAction: null
    checked: value
    tristate: false
    implicitWidth: 48
    implicitHeight: 48
    onToggled: {
        var next = checked;
        checked = Qt.binding(function() { return control.value });
        if (onChangedAction) onChangedAction(next);
    }
    indicator: Rectangle {
        anchors.centerIn: parent
        width: 18
        height: 18
        radius: 9
        color: control.value ? AppTheme.colors.primary : "transparent"
        border.width: control.value ? 0 : 2
        border.color: AppTheme.colors.onSurfaceVariant
        Text {
            anchors.centerIn: parent
            visible: control.value
            text: "\u2713"
            font.pixelSize: 12
            color: AppTheme.colors.onPrimary
        }
    }
}
