import QtQuick
import ZelkVarnel.Theme
import "motion.js" as Motion

// The look of a row while it is dragged in a reorderable list: raised to elevation 6 as the drag
// animation completes, on a rounded superellipse of radius 16; the row can tell it is the proxy
// through the ProxyDecoratorProvider around it.
ProxyDecoratorProvider {
    id: root
    property real dragProgress: 0
    readonly property real elevation: 6 * Motion.standard(dragProgress)
    Superellipse {
        z: -1
        anchors.fill: parent
        anchors.topMargin: root.elevation / 2
        anchors.bottomMargin: -root.elevation / 2
        radius: 16
        visible: root.elevation > 0
        color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.04 * root.elevation)
    }
}
