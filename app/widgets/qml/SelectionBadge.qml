import QtQuick
import ZelkVarnel.Widgets

// A 22 x 22 circle with a filled glyph: primary on a tint (tonal) or on-primary on primary.
Item {
    id: root
    property real size: 22
    required property string icon
    property bool tonal: false
    property bool dark: Widgets.dark
    readonly property var scheme: (dark ? Widgets.darkScheme : Widgets.lightScheme)
    width: size
    height: size
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: root.tonal ? Qt.rgba(root.scheme.primary.r, root.scheme.primary.g, root.scheme.primary.b, 0.14) : root.scheme.primary
    }
    GlyphIcon {
        anchors.centerIn: parent
        width: 16
        height: 16
        icon: root.icon
        fill: 1
        color: root.tonal ? root.scheme.primary : root.scheme.onPrimary
    }
}
