import QtQuick
import ZelkVarnel.Widgets

// A Material icon by identifier: the app's own glyph where it has one, the icon font otherwise.
Item {
    id: root
    required property string icon
    property real size: IconTheme.size
    property color color: IconTheme.color
    property real fill: IconTheme.fill
    property real weight: 400
    // The theme's opacity multiplies the colour's alpha.
    readonly property color shownColor: Qt.rgba(color.r, color.g, color.b, color.a * IconTheme.opacity)
    implicitWidth: size
    implicitHeight: size

    GlyphIcon {
        id: glyph
        anchors.fill: parent
        visible: hasGlyph
        icon: root.icon
        fill: root.fill
        color: root.shownColor
        mirrored: root.LayoutMirroring.enabled
    }
    Text {
        anchors.centerIn: parent
        visible: !glyph.hasGlyph
        text: root.icon
        font.family: "Material Icons"
        font.pixelSize: root.size
        font.weight: root.weight
        color: root.shownColor
    }
}
