import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// A round icon button with a tooltip text, on the kit's icons: the views' toolbar and panel
// buttons.
T.Button {
    id: control
    property string iconName: "more_vert"
    property string tooltip: ""
    property real iconSize: 22
    property bool checkedLook: false
    implicitWidth: 36
    implicitHeight: 36
    Accessible.name: tooltip
    opacity: enabled ? 1 : 0.38
    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            icon: control.iconName
            size: control.iconSize
            color: control.checkedLook ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
        }
    }
    background: Rectangle {
        radius: width / 2
        color: control.checkedLook ? AppTheme.colors.primary
             : control.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
