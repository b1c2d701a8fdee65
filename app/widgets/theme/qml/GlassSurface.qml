import QtQuick
import ZelkVarnel.Theme

// An opaque glass fill in a rounded superellipse (or circle): no blur, no border, a shadow only
// when raised. Corners: `circle`, else `borderRadius` when given, else 28 for a panel and 20 for a
// tile. Fill, elevation and shape changes animate over 200 ms.
Item {
    id: root
    property string kind: "panel"
    property real borderRadius: -1
    property bool circle: false
    property color color: "transparent"
    property bool raised: false
    property real padding: 0
    default property alias content: contentItem.data

    readonly property real cornerRadius: circle ? Math.min(width, height) / 2
        : borderRadius >= 0 ? borderRadius : (kind === "tile" ? 20 : 28)
    readonly property color fill: color.a > 0 ? color : (kind === "tile" ? AppTheme.glass.tile : AppTheme.glass.panel)
    readonly property real elevation: raised ? 1 : 0

    implicitWidth: contentItem.childrenRect.width + 2 * padding
    implicitHeight: contentItem.childrenRect.height + 2 * padding

    Superellipse {
        anchors.fill: parent
        anchors.topMargin: root.elevation
        anchors.bottomMargin: -root.elevation
        visible: root.elevation > 0
        color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.15)
        radius: background.radius
        circle: root.circle
    }
    Superellipse {
        id: background
        anchors.fill: parent
        color: root.fill
        circle: root.circle
        radius: root.cornerRadius
        Behavior on color { ColorAnimation { duration: AppTheme.motionDuration(200) } }
        Behavior on radius { NumberAnimation { duration: AppTheme.motionDuration(200) } }
    }
    Item {
        id: contentItem
        anchors.fill: parent
        anchors.margins: root.padding
        clip: true
    }
}
