import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// The pages' icon button.
T.AbstractButton {
    id: control
    property string glyph: ""
    property string tooltip: ""
    property real iconSize: 22
    implicitWidth: 40
    implicitHeight: 40
    Accessible.name: tooltip
    contentItem: Item { AppIcon { anchors.centerIn: parent; icon: control.glyph; size: control.iconSize; color: AppTheme.colors.onSurfaceVariant } }
    background: Rectangle {
        radius: width / 2
        color: control.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
