import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// A round icon button with a tooltip text for the probe and screen readers.
T.ToolButton {
    id: control
    property string iconName: ""
    property string tooltip: ""
    property var onPressedAction: null
    implicitWidth: 40
    implicitHeight: 40
    Accessible.name: tooltip
    onClicked: if (onPressedAction) onPressedAction()
    contentItem: Item {
        AppIcon { anchors.centerIn: parent; icon: control.iconName; size: 20; color: AppTheme.colors.onSurfaceVariant }
    }
    background: Rectangle {
        radius: 20
        color: control.down ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.10)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.05) : "transparent"
    }
}
