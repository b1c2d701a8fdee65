import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// The cards' 32 x 32 icon button; disabled without an action.
T.AbstractButton {
    id: control
    property string glyph: ""
    property string tooltip: ""
    implicitWidth: 32
    implicitHeight: 32
    Accessible.name: tooltip
    contentItem: Item {
        AppIcon { anchors.centerIn: parent; icon: control.glyph; size: 18
                  color: AppTheme.withAlpha(AppTheme.colors.onSurfaceVariant, control.enabled ? 1 : 0.38) }
    }
    background: Rectangle {
        radius: 16
        color: control.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
