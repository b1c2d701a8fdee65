import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"
import "qrc:/widgets/theme"

// An icon button of a screen's top bar or list header, named by `tooltip` for assistive tools.
T.Button {
    id: control
    property string iconName: ""
    property string tooltip: ""
    implicitWidth: 40
    implicitHeight: 40
    padding: 8
    Accessible.name: tooltip
    contentItem: AppIcon { icon: control.iconName; size: 24; color: AppTheme.colors.onSurfaceVariant }
    background: Superellipse {
        radius: 1000
        color: control.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
