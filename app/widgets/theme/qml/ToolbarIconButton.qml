import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// A square icon button of the toolbar group: side 40, pill-shaped overlay.
T.Button {
    id: control
    property string glyph: "back"
    property string tooltip: ""
    implicitWidth: 40
    implicitHeight: 40
    padding: 8
    Accessible.name: tooltip
    contentItem: ThemeIcon { glyph: control.glyph; size: 24 }
    background: Superellipse {
        radius: 1000
        color: control.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
