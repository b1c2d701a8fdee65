import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "scopes.js" as Scopes

// A square icon button of the toolbar group: side 40, pill-shaped overlay.
T.Button {
    id: control
    property string glyph: "back"
    property string tooltip: ""
    readonly property Item compact: Scopes.find(control, "CommonMinIconButtonTheme")
    readonly property real iconSize: compact ? compact.iconSize : 24
    implicitWidth: compact ? iconSize + 2 * compact.horizontalPadding : 40
    implicitHeight: compact ? iconSize : 40
    padding: compact ? 0 : 8
    leftPadding: compact ? compact.horizontalPadding : 8
    rightPadding: compact ? compact.horizontalPadding : 8
    Accessible.name: tooltip
    contentItem: ThemeIcon { glyph: control.glyph; size: control.iconSize }
    background: Superellipse {
        radius: 1000
        color: control.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
