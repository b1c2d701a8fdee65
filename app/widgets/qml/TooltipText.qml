import QtQuick
import ZelkVarnel.Widgets

// A text that offers its whole wording in a tooltip above it, only when it does not fit.
Text {
    id: label
    elide: Text.ElideRight
    readonly property bool overflowing: truncated
    property bool tipShown: false
    HoverHandler { id: hover; enabled: label.overflowing }
    TapHandler {
        enabled: label.overflowing
        onLongPressed: label.tipShown = true
        onTapped: label.tipShown = false
    }
    Rectangle {
        objectName: "tooltip"
        visible: label.overflowing && (hover.hovered || label.tipShown)
        y: -height - 4
        width: tip.implicitWidth + 16
        height: tip.implicitHeight + 8
        radius: 4
        color: "#e6313033"
        Text { id: tip; anchors.centerIn: parent; text: label.text; color: "white"; font.pixelSize: 12 * Widgets.textScale }
    }
}
