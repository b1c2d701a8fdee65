import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The switch of toggle rows: shows `value`; moving it calls `onChangedAction` with the new value
// and leaves the shown state to the caller.
T.Switch {
    id: control
    property bool value: false
    property var onChangedAction: null
    checked: value
    implicitWidth: 52
    implicitHeight: 32
    onToggled: {
        var next = checked;
        checked = Qt.binding(function() { return control.value });
        if (onChangedAction) onChangedAction(next);
    }
    indicator: Rectangle {
        width: 52
        height: 32
        radius: 16
        color: control.value ? AppTheme.colors.primary : AppTheme.colors.surfaceContainerHighest
        border.width: control.value ? 0 : 2
        border.color: AppTheme.colors.outline
        Rectangle {
            readonly property real side: control.value ? 24 : 16
            width: side
            height: side
            radius: side / 2
            x: control.value ? parent.width - side - 4 : 8
            anchors.verticalCenter: parent.verticalCenter
            color: control.value ? AppTheme.colors.onPrimary : AppTheme.colors.outline
        }
    }
}
